#include "discordrpc/utils.h"

#include <unistd.h>

#include <chrono>
#include <random>

#include "common/thread_annotations.h"
#include "common/utf8.h"
#include "discordrpc/limits.h"

namespace discordrpc {
namespace {

constexpr size_t kNonceLength = 20;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026, one unit.

// The one random source of the process.
class RandomSource {
 public:
  void Seed(uint64_t seed) {
    common::MutexLock lock(mu_);
    engine_.seed(seed);
  }

  std::string Letters(size_t n) {
    std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
    std::string out;
    out.reserve(n);
    common::MutexLock lock(mu_);
    for (size_t i = 0; i < n; ++i) out.push_back(kLetters[pick(engine_)]);
    return out;
  }

 private:
  common::Mutex mu_;
  std::mt19937_64 engine_ GUARDED_BY(mu_);
};

RandomSource& Random() {
  static RandomSource source;
  return source;
}

// UTF-16 units of the character at the front of a Rune; an invalid byte is
// sent as U+FFFD, one unit.
size_t Units(const common::Rune& r) { return r.code_point >= 0x10000 ? 2 : 1; }

int64_t UnixSeconds(const std::optional<std::chrono::system_clock::time_point>& t) {
  if (!t) return 0;
  return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
}

// `text` as it is when it has at most `max_units` units, else cut after
// whole characters to `max_units` - 1 units and "…" appended.
std::string CutToUnits(std::string_view text, size_t max_units) {
  if (common::Utf16Length(text) <= max_units) return std::string(text);
  // Keep whole characters while they fit in one unit less than the limit,
  // leaving room for the ellipsis.
  size_t kept_units = 0;
  size_t cut = 0;
  while (cut < text.size()) {
    const common::Rune r = common::DecodeRune(text, cut);
    if (kept_units + Units(r) > max_units - 1) break;
    kept_units += Units(r);
    cut += r.size;
  }
  std::string out(text.substr(0, cut));
  out.append(kEllipsis);
  return out;
}

}  // namespace

void seedRandom() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  seedRandom(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

void seedRandom(uint64_t seed) { Random().Seed(seed); }

std::string nonce(size_t n) { return Random().Letters(n); }

payloads::Activity newActivityPayload() {
  // The nonce is drawn first, then the process id is asked for.
  std::string n = nonce(kNonceLength);
  // Asked once: the process never forks, and the call is a system call.
  static const int64_t pid = static_cast<int64_t>(::getpid());
  return newActivityPayload(std::move(n), pid);
}

payloads::Activity newActivityPayload(std::string nonce, int64_t pid) {
  payloads::Activity p;
  p.Nonce = std::move(nonce);
  p.Args.Pid = pid;
  return p;
}

std::string FitActivityText(std::string_view text) {
  if (text.empty()) return std::string();
  if (common::Utf16Length(text) < kMinTextUnits) return std::string(text) + " ";
  return CutToUnits(text, kMaxTextUnits);
}

std::string FitButtonLabel(std::string_view text) { return CutToUnits(text, kMaxButtonLabelUnits); }

payloads::ActivityMain mapActivityMainPayload(const Activity& activity) {
  payloads::ActivityMain m;
  m.State = FitActivityText(activity.State);
  m.Details = FitActivityText(activity.Details);
  m.Assets.LargeImage = activity.LargeImageKey;
  m.Assets.LargeText = FitActivityText(activity.LargeImageText);
  m.Assets.SmallImage = activity.SmallImageKey;
  m.Assets.SmallText = FitActivityText(activity.SmallImageText);
  if (activity.Party) {
    payloads::PartyPayload p;
    p.ID = activity.Party->ID;
    p.Size = {activity.Party->Players, activity.Party->MaxPlayers};
    m.Party = std::move(p);
  }
  if (activity.Secrets) {
    payloads::SecretsPayload s;
    s.Match = activity.Secrets->Match;
    s.Join = activity.Secrets->Join;
    s.Spectate = activity.Secrets->Spectate;
    m.Secrets = std::move(s);
  }
  if (activity.Timestamps) {
    payloads::TimestampsPayload t;
    t.Start = UnixSeconds(activity.Timestamps->Start);
    t.End = UnixSeconds(activity.Timestamps->End);
    m.Timestamps = t;
  }
  m.Type = activity.Type;
  m.StatusDisplayType = activity.StatusDisplayType;
  m.StateURL = activity.StateURL;
  m.DetailsURL = activity.DetailsURL;
  m.Assets.LargeURL = activity.LargeImageURL;
  m.Assets.SmallURL = activity.SmallImageURL;
  for (const ActivityButton& b : activity.Buttons) {
    if (m.Buttons.size() == kMaxButtons) break;
    if (b.Label.empty() || b.URL.empty()) continue;
    m.Buttons.push_back({FitButtonLabel(b.Label), b.URL});
  }
  return m;
}

}  // namespace discordrpc
