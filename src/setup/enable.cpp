#include "setup/enable.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "common/folders.h"
#include "common/script_opts.h"
#include "setup/mpv_folder.h"
#include "setup/say.h"

namespace setup {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr std::string_view kScriptName = "mpv-presence.run";
constexpr std::string_view kClientIdKey = "client_id";

// What is at the link's place.
struct LinkState {
  enum class Kind { kNothing, kOurs, kOtherScript, kForeign };
  Kind kind = Kind::kNothing;
  std::string target;  // where a link points, as written in it
  std::string why;     // for kForeign: what is there instead
};

LinkState InspectLink(const std::string& link, const std::string& script) {
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return {LinkState::Kind::kForeign, "", std::string("cannot be examined: ") + std::strerror(errno)};
  }
  if (!S_ISLNK(st.st_mode)) {
    return {LinkState::Kind::kForeign, "",
            S_ISREG(st.st_mode) ? "a regular file, not a link (your own copy?)" : "not a link"};
  }
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec) return {LinkState::Kind::kForeign, "", "a link that cannot be read: " + ec.message()};
  if (target == script) return {LinkState::Kind::kOurs, target, ""};
  if (target.filename() == kScriptName) return {LinkState::Kind::kOtherScript, target, ""};
  return {LinkState::Kind::kForeign, target, "a link to " + target.string() + ", not to an mpv-presence.run"};
}

// Makes `link` a symbolic link to `target`, replacing what is there in one
// step (a new link under a temporary name, renamed over the old one).
common::Status PlaceLink(const std::string& link, const std::string& target) {
  const std::string temp = link + ".new-" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  if (::symlink(target.c_str(), temp.c_str()) != 0) return common::Error::System("link " + link, errno);
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return common::Error::System("link " + link, err);
  }
  return {};
}

// Writes `text` as the file at `path` in one step: a new file beside it,
// with the old one's mode (set as it was, not through the umask; a new file
// gets 0644 less the umask), renamed over it. A settings file that is a link
// (kept in a dotfiles folder, say) stays a link: the file it leads to is
// rewritten. On any failure the file is as it was and no temporary file is
// left; a file size limit (ulimit -f) is an error (EFBIG), not the end of
// the program.
common::Status ReplaceFile(const std::string& path, const std::string& text) {
  std::string real = path;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    real = fs::canonical(path, ec);
    if (ec) return common::Error::Message(path + ": a link that leads nowhere (" + ec.message() + ")");
  }
  mode_t mode = 0644;
  bool keep_mode = false;
  if (struct stat st {}; ::stat(real.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    keep_mode = true;
  }
  const std::string temp = real + ".new-" + std::to_string(::getpid());
  // Past the size limit a write would raise SIGXFSZ, which ends the
  // program; ignored, the write fails with EFBIG instead.
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, &before);
  const auto failed = [&](int err) { return common::Error::System(real, err); };
  common::Status status;
  ::unlink(temp.c_str());  // Left by a run that was killed.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    status = failed(errno);
  } else {
    if (keep_mode && ::fchmod(fd, mode) != 0) status = failed(errno);
    size_t done = 0;
    while (status && done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        status = failed(errno);
      } else {
        done += static_cast<size_t>(n);
      }
    }
    if (status && ::fsync(fd) != 0) status = failed(errno);
    if (::close(fd) != 0 && status) status = failed(errno);
    if (status && ::rename(temp.c_str(), real.c_str()) != 0) status = failed(errno);
    if (!status) ::unlink(temp.c_str());
  }
  ::sigaction(SIGXFSZ, &before, nullptr);
  return status;
}

// `text` with its client id line set to `client_id`: the line that counts
// (the last client_id= line, as a later line wins) rewritten, or one
// added at the end; every other line kept byte for byte. Nullopt when the
// id there is already `client_id`.
std::optional<std::string> WithClientId(const std::string& text, std::string_view client_id) {
  const common::ScriptOptLine* last = nullptr;
  const std::vector<common::ScriptOptLine> lines = common::ParseScriptOpts(text);
  for (const common::ScriptOptLine& line : lines) {
    if (line.has_equals && common::NormalKey(line.key) == kClientIdKey) last = &line;
  }
  if (last != nullptr && last->value == client_id) return std::nullopt;
  const std::string new_line = std::string(kClientIdKey) + "=" + std::string(client_id);
  // A file written on Windows gets its kind of line end.
  const bool crlf_file = text.find("\r\n") != std::string::npos;
  if (last == nullptr) {
    std::string out = text;
    if (!out.empty() && !out.ends_with('\n')) out += crlf_file && !out.ends_with('\r') ? "\r\n" : "\n";
    return out + new_line + (crlf_file ? "\r\n" : "\n");
  }
  // A byte order mark stays where it is, ahead of the first line.
  size_t begin = text.starts_with(common::kByteOrderMark) ? common::kByteOrderMark.size() : 0;
  for (int n = 1; n < last->number; ++n) begin = text.find('\n', begin) + 1;
  size_t end = text.find('\n', begin);
  if (end == std::string::npos) end = text.size();
  const bool crlf = end > begin && text[end - 1] == '\r';
  return text.substr(0, begin) + new_line + (crlf ? "\r" : "") + text.substr(end);
}

}  // namespace

common::Result<std::string> InstalledScript() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return common::Error::Message("cannot tell where this program is: /proc/self/exe: " + ec.message());
  const fs::path dir = exe.parent_path();
  // A build folder's copy first: a build folder may sit inside the source
  // tree, whose share/ holds the script too but no program beside it.
  const fs::path candidates[] = {dir / "share/mpv-presence" / kScriptName,
                                 dir / "../share/mpv-presence" / kScriptName};
  for (const fs::path& candidate : candidates) {
    if (fs::is_regular_file(candidate, ec)) {
      fs::path real = fs::canonical(candidate, ec);
      if (!ec) return real.string();
    }
  }
  return common::Error::Message("the client script installed with this program is missing: looked for " +
                                fs::weakly_canonical(candidates[1], ec).string());
}

std::string ScriptLinkPath() {
  const std::string dir = common::MpvConfigDir();
  return dir.empty() ? std::string() : dir + "/scripts/" + std::string(kScriptName);
}

int Enable(std::string_view client_id) {
  if (!common::IsClientIdForm(client_id)) {
    std::string line = "\"";
    line.append(client_id).append("\" is not a client id: ").append(kClientIdHint);
    Complain(line);
    return 2;
  }
  const common::Result<std::string> script = InstalledScript();
  if (!script) {
    Complain(script.error().text());
    return 1;
  }
  const std::string link = ScriptLinkPath();
  const std::string conf = common::ScriptOptsPath();
  if (link.empty()) {
    Complain("no mpv config folder: set HOME (or MPV_HOME)");
    return 1;
  }
  const LinkState state = InspectLink(link, *script);
  if (state.kind == LinkState::Kind::kForeign) {
    Complain("left " + link + " alone: it is " + state.why +
             "; remove it, or move it away, and run this again (nothing was changed)");
    return 1;
  }
  common::Result<std::string> old_text = common::ReadScriptOptsText(conf);
  // A link that leads nowhere holds no settings yet: the reader refuses it
  // (a bridge must not start without what it may hold), but here writing
  // through it is what fails, and says so.
  if (struct stat st {}; !old_text && ::lstat(conf.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
                         ::stat(conf.c_str(), &st) != 0 && errno == ENOENT) {
    old_text = std::string();
  }
  if (!old_text) {
    Complain(old_text.error().text() + " (nothing was changed)");
    return 1;
  }
  const std::string again = "run mpv-presence --enable " + std::string(client_id) + " again";

  // The settings first, then the link: a link without its client id would
  // start a bridge that can only complain. What is done is said once all
  // is done; a failure undoes what was done before it.
  Lines said = {ConfigFolderLine()};
  std::vector<std::string> made;
  const bool conf_existed = ::access(conf.c_str(), F_OK) == 0;
  const std::optional<std::string> text = WithClientId(*old_text, client_id);
  if (!text) {
    said.push_back("already set: client_id=" + std::string(client_id) + " in " + conf);
  } else {
    const std::string folder = fs::path(conf).parent_path().string();
    common::Result<std::vector<std::string>> folders = common::MakeFolders(folder, 0777);
    if (!folders) {
      Complain("cannot make the folder " + folder + ": " + std::strerror(folders.error().sys_errno()) +
               "; nothing was changed: once it can be made, " + again);
      return 1;
    }
    made = *folders;
    if (common::Status s = ReplaceFile(conf, *text); !s) {
      common::RemoveFolders(made);
      Complain("cannot write the settings file: " + s.error().text() + "; nothing was changed: once it can be "
               "written, " + again);
      return 1;
    }
    for (const std::string& f : made) said.push_back("made the folder " + f);
    said.push_back((conf_existed ? "wrote client_id=" : "made the settings file with client_id=") +
                   std::string(client_id) + (conf_existed ? " in " : ": ") + conf);
  }
  if (state.kind == LinkState::Kind::kOurs) {
    said.push_back("already linked: " + link + " -> " + *script);
  } else {
    const std::string folder = fs::path(link).parent_path().string();
    common::Result<std::vector<std::string>> folders = common::MakeFolders(folder, 0777);
    common::Status linked = folders ? PlaceLink(link, *script)
                                    : common::Status(common::Error::Wrap("cannot make the folder " + folder,
                                                                         folders.error()));
    if (!linked) {
      if (folders) common::RemoveFolders(*folders);
      // The settings file back as it was.
      common::Status undone;
      if (text && conf_existed) {
        undone = ReplaceFile(conf, *old_text);
      } else if (text && ::unlink(conf.c_str()) != 0) {
        undone = common::Error::System("remove " + conf, errno);
      }
      if (!undone) {
        Complain(linked.error().text() + "; the settings file could not be put back (" + undone.error().text() +
                 "): it holds client_id=" + std::string(client_id) + "; once the link can be made, " + again);
        return 1;
      }
      common::RemoveFolders(made);
      Complain(linked.error().text() + "; nothing was changed: once " + folder + " can be written, " + again);
      return 1;
    }
    for (const std::string& f : *folders) said.push_back("made the folder " + f);
    said.push_back("linked " + link + " -> " + *script +
                   (state.kind == LinkState::Kind::kOtherScript ? " (it led to " + state.target + ")" : ""));
  }
  for (const std::string& line : said) Say(line);
  if (!text && state.kind == LinkState::Kind::kOurs) Say("nothing changed: already enabled");
  if (const std::optional<std::string> flatpak = FlatpakMpvFolder()) {
    for (const std::string& line : FlatpakLines(*flatpak)) Say(line);
  }
  Say("every mpv you start now starts mpv-presence; to check the set-up: mpv-presence --check");
  Say("to undo: mpv-presence --disable");
  return 0;
}

int EnableKeepingId(const std::function<void()>& usage) {
  const std::string conf = common::ScriptOptsPath();
  if (conf.empty()) {
    Complain("no mpv config folder: set HOME (or MPV_HOME)");
    return 1;
  }
  common::Result<std::vector<common::ScriptOptLine>> lines = common::ReadScriptOpts(conf);
  if (!lines) {
    Complain(lines.error().text() + " (nothing was changed)");
    return 1;
  }
  std::optional<std::string> id;
  for (const common::ScriptOptLine& line : *lines) {
    if (line.has_equals && common::NormalKey(line.key) == kClientIdKey) id = line.value;
  }
  if (!id || id->empty()) {
    usage();
    Complain("no client id in " + conf + " to keep: give it, as in mpv-presence --enable <your application id>");
    return 2;
  }
  return Enable(*id);
}

int Disable() {
  const std::string link = ScriptLinkPath();
  if (link.empty()) {
    Complain("no mpv config folder: set HOME (or MPV_HOME)");
    return 1;
  }
  const common::Result<std::string> script = InstalledScript();
  const LinkState state = InspectLink(link, script ? *script : std::string());
  const std::string conf = common::ScriptOptsPath();
  Say(ConfigFolderLine());
  switch (state.kind) {
    case LinkState::Kind::kNothing:
      Say("nothing to remove: no link at " + link);
      return 0;
    case LinkState::Kind::kForeign:
      Complain("left " + link + " alone: it is " + state.why);
      return 1;
    case LinkState::Kind::kOurs:
    case LinkState::Kind::kOtherScript:
      break;
  }
  if (::unlink(link.c_str()) != 0) {
    Complain(common::Error::System("remove " + link, errno).text());
    return 1;
  }
  Say("removed the link " + link + " (it led to " + state.target + ")");
  if (::access(conf.c_str(), F_OK) == 0) Say("kept " + conf + " with your settings");
  Say("mpv no longer starts mpv-presence; to undo: mpv-presence --enable <your application id>");
  return 0;
}

}  // namespace setup
