// The per-cycle codec work: one SET_ACTIVITY frame, one request line out and
// one reply line in.

#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "discordrpc/activity.h"
#include "discordrpc/frame.h"
#include "discordrpc/payloads/payloads.h"
#include "discordrpc/utils.h"
#include "line_peer.h"
#include "mpvrpc/models.h"

namespace bench {
namespace {

// What the cycle of cycle_bench.cpp composes.
discordrpc::Activity TypicalActivity() {
  discordrpc::Activity a;
  a.Details = "Big Buck Bunny (2008) 1080p.mkv";
  a.State = "AV: 00:01:23/00:09:56";
  a.LargeImageKey = "mpv";
  a.LargeImageText = "mpv 0.35.1";
  a.SmallImageKey = "play";
  a.SmallImageText = "Playing (13%) [3/12]";
  auto timestamps = std::make_shared<discordrpc::ActivityTimestamps>();
  timestamps->End = std::chrono::system_clock::now() + std::chrono::seconds(513);
  a.Timestamps = timestamps;
  return a;
}

// What Presence::Update does before its write: a fresh nonce and the process
// id, the fitted texts, the JSON text and the frame.
void BM_EncodeSetActivityFrame(benchmark::State& state) {
  const discordrpc::Activity activity = TypicalActivity();
  for (auto _ : state) {
    discordrpc::payloads::Activity payload = discordrpc::newActivityPayload();
    payload.Args.Activity = discordrpc::mapActivityMainPayload(activity);
    std::string frame = discordrpc::EncodeFrame(discordrpc::Opcode::kFrame,
                                                discordrpc::payloads::ToJson(payload));
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_EncodeSetActivityFrame);

// The reply line of the cycle's query at place `state.range(0)`, without
// its newline; the query's property labels the benchmark.
std::string ReplyLineFor(benchmark::State& state) {
  const CycleLine& line = CycleLines()[static_cast<size_t>(state.range(0))];
  std::string reply;
  AppendReply(line, 1000000, reply);
  reply.pop_back();
  state.SetLabel(std::string(line.property));
  return reply;
}

// One reply line of the cycle, by its property's place in the cycle.
void BM_DecodeReplyLine(benchmark::State& state) {
  const std::string reply = ReplyLineFor(state);
  for (auto _ : state) {
    auto r = mpvrpc::decodeResponse(reply);
    benchmark::DoNotOptimize(r);
  }
}
// The longest text reply, a number reply and an error reply.
BENCHMARK(BM_DecodeReplyLine)->Arg(1)->Arg(7)->Arg(2);

// The same lines read in place, as the client reads the player's usual
// lines.
void BM_ScanReplyLine(benchmark::State& state) {
  const std::string reply = ReplyLineFor(state);
  for (auto _ : state) {
    auto r = mpvrpc::scanLine(reply);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ScanReplyLine)->Arg(1)->Arg(7)->Arg(2);

void BM_EncodeRequestLine(benchmark::State& state) {
  for (auto _ : state) {
    std::string line =
        mpvrpc::EncodeRequest(mpvrpc::newRequest(1000000, "get_property", {"paused-for-cache"}));
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_EncodeRequestLine);

// The line as the client writes it, into the buffer it keeps.
void BM_EncodeRequestLineInPlace(benchmark::State& state) {
  std::string line;
  for (auto _ : state) {
    mpvrpc::encodeRequestLine(line, 1000000, "get_property", "paused-for-cache");
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_EncodeRequestLineInPlace);

}  // namespace
}  // namespace bench
