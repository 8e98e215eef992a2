/*
 * Runs a child process with its output and error on two pipes and gives each object three threads:
 * one reader per pipe and one that waits for the child to end. They record what they learn under
 * mu_ and signal changed_, on which the waiting calls sleep. The child stays unreaped until the
 * destructor, which kills it, joins the waiter, reaps the child and only then joins the readers.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace testing_support {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  // Resetting to -1 makes a second call on the same variable harmless.
  fd = -1;
}

}  // namespace

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> ptrs;
  // These point into the strings themselves, so `texts` must not grow or change while the list is
  // in use.
  for (std::string& t : texts) ptrs.push_back(t.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

std::vector<std::string> EnvironmentWith(const std::vector<Process::EnvVar>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    // Split at the first '=' only, since values may contain more: "A=b=c" is name "A" and value
    // "b=c".
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  // Applied in order, so for a name given twice the last change wins.
  for (const Process::EnvVar& c : changes) {
    if (c.value) {
      vars[c.name] = *c.value;
    } else {
      vars.erase(c.name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

common::Result<std::unique_ptr<Process>> Process::Start(const std::string& binary,
                                                        const std::vector<std::string>& args,
                                                        const std::vector<EnvVar>& env) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of programs started here. A stray copy of a write
  // end would hold the pipe open and its reader would never see the end.
  if (::pipe2(out, O_CLOEXEC) != 0) return common::Error::System("pipe", errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // Saved first because closing the other pipe may change errno.
    const int e = errno;
    CloseFd(out[0]);
    CloseFd(out[1]);
    return common::Error::System("pipe", e);
  }
  std::vector<std::string> argv_texts{binary};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = EnvironmentWith(env);
  std::vector<char*> argv = Pointers(argv_texts);
  std::vector<char*> envp = Pointers(env_texts);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves the copies without close-on-exec; the originals close.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must go too, or the readers would wait forever after the child exits.
  CloseFd(out[1]);
  CloseFd(err[1]);
  if (rc != 0) {
    CloseFd(out[0]);
    CloseFd(err[0]);
    return common::Error::System("spawn " + binary, rc);
  }

  // The threads keep a raw pointer to this heap object, which stays valid because the destructor
  // joins them. pid_ is set before they start, as the waiter reads it without the lock.
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  // Each reader ends at the end of its pipe, which comes when the child (and
  // anything it started) has exited; the waiter ends when the child does.
  p->out_reader_ =
      std::thread([proc = p.get(), fd = out[0]] { proc->ReadPipe(fd, Stream::kStdout); });
  p->err_reader_ =
      std::thread([proc = p.get(), fd = err[0]] { proc->ReadPipe(fd, Stream::kStderr); });
  p->waiter_ = std::thread([proc = p.get()] { proc->WaitChild(); });
  return p;
}

Process::~Process() {
  Signal(SIGKILL);
  // The waiter has to finish before the child is reaped, since its waitid needs the child to be
  // there.
  if (waiter_.joinable()) waiter_.join();
  // The child is a zombie now; reaping it frees its pid.
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void Process::ReadPipe(int fd, Stream stream) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard<std::mutex> lock(mu_);
      Buffer(stream).append(buf, static_cast<size_t>(n));
    }
    changed_.notify_all();
  }
  ::close(fd);
  {
    // Counted down after the last append, so zero means both buffers are complete.
    std::lock_guard<std::mutex> lock(mu_);
    --open_streams_;
  }
  changed_.notify_all();
}

void Process::WaitChild() {
  siginfo_t info;
  std::memset(&info, 0, sizeof(info));
  // WNOWAIT leaves the child a zombie, so its pid cannot be reused before
  // the destructor reaps it and Signal never hits another process.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  Exit e;
  // si_status holds the exit code in this case and the signal number otherwise.
  if (info.si_code == CLD_EXITED) {
    e.exited = true;
    e.code = info.si_status;
  } else {
    e.signal = info.si_status;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    exit_ = e;
  }
  changed_.notify_all();
}

bool Process::WaitForLine(std::string_view line, std::chrono::milliseconds timeout,
                          Stream stream) const {
  const std::string wanted = std::string(line) + "\n";
  std::unique_lock<std::mutex> lock(mu_);
  // Kept across wake-ups so no line is compared twice. Waiting for "b" with "a\nb" captured, "a\n"
  // is compared and this becomes 2; "b" is compared once its newline arrives.
  size_t checked = 0;  // Bytes of whole lines already compared.
  const auto found = [&] {
    const std::string& buf = Buffer(stream);
    for (size_t nl; (nl = buf.find('\n', checked)) != std::string::npos; checked = nl + 1) {
      if (buf.compare(checked, nl + 1 - checked, wanted) == 0) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!found()) {
    // Both pipes have ended, so no further line can come and waiting on would be pointless.
    if (open_streams_ == 0) return false;
    // Looks once more, as the line may have arrived just as the time ran out.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return found();
  }
  return true;
}

std::string Process::Output(Stream stream) const {
  std::lock_guard<std::mutex> lock(mu_);
  return Buffer(stream);
}

std::vector<std::string> Process::Lines(Stream stream) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> lines;
  const std::string& buf = Buffer(stream);
  size_t start = 0;
  for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(buf.substr(start, nl - start));
  }
  return lines;
}

std::optional<Process::Exit> Process::WaitForExit(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  const bool ended = changed_.wait_for(lock, timeout, [&] { return exit_ && open_streams_ == 0; });
  // If the child has ended but something it started still holds a pipe open, the time runs out and
  // the exit is returned anyway.
  if (!ended && !exit_) return std::nullopt;
  return exit_;
}

void Process::Signal(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  // Until the destructor reaps it, an ended child stays a zombie, so the pid
  // is still ours.
  if (!exit_) ::kill(pid_, sig);
}

}  // namespace testing_support
