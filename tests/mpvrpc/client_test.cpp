#include "mpvrpc/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/unix_socket.h"
#include "support/fake_mpv.h"
#include "support/temp_dir.h"

namespace mpvrpc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::FakeMpv;

// Generous bound for things that must happen "at once"; far below what a
// hang would take and far above scheduling noise under parallel tests.
constexpr auto kPrompt = 5s;

std::string Describe(const common::Result<json>& r) {
  return r.ok() ? "value " + r->dump() : "error \"" + r.error().text() + "\"";
}

// A value as Describe shows the same value as JSON.
std::string Describe(const Reply<Value>& r) {
  if (!r.ok()) return "error \"" + r.error().text() + "\"";
  switch (r->kind()) {
    case Value::Kind::kAbsent:
      return "value null";
    case Value::Kind::kText:
      return "value \"" + *r->text() + "\"";
    case Value::Kind::kNumber:
      return "value " + json(*r->number()).dump();
    case Value::Kind::kBoolean:
      return *r->boolean() ? "value true" : "value false";
    case Value::Kind::kOther:
      break;
  }
  return "value of another kind";
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Open(client_)); }

  bool Open(Client& c) {
    common::Status s = c.Open(mpv_.path());
    if (!s) ADD_FAILURE() << s.error().text();
    return s.ok();
  }

  // Every request line the fake has received.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const FakeMpv::Request& r : mpv_.requests()) lines.push_back(r.line);
    return lines;
  }

  // Answers each request with what `reply` gives for its id.
  void AnswerWith(std::function<std::string(int64_t id)> reply) {
    mpv_.SetHandler([reply](const FakeMpv::Request& r) { return reply(r.id); });
  }

  FakeMpv mpv_;
  Client client_;
};

TEST_F(ClientTest, RequestIdsRunInCallOrderWhateverTheOutcome) {
  mpv_.SetProperty("mpv-version", "mpv 0.35.1");
  mpv_.SetPropertyError("pause", "property unavailable");
  ASSERT_EQ(client_.GetPropertyString("mpv-version").value(), "mpv 0.35.1");
  EXPECT_EQ(client_.GetProperty("pause").error().text(), "property unavailable");
  EXPECT_FALSE(client_.Call("loadfile", {"a.mkv", "replace"}).ok());
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         R"({"command":["get_property_string","mpv-version"],"request_id":1})",
                         R"({"command":["get_property","pause"],"request_id":2})",
                         R"({"command":["loadfile","a.mkv","replace"],"request_id":3})",
                     }));

  // A call that cannot be written still uses up its id.
  mpv_.CloseConnection();
  Reply<Value> lost = client_.GetProperty("pause");
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(lost.error().IsBrokenPipe()) << lost.error().text();
  EXPECT_FALSE(lost.answered());
  ASSERT_TRUE(client_.Close().ok());
  ASSERT_TRUE(Open(client_));
  ASSERT_EQ(client_.GetPropertyString("mpv-version").value(), "mpv 0.35.1");
  EXPECT_EQ(Lines().back(), R"({"command":["get_property_string","mpv-version"],"request_id":5})");
}

struct ReplyCase {
  const char* name;
  bool text;  // GetPropertyString instead of GetProperty.
  std::function<std::string(int64_t id)> reply;
  bool ok;
  Value value;        // When ok: the value (a text for GetPropertyString).
  std::string error;  // When not ok: the whole error text.
};

std::string Id(int64_t id) { return std::to_string(id); }

TEST_F(ClientTest, TurnsRepliesIntoValuesOrErrors) {
  const std::string long_text(10000, 'x');
  const ReplyCase cases[] = {
      {"text", false, [](int64_t id) { return FakeMpv::Reply(id, "Song"); }, true, Value::Text("Song"), ""},
      {"number as double", false, [](int64_t id) { return FakeMpv::Reply(id, 42); }, true,
       Value::Number(42), ""},
      {"data null is absent", false, [](int64_t id) { return FakeMpv::Reply(id, nullptr); }, true,
       Value(), ""},
      {"data null is empty text", true, [](int64_t id) { return FakeMpv::Reply(id, nullptr); },
       true, Value::Text(""), ""},
      {"no data is absent", false,
       [](int64_t id) { return R"({"error":"success","request_id":)" + Id(id) + "}\n"; }, true,
       Value(), ""},
      {"text unchanged", true, [](int64_t id) { return FakeMpv::Reply(id, "0.35.1"); }, true,
       Value::Text("0.35.1"), ""},
      {"non-text for a text query", true, [](int64_t id) { return FakeMpv::Reply(id, true); },
       false, Value(), "mpv-ipc: property p is not text"},
      {"player error", false,
       [](int64_t id) { return FakeMpv::ErrorReply(id, "property not found"); }, false, Value(),
       "property not found"},
      {"player error on text query", true,
       [](int64_t id) { return FakeMpv::ErrorReply(id, "property unavailable"); }, false, Value(),
       "property unavailable"},
      {"no error member", false,
       [](int64_t id) { return R"({"data":"x","request_id":)" + Id(id) + "}\n"; }, false, Value(),
       ""},
      {"error null", true,
       [](int64_t id) { return R"({"data":"x","error":null,"request_id":)" + Id(id) + "}\n"; },
       false, Value(), ""},
      {"member names in other case", false,
       [](int64_t id) { return R"({"DATA":"x","Error":"success","REQUEST_ID":)" + Id(id) + "}\n"; },
       true, Value::Text("x"), ""},
      {"invalid utf-8 replaced", true,
       [](int64_t id) { return FakeMpv::Reply(id, "Caf\xe9 \xff.flac"); }, true,
       Value::Text("Caf\xef\xbf\xbd \xef\xbf\xbd.flac"), ""},
      {"line longer than the read buffer", true,
       [&long_text](int64_t id) { return FakeMpv::Reply(id, long_text); }, true, Value::Text(long_text), ""},
      {"reply in pieces", false,
       [this](int64_t id) {
         // Three writes with pauses between them, so that the call reads
         // the line in three parts.
         EXPECT_TRUE(mpv_.Send(R"({"data":[1,)").ok());
         std::this_thread::sleep_for(50ms);
         EXPECT_TRUE(mpv_.Send(R"(2],"error":"succ)").ok());
         std::this_thread::sleep_for(50ms);
         return R"(ess","request_id":)" + Id(id) + "}\n";
       },
       true, Value::Other(), ""},
  };
  for (const ReplyCase& c : cases) {
    AnswerWith(c.reply);
    if (c.text) {
      Reply<std::string> r = client_.GetPropertyString("p");
      ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? *r : r.error().text());
      if (c.ok) {
        EXPECT_EQ(*r, c.value.text()) << c.name;
      } else {
        EXPECT_EQ(r.error().text(), c.error) << c.name;
        EXPECT_TRUE(r.answered()) << c.name;
      }
    } else {
      Reply<Value> r = client_.GetProperty("p");
      ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << Describe(r);
      if (c.ok) {
        EXPECT_EQ(*r, c.value) << c.name;
      } else {
        EXPECT_EQ(r.error().text(), c.error) << c.name;
        EXPECT_FALSE(r.error().IsBrokenPipe()) << c.name;
        EXPECT_TRUE(r.answered()) << c.name;
      }
    }
  }
}

TEST_F(ClientTest, LinesThatAnswerNothingLeaveTheWaitingCallAlone) {
  // Each line comes just before the true reply to the waiting request and
  // must not be taken for it.
  const std::pair<const char*, std::function<std::string(int64_t)>> cases[] = {
      {"garbage", [](int64_t) { return std::string("}{ not json\n"); }},
      {"empty line", [](int64_t) { return std::string("\n"); }},
      {"event", [](int64_t) { return std::string(R"({"event":"playback-restart"})") + "\n"; }},
      {"event with the pending id",
       [](int64_t id) {
         return R"({"event":"idle","error":"success","data":"no","request_id":)" + Id(id) + "}\n";
       }},
      {"id 0", [](int64_t) { return FakeMpv::Reply(0, "no"); }},
      {"unknown id", [](int64_t id) { return FakeMpv::Reply(id + 1000, "no"); }},
      {"id as 1.0",
       [](int64_t id) {
         return R"({"data":"no","error":"success","request_id":)" + Id(id) + ".0}\n";
       }},
      {"id as text",
       [](int64_t id) {
         return R"({"data":"no","error":"success","request_id":")" + Id(id) + "\"}\n";
       }},
      {"number past double",
       [](int64_t id) {
         return R"({"data":1e400,"error":"success","request_id":)" + Id(id) + "}\n";
       }},
      {"event line past the line limit",
       [](int64_t) {
         return R"({"event":"client-message","args":[")" + std::string(17 << 20, 'n') + "\"]}\n";
       }},
      {"late reply past the line limit",
       [](int64_t id) {
         return R"({"data":")" + std::string(17 << 20, 'n') +
                R"(","error":"success","request_id":)" + Id(id - 1) + "}\n";
       }},
  };
  for (const auto& [name, before] : cases) {
    AnswerWith([before = before](int64_t id) { return before(id) + FakeMpv::Reply(id, "yes"); });
    Reply<Value> r = client_.GetProperty("p");
    EXPECT_EQ(Describe(r), "value \"yes\"") << name;
  }
}

// mpv writes every script's messages to every client: the ones the filter
// keeps are all kept, however many others come with them, oldest first.
TEST_F(ClientTest, KeptScriptMessagesAreNeverLostAmongOthers) {
  EXPECT_EQ(client_.GetProperty("p").ok(), false);
  EXPECT_TRUE(client_.TakeClientMessages().empty());
  auto message = [](const std::string& args) { return R"({"event":"client-message","args":[)" + args + "]}\n"; };
  // Without a filter nothing is kept.
  AnswerWith([&](int64_t id) { return message(R"("mine","1")") + FakeMpv::Reply(id, "x"); });
  ASSERT_TRUE(client_.GetProperty("p").ok());
  EXPECT_TRUE(client_.TakeClientMessages().empty());

  client_.KeepClientMessages([](const std::vector<std::string>& args) { return args.size() == 2 && args[0] == "mine"; });
  AnswerWith([&](int64_t id) {
    std::string lines = message(R"("mine","first")");
    for (int i = 0; i < 1000; ++i) lines += message(R"("other","hide")") + message(R"("mine")");
    lines += message(R"("mine",2)") + message(R"("mine","second")");
    return lines + FakeMpv::Reply(id, "x");
  });
  ASSERT_TRUE(client_.GetProperty("p").ok());
  ASSERT_TRUE(client_.GetProperty("q").ok());
  const std::vector<std::vector<std::string>> kept = client_.TakeClientMessages();
  const std::vector<std::vector<std::string>> expected = {
      {"mine", "first"}, {"mine", "second"}, {"mine", "first"}, {"mine", "second"}};
  EXPECT_EQ(kept, expected);
  EXPECT_TRUE(client_.TakeClientMessages().empty()) << "taken once";
}

// The file changes mpv tells by its events are counted as the calls read
// past them; the events stay no replies, and the other events count nothing.
TEST_F(ClientTest, FileChangeEventsAreCountedAndAnswerNothing) {
  const std::string events = std::string(R"({"event":"end-file","reason":"stop","playlist_entry_id":1})") +
                             "\n" + R"({"event":"start-file","playlist_entry_id":2})" + "\n" +
                             R"({"event":"playback-restart"})" + "\n" + R"({"event":"client-message","args":[]})" +
                             "\n" + R"({"event":"file-loaded"})" + "\n";
  AnswerWith([&](int64_t id) { return id == 2 ? events + FakeMpv::Reply(id, "yes") : FakeMpv::Reply(id, "no"); });
  EXPECT_EQ(client_.FileEvents(), 0u);
  EXPECT_EQ(Describe(client_.GetProperty("p")), "value \"no\"");
  EXPECT_EQ(client_.FileEvents(), 0u);
  EXPECT_EQ(Describe(client_.GetProperty("p")), "value \"yes\"");
  EXPECT_EQ(client_.FileEvents(), 3u);
  // Read after a reply, the events count with the call that reads them.
  AnswerWith([&](int64_t id) { return FakeMpv::Reply(id, "a") + (id == 3 ? events : std::string()); });
  EXPECT_EQ(Describe(client_.GetProperty("p")), "value \"a\"");
  EXPECT_EQ(Describe(client_.GetProperty("p")), "value \"a\"");
  EXPECT_EQ(client_.FileEvents(), 6u);
}

// The path as mpv sent it, bytes that are not UTF-8 included; the same
// request line as GetProperty's.
TEST_F(ClientTest, GetPropertyAsSentKeepsTheBytesOfAText) {
  mpv_.SetProperty("path", "/m/caf\xe9.wav");
  EXPECT_EQ(client_.GetPropertyAsSent("path").value(), Value::Text("/m/caf\xe9.wav"));
  EXPECT_EQ(client_.GetProperty("path").value(), Value::Text("/m/caf\xef\xbf\xbd.wav"));
  mpv_.SetPropertyError("working-directory", "property unavailable");
  Reply<Value> refused = client_.GetPropertyAsSent("working-directory");
  EXPECT_EQ(refused.error().text(), "property unavailable");
  EXPECT_TRUE(refused.answered());
  EXPECT_EQ(Lines(), (std::vector<std::string>{R"({"command":["get_property","path"],"request_id":1})",
                                               R"({"command":["get_property","path"],"request_id":2})",
                                               R"({"command":["get_property","working-directory"],"request_id":3})"}));
}

TEST_F(ClientTest, EndOfStreamFailsTheWaitingCallAndEveryLaterOneWithBrokenPipe) {
  mpv_.SetHandler([this](const FakeMpv::Request&) {
    mpv_.CloseConnection();  // The player quits with the request unanswered.
    return std::string();
  });
  const auto start = std::chrono::steady_clock::now();
  Reply<Value> waiting = client_.GetProperty("pause");
  ASSERT_FALSE(waiting.ok());
  EXPECT_TRUE(waiting.error().IsBrokenPipe()) << waiting.error().text();
  EXPECT_FALSE(waiting.answered());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kReplyTimeout) << "waited for the time-out";
  for (int i = 0; i < 3; ++i) {
    Reply<std::string> later = client_.GetPropertyString("pause");
    ASSERT_FALSE(later.ok());
    EXPECT_TRUE(later.error().IsBrokenPipe()) << later.error().text();
    EXPECT_FALSE(later.answered());
  }
  EXPECT_FALSE(client_.IsClosed());
  EXPECT_TRUE(client_.Close().ok());
  EXPECT_TRUE(client_.IsClosed());
}

TEST(ClientTimeout, ACallWhoseReplyNeverComesFailsAfterTheBoundAndItsLateReplyIsDropped) {
  const std::pair<const char*, std::string> cases[] = {
      {"no answer", ""},
      {"undecodable answer", "{\"request_id\":1,\"error\":\"succ\n"},
  };
  for (const auto& [name, first_answer] : cases) {
    FakeMpv mpv;
    mpv.SetHandler([first_answer = first_answer](const FakeMpv::Request& r) {
      return r.id == 1 ? first_answer : FakeMpv::Reply(r.id, "fresh");
    });
    Client client(200ms);
    ASSERT_TRUE(client.Open(mpv.path()).ok()) << name;
    const auto start = std::chrono::steady_clock::now();
    Reply<Value> r = client.GetProperty("pause");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms) << name;
    EXPECT_EQ(Describe(r), "error \"mpv-ipc: no reply to request 1 within 200ms\"") << name;
    EXPECT_FALSE(r.error().IsBrokenPipe()) << name;
    EXPECT_FALSE(r.answered()) << name;

    ASSERT_TRUE(mpv.Send(FakeMpv::Reply(1, "late")).ok()) << name;
    EXPECT_EQ(Describe(client.GetProperty("pause")), "value \"fresh\"") << name;
  }
}

TEST(ClientTimeout, TheDefaultBoundIsTwoSeconds) {
  FakeMpv mpv;
  mpv.SetHandler([](const FakeMpv::Request&) { return std::string(); });
  Client client;
  ASSERT_TRUE(client.Open(mpv.path()).ok());
  EXPECT_EQ(Describe(client.Call("get_property", {"pause"})),
            "error \"mpv-ipc: no reply to request 1 within 2s\"");
}

// A reply line over the limit is read past, not kept: the call ends with
// the player's answer that it was too long, at once (not "no reply" a bound
// later), the next call is answered as usual, and the line about it is
// said once however often it happens.
TEST(ClientLineLimit, AReplyLineOfSixteenMebibytesIsKeptAndOneByteMoreIsSkipped) {
  // The longest line kept, without its newline.
  constexpr size_t kLimit = 16 << 20;
  // A reply to `id` whose line, without its newline, is `size` bytes long;
  // mpv writes the id after the data, the fake before the end as well.
  const auto reply_of_size = [](int64_t id, size_t size, bool mpvs_order) {
    if (mpvs_order) {
      const std::string end = R"(","request_id":)" + std::to_string(id) + R"(,"error":"success"})";
      const std::string begin = R"({"data":")";
      return begin + std::string(size - begin.size() - end.size(), 'x') + end + "\n";
    }
    const size_t frame = FakeMpv::Reply(id, "").size() - 1;
    return FakeMpv::Reply(id, std::string(size - frame, 'x'));
  };
  struct Case {
    const char* name;
    size_t size;
    bool mpvs_order;
    bool kept;
  };
  const Case cases[] = {
      {"a line as long as the limit is the reply", kLimit, false, true},
      {"a line one byte longer is too long", kLimit + 1, false, false},
      {"one byte longer, as mpv orders the members", kLimit + 1, true, false},
      {"much longer", 3 * kLimit, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMpv mpv;
    mpv.SetHandler([&](const FakeMpv::Request& r) {
      // Long replies to the first two requests only.
      return r.id <= 2 ? reply_of_size(r.id, c.size, c.mpvs_order) : FakeMpv::Reply(r.id, "short");
    });
    std::vector<std::string> notices;
    // Time enough to read and decode the long line on a loaded machine; a
    // call that waited for another reply would take all of it.
    Client client(60s, [&](std::string_view line) { notices.emplace_back(line); });
    ASSERT_TRUE(client.Open(mpv.path()).ok());
    const auto began = std::chrono::steady_clock::now();
    for (int64_t id = 1; id <= 2; ++id) {
      Reply<std::string> r = client.GetPropertyString("p");
      if (c.kept) {
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r->size(), c.size - (FakeMpv::Reply(1, "").size() - 1));
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.answered()) << "the player did answer";
        EXPECT_EQ(r.error().text(), "mpv-ipc: the reply to request " + std::to_string(id) + " is longer than 16 MiB");
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, 50s) << "no call waits for its bound";
    Reply<std::string> next = client.GetPropertyString("p");
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_EQ(*next, "short") << "the stream goes on after the long line";
    if (c.kept) {
      EXPECT_EQ(notices, std::vector<std::string>{});
    } else {
      EXPECT_EQ(notices, std::vector<std::string>{
                             "mpv-ipc: mpv's reply to request 1 is longer than 16 MiB and was left out; such a "
                             "reply counts as no value (said once)"});
    }
  }
}

TEST_F(ClientTest, CloseOnALiveConnectionEndsItForThePlayerAndForLaterCalls) {
  mpv_.SetProperty("pause", false);
  ASSERT_EQ(Describe(client_.GetProperty("pause")), "value false");
  // The player stays connected; the client closes its end.
  ASSERT_TRUE(client_.Close().ok());
  EXPECT_TRUE(client_.IsClosed());
  EXPECT_TRUE(client_.Close().ok()) << "a second Close";
  // The player sees the connection end: it goes back to accepting, and the
  // next Open is its second connection.
  ASSERT_TRUE(Open(client_));
  EXPECT_TRUE(mpv_.WaitForConnections(2, kPrompt));
  ASSERT_TRUE(client_.Close().ok());

  Reply<Value> after = client_.GetProperty("pause");
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().IsBrokenPipe()) << after.error().text();
  EXPECT_EQ(mpv_.requests().size(), 1u) << "nothing is written on a closed client";
}

TEST(ClientOpen, ReportsAConnectFailureWithNetworkPathAndReason) {
  testing_support::TempDir dir;
  const std::string path = dir.File("missing.sock");
  Client client;
  common::Status s = client.Open(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "dial unix " + path + ": connect: No such file or directory");
  EXPECT_TRUE(client.IsClosed());
  // Close on a client that never opened has nothing to close.
  EXPECT_TRUE(client.Close().ok());
  EXPECT_TRUE(client.IsClosed());
}

// A Unix-domain stream socket bound at `path` (its address in `addr`),
// not listening; -1 on failure.
int BoundSocket(const std::string& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ClientOpen, ReportsAStaleSocketThatNobodyListensOn) {
  testing_support::TempDir dir;
  const std::string path = dir.File("stale.sock");
  // Left behind by a player that has gone: bound, but nobody listens.
  sockaddr_un addr{};
  const int fd = BoundSocket(path, addr);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::close(fd), 0);

  Client client;
  common::Status s = client.Open(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "dial unix " + path + ": connect: Connection refused");
  EXPECT_TRUE(client.IsClosed());
}

TEST(ClientOpen, GivesUpOnAPlayerThatNeverAcceptsAfterTheConnectTimeOut) {
  testing_support::TempDir dir;
  const std::string path = dir.File("busy.sock");
  // A listener that accepts nothing, its backlog filled by other clients:
  // a connect waits until it is accepted or the time-out passes.
  sockaddr_un addr{};
  const int fd = BoundSocket(path, addr);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  std::vector<int> queued;
  for (;;) {
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(c, 0);
    if (::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      ::close(c);
      break;
    }
    queued.push_back(c);
    ASSERT_LT(queued.size(), 64u) << "the backlog never filled";
  }

  Client client;
  const auto start = std::chrono::steady_clock::now();
  std::future<common::Status> opened =
      std::async(std::launch::async, [&] { return client.Open(path); });
  // Far past the 5 seconds. A connect that would wait for ever is let go
  // by accepting one of the queued clients, which makes room for it.
  if (opened.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the connect did not give up";
    const int accepted = ::accept(fd, nullptr, nullptr);
    if (accepted >= 0) queued.push_back(accepted);
  }
  common::Status s = opened.get();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "dial unix " + path + ": i/o timeout");
  EXPECT_GE(waited, 5s - 100ms) << "gave up before the 5 seconds";
  EXPECT_LT(waited, 30s);
  EXPECT_TRUE(client.IsClosed());
  for (int c : queued) ::close(c);
  ::close(fd);
}

TEST(ClientOpen, RefusesAPathTooLongForASocketAddressInsteadOfCuttingIt) {
  testing_support::TempDir dir;
  // sun_path holds 108 bytes: a 107-byte path and its terminator.
  std::string fits = dir.path() + "/";
  fits.append(107 - fits.size(), 's');
  common::Result<common::UnixListener> there = common::UnixListener::Listen(fits);
  ASSERT_TRUE(there.ok()) << there.error().text();

  // Cut to the address size, this path would name the listening socket.
  const std::string too_long = fits + "-longer";
  Client client;
  common::Status s = client.Open(too_long);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "dial unix " + too_long + ": socket path too long (114 bytes, at most 107)");
  EXPECT_TRUE(client.IsClosed());
}

TEST(ClientOpen, IsClosedUntilOpenedAndRefusesASecondOpen) {
  FakeMpv mpv;
  Client client;
  EXPECT_TRUE(client.IsClosed());
  ASSERT_TRUE(client.Open(mpv.path()).ok());
  EXPECT_FALSE(client.IsClosed());
  common::Status again = client.Open(mpv.path());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "mpv-ipc: client is already open");
  // The destructor closes the open client.
}

}  // namespace
}  // namespace mpvrpc
