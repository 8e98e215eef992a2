// mpv-presence --check against the peers a user may have: presence-monitor
// (all good), nothing listening, a stale socket, a chat application that
// refuses the handshake, one that answers the test activity with an error.
// (Against arrpc: arrpc_test.cpp.)

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discordrpc/frame.h"
#include "support/fake_chat.h"
#include "support/fake_services.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing_support::FakeChat;
using testing_support::Process;
using Lines = std::vector<std::string>;

// Runs the built mpv-presence binary with --check as a child process and compares its printed
// lines and exit status with what the state of a temporary home and runtime folder should give. A
// test first sets that state (settings file, script link, sockets), then puts a peer behind the
// socket if it needs one, then runs the check and reads the result. The peer has to be in place
// before the check starts, because the check looks for sockets as it runs. Waits share this 30 s
// limit; tests that care about speed assert a tighter bound on the measured time.
constexpr auto kLong = seconds(30);
// 18 digits, so it fits the 17 to 20 digit form that the check reports as an Application ID.
constexpr const char* kId = "123456789012345678";

// The result of one run. It is default-made, with no lines, when the process could not be started,
// which is why tests assert that `out` is not empty before they read its last line.
struct Ran {
  Process::Exit exit;
  Lines out;
  std::chrono::milliseconds took{};
};

// Compares whole lines, so a line that holds more text than expected does not match. Lines whose
// end varies are tested with starts_with instead.
bool Has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class CheckTest : public ::testing::Test {
 protected:
  // Makes the runtime and temp folders but not "home": the tests rely on starting with no settings
  // file and no script link until Enable() or the test itself writes them.
  void SetUp() override {
    fs::create_directories(dir_.File("run"));
    fs::create_directories(dir_.File("tmp"));
  }
  std::string Runtime() const { return dir_.File("run"); }
  std::string Socket() const { return Runtime() + "/discord-ipc-0"; }
  // Points the folder variables into the test's own directory and gives the others no value. The
  // expected paths under home/.config/mpv hold only if XDG_CONFIG_HOME and MPV_HOME lead nowhere
  // else, and a client id from the developer's shell would hide the one under test.
  std::vector<Process::EnvVar> Env() const {
    return {{"HOME", dir_.File("home")},       {"XDG_RUNTIME_DIR", Runtime()},
            {"TMPDIR", dir_.File("tmp")},      {"XDG_CONFIG_HOME", std::nullopt},
            {"MPV_HOME", std::nullopt},        {"MPV_PRESENCE_CLIENT_ID", std::nullopt}};
  }
  void Enable() const {
    auto p = Process::Start(MPV_PRESENCE_BINARY, {"--enable", kId}, Env());
    ASSERT_TRUE(p.ok());
    ASSERT_EQ((*p)->WaitForExit(kLong), (Process::Exit{true, 0, 0})) << (*p)->Output();
  }
  Ran Check(std::vector<std::string> args = {}, std::vector<Process::EnvVar> more_env = {}) const {
    args.insert(args.begin(), "--check");
    std::vector<Process::EnvVar> env = Env();
    // The extra entries come after the defaults and are meant to win: the case with
    // MPV_PRESENCE_CLIENT_ID=1234x needs its value to replace the empty entry from Env().
    env.insert(env.end(), more_env.begin(), more_env.end());
    const auto start = steady_clock::now();
    auto p = Process::Start(MPV_PRESENCE_BINARY, args, env);
    EXPECT_TRUE(p.ok());
    if (!p.ok()) return {};
    const std::optional<Process::Exit> exit = (*p)->WaitForExit(kLong);
    EXPECT_TRUE(exit) << "--check still runs";
    // Holds for every run made through this helper, failing checks included: they report on
    // standard output. The usage error does write to stderr, so its test starts the process
    // itself.
    EXPECT_EQ((*p)->Output(Process::Stream::kStderr), "");
    // The time covers process start, the wait for exit and the reading of the output, so bounds on
    // it need some slack above the check's own limits.
    return {exit.value_or(Process::Exit{}), (*p)->Lines(),
            std::chrono::duration_cast<milliseconds>(steady_clock::now() - start)};
  }
  // The check's lines about the places in the test's own folders.
  Lines OwnPlaces(const Lines& out) const {
    Lines own;
    for (const std::string& line : out) {
      // The check may also list places outside the test's directory, which vary by machine. A
      // complaint about a settings line begins with the same indent and directory, so this filter
      // suits runs whose settings are all good.
      if (line.starts_with("   " + dir_.path())) own.push_back(line);
    }
    return own;
  }

  testing_support::TempDir dir_;
};

TEST_F(CheckTest, AgainstPresenceMonitorEveryStepPasses) {
  Enable();
  auto monitor = Process::Start(PRESENCE_MONITOR_BINARY, {}, {{"XDG_RUNTIME_DIR", Runtime()}});
  ASSERT_TRUE(monitor.ok());
  // Without this wait the check could run before the monitor has made its socket and stop at step
  // 4.
  ASSERT_TRUE((*monitor)->WaitForLine("listening on " + Socket(), kLong));
  const Ran ran = Check();
  EXPECT_EQ(ran.exit, (Process::Exit{true, 0, 0}));
  const std::string conf = dir_.File("home") + "/.config/mpv/script-opts/mpv-presence.conf";
  const std::string link = dir_.File("home") + "/.config/mpv/scripts/mpv-presence.run";
  // These lines are looked up one by one, so their order and any lines between them are not
  // tested.
  for (const std::string& line : Lines{
           "1. client id",
           std::string("   ok: ") + kId + " (from " + conf + " line 1), the form of an Application ID",
           "2. settings",
           "   mpv's config folder: " + dir_.File("home") +
               "/.config/mpv (~/.config/mpv; an mpv started with --config-dir=DIR uses DIR instead)",
           "   ok: " + conf + ": every setting taken",
           "3. client script",
           "4. the chat application's socket, looked for in this order",
           "   " + Socket() + ": accepting",
           "   " + Runtime() + "/discord-ipc-1: nothing",
           "   ok: the bridge would use " + Socket(),
           std::string("5. handshake with client id ") + kId,
           "   ok: READY, logged in as Presence Monitor (presence-monitor), user id 1",
           "6. a test activity (\"mpv-presence check\")",
           "   ok: cleared",
           "   ok: closed",
       }) {
    EXPECT_TRUE(Has(ran.out, line)) << line;
  }
  ASSERT_FALSE(ran.out.empty());
  EXPECT_TRUE(ran.out.back().starts_with("all good: ")) << ran.out.back();
  EXPECT_NE(ran.out.back().find("sharing your activity must be on"), std::string::npos);
  // Matched by its start because the link's target depends on where the build keeps the script.
  EXPECT_TRUE(std::any_of(ran.out.begin(), ran.out.end(), [&](const std::string& l) {
    return l.starts_with("   ok: enabled: " + link + " -> ");
  }));
  // The monitor saw the test activity, then its clear, then the close.
  EXPECT_TRUE((*monitor)->WaitForLine("│ mpv-presence check", kLong)) << (*monitor)->Output();
  // The number is 2 because the check connects twice: once to see whether the socket accepts, then
  // again for the handshake and the activity.
  EXPECT_TRUE((*monitor)->WaitForLine("[2] activity cleared", kLong)) << (*monitor)->Output();
  EXPECT_TRUE((*monitor)->WaitForLine("[2] disconnected", kLong)) << (*monitor)->Output();
}

TEST_F(CheckTest, WithCoverArtTheServicesAreTriedLast) {
  Enable();
  // Opened for appending, since truncating the file would lose the client_id line that Enable()
  // wrote and the check would stop at step 1. Enable() has also made the folder, which ofstream
  // does not do.
  std::ofstream(dir_.File("home") + "/.config/mpv/script-opts/mpv-presence.conf", std::ios::app)
      << "cover_art=musicbrainz\n";
  auto monitor = Process::Start(PRESENCE_MONITOR_BINARY, {}, {{"XDG_RUNTIME_DIR", Runtime()}});
  ASSERT_TRUE(monitor.ok());
  ASSERT_TRUE((*monitor)->WaitForLine("listening on " + Socket(), kLong));
  testing_support::FakeServices services;
  const std::string known = "76df3287-6cda-33eb-8e9a-044b5e15ffdd";
  services.AddCover(known);
  const Ran ran = Check({}, services.Env());
  EXPECT_EQ(ran.exit, (Process::Exit{true, 0, 0}));
  // If the heading is missing, std::find gives end() and `step` equals the number of lines. The
  // assertion below then fails before any line is indexed; it also covers the three lines read
  // after the heading.
  const size_t step = std::find(ran.out.begin(), ran.out.end(),
                                "7. cover art (cover_art=musicbrainz): one lookup of a known release") -
                      ran.out.begin();
  ASSERT_LT(step + 3, ran.out.size()) << ::testing::PrintToString(ran.out);
  EXPECT_TRUE(Has(ran.out, "   ok: closed")) << "after the test activity";
  EXPECT_EQ(ran.out[step + 1], "   ok: MusicBrainz answers (" + services.base() + ", status 200)");
  EXPECT_EQ(ran.out[step + 2], "   ok: the Cover Art Archive answers: a front cover at " + services.ImageURL(known));
  EXPECT_TRUE(ran.out[step + 3].starts_with("all good: "));
  // The count is exact, so an extra lookup or a retry would fail here. Of the four requests, just
  // the first has its target compared.
  ASSERT_EQ(services.requests().size(), 4u) << "one lookup, and the two redirects";
  EXPECT_EQ(services.requests()[0].target, "/ws/2/release/" + known + "?fmt=json");

  // The services gone: the step fails, with what to do.
  std::vector<Process::EnvVar> gone;
  {
    // Lives long enough to hand out its addresses; at the end of the block it is destroyed, and
    // `gone` then names addresses where nothing answers. The monitor still runs, so the second
    // check gets through the chat steps and fails at the cover art.
    testing_support::FakeServices closed;
    gone = closed.Env();
  }
  const Ran failed = Check({}, gone);
  EXPECT_EQ(failed.exit, (Process::Exit{true, 1, 0}));
  ASSERT_FALSE(failed.out.empty());
  EXPECT_TRUE(failed.out.back().starts_with("   FAILED: the Cover Art Archive could not be reached: "))
      << failed.out.back();
  EXPECT_NE(failed.out.back().find("; check the network"), std::string::npos);
  EXPECT_LT(failed.took, milliseconds(15000));
}

// Each failing step: one FAILED line saying what to do, status 1, and no
// later step.
TEST_F(CheckTest, StopsAtTheFirstStepThatFails) {
  const std::string hint =
      "is not a client id: use the Application ID of your Discord application (17 to 20 digits: "
      "Discord developer portal, your application, General Information)";
  const std::string conf = dir_.File("home") + "/.config/mpv/script-opts/mpv-presence.conf";
  // One row per failing state. `told` is compared with the lines right before the FAILED line;
  // where it is empty, the comparison is of two empty lists and those lines are not tested. The
  // rows with a bad id also have a good one in the settings file, so they show that the command
  // line and the environment come before the file.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<Process::EnvVar> env;
    bool enabled;
    std::string settings;  // appended to the settings file
    std::string failed;
    std::string last_step;
    Lines told;  // lines of the failed step before its FAILED line
  } cases[] = {
      {"no client id anywhere", {}, {}, false, "",
       "   FAILED: no client id: set MPV_PRESENCE_CLIENT_ID, or put the line client_id=<your application id> in " +
           dir_.File("home") + "/.config/mpv/script-opts/mpv-presence.conf",
       "1. client id", {}},
      {"a name given", {"My mpv app"}, {}, true, "",
       "   FAILED: client_id \"My mpv app\" (the command line) " + hint, "1. client id", {}},
      {"not digits in the environment", {}, {{"MPV_PRESENCE_CLIENT_ID", "1234x"}}, true, "",
       "   FAILED: client_id \"1234x\" (MPV_PRESENCE_CLIENT_ID) " + hint, "1. client id", {}},
      {"a bad settings line and an unknown key", {kId}, {}, true, "activity_type=loud\ncolour=red\nstate=x\n",
       "   FAILED: 2 settings are left out, as said above: the bridge goes on without them; mend the lines and "
       "check again",
       "2. settings",
       {"   " + conf + ":2: activity_type: \"loud\" is not one of playing, listening, watching, auto; line left out",
        "   " + conf + ":3: unknown key \"colour\"; line left out"}},
      {"a bad --script-opts", {kId, "--script-opts=mpv-presence-paused=never,osc-x=1"}, {}, true, "",
       "   FAILED: 1 setting is left out, as said above: the bridge goes on without it; mend the line and check "
       "again",
       "2. settings", {"   --script-opts: paused: \"never\" is not one of show, clear; option left out"}},
      {"nothing listening, not enabled", {kId}, {}, false, "",
       "   FAILED: no chat application accepts at any of these places: start the Discord desktop client (the web "
       "version has no such socket) and log in, then check again",
       "4. the chat application's socket, looked for in this order", {}},
      {"nothing listening", {kId}, {}, true, "",
       "   FAILED: no chat application accepts at any of these places: start the Discord desktop client (the web "
       "version has no such socket) and log in, then check again",
       "4. the chat application's socket, looked for in this order", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.File("home"));
    if (c.enabled) Enable();
    if (!c.settings.empty()) {
      fs::create_directories(fs::path(conf).parent_path());
      std::ofstream(conf, std::ios::app) << c.settings;
    }
    const Ran ran = Check(c.args, c.env);
    EXPECT_EQ(ran.exit, (Process::Exit{true, 1, 0}));
    ASSERT_FALSE(ran.out.empty());
    EXPECT_EQ(ran.out.back(), c.failed);
    EXPECT_TRUE(Has(ran.out, c.last_step));
    // Keeps the iterator arithmetic below inside the vector: with two told lines it reads from end
    // - 3 up to end - 1, so at least three lines must be there.
    ASSERT_GE(ran.out.size(), c.told.size() + 1);
    EXPECT_EQ(Lines(ran.out.end() - 1 - c.told.size(), ran.out.end() - 1), c.told);
    // Step headings begin with their digit, so the heading after "2. settings" would begin with
    // '3'. This works while step numbers have one digit. An empty line is harmless, as line[0] of
    // an empty std::string is the null character.
    const char next = static_cast<char>(c.last_step[0] + 1);
    for (const std::string& line : ran.out) EXPECT_NE(line[0], next) << "a step after the failed one: " << line;
  }
}

// One rule for what a client id is: --check takes what a bridge started
// by mpv takes from the settings (all digits, under either spelling of the
// key), and refuses the rest with the bridge's own line.
TEST_F(CheckTest, TakesTheClientIdsTheBridgeTakesAndRefusesTheOthersInItsWords) {
  const std::string conf = dir_.File("home") + "/.config/mpv/script-opts/mpv-presence.conf";
  const struct {
    const char* name;
    std::string text;
    std::string refusal;  // the line of both, or empty when both take it
  } cases[] = {
      {"an Application ID", "client_id=" + std::string(kId) + "\n", ""},
      {"shorter, all digits", "client_id=12345\n", ""},
      {"the key written with a hyphen", "client-id=12345\n", ""},
      {"a later line wins, whatever its spelling", "client_id=1\nclient-id=x12\n",
       "client_id \"x12\" (" + conf + " line 2) is not a client id: use the Application ID of your Discord "
       "application (17 to 20 digits: Discord developer portal, your application, General Information)"},
      {"a blank inside", "client_id=12 345\n",
       "client_id \"12 345\" (" + conf + " line 1) is not a client id: use the Application ID of your Discord "
       "application (17 to 20 digits: Discord developer portal, your application, General Information)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.File("home"));
    // The file is written by hand rather than by Enable(), so the line numbers in the refusals
    // count from the row's own text and no other client_id line is present.
    fs::create_directories(fs::path(conf).parent_path());
    { std::ofstream(conf) << c.text; }
    // No chat application listens here, so the check fails at a later step even for a good id.
    // That is why its exit status is not tested, just its first two lines.
    const Ran ran = Check();
    ASSERT_GE(ran.out.size(), 2u);
    EXPECT_EQ(ran.out[0], "1. client id");
    // The bridge as the client script starts it, but on a player socket
    // that is not there: it takes the id or refuses it before it dials.
    auto bridge = Process::Start(MPV_PRESENCE_BINARY, {dir_.File("none.sock"), "--client-id-from-settings"}, Env());
    ASSERT_TRUE(bridge.ok());
    // Status 1 in both outcomes, a refused id or a failed dial, so the status cannot tell them
    // apart; the single printed line does.
    ASSERT_EQ((*bridge)->WaitForExit(kLong), (Process::Exit{true, 1, 0}));
    const Lines said = (*bridge)->Lines();
    ASSERT_EQ(said.size(), 1u) << (*bridge)->Output();
    if (c.refusal.empty()) {
      EXPECT_TRUE(ran.out[1].starts_with("   ok: ")) << ran.out[1];
      // Reaching the dial shows that the id was taken, as a refused one ends the bridge before it.
      EXPECT_TRUE(said[0].starts_with("dial unix ")) << said[0];
    } else {
      EXPECT_EQ(ran.out[1], "   FAILED: " + c.refusal);
      EXPECT_EQ(said[0], c.refusal);
    }
  }
}

// Three kinds of place side by side: a dead socket at 0, a plain file at 1, nothing at 2. Each
// must be named for what it is, and none may be chosen.
TEST_F(CheckTest, AStaleSocketIsNamedAndNoneIsUsed) {
  Enable();
  // A socket file nobody listens on: what a chat application that was
  // killed leaves behind.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Zeroed, and the copy below leaves out the last byte, so sun_path stays null-terminated.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, Socket().c_str(), sizeof addr.sun_path - 1);
  // bind() makes the socket file. Without a listen(), and with the descriptor closed next, the
  // file stays but connecting to it is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  { std::ofstream(Runtime() + "/discord-ipc-1") << "not a socket\n"; }
  const Ran ran = Check({kId});
  EXPECT_EQ(ran.exit, (Process::Exit{true, 1, 0}));
  const Lines own = OwnPlaces(ran.out);
  // The runtime folder's places come first in the search order, so the first three entries are the
  // ones set up above; later ones may belong to the temp folder.
  ASSERT_GE(own.size(), 3u);
  EXPECT_EQ(own[0], "   " + Socket() + ": a socket nobody answers (left behind by a chat application that has quit?)");
  EXPECT_EQ(own[1], "   " + Runtime() + "/discord-ipc-1: not a socket");
  EXPECT_EQ(own[2], "   " + Runtime() + "/discord-ipc-2: nothing");
  EXPECT_TRUE(ran.out.back().starts_with("   FAILED: no chat application accepts")) << ran.out.back();
}

TEST_F(CheckTest, ARefusedHandshakeIsShownWithItsMessage) {
  Enable();
  FakeChat chat(Socket());
  // Set before the check starts, so that the refusal is ready when the handshake comes. Both the
  // message and the code must show up in the printed line, followed by advice on the client id.
  chat.Refuse(R"({"code":4000,"message":"Invalid Client ID"})");
  const Ran ran = Check({kId});
  EXPECT_EQ(ran.exit, (Process::Exit{true, 1, 0}));
  ASSERT_FALSE(ran.out.empty());
  EXPECT_EQ(ran.out.back(),
            "   FAILED: refused: Invalid Client ID (code 4000); check the client id: use the Application ID of your "
            "Discord application (17 to 20 digits: Discord developer portal, your application, General "
            "Information)");
  EXPECT_FALSE(Has(ran.out, "6. a test activity (\"mpv-presence check\")"));
}

// A chat application that answers the handshake but refuses the activity:
// its error message, status 1.
TEST_F(CheckTest, AnErrorReplyToTheTestActivityIsShown) {
  Enable();
  FakeChat chat(Socket());
  // Connection 0 is the check's look at what is there (step 4); the
  // handshake comes on connection 1.
  std::thread peer([&] {
    // The peer needs its own thread because Check() blocks until the process ends. The first frame
    // on the connection is the handshake and the second the test activity, hence the two waits. A
    // wait that times out ends the thread, so the join below cannot hang for good.
    if (!chat.WaitFor(1, [](auto& f) { return !f.empty(); }, kLong)) return;
    (void)chat.Send(1, discordrpc::EncodeFrame(discordrpc::Opcode::kFrame,
                                               R"({"cmd":"DISPATCH","data":{"v":1},"evt":"READY","nonce":null})"));
    if (!chat.WaitFor(1, [](auto& f) { return f.size() >= 2; }, kLong)) return;
    (void)chat.Send(1, discordrpc::EncodeFrame(
                           discordrpc::Opcode::kFrame,
                           R"({"cmd":"SET_ACTIVITY","data":{"code":4000,"message":"child \"activity\" fails"},)"
                           R"("evt":"ERROR","nonce":"x"})"));
  });
  const Ran ran = Check({kId});
  // Joined before any ASSERT: leaving the test with a joinable std::thread would end the whole
  // test program.
  peer.join();
  EXPECT_EQ(ran.exit, (Process::Exit{true, 1, 0}));
  // The READY above carries no user, and the check goes on without one.
  EXPECT_TRUE(Has(ran.out, "   ok: READY, no account named"));
  ASSERT_FALSE(ran.out.empty());
  EXPECT_EQ(ran.out.back(), "   FAILED: the activity was not taken: error: child \"activity\" fails");
}

// A chat application played by the test, as the check meets it on its
// connection (connection 1: connection 0 is the look at what is there, in
// step 3). It answers the handshake with `first`, then the n-th
// SET_ACTIVITY (0: the test activity, 1: its clear) with answers[n] (none
// when empty or missing), and writes `chatter` every 100 ms meanwhile,
// until it is destroyed.
class ScriptedChat {
 public:
  // The thread starts in the constructor and owns its copies of the texts, but holds `chat` by
  // reference, so the FakeChat has to outlive this object. Declare it after the chat or in an
  // inner scope.
  ScriptedChat(FakeChat& chat, std::string first, Lines answers, std::string chatter = "")
      : thread_([&chat, first = std::move(first), answers = std::move(answers),
                 chatter = std::move(chatter)](std::stop_token stop) {
          if (!chat.WaitFor(1, [](auto& f) { return !f.empty(); }, kLong)) return;
          (void)chat.Send(1, discordrpc::EncodeFrame(discordrpc::Opcode::kFrame, first));
          // Counts the commands dealt with so far and is also the index of the next answer. With
          // answers {kTaken, error}, the test activity meets 0 and gets kTaken, then the clear
          // meets 1 and gets the error.
          size_t answered = 0;
          while (!stop.stop_requested()) {
            const auto commands = [](const std::vector<discordrpc::Frame>& frames) {
              // Skips the handshake, which is frame 0; begin() + 1 is valid because the wait above
              // saw at least one frame. Pongs have another opcode and are left out, or replies to
              // the chatter would use up answers.
              return static_cast<size_t>(std::count_if(frames.begin() + 1, frames.end(), [](const auto& f) {
                return f.opcode == static_cast<int32_t>(discordrpc::Opcode::kFrame);
              }));
            };
            // The timeout also sets the pace of the chatter and bounds how long a stop request
            // goes unnoticed.
            if (chat.WaitFor(1, [&](auto& f) { return commands(f) > answered; }, milliseconds(100))) {
              if (answered < answers.size() && !answers[answered].empty()) {
                (void)chat.Send(1, discordrpc::EncodeFrame(discordrpc::Opcode::kFrame, answers[answered]));
              }
              // Advances even when nothing was sent. Otherwise a command left without an answer
              // would satisfy the wait at once on every pass, and the loop would spin and flood
              // the peer with chatter.
              ++answered;
            }
            if (!chatter.empty()) (void)chat.Send(1, chatter);
          }
        }) {}

 private:
  // Its destructor requests a stop and joins, so once this object is gone nothing more is sent.
  std::jthread thread_;
};

constexpr const char* kReady = R"({"cmd":"DISPATCH","data":{"v":1},"evt":"READY","nonce":null})";
// The null evt marks success; the refusals in these tests have the same cmd with evt "ERROR".
constexpr const char* kTaken = R"({"cmd":"SET_ACTIVITY","data":{},"evt":null,"nonce":"x"})";

// Whatever the chat application does, each step ends within its bound,
// says what happened in one line and shows the chat application's texts
// as the log does; a failure is never "all good".
TEST_F(CheckTest, EachStepEndsWithinItsBoundAndSaysWhatTheChatApplicationDid) {
  const std::string hint =
      "check the client id: use the Application ID of your Discord application (17 to 20 digits: Discord developer "
      "portal, your application, General Information)";
  // Two encoded frames in one string, sent as they are. Neither is a reply to the activity, so
  // they must not end the wait, and arriving about every 100 ms they must not keep restarting its
  // 3 s limit either.
  const std::string ping = discordrpc::EncodeFrame(discordrpc::Opcode::kPing, R"({"n":1})") +
                           discordrpc::EncodeFrame(discordrpc::Opcode::kFrame,
                                                   R"({"cmd":"DISPATCH","evt":"ACTIVITY_JOIN","nonce":null})");
  // `last` is the exact final line of a failing run; it stays empty in the row that succeeds,
  // where the last line is tested by its start.
  const struct {
    const char* name;
    std::string first;
    Lines answers;
    std::string chatter;
    int exit;
    std::string last;
  } cases[] = {
      {"pings and other frames, the activity never answered", kReady, {}, ping, 1,
       "   FAILED: the activity was not taken: no reply within 3 s"},
      {"an error as the first reply",
       R"({"cmd":"DISPATCH","data":{"code":4000,"message":"Invalid Client ID"},"evt":"ERROR","nonce":null})", {},
       "", 1, "   FAILED: the handshake got an error reply: Invalid Client ID; " + hint},
      {"the clear refused", kReady,
       {kTaken, R"({"cmd":"SET_ACTIVITY","data":{"code":1000,"message":"no"},"evt":"ERROR","nonce":"y"})"}, "",
       1, "   FAILED: the clear was not taken: error: no"},
      {"a user name that holds terminal escapes",
       R"({"cmd":"DISPATCH","data":{"v":1,"user":{"username":"\u001b]0;owned\u0007x\u007fy\r\nz"}},"evt":"READY","nonce":null})",
       {kTaken, kTaken}, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.File("home"));
    Enable();
    // A new FakeChat for each row, so that the check's handshake is on connection 1 again.
    FakeChat chat(Socket());
    Ran ran;
    {
      // The inner scope stops the peer's thread before the results are read and while `chat` still
      // exists.
      ScriptedChat peer(chat, c.first, c.answers, c.chatter);
      ran = Check({kId});
    }
    EXPECT_EQ(ran.exit, (Process::Exit{true, c.exit, 0}));
    EXPECT_LT(ran.took, seconds(20)) << "a step waited past its bound";
    ASSERT_FALSE(ran.out.empty());
    if (c.exit == 0) {
      // Each control character becomes one blank: ESC before "]0;", BEL after "owned", DEL between
      // x and y, and CR and LF as two blanks before z. With the blank after "as", the name
      // therefore begins after two blanks.
      EXPECT_TRUE(Has(ran.out, "   ok: READY, logged in as  ]0;owned x y  z")) << ::testing::PrintToString(ran.out);
      EXPECT_TRUE(ran.out.back().starts_with("all good: ")) << ran.out.back();
    } else {
      EXPECT_EQ(ran.out.back(), c.last);
      for (const std::string& line : ran.out) EXPECT_FALSE(line.starts_with("all good")) << line;
    }
    for (const std::string& line : ran.out) {
      // Counts control characters and DEL. The test for ch >= 0 is needed where char is signed:
      // there the bytes of UTF-8 text are negative and would otherwise count as below 0x20.
      EXPECT_EQ(std::count_if(line.begin(), line.end(), [](char ch) { return (ch < 0x20 && ch >= 0) || ch == 0x7f; }), 0)
          << line;
    }
    if (!c.chatter.empty()) {
      const auto frames = chat.Frames(1);
      EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const auto& f) {
        // A pong has to carry the ping's payload back unchanged.
        return f.opcode == static_cast<int32_t>(discordrpc::Opcode::kPong) && f.payload == R"({"n":1})";
      })) << "pings are answered";
    }
  }
}

// A script link that leads to a file mpv cannot run is a failed step.
TEST_F(CheckTest, ALinkedScriptThatIsNotExecutableIsAFailedStep) {
  Enable();
  const std::string link = dir_.File("home") + "/.config/mpv/scripts/mpv-presence.run";
  const std::string copy = dir_.File("mpv-presence.run");
  // Works on a copy, as taking the execute bits from the link's real target would change the built
  // script that other tests use.
  fs::copy_file(fs::read_symlink(link), copy);
  fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  // Removes the link itself, not its target. It has to go first, because create_symlink fails when
  // the path exists.
  fs::remove(link);
  fs::create_symlink(copy, link);
  const Ran ran = Check({kId});
  EXPECT_EQ(ran.exit, (Process::Exit{true, 1, 0}));
  ASSERT_FALSE(ran.out.empty());
  // Nothing listens on the socket in this test, so had the check gone on, its last line would be
  // about the chat application instead.
  EXPECT_EQ(ran.out.back(), "   FAILED: " + link + " -> " + copy + ": not executable, so mpv does not start it");
  EXPECT_FALSE(Has(ran.out, "3. the chat application's socket, looked for in this order"));
}

// A peer that takes the connection and never answers: the check gives up
// after a few seconds.
TEST_F(CheckTest, ASilentPeerIsGivenUpOnWithinSeconds) {
  Enable();
  FakeChat chat(Socket());
  const Ran ran = Check({kId});
  EXPECT_EQ(ran.exit, (Process::Exit{true, 1, 0}));
  ASSERT_FALSE(ran.out.empty());
  EXPECT_EQ(ran.out.back(), "   FAILED: no reply within 3 s: this does not answer as the chat application does");
  // Room for the 3 s reply limit plus the start of the process and the earlier steps, yet well
  // under the 30 s after which Check() itself stops waiting.
  EXPECT_LT(ran.took, seconds(10));
}

TEST_F(CheckTest, MoreThanOneClientIdIsAUsageError) {
  auto p = Process::Start(MPV_PRESENCE_BINARY, {"--check", kId, "extra"}, Env());
  ASSERT_TRUE(p.ok());
  // Status 2 sets wrong usage apart from a failed check, which is 1. The check must not have
  // begun, so standard output stays empty.
  EXPECT_EQ((*p)->WaitForExit(kLong), (Process::Exit{true, 2, 0}));
  EXPECT_EQ((*p)->Output(), "");
  EXPECT_TRUE((*p)->Output(Process::Stream::kStderr).starts_with("usage: mpv-presence "));
}

// Without the link (a bridge started by hand) the check says that mpv
// does not start the bridge and goes on: the chat application is checked
// all the same.
TEST_F(CheckTest, WithoutTheLinkItSaysSoAndGoesOn) {
  auto monitor = Process::Start(PRESENCE_MONITOR_BINARY, {}, {{"XDG_RUNTIME_DIR", Runtime()}});
  ASSERT_TRUE(monitor.ok());
  ASSERT_TRUE((*monitor)->WaitForLine("listening on " + Socket(), kLong));
  // Enable() is not called, so there is neither a link nor a settings file, and the id has to come
  // from the command line.
  const Ran ran = Check({kId});
  EXPECT_EQ(ran.exit, (Process::Exit{true, 0, 0}));
  EXPECT_TRUE(Has(ran.out, "   not enabled: nothing at " + dir_.File("home") +
                               "/.config/mpv/scripts/mpv-presence.run, so mpv does not start the bridge "
                               "(mpv-presence --enable <your application id> makes it); a bridge started by hand "
                               "needs no link: going on"));
  EXPECT_TRUE(Has(ran.out, "   ok: no settings file at " + dir_.File("home") +
                               "/.config/mpv/script-opts/mpv-presence.conf: every setting at its default"));
  EXPECT_TRUE(Has(ran.out, "   ok: closed"));
  ASSERT_FALSE(ran.out.empty());
  // Status 0, but in other words than the usual "all good: ", so the missing link is still told in
  // the last line.
  EXPECT_EQ(ran.out.back(), std::string("all good for a bridge started by hand (mpv-presence <mpv's "
                                        "--input-ipc-server socket> ") +
                                kId + "); mpv itself starts none until mpv-presence --enable");
}

}  // namespace
