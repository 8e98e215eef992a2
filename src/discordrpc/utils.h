#ifndef MPV_PRESENCE_DISCORDRPC_UTILS_H_
#define MPV_PRESENCE_DISCORDRPC_UTILS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "discordrpc/activity.h"
#include "discordrpc/payloads/payloads.h"

namespace discordrpc {

// The nonce alphabet.
inline constexpr std::string_view kLetters = "0123456789abcdefghijklmnopqrstuvwxyz";

// Seeds the process-wide random source with the wall clock in nanoseconds
// since the Unix epoch. Call once, first thing in main; until then the source
// runs from its default seed.
void seedRandom();
// Seeds it with `seed` (tests).
void seedRandom(uint64_t seed);

// `n` characters of kLetters, each drawn uniformly. Safe from any thread:
// each call's draws are taken in one piece under the source's lock.
std::string nonce(size_t n);

// A SET_ACTIVITY command with a fresh 20-character nonce and this process's
// id (asked of the system on every call), and no activity yet.
payloads::Activity newActivityPayload();
// The same with the given nonce and process id (tests).
payloads::Activity newActivityPayload(std::string nonce, int64_t pid);

// The activity object for `activity`. The texts "state", "details",
// "large_text" and "small_text" are fitted with FitActivityText, button
// labels with FitButtonLabel; image keys, links, party, secrets, type and
// status display type are copied as they are. Buttons with an empty label
// or URL are left out, and any past the second.
// Points in time become whole seconds since the epoch (rounded toward minus
// infinity); an absent point is 0.
payloads::ActivityMain mapActivityMainPayload(const Activity& activity);

// The chat application refuses a whole command when one of its texts is
// shorter than 2 or longer than 128 UTF-16 code units. FitActivityText makes
// `text` fit: longer than 128 units, it is cut after whole characters to at
// most 127 units and "…" (U+2026) is appended; non-empty and shorter than 2
// units, one blank is appended; empty stays empty. Units are counted as the
// JSON writer will send the text, so each byte that is not valid UTF-8
// counts as one unit (it goes out as U+FFFD) and is never split from or
// merged with its neighbours.
std::string FitActivityText(std::string_view text);

// A button's label cut, as FitActivityText cuts, to at most 32 units ("…"
// included); shorter labels stay as they are.
std::string FitButtonLabel(std::string_view text);

}  // namespace discordrpc

#endif  // MPV_PRESENCE_DISCORDRPC_UTILS_H_
