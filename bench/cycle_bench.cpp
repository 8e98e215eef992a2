// One poll cycle against a fake mpv that answers at once, and its floor:
// the same number of bare request/reply round trips, with lines of the same
// sizes, over the same kind of socket, answered by a peer thread from the
// same loop.

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "card/activity_builder.h"
#include "common/unix_socket.h"
#include "line_peer.h"
#include "mpvrpc/client.h"
#include "mpvrpc/models.h"
#include "support/temp_dir.h"

namespace bench {
namespace {

// Request ids of the size a long-running bridge sends (seven digits).
constexpr int64_t kTypicalId = 1000000;

class CountingFakeMpv : public FakeMpvAnswerer {
 public:
  void Answer(std::string_view line, std::string& out) override {
    answered.fetch_add(1, std::memory_order_relaxed);
    FakeMpvAnswerer::Answer(line, out);
  }
  std::atomic<int64_t> answered{0};
};

// The whole cycle: getActivity over the real mpvrpc::Client.
void BM_PollCycle(benchmark::State& state) {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/mpv.sock";
  common::Result<common::UnixListener> listener = common::UnixListener::Listen(path);
  if (!listener) return state.SkipWithError(listener.error().text().c_str());
  mpvrpc::Client client;
  if (common::Status s = client.Open(path); !s) return state.SkipWithError(s.error().text().c_str());
  common::Result<common::UnixSocket> accepted = listener->Accept();
  if (!accepted) return state.SkipWithError(accepted.error().text().c_str());
  CountingFakeMpv mpv;
  {
    LinePeer peer(std::move(*accepted), mpv);

    // The cycle must take the 17-query path and compose what it should.
    bridge::ActivityResult first = bridge::getActivity(client);
    if (first.error || mpv.answered.load() != 17 ||
        first.activity.State != "AV: 00:01:23/00:09:56" ||
        first.activity.SmallImageText != "Playing (13%) [3/12]" || !first.activity.Timestamps) {
      (void)client.Close();
      return state.SkipWithError("the cycle did not make the 17 queries it should");
    }

    for (auto _ : state) {
      bridge::ActivityResult cycle = bridge::getActivity(client);
      benchmark::DoNotOptimize(cycle);
    }
    (void)client.Close();
  }
  state.counters["exchanges"] = static_cast<double>(mpv.answered.load() - 17) /
                                static_cast<double>(state.iterations());
}
BENCHMARK(BM_PollCycle)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor: 17 bare round trips of the cycle's line sizes. The caller writes
// each request line and reads until the reply's newline itself, waiting for
// input in poll before each read, as the client does.
void BM_Floor17RoundTrips(benchmark::State& state) {
  std::vector<std::string> requests;
  std::vector<std::string> replies;
  for (const CycleLine& line : CycleLines()) {
    const char* command = line.text_query ? "get_property_string" : "get_property";
    requests.push_back(
        mpvrpc::EncodeRequest(mpvrpc::newRequest(kTypicalId, command, {std::string(line.property)})));
    std::string reply;
    AppendReply(line, kTypicalId, reply);
    replies.push_back(std::move(reply));
  }
  auto pair = common::UnixSocket::Pair();
  if (!pair) return state.SkipWithError(pair.error().text().c_str());
  common::UnixSocket caller = std::move(pair->first);
  EchoAnswerer echo(replies);
  LinePeer peer(std::move(pair->second), echo);

  char buf[4096];
  for (auto _ : state) {
    for (const std::string& request : requests) {
      if (!caller.WriteAll(request)) return state.SkipWithError("write failed");
      for (;;) {
        common::Result<bool> readable = caller.WaitReadable(std::chrono::seconds(2));
        if (!readable || !*readable) return state.SkipWithError("no reply");
        common::Result<size_t> got = caller.Read(buf, sizeof buf);
        if (!got || *got == 0) return state.SkipWithError("read failed");
        if (buf[*got - 1] == '\n') break;
      }
    }
  }
  state.counters["exchanges"] = static_cast<double>(requests.size());
  (void)caller.Close();
}
BENCHMARK(BM_Floor17RoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The cycle's own work without any I/O: the 17 queries answered from memory
// with the decoded replies, so what remains is composing the activity.
class MemoryPlayer : public mpvrpc::Properties {
 public:
  MemoryPlayer() {
    for (const CycleLine& line : CycleLines()) {
      std::string reply;
      AppendReply(line, kTypicalId, reply);
      reply.pop_back();
      replies_.emplace_back(line.property, *mpvrpc::decodeResponse(reply));
    }
  }
  mpvrpc::Reply<mpvrpc::Value> GetProperty(std::string_view name) override {
    const mpvrpc::response& r = find(name);
    if (r.Error != "success") {
      return mpvrpc::Reply<mpvrpc::Value>::Refusal(common::Error::Message(r.Error));
    }
    return mpvrpc::Value::FromJson(nlohmann::json(r.Data));
  }
  mpvrpc::Reply<std::string> GetPropertyString(std::string_view name) override {
    const mpvrpc::response& r = find(name);
    if (r.Error != "success") {
      return mpvrpc::Reply<std::string>::Refusal(common::Error::Message(r.Error));
    }
    return r.Data.get<std::string>();
  }

 private:
  const mpvrpc::response& find(std::string_view name) const {
    for (const auto& [property, reply] : replies_) {
      if (property == name) return reply;
    }
    return replies_.front().second;
  }
  std::vector<std::pair<std::string_view, mpvrpc::response>> replies_;
};

void BM_ComposeActivityWithoutIo(benchmark::State& state) {
  MemoryPlayer player;
  for (auto _ : state) {
    bridge::ActivityResult cycle = bridge::getActivity(player);
    benchmark::DoNotOptimize(cycle);
  }
}
BENCHMARK(BM_ComposeActivityWithoutIo)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench
