/*
 * Plays the server end of a newline-delimited JSON socket, one connection at a time on a single
 * thread. Incoming chunks are cut into lines, each line is parsed and recorded, and the handler's
 * answer, or the default one built from the property table, goes back on the connection. Two
 * mutexes split the state: mu_ covers what is recorded and configured, write_mu_ covers replacing,
 * writing to and ending the connection. The two are never held together.
 */
#include "support/fake_mpv.h"

#include <array>
#include <cstdio>
#include <utility>

#include <gtest/gtest.h>

namespace testing_support {
namespace {

// `s` as a JSON string with its bytes copied raw, as mpv writes texts: only
// the quotation mark, the backslash and control characters are escaped.
void AppendRawJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    // Plain char may be signed; a byte such as 0xE9 would then be negative, pass the test for
    // values below 0x20 and be escaped instead of copied.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof(esc), "\\u%04x", u);
      out.append(esc);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// Only a top-level text goes out raw. Texts inside arrays or objects pass through dump, where the
// replace handler puts U+FFFD for invalid UTF-8 instead of throwing.
void AppendData(std::string& out, const nlohmann::json& data) {
  if (data.is_string()) {
    AppendRawJsonString(out, data.get_ref<const std::string&>());
  } else {
    out += data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

FakeMpv::Request ParseRequest(std::string line) {
  FakeMpv::Request req;
  // A line that is not JSON yields a discarded value, which is no object, so id stays 0 and
  // command stays empty.
  nlohmann::json doc = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    if (auto id = doc.find("request_id"); id != doc.end() && id->is_number_integer()) {
      req.id = id->get<int64_t>();
    }
    if (auto cmd = doc.find("command"); cmd != doc.end() && cmd->is_array()) {
      for (const nlohmann::json& part : *cmd) {
        req.command.push_back(part.is_string() ? part.get<std::string>() : part.dump());
      }
    }
  }
  req.line = std::move(line);
  return req;
}

}  // namespace

FakeMpv::FakeMpv() : path_(dir_.File("mpv.sock")) {
  common::Result<common::UnixListener> l = common::UnixListener::Listen(path_);
  if (!l) {
    ADD_FAILURE() << "fake mpv: " << l.error().text();
    return;
  }
  // The listener is in place before the thread starts and the constructor returns, so a client may
  // connect at once.
  listener_ = std::move(*l);
  // Ends when the destructor shuts the listener and the connection down.
  thread_ = std::thread([this] { Serve(); });
}

FakeMpv::~FakeMpv() {
  // Set before the shutdowns, so that Serve's check after storing conn_ notices a connection
  // accepted in the meantime.
  stopping_.store(true);
  listener_.Shutdown();
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    conn_.Shutdown();
  }
  if (thread_.joinable()) thread_.join();
}

void FakeMpv::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

void FakeMpv::SetProperty(const std::string& name, nlohmann::json value) {
  std::lock_guard<std::mutex> lock(mu_);
  props_[name] = Answer{true, std::move(value), ""};
}

void FakeMpv::SetPropertyError(const std::string& name, std::string error) {
  std::lock_guard<std::mutex> lock(mu_);
  props_[name] = Answer{false, nullptr, std::move(error)};
}

std::string FakeMpv::Reply(int64_t id, const nlohmann::json& data) {
  std::string out = "{\"data\":";
  AppendData(out, data);
  out += ",\"error\":\"success\",\"request_id\":" + std::to_string(id) + "}\n";
  return out;
}

std::string FakeMpv::ErrorReply(int64_t id, std::string_view error) {
  std::string out = "{\"error\":";
  AppendRawJsonString(out, error);
  out += ",\"request_id\":" + std::to_string(id) + "}\n";
  return out;
}

common::Status FakeMpv::Send(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(write_mu_);
  if (!conn_.is_open()) return common::Error::Message("fake mpv: no connection");
  return conn_.WriteAll(bytes);
}

void FakeMpv::CloseConnection() {
  // The serving thread sees end of stream and closes the descriptor itself.
  std::lock_guard<std::mutex> lock(write_mu_);
  conn_.Shutdown();
}

std::vector<FakeMpv::Request> FakeMpv::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool FakeMpv::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

int FakeMpv::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

bool FakeMpv::WaitForConnections(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return connections_ >= n; });
}

void FakeMpv::Serve() {
  while (!stopping_.load()) {
    common::Result<common::UnixSocket> sock = listener_.Accept();
    if (!sock) return;  // Shut down by the destructor.
    {
      std::lock_guard<std::mutex> lock(write_mu_);
      conn_ = std::move(*sock);
      // The destructor may have shut down the previous (empty) socket just
      // before this one was stored.
      if (stopping_.load()) conn_.Shutdown();
    }
    {
      // Counted only once conn_ is stored, so a test woken by WaitForConnections can already use
      // Send on the new connection.
      std::lock_guard<std::mutex> lock(mu_);
      ++connections_;
    }
    changed_.notify_all();
    ServeConnection();
    std::lock_guard<std::mutex> lock(write_mu_);
    (void)conn_.Close();
  }
}

void FakeMpv::ServeConnection() {
  std::array<char, 4096> buf;
  // Outlives each read so that a split line is joined: reads of "ab" and "c\nd" handle "abc" and
  // keep "d". A last line without a newline is dropped at end of stream.
  std::string line;
  for (;;) {
    // Only this thread moves or closes conn_, so reading it unlocked is safe.
    common::Result<size_t> got = conn_.Read(buf.data(), buf.size());
    if (!got || *got == 0) return;
    std::string_view chunk(buf.data(), *got);
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
      line.append(chunk.substr(0, nl));
      HandleLine(std::exchange(line, std::string()));
      chunk.remove_prefix(nl + 1);
    }
    line.append(chunk);
  }
}

void FakeMpv::HandleLine(std::string line) {
  Request req = ParseRequest(std::move(line));
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    // Copied so the handler runs without mu_ and may itself call SetHandler or requests(). The
    // request is recorded before it is answered, so WaitForRequests can return while the reply is
    // still pending.
    handler = handler_;
  }
  changed_.notify_all();
  const std::string answer = handler ? handler(req) : DefaultAnswer(req);
  if (answer.empty()) return;
  // Locked only after the handler has returned, since the handler may call Send, which takes the
  // same mutex.
  std::lock_guard<std::mutex> lock(write_mu_);
  (void)conn_.WriteAll(answer);  // A client that has gone is not an error here.
}

std::string FakeMpv::DefaultAnswer(const Request& req) {
  const bool plain = !req.command.empty() && req.command[0] == "get_property";
  const bool text = !req.command.empty() && req.command[0] == "get_property_string";
  if ((!plain && !text) || req.command.size() < 2) return ErrorReply(req.id, "unsupported command");
  Answer answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = props_.find(req.command[1]);
    if (it == props_.end()) return ErrorReply(req.id, "property not found");
    // A copy, since the text conversion below changes the value and must leave props_ as it was
    // set.
    answer = it->second;
  }
  if (!answer.ok) return ErrorReply(req.id, answer.error);
  nlohmann::json& v = answer.value;
  if (text && !v.is_string() && !v.is_null()) {
    v = v.is_boolean() ? (v.get<bool>() ? "yes" : "no") : v.dump();
  }
  return Reply(req.id, v);
}

}  // namespace testing_support
