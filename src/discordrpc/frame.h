#ifndef MPV_PRESENCE_DISCORDRPC_FRAME_H_
#define MPV_PRESENCE_DISCORDRPC_FRAME_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
// 32-bit little-endian integers, then the payload. Any 32-bit opcode can be
// written (static_cast<Opcode>(n)), as a peer may send one we do not know.
std::string EncodeFrame(Opcode opcode, std::string_view payload);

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

// What ReadFrame gave: a frame, or why there is none, with the error text.
class [[nodiscard]] FrameRead {
 public:
  enum class Kind {
    kFrame,
    // The stream ended between frames: the peer closed in good order.
    kEnd,
    // The stream ended inside a frame.
    kTruncated,
    // A negative length: the stream can no longer be framed.
    kNegativeLength,
    // The socket's read failed.
    kReadError,
  };

  FrameRead(Frame frame) : kind_(Kind::kFrame), frame_(std::move(frame)) {}  // NOLINT
  FrameRead(Kind kind, common::Error error) : kind_(kind), error_(std::move(error)) {}

  Kind kind() const { return kind_; }
  bool ok() const { return kind_ == Kind::kFrame; }
  explicit operator bool() const { return ok(); }

  // Require ok().
  Frame& operator*() { return *frame_; }
  const Frame& operator*() const { return *frame_; }
  Frame* operator->() { return &*frame_; }
  const Frame* operator->() const { return &*frame_; }

  // Requires !ok(). Texts: "read frame: unexpected EOF" for kEnd and
  // kTruncated, "read frame: negative length <n>", or the socket's error.
  const common::Error& error() const { return *error_; }

  // The same as a Result, for callers that need only the text.
  operator common::Result<Frame>() && {  // NOLINT
    if (ok()) return std::move(*frame_);
    return *error_;
  }

 private:
  Kind kind_;
  std::optional<Frame> frame_;
  std::optional<common::Error> error_;
};

// Cuts a stream of frames into frames, taking its bytes in whatever pieces
// they come. A payload longer than `max_payload` is passed over and its
// frame handed on with `oversized` set and no payload, so a peer cannot make
// us hold what its length field claims: what is kept is at most one
// header and one payload of that size.
class FrameDecoder {
 public:
  explicit FrameDecoder(size_t max_payload) : max_payload_(max_payload) {}

  // Takes the next bytes of the stream and calls `on_frame(Frame&)` for
  // each frame they complete (which may move the frame away). Returns false, then and for every later
  // call, once the stream can no longer be framed (a negative length).
  template <typename OnFrame>
  bool Feed(std::string_view bytes, OnFrame&& on_frame) {
    while (!broken_ && !bytes.empty()) {
      if (!in_frame_ && !takeHeader(bytes)) break;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size()));
      if (!frame_.oversized) frame_.payload.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      left_ -= n;
      if (left_ == 0) {
        // The frame may be taken (moved from): the next one starts afresh.
        on_frame(frame_);
        frame_ = Frame();
        in_frame_ = false;
      }
    }
    return !broken_;
  }

  // How many more bytes complete the header or the payload under way (a
  // whole header between frames), for a reader that stops after a frame.
  size_t Needed() const {
    return in_frame_ ? static_cast<size_t>(left_) : sizeof(header_) - header_size_;
  }

  // The negative length that ended the framing, once Feed returned false.
  int64_t BadLength() const { return frame_.length; }

 private:
  // Takes header bytes from `bytes`; true once a whole header is in and
  // the frame begun.
  bool takeHeader(std::string_view& bytes);

  const size_t max_payload_;
  char header_[kFrameHeaderSize];
  size_t header_size_ = 0;
  bool in_frame_ = false;
  bool broken_ = false;
  Frame frame_;
  // Payload bytes of the current frame still to come.
  uint64_t left_ = 0;
};

// Reads one whole frame from `socket`, blocking, with a FrameDecoder: never
// past the frame's end. A payload longer than `max_payload` is consumed in
// small pieces and dropped, so a peer cannot make us allocate what its
// length field claims.
FrameRead ReadFrame(const common::UnixSocket& socket, size_t max_payload);

}  // namespace discordrpc

#endif  // MPV_PRESENCE_DISCORDRPC_FRAME_H_
