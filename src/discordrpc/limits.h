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

// The largest frame payload a reader keeps; longer ones are read and
// dropped, so that a peer cannot make us allocate what its length field
// claims.
inline constexpr size_t kMaxReadPayload = 64 * 1024;

}  // namespace discordrpc

#endif  // MPV_PRESENCE_DISCORDRPC_LIMITS_H_
