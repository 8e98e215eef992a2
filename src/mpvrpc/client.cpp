#include "mpvrpc/client.h"

#include <array>
#include <cerrno>
#include <utility>

#include <nlohmann/json.hpp>

#include "mpvrpc/models.h"
#include "mpvrpc/pipe/pipe_unix.h"

namespace mpvrpc {
namespace {

// The reader's one buffer for the life of the connection.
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

// Cuts a byte stream into lines. A line is handed on whole however many
// reads it took; one longer than kMaxLineSize is read to its end and
// dropped without being kept.
class LineSplitter {
 public:
  // Hands each line that `chunk` completes, without its newline, to
  // `on_line`; keeps an unfinished last line for the next chunk.
  template <typename OnLine>
  void Feed(std::string_view chunk, OnLine&& on_line) {
    for (;;) {
      const size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (nl != std::string_view::npos && line_.empty() && !skipping_) {
        on_line(part);  // The whole line is in the chunk: no copy.
      } else if (!skipping_) {
        if (line_.size() + part.size() > kMaxLineSize) {
          skipping_ = true;
          std::string().swap(line_);
        } else {
          line_.append(part);
          if (nl != std::string_view::npos) on_line(std::string_view(line_));
        }
      }
      if (nl == std::string_view::npos) return;
      skipping_ = false;
      if (line_.capacity() > kKeptLineCapacity) {
        std::string().swap(line_);  // Give back what one huge line took.
      } else {
        line_.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }

 private:
  std::string line_;       // The part of the current line read so far.
  bool skipping_ = false;  // The current line has outgrown kMaxLineSize.
};

}  // namespace

struct Client::pending {
  // The one-place reply slot, filled at most once by the reader. Guarded by
  // Client::mutex_.
  std::optional<response> reschan;
};

Client::Client(std::chrono::milliseconds reply_timeout) : reply_timeout_(reply_timeout) {}

Client::~Client() { (void)Close(); }

common::Status Client::Open(std::string_view path) {
  if (socket_.is_open()) return common::Error::Message("mpv-ipc: client is already open");
  common::Result<common::UnixSocket> sock = pipe::Connect(path);
  if (!sock) return sock.error();
  socket_ = std::move(*sock);
  path_ = std::string(path);
  {
    common::MutexLock lock(mutex_);
    requests_.clear();
    broken_.reset();
  }
  stop_.store(false);
  closed_.store(false, std::memory_order_release);
  // Runs until Close stops it or the player's end goes; Close joins it.
  reader_ = std::jthread([this] { readloop(); });
  return {};
}

common::Result<nlohmann::json> Client::Call(std::string_view name, std::vector<std::string> args) {
  // Every call takes an id, whatever becomes of it.
  const int64_t id = reqid_++;
  const request req = newRequest(id, name, std::move(args));
  if (!socket_.is_open()) {
    return common::Error::Wrap("mpv-ipc: client is closed",
                               common::Error::System("write unix", EPIPE));
  }
  auto slot = std::make_shared<pending>();
  if (common::Status s = write(req, slot); !s) return s.error();
  common::Result<response> reply = waitReply(id, slot);
  if (!reply) return reply.error();
  if (reply->Error != "success") return common::Error::Message(std::move(reply->Error));
  return std::move(reply->Data);
}

common::Result<nlohmann::json> Client::GetProperty(std::string_view name) {
  return Call("get_property", {std::string(name)});
}

common::Result<std::string> Client::GetPropertyString(std::string_view name) {
  common::Result<nlohmann::json> v = Call("get_property_string", {std::string(name)});
  if (!v) return v.error();
  if (v->is_null()) return std::string();
  if (!v->is_string()) {
    return common::Error::Message("mpv-ipc: property " + std::string(name) + " is not text");
  }
  return std::move(v->get_ref<std::string&>());
}

common::Status Client::write(const request& req, const std::shared_ptr<pending>& slot) {
  const std::string line = encodeRequest(req);
  {
    // Entered before the line goes out, so that a reply, however quick,
    // finds its request.
    common::MutexLock lock(mutex_);
    if (broken_) return *broken_;
    requests_[req.RequestID] = slot;
  }
  common::Status written = socket_.WriteAll(line);
  if (!written) {
    common::MutexLock lock(mutex_);
    requests_.erase(req.RequestID);
  }
  return written;
}

common::Result<response> Client::waitReply(int64_t id, const std::shared_ptr<pending>& slot) {
  const auto deadline = std::chrono::steady_clock::now() + reply_timeout_;
  common::MutexLock lock(mutex_);
  while (!slot->reschan && !broken_) {
    if (replied_.wait_until(lock.native(), deadline) == std::cv_status::timeout) break;
  }
  if (slot->reschan) return std::move(*slot->reschan);
  // Given up: a reply that still comes finds no entry and is dropped.
  requests_.erase(id);
  if (broken_) return *broken_;
  return common::Error::Message("mpv-ipc: no reply to request " + std::to_string(id) + " within " +
                                FormatDuration(reply_timeout_));
}

void Client::readloop() {
  std::array<char, kReadBufferSize> buf;
  LineSplitter lines;
  for (;;) {
    if (stop_.load()) {
      fail(common::Error::Wrap("mpv-ipc: client closed",
                               common::Error::System("read unix " + path_, EPIPE)));
      return;
    }
    common::Result<size_t> got = socket_.Read(buf.data(), buf.size());
    // After end of stream or a read error every further read would return
    // at once, so the reader ends instead of trying again.
    if (!got || *got == 0) {
      if (stop_.load()) continue;  // Close's shutdown, not the player.
      const std::string why = got ? "read unix " + path_ + ": end of stream" : got.error().text();
      fail(common::Error::Wrap("mpv-ipc: connection to the player lost",
                               common::Error::System(why, EPIPE)));
      return;
    }
    lines.Feed(std::string_view(buf.data(), *got),
               [this](std::string_view line) { dispatch(line); });
  }
}

void Client::dispatch(std::string_view line) {
  std::optional<response> r = decodeResponse(line);
  if (!r || !r->Event.empty()) return;
  {
    common::MutexLock lock(mutex_);
    auto it = requests_.find(r->RequestID);
    if (it == requests_.end()) return;
    it->second->reschan = std::move(*r);
    requests_.erase(it);
  }
  replied_.notify_all();
}

void Client::fail(common::Error cause) {
  {
    common::MutexLock lock(mutex_);
    if (!broken_) broken_ = std::move(cause);
    requests_.clear();
  }
  replied_.notify_all();
}

common::Status Client::Close() {
  if (!socket_.is_open()) return {};
  stop_.store(true);
  // Wakes a reader blocked in a read on a live connection: it sees end of
  // stream, then the stop flag.
  socket_.Shutdown();
  if (reader_.joinable()) reader_.join();
  closed_.store(true, std::memory_order_release);
  // Only now, with the reader gone, may the descriptor be closed.
  return socket_.Close();
}

}  // namespace mpvrpc
