/*
 * Stands in for the chat application's end of the IPC socket: one thread accepts connections, and
 * a reader thread per connection decodes the bytes into frames and appends them to that
 * connection's record. The connections, records, limits and answer settings are shared under mu_,
 * while cv_ wakes both waiting tests and paused readers. Accepting, reading and writing happen
 * with mu_ released, so a test can change settings or hang up meanwhile. The free functions at the
 * end build an activity and judge captured frames.
 */
#include "support/fake_chat.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

namespace testing_support {
namespace {

// The chat application's answer to a command: its "cmd" and "nonce" with
// empty data and no event.
std::string ReplyTo(const std::string& payload) {
  // With exceptions off, a malformed payload parses to a discarded value, so the reply keeps its
  // null "cmd" and "nonce".
  const auto j = nlohmann::json::parse(payload, nullptr, false);
  nlohmann::json reply = {{"cmd", nullptr}, {"data", nlohmann::json::object()}, {"evt", nullptr}, {"nonce", nullptr}};
  if (j.is_object()) {
    if (j.contains("cmd")) reply["cmd"] = j["cmd"];
    if (j.contains("nonce")) reply["nonce"] = j["nonce"];
  }
  return reply.dump();
}

// Whether the bridge has closed its end of `s` (read or not).
bool PeerClosed(const common::UnixSocket& s) {
  // The zero timeout makes this a glance, which matters because acceptLoop calls it with mu_ held.
  pollfd p{s.fd(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

constexpr size_t kReadPiece = 64 * 1024;

}  // namespace

std::vector<discordrpc::Frame> DecodeFrames(std::string_view bytes) {
  std::vector<discordrpc::Frame> frames;
  discordrpc::FrameDecoder(SIZE_MAX).Feed(bytes, [&](const discordrpc::Frame& f) { frames.push_back(f); });
  return frames;
}

// Listening starts before the constructor returns, so a client can connect right away. A failure
// throws before there is a thread to join.
FakeChat::FakeChat(const std::string& path, size_t byte_limit) : byte_limit_(byte_limit) {
  auto l = common::UnixListener::Listen(path);
  if (!l.ok()) throw std::runtime_error(l.error().text());
  listener_ = std::move(*l);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeChat::~FakeChat() { Kill(); }

// May be called again, as the destructor does. The acceptor is joined first so that conns_ can no
// longer grow. The readers are then woken by killed_ or the socket shutdown, and joined without
// mu_, which they need in order to finish. Each socket is closed only after its reader has ended.
void FakeChat::Kill() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (killed_) return;
    killed_ = true;
  }
  listener_.Shutdown();
  acceptor_.join();
  (void)listener_.Close();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : conns_) {
      c->socket.Shutdown();
      if (!c->record.ended) c->record.ended = std::chrono::steady_clock::now();
    }
  }
  cv_.notify_all();
  for (auto& c : conns_) {
    c->reader.join();
    (void)c->socket.Close();
  }
}

// The limit counts a connection's frames from its start, not from this call: 1 stops after the
// first frame. A reader already inside Read still finishes with the size it chose earlier.
void FakeChat::ReadOnly(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  frame_limit_ = n;
}

void FakeChat::ResumeReading() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    frame_limit_ = SIZE_MAX;
  }
  cv_.notify_all();
}

// The connections stay in conns_, so their records remain readable and the next one accepted gets
// the next index.
void FakeChat::Hangup() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& c : conns_) c->socket.Shutdown();
}

void FakeChat::Refuse(std::optional<std::string> payload) {
  std::lock_guard<std::mutex> lock(mu_);
  refusal_ = std::move(payload);
}

void FakeChat::Reply(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  reply_ = on;
}

common::Status FakeChat::Send(size_t conn, std::string_view bytes) {
  common::UnixSocket* socket = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (conn >= conns_.size()) return common::Error::Message("fake chat: no connection " + std::to_string(conn));
    // The pointer outlives the lock because each Conn is held by its own unique_ptr: growth of
    // conns_ moves the pointers, not the sockets.
    socket = &conns_[conn]->socket;
  }
  return socket->WriteAll(bytes);
}

// The predicate runs with mu_ held, so it must not call members that lock it, such as Frames.
bool FakeChat::WaitForRecords(const std::function<bool(const std::vector<const Record*>&)>& pred,
                              std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    std::vector<const Record*> records;
    for (auto& c : conns_) records.push_back(&c->record);
    return pred(records);
  });
}

std::vector<discordrpc::Frame> FakeChat::Frames(size_t conn) {
  std::lock_guard<std::mutex> lock(mu_);
  return conn < conns_.size() ? conns_[conn]->record.frames : std::vector<discordrpc::Frame>{};
}

size_t FakeChat::Connections() {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size();
}

std::vector<FakeChat::Record> FakeChat::Records() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Record> out;
  for (auto& c : conns_) out.push_back(c->record);
  return out;
}

void FakeChat::acceptLoop() {
  for (;;) {
    auto s = listener_.Accept();
    if (!s.ok()) return;
    std::lock_guard<std::mutex> lock(mu_);
    auto c = std::make_unique<Conn>();
    c->record.accepted = std::chrono::steady_clock::now();
    for (auto& earlier : conns_) {
      if (!PeerClosed(earlier->socket)) c->record.overlapped = true;
    }
    // The socket must be in place before the reader thread starts, since that thread uses it
    // without further setup.
    c->socket = std::move(*s);
    Conn* raw = c.get();
    c->reader = std::thread([this, raw] { readLoop(raw); });
    conns_.push_back(std::move(c));
    cv_.notify_all();
  }
}

size_t FakeChat::room(const Conn& c) const {
  const std::string& bytes = c.record.bytes;
  // Returning early also keeps the subtraction below from wrapping. With a byte limit of 100000,
  // no frame limit and 70000 bytes read, the result is 30000.
  if (c.record.frames.size() >= frame_limit_ || bytes.size() >= byte_limit_) return 0;
  // Under a frame limit, read up to the end of the header or the payload
  // under way, so that reading stops right after a frame.
  const size_t need = frame_limit_ == SIZE_MAX ? kReadPiece : c.decoder.Needed();
  return std::min({need, kReadPiece, byte_limit_ - bytes.size()});
}

void FakeChat::readLoop(Conn* c) {
  std::string buf(kReadPiece, '\0');
  for (;;) {
    size_t want = 0;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // While a reader waits here, unread bytes pile up in the socket, and the client's writes
      // block once its buffer is full.
      cv_.wait(lock, [&] { return killed_ || room(*c) > 0; });
      if (killed_) return;
      want = room(*c);
    }
    common::Result<size_t> got = c->socket.Read(buf.data(), want);
    std::string answer;
    bool hang_up = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!got.ok() || *got == 0) {
        // After Kill, the end time is already set and must not be overwritten.
        if (!killed_) c->record.ended = std::chrono::steady_clock::now();
        cv_.notify_all();
        return;
      }
      Record& r = c->record;
      r.bytes.append(buf.data(), *got);
      const size_t before = r.frames.size();
      c->decoder.Feed(std::string_view(buf.data(), *got),
                      [&](const discordrpc::Frame& f) { r.frames.push_back(f); });
      // One read may complete several frames. Starting at `before` answers each once: with one
      // frame stored and two more arriving, indexes 1 and 2 are handled. A refusal answers only a
      // connection's first frame.
      for (size_t i = before; i < r.frames.size(); ++i) {
        if (i == 0 && refusal_) {
          answer += discordrpc::EncodeFrame(discordrpc::Opcode::kClose, *refusal_);
          hang_up = true;
        } else if (reply_ && r.frames[i].opcode == static_cast<int32_t>(discordrpc::Opcode::kFrame)) {
          answer += discordrpc::EncodeFrame(discordrpc::Opcode::kFrame, ReplyTo(r.frames[i].payload));
        }
      }
      cv_.notify_all();
    }
    // The waiters were notified before this write, so a test may see a frame before its answer is
    // sent. The shutdown comes last so that the close frame goes out first.
    if (!answer.empty()) (void)c->socket.WriteAll(answer);
    if (hang_up) c->socket.Shutdown();
  }
}

std::string DetailsOf(const discordrpc::Frame& frame) {
  auto j = nlohmann::json::parse(frame.payload, nullptr, false);
  if (j.is_discarded()) return "<bad json>";
  const auto details = j.value(nlohmann::json::json_pointer("/args/activity/details"), nlohmann::json());
  return details.is_string() ? details.get<std::string>() : "";
}

// Null means either another opcode or a frame that carries no activity.
nlohmann::json ActivityOf(const discordrpc::Frame& frame) {
  if (frame.opcode != 1) return nlohmann::json();
  const auto j = nlohmann::json::parse(frame.payload, nullptr, false);
  return j.value(nlohmann::json::json_pointer("/args/activity"), nlohmann::json());
}

// The "activity" key must be absent altogether; one present with a null value does not count as a
// clear.
bool IsClear(const discordrpc::Frame& frame) {
  if (frame.opcode != 1) return false;
  const auto j = nlohmann::json::parse(frame.payload, nullptr, false);
  return j.is_object() && j.value("cmd", "") == "SET_ACTIVITY" && j["args"].is_object() &&
         !j["args"].contains("activity");
}

}  // namespace testing_support

namespace testing_support {

bool IsClearFromThisProcess(const discordrpc::Frame& frame) {
  const auto payload = nlohmann::json::parse(frame.payload, nullptr, false);
  // The arguments must equal the pid object exactly, so any additional key fails the match.
  return frame.opcode == 1 && payload.is_object() && payload["cmd"] == "SET_ACTIVITY" &&
         payload["args"] == nlohmann::json{{"pid", ::getpid()}};
}

discordrpc::Activity Titled(const std::string& details) {
  discordrpc::Activity a;
  a.Details = details;
  a.LargeImageKey = "mpv";
  return a;
}

}  // namespace testing_support
