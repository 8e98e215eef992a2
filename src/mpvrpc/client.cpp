#include "mpvrpc/client.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "mpvrpc/models.h"
#include "mpvrpc/pipe/pipe_unix.h"

namespace mpvrpc {

// A reply to the call under way: whether the command succeeded (the
// player's error text is "success"), else the player's error text, and the
// data sorted by kind; data that is a list or an object is also kept whole,
// for Call.
struct Answer {
  bool success = false;
  std::string error;
  Value value;
  // Made only for a list or an object: most answers need no JSON value at
  // all, not even an empty one to take down.
  std::unique_ptr<nlohmann::json> whole;
};

namespace {

using Clock = std::chrono::steady_clock;

// The most a call reads in one go.
constexpr size_t kReadBufferSize = 4096;
// A reply line longer than this is read to its end but not kept: no reply
// the bridge asks for comes near it, and holding it would let one bad line
// take unbounded memory.
constexpr size_t kMaxLineSize = 16 << 20;
// After a line this long the line buffer is given back rather than kept.
constexpr size_t kKeptLineCapacity = 64 << 10;

// "2s" for whole seconds, else "150ms".
std::string FormatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// How much of the start and of the end of a line too long to keep is
// looked at, for the request id it answers.
constexpr size_t kSkippedEdge = 128;

// Cuts `chunk`, the next bytes of the stream, into lines: `lines` holds the
// part of the current line read before, or says that it outgrew
// kMaxLineSize and is being dropped. Hands each complete line, without its
// newline, to `on_line`, and the edges of each dropped line to
// `on_skipped`, until one of them returns true; then returns true and sets
// `rest` to what follows that line. Returns false when the chunk is used
// up, keeping its unfinished last line in `lines`.
template <typename OnLine, typename OnSkipped>
bool Feed(LineState& lines, std::string_view chunk, std::string& rest, OnLine&& on_line,
          OnSkipped&& on_skipped) {
  std::string& line = lines.line;
  for (;;) {
    const size_t nl = chunk.find('\n');
    const std::string_view part = chunk.substr(0, nl);
    bool taken = false;
    if (nl != std::string_view::npos && line.empty() && !lines.skipping) {
      taken = on_line(part);  // The whole line is in the chunk: no copy.
    } else if (!lines.skipping) {
      if (line.size() + part.size() > kMaxLineSize) {
        lines.skipping = true;
        const std::string_view before = line;
        lines.head.assign(before.substr(0, kSkippedEdge));
        lines.head.append(part.substr(0, kSkippedEdge - lines.head.size()));
        lines.tail.assign(before.substr(before.size() - std::min(before.size(), kSkippedEdge)));
        std::string().swap(line);
      } else {
        line.append(part);
        if (nl != std::string_view::npos) taken = on_line(std::string_view(line));
      }
    }
    if (lines.skipping) {
      // The last kSkippedEdge bytes of the line so far.
      if (part.size() >= kSkippedEdge) {
        lines.tail.assign(part.substr(part.size() - kSkippedEdge));
      } else {
        lines.tail.append(part);
        if (lines.tail.size() > kSkippedEdge) lines.tail.erase(0, lines.tail.size() - kSkippedEdge);
      }
      if (nl != std::string_view::npos) taken = on_skipped(lines.head, lines.tail);
    }
    if (nl == std::string_view::npos) return false;
    lines.skipping = false;
    if (line.capacity() > kKeptLineCapacity) {
      std::string().swap(line);  // Give back what one huge line took.
    } else {
      line.clear();
    }
    chunk.remove_prefix(nl + 1);
    if (taken) {
      // Nothing follows a reply, as a rule: then there is nothing to keep.
      if (chunk.empty()) {
        rest.clear();
      } else {
        rest.assign(chunk);
      }
      return true;
    }
  }
}

// The request id that a line answers, read from the start and the end of
// a line too long to be decoded: the value of its last "request_id"
// member (mpv writes the id after the data), or 0 when neither edge shows
// one. A quotation mark inside a JSON string is escaped, so the member's
// name cannot be mistaken for text in the data.
int64_t SkippedRequestId(std::string_view head, std::string_view tail) {
  constexpr std::string_view kMember = "\"request_id\":";
  for (std::string_view edge : {tail, head}) {
    const size_t at = edge.rfind(kMember);
    if (at == std::string_view::npos) continue;
    std::string_view digits = edge.substr(at + kMember.size());
    int64_t id = 0;
    size_t n = 0;
    while (n < digits.size() && n < 18 && digits[n] >= '0' && digits[n] <= '9') {
      id = id * 10 + (digits[n] - '0');
      ++n;
    }
    // The id must end inside the edge, where the member ends.
    if (n > 0 && n < digits.size() && (digits[n] == ',' || digits[n] == '}')) return id;
  }
  return 0;
}

// The "args" of a "client-message" event line, when they are all texts.
std::optional<std::vector<std::string>> ClientMessageArgs(std::string_view line) {
  const nlohmann::json event = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!event.is_object()) return std::nullopt;
  const auto args = event.find("args");
  if (args == event.end() || !args->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const nlohmann::json& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    out.push_back(arg.get<std::string>());
  }
  return out;
}

// Puts the answer in a line that scanLine read in `out`.
void SetAnswer(const ScannedLine& line, Answer& out) {
  // "success" is only compared: no text is kept for it.
  out.success = line.Error == "success";
  if (!out.success) out.error.assign(line.Error);
  switch (line.DataKind) {
    case ScannedLine::Data::kAbsent: out.value = Value(); break;
    case ScannedLine::Data::kText: out.value = Value::Text(std::string(line.Text)); break;
    case ScannedLine::Data::kNumber: out.value = Value::Number(line.Number); break;
    case ScannedLine::Data::kBoolean: out.value = Value::Boolean(line.Boolean); break;
  }
}

// Puts the answer in a line that the full parser read in `out`.
void SetAnswer(response&& line, Answer& out) {
  out.success = line.Error == "success";
  out.error = std::move(line.Error);
  if (line.Data.is_structured()) {
    out.value = Value::Other();
    out.whole = std::make_unique<nlohmann::json>(std::move(line.Data));
  } else {
    out.value = Value::FromJson(std::move(line.Data));
  }
}

// The answer's data as JSON, as the player sent it.
nlohmann::json JsonOf(Answer&& a) {
  switch (a.value.kind()) {
    case Value::Kind::kAbsent: return nullptr;
    case Value::Kind::kText: return *std::move(a.value).text();
    case Value::Kind::kNumber: return *a.value.number();
    case Value::Kind::kBoolean: return *a.value.boolean();
    case Value::Kind::kOther: break;
  }
  return a.whole ? std::move(*a.whole) : nlohmann::json();
}

// The events by which the player tells a file change.
bool IsFileEvent(std::string_view event) {
  return event == "start-file" || event == "end-file" || event == "file-loaded";
}

}  // namespace

Client::Client(std::chrono::milliseconds reply_timeout, std::function<void(std::string_view)> notice)
    : reply_timeout_(reply_timeout), notice_(std::move(notice)) {}

Client::~Client() { (void)Close(); }

common::Status Client::Open(std::string_view path) {
  if (socket_.is_open()) return common::Error::Message("mpv-ipc: client is already open");
  common::Result<common::UnixSocket> sock = pipe::Connect(path);
  if (!sock) return sock.error();
  return adopt(std::move(*sock), path);
}

common::Status Client::OpenInherited(std::string_view fd_text) {
  if (socket_.is_open()) return common::Error::Message("mpv-ipc: client is already open");
  common::Result<common::UnixSocket> sock = pipe::Inherit(fd_text);
  if (!sock) return sock.error();
  // The socket's name is the option as given, as in its errors.
  return adopt(std::move(*sock), std::string(pipe::kInheritedFdOption) + std::string(fd_text));
}

common::Status Client::adopt(common::UnixSocket sock, std::string_view name) {
  socket_ = std::move(sock);
  path_ = std::string(name);
  broken_.reset();
  unsent_.clear();
  lines_ = LineState();
  unread_.clear();
  client_messages_.clear();
  told_too_long_ = false;
  closed_.store(false, std::memory_order_release);
  return {};
}

common::Result<nlohmann::json> Client::Call(std::string_view name, std::vector<std::string> args) {
  // Every call takes an id, whatever becomes of it.
  const int64_t id = reqid_++;
  Answer a;
  if (Reply<std::monostate> r = exchange(id, EncodeRequest(newRequest(id, name, std::move(args))), a); !r) {
    return r.error();
  }
  return JsonOf(std::move(a));
}

Reply<std::monostate> Client::query(std::string_view command, std::string_view name, Answer& out) {
  const int64_t id = reqid_++;
  encodeRequestLine(request_line_, id, command, name);
  return exchange(id, request_line_, out);
}

Reply<std::monostate> Client::exchange(int64_t id, std::string_view line, Answer& out) {
  using Got = Reply<std::monostate>;
  if (!socket_.is_open()) {
    return Got::NoAnswer(common::Error::Wrap("mpv-ipc: client is closed",
                                                common::Error::System("write unix", EPIPE)));
  }
  if (broken_) return Got::NoAnswer(*broken_);
  const Clock::time_point deadline = Clock::now() + reply_timeout_;
  waited_to_write_ = false;
  common::Result<bool> written = write(line, deadline);
  if (!written) {
    // A reset is the player gone, as a broken pipe is.
    if (written.error().sys_errno() == ECONNRESET) {
      return Got::NoAnswer(fail(common::Error::Wrap(
          "mpv-ipc: connection to the player lost", common::Error::System(written.error().text(), EPIPE))));
    }
    return Got::NoAnswer(written.error());
  }
  if (!*written) return Got::NoAnswer(noReply(id));
  if (common::Status got = readloop(id, deadline, out); !got) return Got::NoAnswer(got.error());
  if (!out.success) return Got::Refusal(common::Error::Message(std::move(out.error)));
  return std::monostate();
}

common::Result<size_t> Client::sendBy(std::string_view out, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < out.size()) {
    common::Result<size_t> n = socket_.TrySend(out.substr(sent));
    if (!n) return n.error();
    sent += *n;
    if (sent == out.size()) break;
    waited_to_write_ = true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    common::Result<bool> room = left.count() > 0 ? socket_.WaitWritable(left) : common::Result<bool>(false);
    if (!room) return room.error();
    if (!*room) break;
  }
  return sent;
}

common::Result<bool> Client::write(std::string_view line, Clock::time_point deadline) {
  // The rest of a line that an earlier call could not finish goes out
  // first, so that mpv reads whole lines. Until it has gone, nothing is
  // added behind it: an mpv that reads nothing for days costs one line's
  // rest, not every request made meanwhile.
  if (!unsent_.empty()) {
    common::Result<size_t> n = sendBy(unsent_, deadline);
    if (!n) return n.error();
    unsent_.erase(0, *n);
    if (!unsent_.empty()) return false;
  }
  common::Result<size_t> n = sendBy(line, deadline);
  if (!n) return n.error();
  if (*n == line.size()) return true;
  // A line of which nothing went is dropped whole; one begun is finished
  // next time.
  if (*n > 0) unsent_.assign(line.substr(*n));
  return false;
}

common::Error Client::noReply(int64_t id) const {
  return common::Error::Message("mpv-ipc: no reply to request " + std::to_string(id) + " within " +
                                FormatDuration(reply_timeout_));
}

Reply<Value> Client::GetProperty(std::string_view name) {
  Answer a;
  if (Reply<std::monostate> r = query("get_property", name, a); !r) return Reply<Value>::FailureOf(std::move(r));
  return std::move(a.value);
}

Reply<std::string> Client::GetPropertyString(std::string_view name) {
  Answer a;
  if (Reply<std::monostate> r = query("get_property_string", name, a); !r) {
    return Reply<std::string>::FailureOf(std::move(r));
  }
  if (a.value.kind() == Value::Kind::kAbsent) return std::string();
  if (std::optional<std::string> text = std::move(a.value).text()) return std::move(*text);
  return Reply<std::string>::Refusal(
      common::Error::Message("mpv-ipc: property " + std::string(name) + " is not text"));
}

Reply<std::string> Client::ExpandText(std::string_view text) {
  const int64_t id = reqid_++;
  Answer a;
  if (Reply<std::monostate> r = exchange(id, EncodeRequest(newRequest(id, "expand-text", {std::string(text)})), a);
      !r) {
    return Reply<std::string>::FailureOf(std::move(r));
  }
  if (std::optional<std::string> expanded = std::move(a.value).text()) {
    return std::move(*expanded);
  }
  return Reply<std::string>::Refusal(common::Error::Message("mpv-ipc: expand-text gave no text"));
}

Reply<Value> Client::ShowText(std::string_view text, std::chrono::milliseconds duration) {
  const int64_t id = reqid_++;
  Answer a;
  if (Reply<std::monostate> r = exchange(
          id, EncodeRequest(newRequest(id, "show-text", {std::string(text), std::to_string(duration.count())})), a);
      !r) {
    return Reply<Value>::FailureOf(std::move(r));
  }
  return std::move(a.value);
}

Reply<Value> Client::GetPropertyAsSent(std::string_view name) {
  as_sent_ = true;
  Answer a;
  Reply<std::monostate> r = query("get_property", name, a);
  as_sent_ = false;
  if (!r) return Reply<Value>::FailureOf(std::move(r));
  return std::move(a.value);
}

Reply<Value> Client::PrintText(std::string_view text) {
  const int64_t id = reqid_++;
  Answer a;
  if (Reply<std::monostate> r = exchange(id, EncodeRequest(newRequest(id, "print-text", {std::string(text)})), a);
      !r) {
    return Reply<Value>::FailureOf(std::move(r));
  }
  return std::move(a.value);
}

std::vector<std::vector<std::string>> Client::TakeClientMessages() {
  return std::exchange(client_messages_, {});
}

common::Status Client::readloop(int64_t id, Clock::time_point deadline, Answer& out) {
  // What an event line tells: a file change is counted; the script
  // messages that the filter keeps wait for the bridge, which asks for them
  // once a cycle; every other event is passed over.
  auto note_event = [&](std::string_view event, std::string_view line) {
    if (IsFileEvent(event)) ++file_events_;
    if (event == "client-message" && keep_) {
      if (std::optional<std::vector<std::string>> args = ClientMessageArgs(line); args && keep_(*args)) {
        client_messages_.push_back(std::move(*args));
      }
    }
  };
  // Event lines, undecodable lines and late replies to calls that gave up
  // are passed over. The player's usual line is read in place; any other
  // goes through the full parser.
  auto is_reply = [&](std::string_view line) {
    if (std::optional<ScannedLine> s = scanLine(line)) {
      note_event(s->Event, line);
      if (!s->Event.empty() || s->RequestID != id) return false;
      SetAnswer(*s, out);
      return true;
    }
    std::optional<response> r = as_sent_ ? decodeResponseAsSent(line) : decodeResponseWithParser(line);
    if (!r) return false;
    note_event(r->Event, line);
    if (!r->Event.empty() || r->RequestID != id) return false;
    SetAnswer(std::move(*r), out);
    return true;
  };
  // A line too long to keep that answers this call: the player did answer,
  // with nothing the call can use. Waiting on would only end in "no reply".
  auto is_skipped_reply = [&](std::string_view head, std::string_view tail) {
    if (SkippedRequestId(head, tail) != id) return false;
    tooLong(id);
    out.success = false;
    out.error = "mpv-ipc: the reply to request " + std::to_string(id) + " is longer than " +
                std::to_string(kMaxLineSize >> 20) + " MiB";
    out.value = Value();
    return true;
  };
  if (!unread_.empty()) {
    const std::string earlier = std::exchange(unread_, std::string());
    if (Feed(lines_, earlier, unread_, is_reply, is_skipped_reply)) return {};
  }
  std::array<char, kReadBufferSize> buf;
  // A line that went out in one send leaves the whole bound but the few
  // microseconds of writing it, which the read's limit, in whole
  // milliseconds, cannot tell: the first wait reads no clock.
  bool whole_bound = !waited_to_write_;
  for (;;) {
    // The deadline was set before the request was written: the bound is
    // for the whole call, the wait for room to write included.
    const auto left = whole_bound ? std::chrono::microseconds(reply_timeout_)
                                  : std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
    whole_bound = false;
    if (left.count() <= 0) {
      // Given up: a reply that still comes is passed over by a later call.
      return noReply(id);
    }
    // Waiting in the read itself, with the socket's receive time limit,
    // rather than in poll first: one system call a wait instead of two. A
    // read blocked on a Unix stream socket is also woken when the player
    // takes the request line off the socket (room to write again), and
    // sleeps again until the reply comes; measured side by side against a
    // real mpv, that extra wake-up costs less than the poll it replaces
    // (about a tenth of the whole process). The limit is the time left,
    // rounded up to the millisecond: nearly always the whole reply bound,
    // so it is set on the socket once, not for every call.
    common::Result<std::optional<size_t>> read =
        socket_.ReadWithin(buf.data(), buf.size(), std::chrono::ceil<std::chrono::milliseconds>(left));
    if (read && !*read) continue;  // Nothing yet: the deadline is checked above.
    common::Result<size_t> got = read ? common::Result<size_t>(**read) : common::Result<size_t>(read.error());
    // After end of stream or a read error every further read would return
    // at once, so no call reads again.
    if (!got || *got == 0) {
      const std::string why = got ? "read unix " + path_ + ": end of stream" : got.error().text();
      return fail(common::Error::Wrap("mpv-ipc: connection to the player lost",
                                      common::Error::System(why, EPIPE)));
    }
    if (Feed(lines_, std::string_view(buf.data(), *got), unread_, is_reply, is_skipped_reply)) {
      return {};
    }
  }
}

void Client::tooLong(int64_t id) {
  if (told_too_long_ || !notice_) return;
  told_too_long_ = true;
  notice_("mpv-ipc: mpv's reply to request " + std::to_string(id) + " is longer than " +
          std::to_string(kMaxLineSize >> 20) +
          " MiB and was left out; such a reply counts as no value (said once)");
}

common::Error Client::fail(common::Error cause) {
  if (!broken_) broken_ = std::move(cause);
  return *broken_;
}

common::Status Client::Close() {
  if (!socket_.is_open()) return {};
  closed_.store(true, std::memory_order_release);
  return socket_.Close();
}

}  // namespace mpvrpc
