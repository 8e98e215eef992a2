/*
 * Counts the lines between the decision to log and the write itself, so that closing can wait for
 * that count to reach zero. The count changes under mu_, the write happens outside it.
 */
#include "common/log_gate.h"

#include "common/log.h"

namespace common {

LogGate::Line& LogGate::Line::operator=(Line&& other) noexcept {
  if (this != &other) {
    // A line still held here is written first: dropping it would leave pending_ above zero and
    // Close waiting forever.
    Write();
    gate_ = std::exchange(other.gate_, nullptr);
    text_ = std::move(other.text_);
    for_user_ = other.for_user_;
  }
  return *this;
}

void LogGate::Line::Write() {
  // Clearing gate_ first makes a second call, such as the destructor's, do nothing.
  LogGate* gate = std::exchange(gate_, nullptr);
  if (gate == nullptr) return;
  if (for_user_) {
    common::LogToUser(text_);
  } else {
    common::Log(text_);
  }
  gate->written();
}

LogGate::Line LogGate::admit(std::string text, bool for_user) {
  if (text.empty()) return Line();
  MutexLock lock(mu_);
  if (closed_) return Line();
  ++pending_;
  return Line(this, std::move(text), for_user);
}

void LogGate::written() {
  {
    MutexLock lock(mu_);
    --pending_;
  }
  idle_.notify_all();
}

void LogGate::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  idle_.wait(lock.native(), [&]() REQUIRES(mu_) { return pending_ == 0; });
}

}  // namespace common
