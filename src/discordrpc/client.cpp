#include "discordrpc/client.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/unix_socket.h"
#include "discordrpc/limits.h"
#include "discordrpc/payloads/payloads.h"
#include "discordrpc/pipe/pipe_unix.h"

namespace discordrpc {
namespace {

common::Error NotConnected() { return common::Error::Message("discord-ipc: not connected"); }

// `text` with line breaks and other control characters turned into blanks,
// so that it is logged as one line.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return text;
}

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
      m.line = "(discord-ipc): closed: " + OneLine(message->get<std::string>());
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
  m.line = "(discord-ipc): error: " + OneLine(message->get<std::string>());
  return m;
}

}  // namespace

// The refusal logged last by a client's connections, so that a chat
// application refusing every connection in the same words is heard once.
struct RefusalLog {
  common::Mutex mu;
  std::optional<std::string> last GUARDED_BY(mu);

  // Logs `line` unless it repeats the last refusal with nothing between.
  void Refused(const std::string& line) {
    common::MutexLock lock(mu);
    if (last == line) return;
    last = line;
    if (!line.empty()) common::Log(line);
  }
  // Logs another line of the client (may be empty), ending any repeat.
  void Other(const std::string& line) {
    common::MutexLock lock(mu);
    last.reset();
    if (!line.empty()) common::Log(line);
  }
};

// One connection to the chat application: the socket, the lock that keeps
// frames whole, and the thread that reads what comes back.
class Connection {
 public:
  Connection(common::UnixSocket socket, std::shared_ptr<RefusalLog> refusals)
      : socket_(std::move(socket)), refusals_(std::move(refusals)) {}
  ~Connection() { (void)Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes the handshake, then starts the reader, so that the handshake is
  // the first frame and a pong can only follow it.
  common::Status Start(std::string_view handshake) EXCLUDES(write_mu_) {
    if (common::Status s = Write(handshake); !s) return s;
    reader_ = std::thread([this] { readloop(); });
    return {};
  }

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

  // Wakes a blocked writer and the reader, waits for both to let go of the
  // socket, then closes it. The reader first reads what was already sent
  // (a close frame, say). Later calls return at once.
  common::Status Close() EXCLUDES(write_mu_) {
    if (closing_.exchange(true)) return {};
    socket_.Shutdown();
    if (reader_.joinable()) reader_.join();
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

  // Reads frames until end of stream or an error (Close shuts the socket
  // down, which ends it once what was sent is read): answers pings, logs
  // close messages and error replies, notes refusals and shown activities,
  // and drops everything else.
  void readloop() {
    for (bool first = true;; first = false) {
      auto frame = ReadFrame(socket_, kMaxReadPayload);
      if (!frame) return;
      if (frame->oversized) continue;
      if (frame->opcode == static_cast<int32_t>(Opcode::kPing)) {
        // A failed pong shows in the next update's write.
        (void)Write(EncodeFrame(Opcode::kPong, frame->payload));
        continue;
      }
      const Meaning m = MeaningOf(*frame);
      switch (m.kind) {
        case Meaning::kNothing:
          break;
        case Meaning::kShown:
          if (reception_.load() != Reception::kShown) {
            reception_ = Reception::kShown;
            refusals_->Other("");
          }
          break;
        case Meaning::kClosed:
          if (first) {
            reception_ = Reception::kRefused;
            refusals_->Refused(m.line);
          } else {
            refusals_->Other(m.line);
          }
          break;
        case Meaning::kError:
          refusals_->Other(m.line);
          break;
      }
    }
  }

  // Read by the reader and written to under write_mu_ at the same time,
  // which the socket allows; closed only once both have let go.
  common::UnixSocket socket_;
  const std::shared_ptr<RefusalLog> refusals_;
  common::Mutex write_mu_;
  bool closed_ GUARDED_BY(write_mu_) = false;
  // The unsent rest of a frame that TryWrite began: it goes out before any
  // other frame.
  std::string rest_ GUARDED_BY(write_mu_);
  // Set once Close has begun.
  std::atomic<bool> closing_{false};
  std::atomic<Reception> reception_{Reception::kNone};
  std::thread reader_;
};

Client::Client(std::string cid, pipe::Dialer dial)
    : cid_(std::move(cid)), dial_(std::move(dial)), refusals_(std::make_shared<RefusalLog>()) {}

Client::~Client() {
  if (auto conn = take()) (void)conn->Close();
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
  return conn;
}

void Client::Adopt(Pending conn) {
  std::shared_ptr<Connection> displaced;
  {
    common::MutexLock lock(mu_);
    displaced = std::exchange(socket_, std::move(conn));
  }
  if (displaced) (void)displaced->Close();
}

common::Status Client::Open() {
  // A stored connection is let go of first, whatever this attempt brings.
  if (auto old = take()) {
    (void)old->Close();
    common::MutexLock lock(mu_);
    last_reception_ = old->reception();
  }
  auto conn = Connect();
  if (!conn) return conn.error();
  Adopt(std::move(*conn));
  return {};
}

common::Status Client::send(Opcode opcode, const payloads::Payload& payload) {
  const std::string frame = EncodeFrame(opcode, payloads::ToJson(payload));
  std::shared_ptr<Connection> conn;
  {
    common::MutexLock lock(mu_);
    conn = socket_;
  }
  if (!conn) return NotConnected();
  return conn->Write(frame);
}

common::Result<SendOutcome> Client::trySend(Opcode opcode, const payloads::Payload& payload) {
  const std::string frame = EncodeFrame(opcode, payloads::ToJson(payload));
  std::shared_ptr<Connection> conn;
  {
    common::MutexLock lock(mu_);
    conn = socket_;
  }
  if (!conn) return NotConnected();
  return conn->TryWrite(frame);
}

common::Status Client::finishSend() {
  std::shared_ptr<Connection> conn;
  {
    common::MutexLock lock(mu_);
    conn = socket_;
  }
  if (!conn) return NotConnected();
  return conn->Finish();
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
