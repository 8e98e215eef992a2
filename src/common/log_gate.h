#ifndef MPV_PRESENCE_COMMON_LOG_GATE_H_
#define MPV_PRESENCE_COMMON_LOG_GATE_H_

#include <condition_variable>
#include <string>
#include <utility>

#include "common/thread_annotations.h"

namespace common {

// The lines of a part of the program that must stop logging at a point (a
// link at shutdown): once Close has returned, none of its lines is written
// any more, and each line let through before has been written. A line is let
// through (Admit) where the caller decides on it, under its own locks, and
// written (Line::Write, or when the Line goes) after it let go of them, so
// that a stalled standard output holds up only the thread that logs.
//
// Thread-safe.
class LogGate {
 public:
  // A line let through the gate, or none (empty) when the gate was closed.
  class [[nodiscard]] Line {
   public:
    Line() = default;
    Line(Line&& other) noexcept
        : gate_(std::exchange(other.gate_, nullptr)), text_(std::move(other.text_)), for_user_(other.for_user_) {}
    Line& operator=(Line&& other) noexcept;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line() { Write(); }

    // Writes the line (common::Log, or common::LogToUser for a line let
    // through by AdmitForUser), once.
    void Write();

   private:
    friend class LogGate;
    Line(LogGate* gate, std::string text, bool for_user)
        : gate_(gate), text_(std::move(text)), for_user_(for_user) {}

    LogGate* gate_ = nullptr;
    std::string text_;
    bool for_user_ = false;
  };

  LogGate() = default;
  LogGate(const LogGate&) = delete;
  LogGate& operator=(const LogGate&) = delete;

  // Lets `text` through unless the gate is closed; an empty text is no line.
  Line Admit(std::string text) EXCLUDES(mu_) { return admit(std::move(text), false); }
  // Admit, for a line the user must see (common::LogToUser).
  Line AdmitForUser(std::string text) EXCLUDES(mu_) { return admit(std::move(text), true); }

  // From its return on, nothing is let through; waits until every line let
  // through before has been written.
  void Close() EXCLUDES(mu_);

 private:
  Line admit(std::string text, bool for_user) EXCLUDES(mu_);
  void written() EXCLUDES(mu_);

  Mutex mu_;
  std::condition_variable_any idle_;
  bool closed_ GUARDED_BY(mu_) = false;
  // Lines let through and not yet written.
  int pending_ GUARDED_BY(mu_) = 0;
};

}  // namespace common

#endif  // MPV_PRESENCE_COMMON_LOG_GATE_H_
