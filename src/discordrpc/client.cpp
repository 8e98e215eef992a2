#include "discordrpc/client.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/log_gate.h"
#include "common/unix_socket.h"
#include "common/utf8.h"
#include "discordrpc/limits.h"
#include "discordrpc/payloads/payloads.h"
#include "discordrpc/pipe/pipe_unix.h"

namespace discordrpc {
namespace {

common::Error NotConnected() { return common::Error::Message("discord-ipc: not connected"); }

// What a frame from the chat application means to us.
struct Meaning {
  enum Kind { kNothing, kClosed, kError, kShown } kind = kNothing;
  // The line to log, for kClosed and kError; may be empty.
  std::string line;
};

Meaning MeaningOf(const Frame& frame) {
  const bool close = frame.opcode == static_cast<int32_t>(Opcode::kClose);
  if (!close && frame.opcode != static_cast<int32_t>(Opcode::kFrame)) return {};
  // Every command gets a reply, and nearly all of them are successes: only a
  // close frame or a payload that says "ERROR" somewhere is worth parsing.
  // We send no command but SET_ACTIVITY, so a reply naming it answers ours.
  const bool names_set_activity = frame.payload.find("\"SET_ACTIVITY\"") != std::string::npos;
  if (!close && frame.payload.find("\"ERROR\"") == std::string::npos) {
    return names_set_activity ? Meaning{Meaning::kShown, ""} : Meaning{};
  }
  const auto j = nlohmann::json::parse(frame.payload, nullptr, /*allow_exceptions=*/false);
  if (close) {
    Meaning m{Meaning::kClosed, ""};
    if (!j.is_object()) return m;
    auto message = j.find("message");
    if (message != j.end() && message->is_string()) {
      m.line = "(discord-ipc): closed: " + common::OneLine(message->get<std::string>());
    }
    return m;
  }
  if (!j.is_object()) return {};
  auto evt = j.find("evt");
  if (evt == j.end() || !evt->is_string() || evt->get<std::string>() != "ERROR") {
    auto cmd = j.find("cmd");
    const bool ours = cmd != j.end() && cmd->is_string() && cmd->get<std::string>() == "SET_ACTIVITY";
    return ours ? Meaning{Meaning::kShown, ""} : Meaning{};
  }
  Meaning m{Meaning::kError, ""};
  auto data = j.find("data");
  if (data == j.end() || !data->is_object()) return m;
  auto message = data->find("message");
  if (message == data->end() || !message->is_string()) return m;
  m.line = "(discord-ipc): error: " + common::OneLine(message->get<std::string>());
  return m;
}

}  // namespace

// The lines of a client's connections: the gate they pass (closed by
// Silence), and the refusal logged last, so that a chat application
// refusing every connection in the same words is heard once.
struct RefusalLog {
  common::LogGate gate;
  common::Mutex mu;
  std::optional<std::string> last GUARDED_BY(mu);

  // `line`, let through to be written, unless it repeats the last refusal
  // with nothing between.
  common::LogGate::Line Refused(const std::string& line) {
    {
      common::MutexLock lock(mu);
      if (last == line) return {};
      last = line;
    }
    // A refusal (a bad client id, mostly) is for the user to see.
    return gate.AdmitForUser(line);
  }
  // Another line of the client (may be empty), ending any repeat.
  common::LogGate::Line Other(const std::string& line) {
    {
      common::MutexLock lock(mu);
      last.reset();
    }
    return gate.AdmitForUser(line);
  }
};

// One connection to the chat application: the socket, the lock that keeps
// frames whole, and the decoder of what comes back.
class Connection {
 public:
  Connection(common::UnixSocket socket, std::shared_ptr<RefusalLog> refusals)
      : socket_(std::move(socket)), refusals_(std::move(refusals)) {}
  ~Connection() { (void)Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes the handshake: the first frame on the connection.
  common::Status Start(std::string_view handshake) EXCLUDES(write_mu_) { return Write(handshake); }

  // Writes one whole frame, after the rest of one that TryWrite began.
  common::Status Write(std::string_view frame) EXCLUDES(write_mu_) {
    common::MutexLock lock(write_mu_);
    if (common::Status s = finishLocked(); !s) return s;
    return writeLocked(frame);
  }

  // Writes what the socket takes of `frame` now, without waiting for the
  // chat application or for another writer; keeps the rest of a frame it
  // began for Finish or the next Write.
  common::Result<SendOutcome> TryWrite(std::string_view frame) EXCLUDES(write_mu_) {
    if (!write_mu_.try_lock()) return SendOutcome::kNotSent;
    common::Result<SendOutcome> outcome = tryWriteLocked(frame);
    write_mu_.unlock();
    return outcome;
  }

  // Writes the rest of a frame that TryWrite began, if any.
  common::Status Finish() EXCLUDES(write_mu_) {
    common::MutexLock lock(write_mu_);
    return finishLocked();
  }

  // Reads what the chat application has sent so far, without waiting:
  // logs close messages and error replies, notes refusals and shown
  // activities, and keeps a pong for each ping. Returns at once when
  // another thread is reading. True when pongs wait to be written.
  bool ReadPending() EXCLUDES(read_mu_, pong_mu_) {
    // Written once the reading lock is let go of.
    Lines lines;
    if (read_mu_.try_lock()) {
      if (!closing_.load()) readPendingLocked(/*answer_pings=*/true, lines);
      read_mu_.unlock();
    }
    common::MutexLock lock(pong_mu_);
    return !pongs_.empty();
  }

  // Whether the chat application's end has gone, as far as reading told:
  // end of stream or a read error.
  bool Ended() const { return gone_.load(); }

  // Writes the pongs that ReadPending kept, waiting as Write does.
  common::Status WritePongs() EXCLUDES(write_mu_, pong_mu_) {
    std::string pongs;
    {
      common::MutexLock lock(pong_mu_);
      pongs.swap(pongs_);
    }
    if (pongs.empty()) return {};
    // Whole frames one after another: one write keeps each whole.
    return Write(pongs);
  }

  // Wakes a blocked writer, reads what the chat application sent before it
  // left (a close frame, say), waits for a reader and the writer to let go
  // of the socket, then closes it. Later calls return at once.
  common::Status Close() EXCLUDES(write_mu_, read_mu_) {
    if (closing_.exchange(true)) return {};
    socket_.Shutdown();
    Lines lines;
    {
      // What was sent before is still there to read after the shutdown.
      common::MutexLock reading(read_mu_);
      readPendingLocked(/*answer_pings=*/false, lines);
    }
    common::MutexLock lock(write_mu_);
    closed_ = true;
    return socket_.Close();
  }

  Reception reception() const { return reception_.load(); }

 private:
  common::Status writeLocked(std::string_view frame) REQUIRES(write_mu_) {
    if (closed_ || closing_.load()) return NotConnected();
    common::Status s = socket_.WriteAll(frame);
    // A write cut short by our own Close is not the chat application
    // leaving; it must not read as a broken pipe.
    if (!s && closing_.load()) return common::Error::Message("discord-ipc: connection closed");
    return s;
  }

  common::Result<SendOutcome> tryWriteLocked(std::string_view frame) REQUIRES(write_mu_) {
    if (closed_ || closing_.load()) return NotConnected();
    if (!rest_.empty()) return SendOutcome::kNotSent;
    common::Result<size_t> sent = socket_.TrySend(frame);
    if (!sent) {
      if (closing_.load()) return common::Error::Message("discord-ipc: connection closed");
      return sent.error();
    }
    if (*sent == frame.size()) return SendOutcome::kSent;
    if (*sent == 0) return SendOutcome::kNotSent;
    rest_.assign(frame.substr(*sent));
    return SendOutcome::kBegun;
  }

  common::Status finishLocked() REQUIRES(write_mu_) {
    if (rest_.empty()) return {};
    common::Status s = writeLocked(rest_);
    std::string().swap(rest_);
    return s;
  }

  // Lines decided on while reading, written when they go (after the locks).
  using Lines = std::vector<common::LogGate::Line>;

  void readPendingLocked(bool answer_pings, Lines& lines) REQUIRES(read_mu_) EXCLUDES(pong_mu_) {
    if (ended_) return;
    // The replies of a second are a few hundred bytes; what a peer may
    // flood us with is taken a bounded amount at a time.
    constexpr size_t kMostPerCall = 1 << 20;
    // Pongs not yet written past this stop the reading: the rest of a flood
    // of pings waits in the socket, not in our memory.
    constexpr size_t kMostPongs = 256 * 1024;
    char buf[4096];
    for (size_t taken = 0; taken < kMostPerCall;) {
      if (answer_pings) {
        common::MutexLock lock(pong_mu_);
        if (pongs_.size() >= kMostPongs) return;
      }
      common::Result<std::optional<size_t>> got = socket_.TryRead(buf, sizeof(buf));
      if (got && !*got) return;  // Nothing more for now.
      // At end of stream or after a read error nothing more will come: the
      // chat application has gone.
      if (!got || **got == 0) {
        ended_ = true;
        gone_ = true;
        return;
      }
      bool first = first_frame_;
      const bool framed = decoder_.Feed(std::string_view(buf, **got), [&](const Frame& frame) {
        onFrame(frame, std::exchange(first, false), answer_pings, lines);
      });
      first_frame_ = first;
      if (!framed) {
        ended_ = true;  // A stream that cannot be framed any more is ignored.
        return;
      }
      // A first read that is short took all there was: the usual case, one
      // reply, costs one read. After a full one more may be coming in as
      // we read (a writer blocked on a full socket), so we read on until
      // nothing is there.
      if (taken == 0 && **got < sizeof(buf)) return;
      taken += **got;
    }
  }

  // Handles one frame that came; `first`: the first on the connection.
  void onFrame(const Frame& frame, bool first, bool answer_pings, Lines& lines) EXCLUDES(pong_mu_) {
    if (frame.oversized) return;
    if (frame.opcode == static_cast<int32_t>(Opcode::kPing)) {
      if (answer_pings) {
        common::MutexLock lock(pong_mu_);
        pongs_ += EncodeFrame(Opcode::kPong, frame.payload);
      }
      return;
    }
    const Meaning m = MeaningOf(frame);
    switch (m.kind) {
      case Meaning::kNothing:
        break;
      case Meaning::kShown:
        if (reception_.load() != Reception::kShown) {
          reception_ = Reception::kShown;
          lines.push_back(refusals_->Other(""));
        }
        break;
      case Meaning::kClosed:
        if (first) {
          reception_ = Reception::kRefused;
          lines.push_back(refusals_->Refused(m.line));
        } else {
          lines.push_back(refusals_->Other(m.line));
        }
        break;
      case Meaning::kError:
        lines.push_back(refusals_->Other(m.line));
        break;
    }
  }

  // Read and written to at the same time, which the socket allows; closed
  // only once reader and writer have let go.
  common::UnixSocket socket_;
  const std::shared_ptr<RefusalLog> refusals_;
  common::Mutex write_mu_;
  bool closed_ GUARDED_BY(write_mu_) = false;
  // The unsent rest of a frame that TryWrite began: it goes out before any
  // other frame.
  std::string rest_ GUARDED_BY(write_mu_);
  common::Mutex read_mu_;
  FrameDecoder decoder_ GUARDED_BY(read_mu_){kMaxReadPayload};
  // Nothing more to read: end of stream, a read error or unframeable bytes.
  bool ended_ GUARDED_BY(read_mu_) = false;
  // No frame has come yet on this connection.
  bool first_frame_ GUARDED_BY(read_mu_) = true;
  common::Mutex pong_mu_;
  // Pong frames to write, one after another.
  std::string pongs_ GUARDED_BY(pong_mu_);
  // Set once Close has begun.
  std::atomic<bool> closing_{false};
  // Set once reading found the chat application's end gone.
  std::atomic<bool> gone_{false};
  std::atomic<Reception> reception_{Reception::kNone};
};

Client::Client(std::string cid, pipe::Dialer dial, std::optional<pipe::SearchRoots> roots)
    : cid_(std::move(cid)),
      dial_(std::move(dial)),
      refusals_(std::make_shared<RefusalLog>()),
      finder_(roots ? pipe::SocketFinder(std::move(*roots)) : pipe::SocketFinder()) {}

Client::~Client() {
  if (auto conn = take()) (void)conn->Close();
}

std::shared_ptr<Connection> Client::stored() const {
  common::MutexLock lock(mu_);
  return socket_;
}

std::shared_ptr<Connection> Client::take() {
  common::MutexLock lock(mu_);
  return std::exchange(socket_, nullptr);
}

common::Result<Client::Pending> Client::Connect() {
  common::Result<pipe::PipeConnection> found = [&]() -> common::Result<pipe::PipeConnection> {
    common::MutexLock lock(finder_mu_);
    return finder_.Connect(dial_);
  }();
  if (!found) return found.error();
  auto conn = std::make_shared<Connection>(std::move(found->socket), refusals_);
  payloads::Handshake handshake;
  handshake.ClientID = cid_;
  const std::string frame =
      EncodeFrame(Opcode::kHandshake, payloads::ToJson(handshake));
  if (common::Status s = conn->Start(frame); !s) {
    // A connection the chat application was never introduced to is of no
    // use; the attempt has failed.
    (void)conn->Close();
    return s.error();
  }
  return Pending{std::move(conn), std::move(found->path), std::move(found->found)};
}

void Client::Adopt(Pending conn) {
  std::shared_ptr<Connection> displaced;
  {
    common::MutexLock lock(mu_);
    displaced = std::exchange(socket_, std::move(conn.connection));
  }
  if (displaced) (void)displaced->Close();
}

std::vector<pipe::FoundSocket> Client::Look() {
  common::MutexLock lock(finder_mu_);
  return finder_.Look();
}

std::vector<pipe::WatchedFolder> Client::WatchFolders() {
  common::MutexLock lock(finder_mu_);
  return finder_.WatchFolders();
}

std::vector<std::string> Client::GlanceFolders() {
  common::MutexLock lock(finder_mu_);
  return finder_.GlanceFolders();
}

common::Status Client::send(Opcode opcode, const payloads::Payload& payload) {
  const std::string frame = EncodeFrame(opcode, payloads::ToJson(payload));
  const std::shared_ptr<Connection> conn = stored();
  if (!conn) return NotConnected();
  return conn->Write(frame);
}

common::Result<SendOutcome> Client::trySend(Opcode opcode, const payloads::Payload& payload) {
  const std::string frame = EncodeFrame(opcode, payloads::ToJson(payload));
  const std::shared_ptr<Connection> conn = stored();
  if (!conn) return NotConnected();
  return conn->TryWrite(frame);
}

common::Status Client::finishSend() {
  const std::shared_ptr<Connection> conn = stored();
  if (!conn) return NotConnected();
  return conn->Finish();
}

bool Client::readReplies() {
  const std::shared_ptr<Connection> conn = stored();
  return conn && conn->ReadPending();
}

bool Client::Ended() const {
  const std::shared_ptr<Connection> conn = stored();
  return conn && conn->Ended();
}

void Client::Silence() { refusals_->gate.Close(); }

common::Status Client::sendPongs() {
  const std::shared_ptr<Connection> conn = stored();
  if (!conn) return NotConnected();
  return conn->WritePongs();
}

common::Status Client::Close() {
  auto conn = take();
  if (!conn) return NotConnected();
  common::Status s = conn->Close();
  common::MutexLock lock(mu_);
  last_reception_ = conn->reception();
  return s;
}

bool Client::IsClosed() const {
  common::MutexLock lock(mu_);
  return socket_ == nullptr;
}

Reception Client::LastReception() const {
  common::MutexLock lock(mu_);
  return socket_ ? socket_->reception() : last_reception_;
}

}  // namespace discordrpc
