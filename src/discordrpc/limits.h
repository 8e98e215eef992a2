#ifndef MPV_PRESENCE_DISCORDRPC_LIMITS_H_
#define MPV_PRESENCE_DISCORDRPC_LIMITS_H_

#include <cstddef>

// What the chat application's local RPC takes, shared by the presence link
// (which keeps to it) and presence-monitor (which checks it).
namespace discordrpc {

// The shortest and longest text the chat application takes for an
// activity's "state", "details" and the two image texts, in UTF-16 code
// units.
inline constexpr size_t kMinTextUnits = 2;
inline constexpr size_t kMaxTextUnits = 128;

// Buttons: at most two, each label 1 to 32 characters (counted here as
// UTF-16 units, never more than characters) and each URL 1 to 512 bytes.
// The same URL limit holds for the texts' and images' links.
inline constexpr size_t kMaxButtons = 2;
inline constexpr size_t kMaxButtonLabelUnits = 32;
inline constexpr size_t kMaxURLBytes = 512;

// The largest frame payload a reader keeps; longer ones are read and
// dropped, so that a peer cannot make us allocate what its length field
// claims.
inline constexpr size_t kMaxReadPayload = 64 * 1024;

}  // namespace discordrpc

#endif  // MPV_PRESENCE_DISCORDRPC_LIMITS_H_
