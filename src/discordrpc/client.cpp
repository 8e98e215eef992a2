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

// The log line for a frame from the chat application, if it calls for one:
// the message of a close frame or of an error reply.
std::optional<std::string> LogLineFor(const Frame& frame) {
  // Every command gets a reply, and nearly all of them are successes: only a
  // close frame or a payload that says "ERROR" somewhere is worth parsing.
  if (frame.opcode != static_cast<int32_t>(Opcode::kClose) &&
      frame.payload.find("\"ERROR\"") == std::string::npos) {
    return std::nullopt;
  }
  const auto j = nlohmann::json::parse(frame.payload, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  if (frame.opcode == static_cast<int32_t>(Opcode::kClose)) {
    auto message = j.find("message");
    if (message == j.end() || !message->is_string()) return std::nullopt;
    return "(discord-ipc): closed: " + OneLine(message->get<std::string>());
  }
  auto evt = j.find("evt");
  if (evt == j.end() || !evt->is_string() || evt->get<std::string>() != "ERROR") return std::nullopt;
  auto data = j.find("data");
  if (data == j.end() || !data->is_object()) return std::nullopt;
  auto message = data->find("message");
  if (message == data->end() || !message->is_string()) return std::nullopt;
  return "(discord-ipc): error: " + OneLine(message->get<std::string>());
}

}  // namespace

// One connection to the chat application: the socket, the lock that keeps
// frames whole, and the thread that reads and drops what comes back.
class Connection {
 public:
  // Takes the connected socket and starts the reader.
  explicit Connection(common::UnixSocket socket) : socket_(std::move(socket)) {
    reader_ = std::thread([this] { readloop(); });
  }
  ~Connection() { (void)Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Holds the write lock across `publish` and the handshake, so a writer
  // that finds the connection once it is published waits for the handshake.
  common::Status Start(std::string_view handshake, const std::function<void()>& publish)
      EXCLUDES(write_mu_) {
    common::MutexLock lock(write_mu_);
    publish();
    return writeLocked(handshake);
  }

  // Writes one whole frame.
  common::Status Write(std::string_view frame) EXCLUDES(write_mu_) {
    common::MutexLock lock(write_mu_);
    return writeLocked(frame);
  }

  // Wakes a blocked writer and the reader, waits for both to let go of the
  // socket, then closes it. Later calls return at once.
  common::Status Close() EXCLUDES(write_mu_) {
    if (closing_.exchange(true)) return {};
    socket_.Shutdown();
    if (reader_.joinable()) reader_.join();
    common::MutexLock lock(write_mu_);
    closed_ = true;
    return socket_.Close();
  }

 private:
  common::Status writeLocked(std::string_view frame) REQUIRES(write_mu_) {
    if (closed_ || closing_.load()) return NotConnected();
    common::Status s = socket_.WriteAll(frame);
    // A write cut short by our own Close is not the chat application
    // leaving; it must not read as a broken pipe.
    if (!s && closing_.load()) return common::Error::Message("discord-ipc: connection closed");
    return s;
  }

  // Reads frames until end of stream or an error (Close shuts the socket
  // down, which ends it), logging close messages and error replies and
  // dropping everything else.
  void readloop() {
    for (;;) {
      auto frame = ReadFrame(socket_, kMaxIncomingPayload);
      if (!frame) return;
      if (frame->oversized) continue;
      if (auto line = LogLineFor(*frame)) common::Log(*line);
    }
  }

  // Read by the reader and written to under write_mu_ at the same time,
  // which the socket allows; closed only once both have let go.
  common::UnixSocket socket_;
  common::Mutex write_mu_;
  bool closed_ GUARDED_BY(write_mu_) = false;
  // Set once Close has begun.
  std::atomic<bool> closing_{false};
  std::thread reader_;
};

Client::Client(std::string cid) : cid_(std::move(cid)) {}

Client::~Client() {
  if (auto conn = take()) (void)conn->Close();
}

std::shared_ptr<Connection> Client::take() {
  common::MutexLock lock(mu_);
  return std::exchange(socket_, nullptr);
}

common::Status Client::Open() {
  // A connection left by an earlier attempt (its handshake failed) would
  // otherwise leak its descriptor on every retry.
  if (auto old = take()) (void)old->Close();
  auto socket = pipe::GetPipeSocket();
  if (!socket) return socket.error();
  auto conn = std::make_shared<Connection>(std::move(*socket));
  payloads::Handshake handshake;
  handshake.ClientID = cid_;
  const std::string frame =
      EncodeFrame(static_cast<int32_t>(Opcode::kHandshake), payloads::ToJson(handshake));
  std::shared_ptr<Connection> displaced;
  common::Status result = conn->Start(frame, [&] {
    common::MutexLock lock(mu_);
    displaced = std::exchange(socket_, conn);
  });
  // Another Open may have stored its connection in the meantime.
  if (displaced) (void)displaced->Close();
  return result;
}

common::Status Client::send(Opcode opcode, const payloads::Payload& payload) {
  const std::string frame = EncodeFrame(static_cast<int32_t>(opcode), payloads::ToJson(payload));
  std::shared_ptr<Connection> conn;
  {
    common::MutexLock lock(mu_);
    conn = socket_;
  }
  if (!conn) return NotConnected();
  return conn->Write(frame);
}

common::Status Client::Close() {
  auto conn = take();
  if (!conn) return NotConnected();
  return conn->Close();
}

bool Client::IsClosed() const {
  common::MutexLock lock(mu_);
  return socket_ == nullptr;
}

}  // namespace discordrpc
