#include "common/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/folders.h"

namespace common {
namespace {

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

int log_fd = STDOUT_FILENO;

// Set before threads start, then only read.
bool tell_through_mpv = false;

std::mutex& UserLinesMutex() {
  static std::mutex mu;
  return mu;
}
// Guarded by UserLinesMutex().
std::vector<std::string> user_lines;

// One write for the whole text; only a short write (a full pipe interrupted
// by a signal) makes us go on with the rest.
void WriteAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere to report a failing log; drop the line.
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// "YYYY-MM-DD HH:MM:SS [pid] " in local time.
std::string Prefix() {
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  char when[32] = "0000-00-00 00:00:00";
  if (::localtime_r(&now, &local) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  std::string prefix = when;
  prefix += " [";
  prefix += std::to_string(::getpid());
  prefix += "] ";
  return prefix;
}

std::string CannotWrite(const std::string& path, std::string_view reason) {
  return "cannot write the log " + path + ": " + std::string(reason);
}

// Why what is at `name` in the folder `folder_fd` cannot be the log, or
// empty: nothing there, or a regular file. A link is never followed: whoever
// may write to the folder, or did once, could make it lead to any file of
// the user's (a shell's start-up file, say).
std::string NotALogFile(int folder_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) return {};
  return "not a regular file";
}

// Opens `name` in the folder `folder_fd` (the log at `path`) for appending,
// made when missing. O_NONBLOCK: opening a FIFO must not wait for a reader;
// anything but a regular file is refused, a link too (O_NOFOLLOW).
Result<int> OpenForAppending(int folder_fd, const std::string& name, const std::string& path) {
  // Asked first, so that a FIFO or a folder is named as such rather than by
  // the error its open gives; the descriptor is checked again, as the file
  // may change in between.
  if (const std::string why = NotALogFile(folder_fd, name); !why.empty()) {
    return Error::Message(CannotWrite(path, why));
  }
  const int fd = ::openat(folder_fd, name.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    return Error::Message(CannotWrite(path, err == ELOOP ? "not a regular file" : std::strerror(err)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno;
    ::close(fd);
    return Error::Message(CannotWrite(path, S_ISREG(st.st_mode) ? std::strerror(err) : "not a regular file"));
  }
  return fd;
}

// Holds an exclusive flock on a descriptor for one scope.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() { ::flock(fd_, LOCK_UN); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

struct LogFile {
  std::string path;
  // The log's name in its folder, which it is always reached through.
  std::string name;
  int folder_fd = -1;
  int fd = -1;
  LogFileLimits limits;
  // The room kept for the note that lines are dropped (its whole line).
  off_t note_size = 0;
  // Lines are dropped (the note was written, or had no room).
  bool dropping = false;
};

// Set before threads start, then used under LogMutex().
std::unique_ptr<LogFile> log_file;

// Makes sure `file.fd` is the file at its path: another program may have
// moved the log aside since it was opened, and lines go on in the new one.
void FollowMoves(LogFile& file) {
  struct stat at_path {};
  struct stat open_st {};
  if (::fstatat(file.folder_fd, file.name.c_str(), &at_path, AT_SYMLINK_NOFOLLOW) == 0 &&
      ::fstat(file.fd, &open_st) == 0 && at_path.st_dev == open_st.st_dev && at_path.st_ino == open_st.st_ino) {
    return;
  }
  // A link put in its place is not followed.
  Result<int> fd = OpenForAppending(file.folder_fd, file.name, file.path);
  if (!fd) return;  // Keep writing where we were.
  ::close(file.fd);
  file.fd = *fd;
  file.dropping = false;
}

// Writes one whole line (prefix, text, newline) under the folder's lock,
// when the cap leaves room for it and the note.
void WriteToFile(LogFile& file, std::string_view line) {
  const std::string prefix = Prefix();
  std::string buf;
  buf.reserve(prefix.size() + line.size() + 1);
  buf.append(prefix).append(line).push_back('\n');
  FileLock lock(file.folder_fd);
  FollowMoves(file);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return;
  if (!file.dropping && st.st_size + static_cast<off_t>(buf.size()) + file.note_size <= file.limits.cap) {
    WriteAll(file.fd, buf);
    return;
  }
  if (file.dropping) return;
  file.dropping = true;
  std::string note = prefix;
  note.append(kLogFullLine).push_back('\n');
  if (st.st_size + static_cast<off_t>(note.size()) <= file.limits.cap) WriteAll(file.fd, note);
}

}  // namespace

void Log(std::string_view line) {
  if (log_file) {
    std::lock_guard<std::mutex> lock(LogMutex());
    WriteToFile(*log_file, line);
    return;
  }
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard<std::mutex> lock(LogMutex());
  WriteAll(log_fd, buf);
}

void LogToUser(std::string_view line) {
  Log(line);
  if (tell_through_mpv) {
    std::lock_guard<std::mutex> lock(UserLinesMutex());
    if (user_lines.size() < kMostUserLines) user_lines.emplace_back(line);
    return;
  }
  if (!log_file) return;
  std::string buf = "mpv-presence: ";
  buf.append(line).push_back('\n');
  WriteAll(STDERR_FILENO, buf);
}

void TellUserThroughMpv(bool on) { tell_through_mpv = on; }

std::vector<std::string> TakeUserLines() {
  std::lock_guard<std::mutex> lock(UserLinesMutex());
  return std::exchange(user_lines, {});
}

void SetLogFdForTesting(int fd) { log_fd = fd; }

Result<std::string> StateLogPath() {
  constexpr std::string_view kTail = "/mpv-presence/mpv-presence.log";
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + std::string(kTail);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state" + std::string(kTail);
  return Error::Message("no folder for the log: HOME is not set to an absolute path");
}

namespace {

// Why the folder `folder_fd` (`folder`) must not hold the user's log, or
// empty: it is the user's own and no other user may write to it (neither
// others nor a group but the user's own), so that nobody else can put a
// link or another file at the log's name.
std::string NotTheUsersFolder(int folder_fd, const std::string& folder) {
  struct stat st {};
  if (::fstat(folder_fd, &st) != 0) return std::strerror(errno);
  if (st.st_uid != ::geteuid()) {
    return "its folder " + folder + " belongs to another user (user id " + std::to_string(st.st_uid) + ")";
  }
  // A group's right to write counts as the user's own only for the user's
  // own group (user private groups, with umask 002).
  if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid())) {
    return "its folder " + folder + " can be written by other users";
  }
  return {};
}

}  // namespace

Status UseLogFile(const std::string& path, bool make_folder, LogFileLimits limits) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (make_folder && folder != "/" && folder != ".") {
    if (Result<std::vector<std::string>> made = MakeFolders(folder, 0700); !made) {
      return Error::Message("cannot create the log folder " + folder + ": " + std::strerror(made.error().sys_errno()));
    }
  }
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return Error::Message(CannotWrite(path, std::strerror(errno)));
  // What is at the log's place is named first (a FIFO, a link), then whose
  // folder it is.
  std::string refused = NotALogFile(folder_fd, name);
  if (refused.empty()) refused = NotTheUsersFolder(folder_fd, folder);
  if (!refused.empty()) {
    ::close(folder_fd);
    return Error::Message(CannotWrite(path, refused));
  }
  Result<int> fd = Error::Message("");
  {
    FileLock lock(folder_fd);
    fd = OpenForAppending(folder_fd, name, path);
    struct stat st {};
    if (fd && ::fstat(*fd, &st) == 0 && st.st_size > limits.rotate_above &&
        ::renameat(folder_fd, name.c_str(), folder_fd, (name + ".1").c_str()) == 0) {
      ::close(*fd);
      fd = OpenForAppending(folder_fd, name, path);
    }
  }
  if (!fd) {
    ::close(folder_fd);
    return fd.error();
  }
  ::tzset();
  LogFile file;
  file.path = path;
  file.name = name;
  file.folder_fd = folder_fd;
  file.fd = *fd;
  file.limits = limits;
  file.note_size = static_cast<off_t>(Prefix().size() + kLogFullLine.size() + 1);
  StopLogFileForTesting();
  log_file = std::make_unique<LogFile>(std::move(file));
  return {};
}

void StopLogFileForTesting() {
  if (!log_file) return;
  ::close(log_file->fd);
  ::close(log_file->folder_fd);
  log_file.reset();
}

}  // namespace common
