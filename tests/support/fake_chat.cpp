#include "support/fake_chat.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace testing_support {
namespace {

// The chat application's answer to a command: its "cmd" and "nonce" with
// empty data and no event.
std::string ReplyTo(const std::string& payload) {
  const auto j = nlohmann::json::parse(payload, nullptr, false);
  nlohmann::json reply = {{"cmd", nullptr}, {"data", nlohmann::json::object()}, {"evt", nullptr}, {"nonce", nullptr}};
  if (j.is_object()) {
    if (j.contains("cmd")) reply["cmd"] = j["cmd"];
    if (j.contains("nonce")) reply["nonce"] = j["nonce"];
  }
  return reply.dump();
}

}  // namespace

FakeChat::FakeChat(const std::string& path) {
  auto l = common::UnixListener::Listen(path);
  if (!l.ok()) throw std::runtime_error(l.error().text());
  listener_ = std::move(*l);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeChat::~FakeChat() {
  listener_.Shutdown();
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    limit_ = SIZE_MAX;
    for (auto& c : conns_) c->socket.Shutdown();
  }
  cv_.notify_all();
  for (auto& c : conns_) c->reader.join();
}

void FakeChat::ReadOnly(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  limit_ = n;
}

void FakeChat::ResumeReading() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    limit_ = SIZE_MAX;
  }
  cv_.notify_all();
}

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
    socket = &conns_[conn]->socket;
  }
  return socket->WriteAll(bytes);
}

std::vector<discordrpc::Frame> FakeChat::Frames(size_t conn) {
  std::lock_guard<std::mutex> lock(mu_);
  return conn < conns_.size() ? conns_[conn]->frames : std::vector<discordrpc::Frame>{};
}

size_t FakeChat::Connections() {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size();
}

void FakeChat::acceptLoop() {
  for (;;) {
    auto s = listener_.Accept();
    if (!s.ok()) return;
    std::lock_guard<std::mutex> lock(mu_);
    conns_.push_back(std::make_unique<Conn>());
    Conn* c = conns_.back().get();
    c->socket = std::move(*s);
    c->reader = std::thread([this, c] { readLoop(c); });
    cv_.notify_all();
  }
}

void FakeChat::readLoop(Conn* c) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return c->frames.size() < limit_; });
    }
    auto f = discordrpc::ReadFrame(c->socket, 16 << 20);
    if (!f.ok()) return;
    std::string answer;
    bool hang_up = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      c->frames.push_back(*f);
      cv_.notify_all();
      if (c->frames.size() == 1 && refusal_) {
        answer = discordrpc::EncodeFrame(discordrpc::Opcode::kClose, *refusal_);
        hang_up = true;
      } else if (reply_ && f->opcode == static_cast<int32_t>(discordrpc::Opcode::kFrame)) {
        answer = discordrpc::EncodeFrame(discordrpc::Opcode::kFrame, ReplyTo(f->payload));
      }
    }
    if (!answer.empty()) (void)c->socket.WriteAll(answer);
    if (hang_up) {
      c->socket.Shutdown();
      return;
    }
  }
}

std::string DetailsOf(const discordrpc::Frame& frame) {
  auto j = nlohmann::json::parse(frame.payload, nullptr, false);
  if (j.is_discarded()) return "<bad json>";
  const auto details = j.value(nlohmann::json::json_pointer("/args/activity/details"), nlohmann::json());
  return details.is_string() ? details.get<std::string>() : "";
}

}  // namespace testing_support
