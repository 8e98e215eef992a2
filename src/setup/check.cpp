#include "setup/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "art/cover_finder.h"
#include "art/reach.h"
#include "card/card_settings.h"
#include "common/script_opts.h"
#include "common/unix_socket.h"
#include "common/utf8.h"
#include "discordrpc/activity.h"
#include "discordrpc/frame.h"
#include "discordrpc/payloads/payloads.h"
#include "discordrpc/pipe/pipe_unix.h"
#include "discordrpc/utils.h"
#include "setup/client_id.h"
#include "setup/enable.h"
#include "setup/say.h"
#include "setup/settings_check.h"

namespace setup {
namespace {

using Clock = std::chrono::steady_clock;
using discordrpc::Frame;
using discordrpc::Opcode;

// No step of the check waits longer than these: a connect, and a step's
// replies all together, however many other frames come meanwhile.
constexpr std::chrono::seconds kConnectWait{2};
constexpr std::chrono::seconds kReplyWait{3};
// Far more than a reply to the handshake or a command takes.
constexpr size_t kMaxReply = 1 << 20;

constexpr std::string_view kTestDetails = "mpv-presence check";

void Fail(std::string_view why) { Say("   FAILED: " + std::string(why)); }
void Ok(std::string_view what) { Say("   ok: " + std::string(what)); }

// A payload cut to one short line, for quoting it (control characters as
// blanks, as in the log).
std::string Quote(std::string text) {
  text = common::OneLine(std::move(text));
  if (text.size() > 120) {
    size_t cut = 120;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    text = text.substr(0, cut) + "...";
  }
  return text;
}

// Frames read from the chat application, each within a bounded wait.
// Pings are answered (as the bridge answers them) and passed over.
class Replies {
 public:
  explicit Replies(const common::UnixSocket& socket) : socket_(socket) {}

  // The next frame that is not a ping, by `deadline` (one for the whole
  // step), or nullopt with `why` set: no reply in time, the connection
  // ended, or a read or write error.
  std::optional<Frame> Next(std::string& why, Clock::time_point deadline) {
    for (;;) {
      std::optional<Frame> frame = next(why, deadline);
      if (!frame || frame->opcode != static_cast<int32_t>(Opcode::kPing)) return frame;
      if (common::Status s = socket_.WriteAll(discordrpc::EncodeFrame(Opcode::kPong, frame->payload)); !s) {
        why = s.error().text();
        return std::nullopt;
      }
    }
  }

 private:
  std::optional<Frame> next(std::string& why, Clock::time_point deadline) {
    while (queued_.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      common::Result<bool> readable = left.count() > 0 ? socket_.WaitReadable(left) : common::Result<bool>(false);
      if (!readable) {
        why = readable.error().text();
        return std::nullopt;
      }
      if (!*readable) {
        why = "no reply within " + std::to_string(kReplyWait.count()) + " s";
        return std::nullopt;
      }
      char buf[4096];
      common::Result<std::optional<size_t>> n = socket_.TryRead(buf, sizeof buf);
      if (!n) {
        why = n.error().text();
        return std::nullopt;
      }
      if (!n->has_value()) continue;
      if (**n == 0) {
        why = "it closed the connection";
        return std::nullopt;
      }
      if (!decoder_.Feed(std::string_view(buf, **n), [&](const Frame& f) { queued_.push_back(f); })) {
        why = "its reply is not made of frames";
        return std::nullopt;
      }
    }
    Frame frame = std::move(queued_.front());
    queued_.pop_front();
    return frame;
  }

  const common::UnixSocket& socket_;
  discordrpc::FrameDecoder decoder_{kMaxReply};
  std::deque<Frame> queued_;
};

// A text member of a JSON object, or empty; its control characters as
// blanks, as in the log, since it may be shown (a user name that holds
// terminal escapes must not steer the terminal).
std::string Text(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? common::OneLine(it->get<std::string>()) : std::string();
}

// A close frame's message and code, as "<message> (code N)".
std::string CloseReason(const Frame& frame) {
  const auto j = nlohmann::json::parse(frame.payload, nullptr, false);
  std::string reason = Text(j, "message");
  if (reason.empty()) reason = "no message";
  if (j.is_object() && j.contains("code") && j["code"].is_number_integer()) {
    reason += " (code " + std::to_string(j["code"].get<int64_t>()) + ")";
  }
  return reason;
}

// The message of an error reply `j` (the payload of `frame`), else the
// payload itself, quoted.
std::string ErrorMessage(const nlohmann::json& j, const Frame& frame) {
  const auto data = j.is_object() ? j.find("data") : j.end();
  const std::string message = data != j.end() ? Text(*data, "message") : std::string();
  return message.empty() ? Quote(frame.payload) : message;
}

// Step 1. The client id to check with, or nullopt when the step failed.
std::optional<std::string> CheckClientId(std::optional<std::string_view> given,
                                         const std::optional<std::string>& script_opt) {
  Say("1. client id");
  std::string id;
  std::string where;
  if (given) {
    id = *given;
    where = "the command line";
  } else {
    const SettingsClientId found = ClientIdFromSettings(script_opt);
    if (!found.id) {
      Fail(found.problem.empty() ? NoClientIdLine() : found.problem);
      return std::nullopt;
    }
    id = *found.id;
    where = found.where;
  }
  // The rule of the bridge that mpv starts.
  if (const std::string problem = ClientIdProblem(id, where); !problem.empty()) {
    Fail(problem);
    return std::nullopt;
  }
  if (!common::IsClientIdForm(id)) {
    Ok(id + " (from " + where + "), all digits, as the bridge takes it; an Application ID has 17 to 20, "
       "so the handshake below may be refused");
    return id;
  }
  Ok(id + " (from " + where + "), the form of an Application ID");
  return id;
}

// Step 3. False when it failed; `linked` says whether mpv starts the
// bridge (no link is no failure: the bridge may be started by hand).
bool CheckScriptLink(bool& linked) {
  Say("3. client script");
  linked = false;
  const std::string link = ScriptLinkPath();
  if (link.empty()) {
    Fail("no mpv config folder: set HOME (or MPV_HOME)");
    return false;
  }
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0) {
    Say("   not enabled: nothing at " + link +
        ", so mpv does not start the bridge (mpv-presence --enable <your application id> makes it); a bridge "
        "started by hand needs no link: going on");
    return true;
  }
  linked = true;
  std::string shown = link;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    shown += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  }
  struct stat script {};
  if (::stat(link.c_str(), &script) != 0 || !S_ISREG(script.st_mode)) {
    Fail(shown + ": leads to no script: run mpv-presence --enable <your application id> again");
    return false;
  }
  if (::access(link.c_str(), X_OK) != 0) {
    Fail(shown + ": not executable, so mpv does not start it");
    return false;
  }
  std::string note;
  if (common::Result<std::string> ours = InstalledScript(); ours) {
    char real[PATH_MAX];
    if (::realpath(link.c_str(), real) != nullptr && *ours != real) {
      note = " (the script of another install than this program's, " + *ours + ")";
    }
  }
  Ok("enabled: " + shown + note);
  return true;
}

// What is at one place of the socket search; true when it accepts.
std::string DescribePlace(const std::string& path, bool first, bool& accepting) {
  accepting = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? "nothing" : std::string("cannot be examined: ") + std::strerror(errno);
  }
  if (!S_ISSOCK(st.st_mode)) return "not a socket";
  if (!first && st.st_uid != ::getuid()) {
    return "another user's socket (user id " + std::to_string(st.st_uid) + "): not used";
  }
  common::Result<common::UnixSocket> probe = common::UnixSocket::Connect(path, kConnectWait);
  if (!probe) {
    if (probe.error().sys_errno() == ECONNREFUSED) {
      return "a socket nobody answers (left behind by a chat application that has quit?)";
    }
    return "a socket that does not accept: " + probe.error().text();
  }
  (void)probe->Close();
  accepting = true;
  return "accepting";
}

// Step 3. The connection the bridge would make, or nullopt.
std::optional<discordrpc::pipe::PipeConnection> CheckSocket() {
  Say("4. the chat application's socket, looked for in this order");
  discordrpc::pipe::SocketFinder finder;
  const std::vector<std::string> places = finder.Candidates();
  if (const std::string primary = discordrpc::pipe::PrimarySocketPath(); places.front() != primary) {
    Say("   " + primary + ": nothing, so the Snap package's place comes first");
  }
  bool first = true;
  bool any = false;
  for (const std::string& path : places) {
    bool accepting = false;
    const std::string what = DescribePlace(path, first, accepting);
    Say("   " + path + ": " + what);
    any = any || accepting;
    first = false;
  }
  common::Result<discordrpc::pipe::PipeConnection> conn = finder.Connect(
      [](const std::string& path) { return common::UnixSocket::Connect(path, kConnectWait); });
  if (!conn) {
    Fail(any ? "the socket stopped accepting: " + conn.error().text()
             : "no chat application accepts at any of these places: start the Discord desktop client (the web "
               "version has no such socket) and log in, then check again");
    return std::nullopt;
  }
  Ok("the bridge would use " + conn->path);
  return std::move(*conn);
}

// Step 4.
bool CheckHandshake(const common::UnixSocket& socket, Replies& replies, const std::string& client_id) {
  Say("5. handshake with client id " + client_id);
  discordrpc::payloads::Handshake handshake;
  handshake.ClientID = client_id;
  if (common::Status s = socket.WriteAll(discordrpc::EncodeFrame(Opcode::kHandshake, ToJson(handshake))); !s) {
    Fail(s.error().text());
    return false;
  }
  std::string why;
  std::optional<Frame> reply = replies.Next(why, Clock::now() + kReplyWait);
  if (!reply) {
    Fail(why + ": this does not answer as the chat application does");
    return false;
  }
  if (reply->opcode == static_cast<int32_t>(Opcode::kClose)) {
    Fail("refused: " + CloseReason(*reply) + "; check the client id: " + std::string(kClientIdHint));
    return false;
  }
  const auto j = nlohmann::json::parse(reply->payload, nullptr, false);
  if (Text(j, "evt") == "ERROR") {
    Fail("the handshake got an error reply: " + ErrorMessage(j, *reply) + "; check the client id: " +
         std::string(kClientIdHint));
    return false;
  }
  if (Text(j, "evt") == "READY") {
    const nlohmann::json user = j.is_object() && j.contains("data") && j["data"].is_object()
                                    ? j["data"].value("user", nlohmann::json())
                                    : nlohmann::json();
    std::string whose = Text(user, "username");
    if (const std::string name = Text(user, "global_name"); !name.empty()) whose = name + " (" + whose + ")";
    if (const std::string id = Text(user, "id"); !id.empty()) whose += ", user id " + id;
    Ok("READY" + (whose.empty() ? std::string(", no account named") : ", logged in as " + whose));
  } else {
    Ok("first reply (not READY): " + Quote(reply->payload));
  }
  return true;
}

// Writes one SET_ACTIVITY (with `activity`, or none to clear) and reads
// its answer, passing over other frames. True when it was not an error.
bool SendAndRead(const common::UnixSocket& socket, Replies& replies, const std::optional<discordrpc::Activity>& activity,
                 std::string& answer) {
  discordrpc::payloads::Activity command = discordrpc::newActivityPayload();
  if (activity) command.Args.Activity = discordrpc::mapActivityMainPayload(*activity);
  if (common::Status s = socket.WriteAll(discordrpc::EncodeFrame(Opcode::kFrame, ToJson(command))); !s) {
    answer = s.error().text();
    return false;
  }
  // One deadline for the answer, whatever else comes meanwhile.
  const Clock::time_point deadline = Clock::now() + kReplyWait;
  for (;;) {
    std::optional<Frame> reply = replies.Next(answer, deadline);
    if (!reply) return false;
    if (reply->opcode == static_cast<int32_t>(Opcode::kClose)) {
      answer = "it closed the connection: " + CloseReason(*reply);
      return false;
    }
    if (reply->opcode != static_cast<int32_t>(Opcode::kFrame)) continue;
    const auto j = nlohmann::json::parse(reply->payload, nullptr, false);
    if (Text(j, "nonce") != command.Nonce && Text(j, "cmd") != "SET_ACTIVITY") continue;
    if (Text(j, "evt") == "ERROR") {
      answer = "error: " + ErrorMessage(j, *reply);
      return false;
    }
    answer = Quote(reply->payload);
    return true;
  }
}

// Step 5.
bool CheckActivity(common::UnixSocket& socket, Replies& replies) {
  Say("6. a test activity (\"" + std::string(kTestDetails) + "\")");
  discordrpc::Activity activity;
  activity.Details = kTestDetails;
  activity.State = "checking the set-up";
  activity.LargeImageKey = "mpv";
  activity.LargeImageText = "mpv";
  activity.SmallImageKey = "play";
  activity.SmallImageText = "Playing";
  std::string answer;
  if (!SendAndRead(socket, replies, activity, answer)) {
    Fail("the activity was not taken: " + answer);
    return false;
  }
  Ok("accepted; its reply: " + answer);
  if (!SendAndRead(socket, replies, std::nullopt, answer)) {
    Fail("the clear was not taken: " + answer);
    return false;
  }
  Ok("cleared");
  socket.Shutdown();
  if (common::Status s = socket.Close(); !s) {
    Fail(s.error().text());
    return false;
  }
  Ok("closed");
  return true;
}

// Step 6, with cover_art=musicbrainz only.
bool CheckCoverArt() {
  Say("7. cover art (cover_art=musicbrainz): one lookup of a known release");
  const art::FinderOptions options = art::FinderOptionsFromEnvironment();
  bool ok = true;
  for (const common::Result<std::string>& reached :
       {art::ReachMusicBrainz(options), art::ReachCoverArt(options)}) {
    if (reached) {
      Ok(*reached);
    } else {
      Fail(reached.error().text() + "; check the network (and https_proxy, if you use one); until then "
                                    "the card shows mpv's image");
      ok = false;
    }
  }
  return ok;
}

}  // namespace

int Check(std::optional<std::string_view> client_id, const std::optional<std::string>& script_opts) {
  discordrpc::seedRandom();
  // The client id among the --script-opts given, as mpv would hand it over.
  std::optional<std::string> script_opt_id;
  if (script_opts) {
    if (const auto entries = ParseScriptOptsList(*script_opts)) {
      for (const common::ScriptOptLine& option : common::BridgeScriptOpts(*entries)) {
        if (option.key == "client_id" || option.key == "client-id") script_opt_id = option.value;
      }
    }
  }
  const std::optional<std::string> id = CheckClientId(client_id, script_opt_id);
  if (!id) return 1;
  if (!CheckSettings(2, script_opts)) return 1;
  bool linked = false;
  if (!CheckScriptLink(linked)) return 1;
  std::optional<discordrpc::pipe::PipeConnection> conn = CheckSocket();
  if (!conn) return 1;
  Replies replies(conn->socket);
  if (!CheckHandshake(conn->socket, replies, *id)) return 1;
  if (!CheckActivity(conn->socket, replies)) return 1;
  // The settings file's own problems are the bridge's to tell (one it
  // cannot read, step 1 when it takes the id from there); here only
  // whether covers are wanted.
  const common::Result<bridge::CardSettings> settings = bridge::LoadCardSettings({}, [](std::string_view) {});
  if (settings && settings->cover_art == bridge::CoverArt::kMusicBrainz && !CheckCoverArt()) return 1;
  if (!linked) {
    Say("all good for a bridge started by hand (mpv-presence <mpv's --input-ipc-server socket> " + *id +
        "); mpv itself starts none until mpv-presence --enable");
    return 0;
  }
  Say("all good: mpv shows what it plays in your profile. For others to see it, the chat application's own "
      "setting for sharing your activity must be on (Discord: User Settings, Activity Privacy, "
      "\"Share your detected activities with others\").");
  return 0;
}

}  // namespace setup
