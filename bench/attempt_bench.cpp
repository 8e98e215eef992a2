// One connector attempt with no chat application running: what the bridge
// pays twice a second while the chat application is closed. The runtime
// folder is an empty temporary one, TMPDIR is unset, so the attempt looks
// where a desktop without the chat application has nothing.

#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "discordrpc/presence.h"
#include "support/temp_dir.h"

namespace bench {
namespace {

// Points XDG_RUNTIME_DIR at an empty folder and unsets TMPDIR for one
// benchmark, restoring both afterwards. The folder is made once and left
// still for a moment, as a desktop's runtime folder is.
class EmptyRuntime {
 public:
  EmptyRuntime() {
    static const testing_support::TempDir* dir = [] {
      auto* d = new testing_support::TempDir();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return d;
    }();
    for (int i = 0; i < 2; ++i) {
      if (const char* v = ::getenv(kNames[i])) saved_[i] = v;
    }
    ::setenv("XDG_RUNTIME_DIR", dir->path().c_str(), 1);
    ::unsetenv("TMPDIR");
  }
  ~EmptyRuntime() {
    for (int i = 0; i < 2; ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }

 private:
  static constexpr const char* kNames[2] = {"XDG_RUNTIME_DIR", "TMPDIR"};
  std::optional<std::string> saved_[2];
};

// Back to back: caches warm.
void BM_AttemptWithNoChatApplication(benchmark::State& state) {
  EmptyRuntime env;
  discordrpc::Presence presence("123");
  for (auto _ : state) {
    if (presence.Connect().ok()) return state.SkipWithError("a chat application answered");
  }
}
BENCHMARK(BM_AttemptWithNoChatApplication);

// As the connector makes it: after a pause, with the caches gone cold.
void BM_AttemptWithNoChatApplicationAfterAPause(benchmark::State& state) {
  EmptyRuntime env;
  discordrpc::Presence presence("123");
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    const bool opened = presence.Connect().ok();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (opened) return state.SkipWithError("a chat application answered");
  }
}
BENCHMARK(BM_AttemptWithNoChatApplicationAfterAPause)->UseManualTime()->Iterations(40);

}  // namespace
}  // namespace bench
