/*
 * Finds mpv's config folder, builds the settings file's path from it and turns the file's text, or
 * mpv's own script-opts entries, into one common list of key and value lines. Reading runs in two
 * steps, text first and parsing second, and an error in the first is passed on unparsed. Keys are
 * stored as written, so callers compare them through NormalKey. The folder set by UseMpvConfigDir
 * is shared without a lock.
 */
#include "common/script_opts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/digits.h"

namespace common {
namespace {

// A file of exactly this size is still accepted; one byte more is refused.
constexpr size_t kMaxFileSize = 1 << 20;

// Set by UseMpvConfigDir before threads start, then only read.
std::string used_config_dir;

// The value of an environment variable, empty when unset.
std::string_view Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

std::string_view TrimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

MpvConfigFolder FindMpvConfigFolder() {
  if (!used_config_dir.empty()) return {used_config_dir, "as mpv expands ~~/"};
  // Like the folder set by UseMpvConfigDir, this one is taken as it stands: it need not exist, and
  // the old ~/.mpv is not tried.
  if (std::string_view home = Env("MPV_HOME"); !home.empty()) return {std::string(home), "$MPV_HOME"};
  MpvConfigFolder folder;
  const std::string_view home = Env("HOME");
  if (std::string_view xdg = Env("XDG_CONFIG_HOME"); xdg.starts_with('/')) {
    folder = {std::string(xdg) + "/mpv", "$XDG_CONFIG_HOME/mpv"};
  } else if (home.starts_with('/')) {
    folder = {std::string(home) + "/.config/mpv", "~/.config/mpv"};
  } else {
    // With neither variable absolute the path stays empty, which ScriptOptsPath passes on as an
    // empty path.
    return {};
  }
  if (home.starts_with('/')) {
    struct stat st {};
    const std::string old = std::string(home) + "/.mpv";
    // Only ENOENT counts as a missing folder. One that exists but cannot be examined, say for lack
    // of permission, stays the answer instead of giving way to ~/.mpv.
    if (::stat(folder.path.c_str(), &st) != 0 && errno == ENOENT && ::stat(old.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode)) {
      return {old, "~/.mpv, mpv's old folder, as there is no " +
                       (folder.rule == "~/.config/mpv" ? folder.rule : folder.path)};
    }
  }
  return folder;
}

std::string MpvConfigDir() { return FindMpvConfigFolder().path; }

void UseMpvConfigDir(std::string dir) { used_config_dir = std::move(dir); }

std::string ScriptOptsPath() {
  std::string dir = MpvConfigDir();
  if (dir.empty()) return {};
  return dir + "/script-opts/mpv-presence.conf";
}

std::vector<ScriptOptLine> ParseScriptOpts(std::string_view text) {
  std::vector<ScriptOptLine> lines;
  // Editors on Windows start a UTF-8 file with a byte order mark; it is no
  // part of the first key.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  int number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Counted before blank lines and comments are skipped, so the number matches what an editor
    // shows.
    ++number;
    // Must come before the trimming, which stops at a carriage return: "a=b \r" would otherwise
    // keep the blank and the return in its value.
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = TrimBlanks(line);
    if (line.empty() || line.front() == '#') continue;
    ScriptOptLine entry;
    entry.number = number;
    // The first "=" splits the line, so a value may hold more of them: "k = a=b" gives the key "k"
    // and the value "a=b".
    if (const size_t eq = line.find('='); eq != std::string_view::npos) {
      entry.key = TrimBlanks(line.substr(0, eq));
      entry.value = TrimBlanks(line.substr(eq + 1));
      entry.has_equals = true;
    } else {
      entry.key = line;
    }
    lines.push_back(std::move(entry));
  }
  return lines;
}

std::vector<ScriptOptLine> BridgeScriptOpts(const std::vector<std::pair<std::string, std::string>>& script_opts) {
  std::vector<ScriptOptLine> lines;
  for (const auto& [name, value] : script_opts) {
    for (std::string_view prefix : {"mpv-presence-", "mpv_presence-"}) {
      // The size test leaves out a name that is just the prefix, which would give an empty key.
      // The two prefixes differ in their fourth character, so an entry yields one line at most.
      if (name.size() > prefix.size() && name.starts_with(prefix)) {
        lines.push_back({0, name.substr(prefix.size()), value, true});
      }
    }
  }
  return lines;
}

Result<std::string> ReadScriptOptsText(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    struct stat link {};
    // A link that leads nowhere (a folder of dotfiles not mounted yet) is
    // a file that exists and cannot be read, not a missing one.
    if (err == ENOENT && ::lstat(path.c_str(), &link) == 0) {
      return Error::Message(path + ": a link that leads nowhere");
    }
    if (err == ENOENT) return std::string();
    return Error::System(path, err);
  }
  std::string text;
  Status status;
  struct stat st {};
  // The open descriptor is examined, not the path, so the file checked is the one read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    status = Error::System(path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    status = Error::Message(path + ": not a regular file");
  } else if (static_cast<unsigned long long>(st.st_size) > kMaxFileSize) {
    status = Error::Message(path + ": larger than 1 MiB");
  } else {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        status = Error::System(path, errno);
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      // Checked again while reading, because the file can grow after fstat reported its size.
      if (text.size() > kMaxFileSize) {
        status = Error::Message(path + ": larger than 1 MiB");
        break;
      }
    }
  }
  ::close(fd);
  // Errors after the open end up here rather than returning early, so the descriptor is closed on
  // each path.
  if (!status) return status.error();
  return text;
}

Result<std::vector<ScriptOptLine>> ReadScriptOpts(const std::string& path) {
  Result<std::string> text = ReadScriptOptsText(path);
  if (!text) return text.error();
  return ParseScriptOpts(*text);
}

std::string NormalKey(std::string_view key) {
  std::string out(key);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

std::string CannotReadSettingsLine(const Error& error) {
  return "cannot read the settings file: " + error.text();
}

bool IsClientIdForm(std::string_view text) {
  // The length is tested first, so an empty text is refused whatever AllDigits makes of it.
  return text.size() >= 17 && text.size() <= 20 && AllDigits(text);
}

}  // namespace common
