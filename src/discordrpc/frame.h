#ifndef MPV_PRESENCE_DISCORDRPC_FRAME_H_
#define MPV_PRESENCE_DISCORDRPC_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {
class UnixSocket;
}

namespace discordrpc {

// Frame opcodes of the chat application's local RPC.
enum class Opcode : int32_t {
  kHandshake = 0,
  kFrame = 1,
  kClose = 2,
  kPing = 3,
  kPong = 4,
};

inline constexpr size_t kFrameHeaderSize = 8;

// The frame's bytes: opcode and payload length (in bytes), both as signed
// 32-bit little-endian integers, then the payload.
std::string EncodeFrame(int32_t opcode, std::string_view payload);

// One frame as read from a socket.
struct Frame {
  int32_t opcode = 0;
  // The declared payload length.
  int64_t length = 0;
  // The payload, or empty when it was longer than the reader's limit (its
  // bytes were read and dropped).
  std::string payload;
  bool oversized = false;
};

// Reads one whole frame from `socket`, blocking. A payload longer than
// `max_payload` is consumed in small pieces and dropped, so a peer cannot
// make us allocate what its length field claims. A negative length is an
// error, since the stream can no longer be framed. End of stream before or
// inside a frame is an error whose text ends in "EOF".
common::Result<Frame> ReadFrame(const common::UnixSocket& socket, size_t max_payload);

}  // namespace discordrpc

#endif  // MPV_PRESENCE_DISCORDRPC_FRAME_H_
