// The built presence-monitor as a process, talked to by a raw client over the
// socket it listens on.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/unix_socket.h"
#include "common/version.h"
#include "discordrpc/frame.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Process;

// Upper limit for a wait on a frame, an output line or an exit. Waits that should find their
// result already there use 0ms instead.
constexpr auto kWait = 10s;
// The version is sent as a string. The client id 123 comes back in the expected log lines and in
// the top line of the cards.
constexpr char kHandshake[] = R"({"v":"1","client_id":"123"})";

// Any failure of stat counts as absent, not just a missing file.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A raw client of the monitor: frames written and read by hand.
class RawClient {
 public:
  // Takes over the socket, so destroying the client ends the connection; tests use client.reset()
  // to hang up.
  explicit RawClient(common::UnixSocket socket) : socket_(std::move(socket)) {}

  // Takes a plain integer so that tests can send an opcode that is wrong for the moment. A failed
  // ASSERT returns from this helper only: the test is marked as failed, but the caller runs on.
  void Send(int32_t opcode, std::string_view payload) const {
    ASSERT_TRUE(socket_.WriteAll(discordrpc::EncodeFrame(static_cast<discordrpc::Opcode>(opcode), payload)).ok());
  }
  // Adds no header, which lets a test send a malformed header or stop in the middle of a frame.
  void SendBytes(std::string_view bytes) const { ASSERT_TRUE(socket_.WriteAll(bytes).ok()); }

  // The next frame, or the read error; fails the test after kWait.
  common::Result<discordrpc::Frame> Read() const {
    auto ready = socket_.WaitReadable(kWait);
    // Three outcomes are kept apart: the wait itself failed, nothing came in time, or there is
    // something to read. A closed peer also makes a socket readable, so an end of stream is
    // reported without waiting out kWait.
    if (!ready) return ready.error();
    if (!*ready) return common::Error::Message("no frame within the time limit");
    return discordrpc::ReadFrame(socket_, 1 << 20);
  }

  // True when the monitor has closed its end (after any frames still unread).
  bool ReadsEndOfStream() const {
    // Takes a frame off the stream if one is there and then returns false, so read the expected
    // frames first. A timeout is false too, since its text does not end with "EOF".
    auto f = Read();
    return !f && f.error().text().ends_with("EOF");
  }

  const common::UnixSocket& socket() const { return socket_; }

 private:
  common::UnixSocket socket_;
};

// GoogleTest builds a new fixture for each test, so every test has its own directory and socket
// path, and connection numbers start again at 1 with each monitor started.
class MonitorTest : public ::testing::Test {
 protected:
  std::string SocketPath() const { return dir_.File("discord-ipc-0"); }

  // Starts a monitor with `args` and waits until it listens.
  std::unique_ptr<Process> StartMonitor(const std::vector<std::string>& args) {
    // Pointing XDG_RUNTIME_DIR at the temporary directory keeps the default socket path away from
    // the one a real chat application on this machine may be using.
    auto p = Process::Start(PRESENCE_MONITOR_BINARY, args,
                            {{"XDG_RUNTIME_DIR", dir_.path()}, {"TMPDIR", std::nullopt}});
    // ASSERT macros need a void function, so a failure is recorded with EXPECT and reported as a
    // null pointer, which callers must check before use. Connect and ConnectReady work the same
    // way.
    EXPECT_TRUE(p.ok()) << p.error().text();
    if (!p.ok()) return nullptr;
    // With --json the monitor puts "# " before its own messages to tell them from the payloads, so
    // the line to wait for differs.
    const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
    const std::string listening = (json ? "# listening on " : "listening on ") + SocketPath();
    // Without this wait a test could try to connect before the socket exists.
    EXPECT_TRUE((*p)->WaitForLine(listening, kWait)) << (*p)->Output() << (*p)->Output(Process::Stream::kStderr);
    return std::move(*p);
  }

  std::unique_ptr<RawClient> Connect() const {
    auto s = common::UnixSocket::Connect(SocketPath(), 5s);
    EXPECT_TRUE(s.ok()) << s.error().text();
    if (!s.ok()) return nullptr;
    return std::make_unique<RawClient>(std::move(*s));
  }

  // Connects, handshakes and reads the READY dispatch.
  std::unique_ptr<RawClient> ConnectReady() const {
    // READY is consumed here, so the next Read by the caller gets the answer to the caller's own
    // first frame.
    auto c = Connect();
    if (!c) return nullptr;
    c->Send(0, kHandshake);
    auto ready = c->Read();
    EXPECT_TRUE(ready.ok()) << ready.error().text();
    if (!ready.ok()) return nullptr;
    EXPECT_EQ(ready->opcode, 1);
    const auto j = nlohmann::json::parse(ready->payload, nullptr, false);
    EXPECT_EQ(j.value("evt", ""), "READY") << ready->payload;
    return c;
  }

  // Fixture members are destroyed after the test body has returned, so the directory outlives the
  // monitors that tests hold in local variables.
  testing_support::TempDir dir_;
};

// Reads one frame and checks it is a close frame with `code` and
// `message` (when not empty), followed by the end of the stream.
void ExpectClosed(const RawClient& client, int code, const std::string& message) {
  auto f = client.Read();
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->opcode, 2);
  const auto j = nlohmann::json::parse(f->payload, nullptr, false);
  EXPECT_EQ(j.value("code", 0), code) << f->payload;
  if (!message.empty()) {
    EXPECT_EQ(j.value("message", ""), message) << f->payload;
  }
  // The close frame has been read by now, so anything but the end of the stream would mean that
  // the monitor sent more or left the connection open.
  EXPECT_TRUE(client.ReadsEndOfStream());
}

TEST_F(MonitorTest, AnswersHandshakeAndActivityAndPrintsThePayloadAsReceived) {
  auto monitor = StartMonitor({"--json"});
  ASSERT_TRUE(monitor);
  auto client = Connect();
  ASSERT_TRUE(client);
  // Awaited before anything is sent, which shows that a connection is reported on its own and not
  // first with its handshake.
  ASSERT_TRUE(monitor->WaitForLine("# [1] connected", kWait));
  client->Send(0, kHandshake);

  auto ready = client->Read();
  ASSERT_TRUE(ready.ok()) << ready.error().text();
  EXPECT_EQ(ready->opcode, 1);
  const auto r = nlohmann::json::parse(ready->payload, nullptr, false);
  EXPECT_EQ(r.value("cmd", ""), "DISPATCH");
  EXPECT_EQ(r.value("evt", ""), "READY");
  // The key must be there with a null value. Testing contains first also matters because
  // operator[] on a const json must not be given a missing key.
  EXPECT_TRUE(r.contains("nonce") && r["nonce"].is_null());
  // A number here, although the handshake carried the version as a string.
  EXPECT_EQ(r["data"]["v"], 1);
  EXPECT_TRUE(monitor->WaitForLine(kHandshake, kWait));
  EXPECT_TRUE(monitor->WaitForLine("# [1] handshake ok (client id 123)", kWait));

  // Non-ASCII text and an escaped "<" must come out byte for byte.
  const std::string payload =
      R"({"cmd":"SET_ACTIVITY","nonce":"k3j5l6m7n8p9q0r1s2t3","args":{"pid":4242,)"
      R"("activity":{"state":"Playing","details":"Caf\u00e9 \u003cLive\u003e 🎬",)"
      R"("assets":{"large_image":"mpv","large_text":"mpv 0.35.1"},"timestamps":{"end":1900000000}}}})";
  client->Send(1, payload);
  auto response = client->Read();
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ(response->opcode, 1);
  const auto j = nlohmann::json::parse(response->payload, nullptr, false);
  EXPECT_EQ(j.value("cmd", ""), "SET_ACTIVITY");
  EXPECT_EQ(j.value("nonce", ""), "k3j5l6m7n8p9q0r1s2t3");
  EXPECT_TRUE(j.contains("evt") && j["evt"].is_null()) << response->payload;
  EXPECT_EQ(j["data"], nlohmann::json::parse(payload)["args"]["activity"]);
  EXPECT_TRUE(monitor->WaitForLine(payload, kWait)) << monitor->Output();
  EXPECT_TRUE(monitor->WaitForLine("# [1] accepted SET_ACTIVITY", kWait));

  // Opcode 3 is a ping: the answer has opcode 4 and carries the same payload back.
  client->Send(3, R"({"n":7})");
  auto pong = client->Read();
  ASSERT_TRUE(pong.ok()) << pong.error().text();
  EXPECT_EQ(pong->opcode, 4);
  EXPECT_EQ(pong->payload, R"({"n":7})");

  client.reset();
  EXPECT_TRUE(monitor->WaitForLine("# [1] disconnected", kWait));
  // A client that leaves between frames is no bad frame.
  EXPECT_EQ(monitor->Output().find("bad frame"), std::string::npos) << monitor->Output();
}

TEST_F(MonitorTest, RefusesAnActivityWithATextTooShortAndDoesNotShowIt) {
  auto monitor = StartMonitor({});
  ASSERT_TRUE(monitor);
  auto client = ConnectReady();
  ASSERT_TRUE(client);

  client->Send(1, R"({"cmd":"SET_ACTIVITY","nonce":"aaaa","args":{"pid":1,"activity":{"details":"x"}}})");
  auto error = client->Read();
  ASSERT_TRUE(error.ok()) << error.error().text();
  EXPECT_EQ(error->opcode, 1);
  // Compared as text, so the order of the keys (cmd, data, evt, nonce) is part of what is checked.
  // The refusal travels in an ordinary opcode 1 frame, not in a close frame.
  EXPECT_EQ(error->payload,
            R"({"cmd":"SET_ACTIVITY","data":{"code":4000,"message":"child \"activity\" fails because )"
            R"([child \"details\" fails because [\"details\" length must be at least 2 characters long]]"},)"
            R"("evt":"ERROR","nonce":"aaaa"})");
  EXPECT_TRUE(monitor->WaitForLine(
      R"([1] refused SET_ACTIVITY: child "activity" fails because [child "details" fails because ["details" length must be at least 2 characters long]])",
      kWait))
      << monitor->Output();

  // The connection stays usable; only the accepted activity becomes a card.
  client->Send(1, R"({"cmd":"SET_ACTIVITY","nonce":"bbbb","args":{"pid":1,"activity":{"details":"Accepted"}}})");
  auto ok = client->Read();
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(nlohmann::json::parse(ok->payload).value("nonce", ""), "bbbb");
  ASSERT_TRUE(monitor->WaitForLine("│ Accepted", kWait)) << monitor->Output();
  // The refused update came before the accepted one, so a card for it would already be in the
  // output by now. One top line therefore means that it was not shown.
  const auto lines = monitor->Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "╭─ [1] client 123"), 1) << monitor->Output();
}

// A client sending its updates faster than the chat application takes
// them is told once: the sixth within 20 s, not the fifth.
TEST_F(MonitorTest, SaysWhenAClientGoesOverFiveActivityUpdatesInTwentySeconds) {
  auto monitor = StartMonitor({});
  ASSERT_TRUE(monitor);
  auto client = ConnectReady();
  ASSERT_TRUE(client);
  // Waits for the reply before returning, so the updates are taken one at a time. An ASSERT in the
  // lambda leaves just the lambda, hence the ASSERT_NO_FATAL_FAILURE around its calls.
  auto update = [&](int n) {
    client->Send(1, R"({"cmd":"SET_ACTIVITY","nonce":"n)" + std::to_string(n) +
                        R"(","args":{"pid":1,"activity":{"details":"Update )" + std::to_string(n) + R"("}}})");
    auto reply = client->Read();
    ASSERT_TRUE(reply.ok()) << reply.error().text();
  };
  for (int n = 1; n <= 5; ++n) ASSERT_NO_FATAL_FAILURE(update(n));
  ASSERT_TRUE(monitor->WaitForLine("│ Update 5", kWait)) << monitor->Output();
  // Names 6 frames because the line is printed as the limit is first passed; updates 7 and 8 must
  // not add a line of their own.
  const std::string over =
      "[1] over the rate limit: 6 SET_ACTIVITY frames within 20 s; the chat application takes 5, and may "
      "show some late or not at all";
  EXPECT_EQ(monitor->Output().find("over the rate limit"), std::string::npos) << monitor->Output();
  // All eight updates have to fall within the 20 s window for the count to hold, which is why
  // nothing here sleeps.
  for (int n = 6; n <= 8; ++n) ASSERT_NO_FATAL_FAILURE(update(n));
  ASSERT_TRUE(monitor->WaitForLine("│ Update 8", kWait)) << monitor->Output();
  const auto lines = monitor->Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), over), 1) << monitor->Output();
}

TEST_F(MonitorTest, ClosesABadHandshakeLikeTheChatApplication) {
  auto monitor = StartMonitor({});
  ASSERT_TRUE(monitor);
  const struct {
    int32_t opcode;
    std::string payload;
    int code;
    std::string message;
    // Without the "[n] " prefix, which the loop adds from the connection number.
    std::string line;
  } cases[] = {
      {0, R"({"v":"1","client_id":""})", 4000, "Invalid Client ID",
       "refused handshake: Invalid Client ID (code 4000)"},
      {0, R"({"v":"1"})", 4000, "Invalid Client ID", "refused handshake: Invalid Client ID (code 4000)"},
      {0, R"({"v":"3","client_id":"123"})", 4004, "Invalid version",
       "refused handshake: Invalid version (code 4004)"},
      {0, "not json", 1003, "", "refused handshake: handshake payload is not a JSON object (code 1003)"},
      {1, R"({"cmd":"SET_ACTIVITY"})", 1003, "", "refused frame with opcode 1 before the handshake"},
  };
  // Follows the monitor's numbering of connections, which starts at 1 and goes up by one per
  // connection. Each case needs its own connection because the monitor closes it after the
  // refusal.
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    ++id;
    auto client = Connect();
    ASSERT_TRUE(client);
    client->Send(c.opcode, c.payload);
    ASSERT_NO_FATAL_FAILURE(ExpectClosed(*client, c.code, c.message));
    EXPECT_TRUE(monitor->WaitForLine("[" + std::to_string(id) + "] " + c.line, kWait)) << monitor->Output();
  }
}

TEST_F(MonitorTest, SurvivesBadFramesAndKeepsServing) {
  auto monitor = StartMonitor({});
  ASSERT_TRUE(monitor);

  {
    // The dropped payload must still be read to its end: if any of its 70000 bytes stayed in the
    // stream, they would be taken for the next header and the ping would get no pong. The pong
    // being the first frame back also shows that the dropped frame gets no answer.
    SCOPED_TRACE("payload over the limit is dropped, the connection goes on");
    auto client = ConnectReady();
    ASSERT_TRUE(client);
    client->Send(1, std::string(70000, ' '));
    client->Send(3, "{}");
    auto pong = client->Read();
    ASSERT_TRUE(pong.ok()) << pong.error().text();
    EXPECT_EQ(pong->opcode, 4);
    EXPECT_TRUE(monitor->WaitForLine("[1] bad frame: payload of 70000 bytes is over the 65536-byte limit; dropped",
                                     kWait));
  }
  const struct {
    const char* name;
    // Raw bytes are built with an explicit length, as a plain C string would end at the first zero
    // byte. A header is eight bytes, opcode then length, both little-endian 32-bit: four ff bytes
    // read as the signed length -1.
    std::string bytes;
    int close_code;  // 0: the monitor just closes.
    std::string line;
  } cases[] = {
      {"negative length", std::string("\x01\x00\x00\x00\xff\xff\xff\xff", 8), 1003,
       "bad frame: read frame: negative length -1"},
      {"invalid JSON", discordrpc::EncodeFrame(discordrpc::Opcode::kFrame, "{\"cmd\":"), 1003, "bad frame: payload is not valid JSON"},
      {"JSON that is not an object", discordrpc::EncodeFrame(discordrpc::Opcode::kFrame, "[1,2]"), 1003,
       "bad frame: payload is not a JSON object"},
      {"unknown opcode", discordrpc::EncodeFrame(static_cast<discordrpc::Opcode>(7), "{}"), 1003, "bad frame: unknown opcode 7"},
  };
  // Connection 1 was used by the oversized payload above, so the first case here is connection 2.
  // The count runs on through the truncated frames below.
  int id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    auto client = ConnectReady();
    ASSERT_TRUE(client);
    client->SendBytes(c.bytes);
    // The empty message skips the check of the text, leaving the code and the end of the stream.
    ASSERT_NO_FATAL_FAILURE(ExpectClosed(*client, c.close_code, ""));
    EXPECT_TRUE(monitor->WaitForLine("[" + std::to_string(id) + "] " + c.line, kWait)) << monitor->Output();
  }
  const struct {
    const char* name;
    // Each one stops short: 3 of the 8 header bytes; 12 bytes, which is a full header and 4 bytes
    // of payload; and a header announcing 2147483647 bytes followed by only 6.
    std::string bytes;
  } truncated[] = {
      {"end of stream inside a header", std::string("\x01\x00\x00", 3)},
      {"end of stream inside a payload", discordrpc::EncodeFrame(discordrpc::Opcode::kFrame, "{\"cmd\":\"SET_ACTIVITY\"}").substr(0, 12)},
      // A length far over the limit is not allocated; the bytes that never
      // come end the frame.
      {"huge length", std::string("\x01\x00\x00\x00\xff\xff\xff\x7f", 8) + "{\"cmd\""},
  };
  for (const auto& c : truncated) {
    SCOPED_TRACE(c.name);
    ++id;
    auto client = ConnectReady();
    ASSERT_TRUE(client);
    client->SendBytes(c.bytes);
    // Hanging up is what turns the missing bytes into an end of stream; while the socket stayed
    // open the monitor would go on waiting for them. No close frame can be checked, as nobody is
    // left to read it.
    client.reset();
    EXPECT_TRUE(monitor->WaitForLine("[" + std::to_string(id) + "] bad frame: end of stream inside a frame", kWait))
        << monitor->Output();
    EXPECT_TRUE(monitor->WaitForLine("[" + std::to_string(id) + "] disconnected", kWait));
  }

  // Still serving.
  EXPECT_TRUE(ConnectReady());
  // No value means that the process has not exited.
  EXPECT_FALSE(monitor->WaitForExit(0ms).has_value());
}

TEST_F(MonitorTest, CardsFromManyConnectionsDoNotInterleave) {
  auto monitor = StartMonitor({});
  ASSERT_TRUE(monitor);
  constexpr int kClients = 8;
  constexpr int kUpdates = 10;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kClients; ++i) {
    // `i` is captured by value because the loop changes it while the threads run. A failed ASSERT
    // ends just its own thread's work; the checks after the join then find cards missing.
    threads.emplace_back([this, i] {
      auto client = ConnectReady();
      ASSERT_TRUE(client);
      for (int n = 0; n < kUpdates; ++n) {
        // Client 3's last update is "3-9". The same text is used as nonce and title, tying the
        // reply and the card to one update.
        const std::string nonce = std::to_string(i) + "-" + std::to_string(n);
        client->Send(1, R"({"cmd":"SET_ACTIVITY","nonce":")" + nonce +
                            R"(","args":{"pid":1,"activity":{"details":"Title )" + nonce +
                            R"(","state":"Playing","assets":{"large_text":"mpv","small_image":"play",)"
                            R"("small_text":"Playing"}}}})");
        auto r = client->Read();
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(nlohmann::json::parse(r->payload).value("nonce", ""), nonce);
      }
    });
  }
  // Destroying a std::jthread joins it, so every client has finished past this point.
  threads.clear();
  // Each card is printed before its response is sent, but the test reads
  // the monitor's output on its own thread: wait for every client's last.
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(monitor->WaitForLine("│ Title " + std::to_string(i) + "-" + std::to_string(kUpdates - 1), kWait));
  }

  // Every card is whole: a top line, its body lines, a bottom line and a
  // blank line, with no other line among them.
  const auto lines = monitor->Lines();
  int cards = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("╭─ ")) continue;
    ++cards;
    // Guards the indexing below. With the top line at i, the four body lines (title, state, large
    // image, small image) are at i + 1 to i + 4, the bottom line at i + 5 and the blank line at i
    // + 6.
    ASSERT_LT(i + 6, lines.size());
    for (size_t k = i + 1; k <= i + 4; ++k) EXPECT_TRUE(lines[k].starts_with("│ ")) << lines[k];
    EXPECT_EQ(lines[i + 5], "╰─");
    EXPECT_EQ(lines[i + 6], "");
  }
  // 8 clients with 10 updates each make 80 cards, so a lost card fails the test as well as a mixed
  // one.
  EXPECT_EQ(cards, kClients * kUpdates) << monitor->Output();
}

TEST_F(MonitorTest, NeverWritesWithNoReply) {
  auto monitor = StartMonitor({"--json", "--no-reply"});
  ASSERT_TRUE(monitor);
  auto client = Connect();
  ASSERT_TRUE(client);
  client->Send(0, kHandshake);
  // Sent without reading in between, since a Read would wait for an answer that must not come.
  client->Send(1, R"({"cmd":"SET_ACTIVITY","nonce":"n","args":{"pid":1,"activity":{"details":"Quiet"}}})");
  // The READY and the response would be written before this line is printed.
  ASSERT_TRUE(monitor->WaitForLine("# [1] accepted SET_ACTIVITY", kWait));
  auto readable = client->socket().WaitReadable(0ms);
  ASSERT_TRUE(readable.ok());
  // A closed connection would be readable too, so this also shows that the monitor has kept it
  // open.
  EXPECT_FALSE(*readable);
}

TEST_F(MonitorTest, ASecondMonitorOnTheSamePathFails) {
  auto first = StartMonitor({});
  ASSERT_TRUE(first);
  // Started directly because StartMonitor would wait for a "listening on" line that must not
  // appear.
  auto second = Process::Start(PRESENCE_MONITOR_BINARY, {}, {{"XDG_RUNTIME_DIR", dir_.path()}});
  ASSERT_TRUE(second.ok()) << second.error().text();
  const auto exit = (*second)->WaitForExit(kWait);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, (Process::Exit{.exited = true, .code = 1}));
  // Compares all the lines, so the message must be the sole output, with no "listening on" before
  // it.
  EXPECT_EQ((*second)->Lines(), std::vector<std::string>{"presence-monitor: " + SocketPath() +
                                                          " is in use: another chat application or "
                                                          "monitor listens there"});
  // The first one still listens.
  EXPECT_TRUE(Exists(SocketPath()));
  // The failed start must leave the first monitor's socket file in place and still leading to it.
  EXPECT_TRUE(ConnectReady());
}

TEST_F(MonitorTest, ReplacesAStaleSocketFile) {
  // A monitor that was killed leaves its socket file behind.
  auto killed = StartMonitor({});
  ASSERT_TRUE(killed);
  // SIGKILL cannot be caught, so the monitor has no chance to remove its socket file.
  killed->Signal(SIGKILL);
  // Until the process is gone its socket still accepts connections, and the next monitor would
  // find the path in use.
  ASSERT_TRUE(killed->WaitForExit(kWait).has_value());
  // If the file were gone, the second start would prove nothing about stale files.
  ASSERT_TRUE(Exists(SocketPath()));
  auto monitor = StartMonitor({});
  ASSERT_TRUE(monitor);
  EXPECT_TRUE(ConnectReady());
}

TEST_F(MonitorTest, StopsOnSignalsAndRemovesItsSocket) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto monitor = StartMonitor({});
    ASSERT_TRUE(monitor);
    // An open connection must not hold the monitor up.
    auto client = ConnectReady();
    ASSERT_TRUE(client);
    ASSERT_TRUE(Exists(SocketPath()));
    monitor->Signal(sig);
    const auto exit = monitor->WaitForExit(kWait);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(*exit, (Process::Exit{.exited = true, .code = 0}));
    EXPECT_FALSE(Exists(SocketPath()));
    // True only if no close frame came first: on a signal the connection simply ends.
    EXPECT_TRUE(client->ReadsEndOfStream());
    // The process has exited, so the line is expected without further waiting.
    EXPECT_TRUE(monitor->WaitForLine(sig == SIGTERM ? "stopping on SIGTERM" : "stopping on SIGINT", 0ms));
  }
}

TEST_F(MonitorTest, HelpAndVersionArePrintedAndExitZero) {
  const struct {
    const char* arg;
    std::string expected;
    bool whole;  // The whole of standard output, else its start.
  } cases[] = {
      {"--help", "usage: presence-monitor [--json] [--no-reply] [--socket PATH]\n", false},
      {"--version", "presence-monitor " + std::string(common::kVersion) + "\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto p = Process::Start(PRESENCE_MONITOR_BINARY, {c.arg}, {{"XDG_RUNTIME_DIR", dir_.path()}});
    ASSERT_TRUE(p.ok()) << p.error().text();
    const auto exit = (*p)->WaitForExit(kWait);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(*exit, (Process::Exit{.exited = true, .code = 0}));
    const std::string out = (*p)->Output();
    EXPECT_TRUE(c.whole ? out == c.expected : out.starts_with(c.expected)) << out;
    EXPECT_EQ((*p)->Output(Process::Stream::kStderr), "");
    // Both options must end the program before it starts to listen.
    EXPECT_FALSE(Exists(SocketPath()));
  }
}

TEST_F(MonitorTest, PrintsUsageOnABadOption) {
  auto p = Process::Start(PRESENCE_MONITOR_BINARY, {"--bogus"}, {{"XDG_RUNTIME_DIR", dir_.path()}});
  ASSERT_TRUE(p.ok()) << p.error().text();
  const auto exit = (*p)->WaitForExit(kWait);
  ASSERT_TRUE(exit.has_value());
  // Status 2 stands for a wrong command line, while a monitor that cannot listen exits with 1.
  // Usage errors go to standard error.
  EXPECT_EQ(*exit, (Process::Exit{.exited = true, .code = 2}));
  EXPECT_TRUE((*p)->WaitForLine("presence-monitor: unknown option '--bogus'", 0ms, Process::Stream::kStderr));
  EXPECT_TRUE((*p)->WaitForLine("usage: presence-monitor [--json] [--no-reply] [--socket PATH]", 0ms,
                                 Process::Stream::kStderr));
  EXPECT_FALSE(Exists(SocketPath()));
}

TEST_F(MonitorTest, ListensOnTheSocketGiven) {
  const std::string flatpak = dir_.File("app/com.discordapp.Discord");
  std::filesystem::create_directories(flatpak);
  const std::string path = flatpak + "/discord-ipc-0";
  auto p = Process::Start(PRESENCE_MONITOR_BINARY, {"--socket", path}, {{"XDG_RUNTIME_DIR", dir_.path()}});
  ASSERT_TRUE(p.ok()) << p.error().text();
  ASSERT_TRUE((*p)->WaitForLine("listening on " + path, kWait)) << (*p)->Output();
  // The path given replaces the default one; the monitor does not listen on both.
  EXPECT_FALSE(Exists(SocketPath()));
  (*p)->Signal(SIGTERM);
  const auto exit = (*p)->WaitForExit(kWait);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, (Process::Exit{.exited = true, .code = 0}));
  EXPECT_FALSE(Exists(path));

  // An option without its value is a usage error, so status 2 again.
  auto bad = Process::Start(PRESENCE_MONITOR_BINARY, {"--socket"}, {{"XDG_RUNTIME_DIR", dir_.path()}});
  ASSERT_TRUE(bad.ok()) << bad.error().text();
  const auto bad_exit = (*bad)->WaitForExit(kWait);
  ASSERT_TRUE(bad_exit.has_value());
  EXPECT_EQ(*bad_exit, (Process::Exit{.exited = true, .code = 2}));
  EXPECT_TRUE((*bad)->WaitForLine("presence-monitor: --socket needs a path", 0ms, Process::Stream::kStderr));
}

// As in the README's Flatpak example: the folders of the path are made.
TEST_F(MonitorTest, MakesTheMissingFoldersOfTheSocketGiven) {
  // Three nested folders are missing here, whereas the test above creates its folder beforehand.
  const std::string path = dir_.File(".flatpak/dev.client/xdg-run/discord-ipc-0");
  auto p = Process::Start(PRESENCE_MONITOR_BINARY, {"--socket", path}, {{"XDG_RUNTIME_DIR", dir_.path()}});
  ASSERT_TRUE(p.ok()) << p.error().text();
  ASSERT_TRUE((*p)->WaitForLine("listening on " + path, kWait)) << (*p)->Output();
  for (const char* f : {".flatpak", ".flatpak/dev.client", ".flatpak/dev.client/xdg-run"}) {
    struct stat st;
    ASSERT_EQ(::stat(dir_.File(f).c_str(), &st), 0) << f;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << f;
    // The mask drops the file type bits and leaves the permissions: access for the owner alone, on
    // every folder made and not just the last.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << f;
  }
  (*p)->Signal(SIGTERM);
  const auto exit = (*p)->WaitForExit(kWait);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, (Process::Exit{.exited = true, .code = 0}));

  // A file on the way is one line and status 1.
  std::ofstream(dir_.File("file")) << "x";
  // "file" is a regular file, so no folder of that name can be made and the system error is "Not a
  // directory". The command line itself is valid, hence status 1 and not 2.
  auto bad = Process::Start(PRESENCE_MONITOR_BINARY, {"--socket", dir_.File("file/discord-ipc-0")},
                            {{"XDG_RUNTIME_DIR", dir_.path()}});
  ASSERT_TRUE(bad.ok()) << bad.error().text();
  const auto bad_exit = (*bad)->WaitForExit(kWait);
  ASSERT_TRUE(bad_exit.has_value());
  EXPECT_EQ(*bad_exit, (Process::Exit{.exited = true, .code = 1}));
  EXPECT_TRUE((*bad)->WaitForLine("presence-monitor: cannot listen: listen unix " + dir_.File("file/discord-ipc-0") +
                                      ": bind: Not a directory",
                                  0ms))
      << (*bad)->Output();
}

}  // namespace
