/*
 * Serves canned web answers over loopback, with one accepting thread and a further thread for each
 * connection. A request head is read and recorded, waiters are woken, and a copy of the handler
 * makes the response, which is written after its delay. Handler, request list, open descriptors
 * and stop flag share one mutex, and one condition variable serves both WaitFor and the delays.
 * Teardown sets the flag, wakes blocked calls, then joins the acceptor before the serving threads.
 */
#include "support/fake_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace testing_support {
namespace {

std::string Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// send may take only part of the bytes, so the rest goes out from the offset reached. MSG_NOSIGNAL
// makes a write to a closed peer return an error instead of raising SIGPIPE, which would end the
// test process.
void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string QueryDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      // Both digits must lie within the text: "%41" has i + 2 = 2 < 3 and becomes "A", while a
      // trailing "%4" is copied as it stands.
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

FakeHttp::FakeHttp(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname reads the chosen one back into addr for
  // base().
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeHttp::~FakeHttp() {
  std::vector<std::thread> servers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  // Wakes the accept.
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the acceptor has ended, servers_ can no longer grow, so the swap below takes every
  // serving thread. They are joined without mu_ because serve needs that mutex to finish.
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    servers.swap(servers_);
  }
  for (std::thread& t : servers) t.join();
  ::close(listen_fd_);
}

std::string FakeHttp::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHttp::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

std::vector<FakeHttp::Request> FakeHttp::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool FakeHttp::WaitFor(const std::function<bool(const std::vector<Request>&)>& pred,
                       std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(requests_); });
}

void FakeHttp::acceptLoop() {
  while (true) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The stop check and the registration share one lock hold: either the destructor finds this
    // descriptor in open_fds_, or this thread sees stopping_ and closes it.
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    open_fds_.push_back(fd);
    servers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeHttp::serve(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  Request req;
  req.at = std::chrono::steady_clock::now();
  const size_t line_end = head.find("\r\n");
  if (line_end != std::string::npos) {
    const std::string line = head.substr(0, line_end);
    const size_t sp1 = line.find(' ');
    // With no first space, sp1 + 1 wraps to 0 and this search fails too, so method stays empty and
    // the request is neither recorded nor answered.
    const size_t sp2 = line.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) {
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    size_t at = line_end + 2;
    while (true) {
      const size_t end = head.find("\r\n", at);
      if (end == std::string::npos || end == at) break;
      const std::string h = head.substr(at, end - at);
      const size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = h.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        size_t v = colon + 1;
        while (v < h.size() && h[v] == ' ') ++v;
        req.headers[name] = h.substr(v);
      }
      at = end + 2;
    }
  }
  Response resp;
  bool stopped = false;
  if (!req.method.empty()) {
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
      // Copied so that it runs without mu_ and may itself call SetHandler or requests().
      handler = handler_;
    }
    cv_.notify_all();
    resp = handler(req);
    std::unique_lock<std::mutex> lock(mu_);
    stopped = cv_.wait_for(lock, resp.delay, [&] { return stopping_; });
  }
  if (!req.method.empty() && !stopped) {
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) + "\r\n";
    for (const auto& [name, value] : resp.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (req.method != "HEAD") out += resp.body;
    WriteAll(fd, out);
  }
  // Delisting and closing under one lock keeps the destructor from shutting down a descriptor
  // number that has meanwhile been reused.
  std::lock_guard<std::mutex> lock(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace testing_support
