/*
 * Runs one connection as a loop of reads and replies, starting with a handshake that must succeed
 * before a command is looked at. Each frame passes from Run to HandleFrame, which sorts by opcode,
 * and commands go on to HandleCommand and HandleSetActivity. Every handler answers with a Step,
 * and kEnd travels back up to Run, which alone stops the loop. A refused command gets an error
 * response and the connection goes on, whereas CloseWith always ends it. client_id_ is set by the
 * handshake and read later for the card.
 */
#include "monitor/session.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/unix_socket.h"
#include "discordrpc/limits.h"
#include "monitor/activity_check.h"
#include "monitor/card.h"

namespace monitor {
namespace {

using discordrpc::Opcode;

int64_t NowSeconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(now).count();
}

// Indent -1 keeps the text on one line, so it fits a log line or a reply. The replace handler
// substitutes invalid UTF-8, where the default handler would throw.
std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Why no frame came, for the log; a clean end between frames is no fault
// and is not described.
std::string Describe(const discordrpc::FrameRead& read) {
  // A truncated read is worded here; the other failures bring their own error text. Callers rule
  // out kEnd before they call this.
  if (read.kind() == discordrpc::FrameRead::Kind::kTruncated) return "end of stream inside a frame";
  return read.error().text();
}

}  // namespace

Session::Session(const common::UnixSocket& socket, int id, const Options& options)
    : socket_(socket), id_(id), options_(options) {}

void Session::Run() {
  Event("connected");
  // A failed handshake skips the loop but still reaches the "disconnected" line, so the two log
  // lines stay paired.
  if (Handshake() == Step::kGoOn) {
    for (;;) {
      auto frame = Next();
      // Tested before the check for a missing frame, since a clean end carries no frame either and
      // would be logged as a bad one.
      if (frame.kind() == discordrpc::FrameRead::Kind::kEnd) break;
      if (!frame) {
        Event("bad frame: " + Describe(frame));
        // A negative length leaves the stream unframed; say so to the peer.
        if (frame.kind() == discordrpc::FrameRead::Kind::kNegativeLength) {
          CloseWith({kCloseUnsupported, "invalid frame length"});
        }
        break;
      }
      if (HandleFrame(*frame) == Step::kEnd) break;
    }
  }
  Event("disconnected");
}

// A payload over the limit comes back as a frame marked oversized rather than as a failed read, so
// each handler tests that mark first.
discordrpc::FrameRead Session::Next() { return discordrpc::ReadFrame(socket_, discordrpc::kMaxReadPayload); }

Session::Step Session::Handshake() {
  auto frame = Next();
  if (frame.kind() == discordrpc::FrameRead::Kind::kEnd) return Step::kEnd;
  if (!frame) {
    Event("bad frame before the handshake: " + Describe(frame));
    return Step::kEnd;
  }
  const discordrpc::Frame& f = *frame;
  // Before the handshake an oversized frame ends the session; after it, HandleFrame only drops
  // such a frame and reads on.
  if (f.oversized) {
    Event("refused handshake: payload of " + std::to_string(f.length) + " bytes is over the " +
          std::to_string(discordrpc::kMaxReadPayload) + "-byte limit");
    return CloseWith({kCloseUnsupported, "payload too large"});
  }
  // Comes before the opcode and content checks, so a payload that is then refused is still printed
  // in JSON mode.
  Received(f);
  if (f.opcode != static_cast<int32_t>(Opcode::kHandshake)) {
    Event("refused frame with opcode " + std::to_string(f.opcode) + " before the handshake");
    return CloseWith({kCloseUnsupported, "expected a handshake first"});
  }
  HandshakeCheck check = CheckHandshake(f.payload);
  if (check.refusal) {
    Event("refused handshake: " + check.refusal->message + " (code " +
          std::to_string(check.refusal->code) + ")");
    return CloseWith(*check.refusal);
  }
  client_id_ = std::move(check.client_id);
  Event("handshake ok (client id " + client_id_ + ")");
  // READY travels under the ordinary kFrame opcode. Only once it is written, or replies are off,
  // does Run start its loop.
  return Send(Opcode::kFrame, ReadyPayload()) ? Step::kGoOn : Step::kEnd;
}

Session::Step Session::HandleFrame(const discordrpc::Frame& frame) {
  if (frame.oversized) {
    Event("bad frame: payload of " + std::to_string(frame.length) + " bytes is over the " +
          std::to_string(discordrpc::kMaxReadPayload) + "-byte limit; dropped");
    return Step::kGoOn;
  }
  Received(frame);
  // The opcode is compared as the raw integer from the wire, so a value outside the enum reaches
  // the default case and is closed with its number in the message.
  switch (frame.opcode) {
    case static_cast<int32_t>(Opcode::kHandshake):
      Event("bad frame: a second handshake");
      return CloseWith({kCloseUnsupported, "already did the handshake"});
    case static_cast<int32_t>(Opcode::kFrame):
      return HandleCommand(frame.payload);
    case static_cast<int32_t>(Opcode::kClose):
      Event("close frame from the client");
      return Step::kEnd;
    case static_cast<int32_t>(Opcode::kPing):
      // The PONG carries the PING's payload back unchanged.
      return Send(Opcode::kPong, frame.payload) ? Step::kGoOn : Step::kEnd;
    case static_cast<int32_t>(Opcode::kPong):
      return Step::kGoOn;
    default:
      Event("bad frame: unknown opcode " + std::to_string(frame.opcode));
      return CloseWith({kCloseUnsupported, "unknown opcode " + std::to_string(frame.opcode)});
  }
}

Session::Step Session::HandleCommand(std::string_view payload) {
  // With exceptions off, a parse failure gives a discarded value to test instead of a throw that
  // would leave Run.
  const nlohmann::ordered_json request = nlohmann::ordered_json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded()) {
    Event("bad frame: payload is not valid JSON");
    return CloseWith({kCloseUnsupported, "payload is not valid JSON"});
  }
  if (!request.is_object()) {
    Event("bad frame: payload is not a JSON object");
    return CloseWith({kCloseUnsupported, "payload is not a JSON object"});
  }
  const auto cmd = request.find("cmd");
  // The type is checked first because get_ref throws when the value is not a string.
  if (cmd != request.end() && cmd->is_string() && cmd->get_ref<const std::string&>() == "SET_ACTIVITY") {
    return HandleSetActivity(request);
  }
  // Dump also copes with a name that is not a string: 5 is reported as 5, while the text FOO keeps
  // its JSON quotes.
  const std::string name = cmd == request.end() ? "(none)" : Dump(*cmd);
  Event("refused unknown command " + name);
  return Send(Opcode::kFrame, ErrorResponse(request, kInvalidCommand, "Invalid command: " + name))
             ? Step::kGoOn
             : Step::kEnd;
}

Session::Step Session::HandleSetActivity(const nlohmann::ordered_json& request) {
  // Counted before the arguments are checked, so refused and clearing frames count too. Going over
  // is only logged; the frame is still handled as usual.
  if (rate_.Arrived(std::chrono::steady_clock::now())) {
    Event("over the rate limit: " + std::to_string(RateWatch::kMost + 1) + " SET_ACTIVITY frames within " +
          std::to_string(RateWatch::kWindow.count()) + " s; the chat application takes " +
          std::to_string(RateWatch::kMost) + ", and may show some late or not at all");
  }
  const auto args = request.find("args");
  if (args == request.end() || !args->is_object()) {
    const std::string message = "\"args\" must be an object";
    Event("refused SET_ACTIVITY: " + message);
    return Send(Opcode::kFrame, ErrorResponse(request, kInvalidPayload, message)) ? Step::kGoOn
                                                                                : Step::kEnd;
  }
  const auto activity = args->find("activity");
  // A missing activity and an explicit null both mean clear, and both are answered with null as
  // the data.
  if (activity == args->end() || activity->is_null()) {
    Event("activity cleared");
    return Send(Opcode::kFrame, CommandResponse(request, "null")) ? Step::kGoOn : Step::kEnd;
  }
  if (auto bad = CheckActivity(*activity)) {
    Event("refused SET_ACTIVITY: " + *bad);
    return Send(Opcode::kFrame, ErrorResponse(request, kInvalidPayload, *bad)) ? Step::kGoOn
                                                                             : Step::kEnd;
  }
  // In JSON mode Received has already printed the payload, so one event line is enough here.
  if (options_.json) {
    Event("accepted SET_ACTIVITY");
  } else {
    // One call for the whole card, so cards from other connections cannot
    // cut into it; the trailing newline leaves a blank line after it.
    common::Log(FormatCard(*activity, id_, client_id_, NowSeconds()) + "\n");
  }
  return Send(Opcode::kFrame, CommandResponse(request, Dump(*activity))) ? Step::kGoOn : Step::kEnd;
}

void Session::Event(std::string_view text) const {
  // With id 3, a line reads "[3] connected", or "# [3] connected" in JSON mode, which sets it
  // apart from the raw payloads.
  std::string line = options_.json ? "# [" : "[";
  line += std::to_string(id_);
  line += "] ";
  line += text;
  common::Log(line);
}

void Session::Received(const discordrpc::Frame& frame) const {
  if (options_.json) common::Log(frame.payload);
}

bool Session::Send(Opcode opcode, std::string_view payload) {
  // Reports success so that a session with replies off goes on exactly as if the frame had been
  // written.
  if (!options_.reply) return true;
  if (auto s = socket_.WriteAll(discordrpc::EncodeFrame(opcode, payload)); !s) {
    // The failure is logged here once; callers need only turn false into kEnd.
    Event("write failed: " + s.error().text());
    return false;
  }
  return true;
}

Session::Step Session::CloseWith(const CloseReason& reason) {
  (void)Send(Opcode::kClose, ClosePayload(reason));
  // The result of Send does not matter here, as the session ends either way.
  return Step::kEnd;
}

}  // namespace monitor
