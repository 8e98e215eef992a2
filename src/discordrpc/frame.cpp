/*
 * Builds outgoing frames as one string and cuts incoming bytes back into frames. Reading is a
 * loop: the decoder says how many bytes it still needs, the socket is asked for no more than that,
 * and feeding them in moves the decoder from header to payload until its callback hands over the
 * frame. Integers are put together by shifts, so the host's byte order does not matter.
 */
#include "discordrpc/frame.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/unix_socket.h"

namespace discordrpc {
namespace {

void AppendLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

int32_t ReadLe32(const char* p) {
  uint32_t v = 0;
  // Going through unsigned char keeps a byte of 0x80 or more from sign-extending over the higher
  // ones: 2C 01 00 00 gives 300, FF FF FF FF gives -1.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return static_cast<int32_t>(v);
}

}  // namespace

std::string EncodeFrame(Opcode opcode, std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeaderSize + payload.size());
  AppendLe32(out, static_cast<uint32_t>(opcode));
  AppendLe32(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

bool FrameDecoder::takeHeader(std::string_view& bytes) {
  // A header may come in pieces: with 3 bytes held and 10 offered, 5 are taken and 5 stay in
  // `bytes` for the payload.
  const size_t n = std::min(sizeof(header_) - header_size_, bytes.size());
  std::copy_n(bytes.data(), n, header_ + header_size_);
  header_size_ += n;
  bytes.remove_prefix(n);
  if (header_size_ < sizeof(header_)) return false;
  header_size_ = 0;
  frame_.opcode = ReadLe32(header_);
  frame_.length = ReadLe32(header_ + 4);
  if (frame_.length < 0) {
    broken_ = true;
    return false;
  }
  // A length of 0 leaves nothing to wait for, so Feed completes the frame in the same pass.
  left_ = static_cast<uint64_t>(frame_.length);
  frame_.oversized = left_ > max_payload_;
  if (!frame_.oversized) frame_.payload.reserve(static_cast<size_t>(left_));
  in_frame_ = true;
  return true;
}

FrameRead ReadFrame(const common::UnixSocket& socket, size_t max_payload) {
  FrameDecoder decoder(max_payload);
  std::optional<Frame> frame;
  char buf[16 * 1024];
  bool begun = false;
  while (!frame) {
    // Only what the frame still needs: the bytes after it are the next
    // read's.
    auto got = socket.Read(buf, std::min(decoder.Needed(), sizeof(buf)));
    if (!got) return FrameRead(FrameRead::Kind::kReadError, got.error());
    if (*got == 0) {
      // Nothing of a next frame had come: the stream ended between frames.
      return FrameRead(begun ? FrameRead::Kind::kTruncated : FrameRead::Kind::kEnd,
                       common::Error::Message("read frame: unexpected EOF"));
    }
    begun = true;
    if (!decoder.Feed(std::string_view(buf, *got), [&](Frame& f) { frame = std::move(f); })) {
      return FrameRead(FrameRead::Kind::kNegativeLength,
                       common::Error::Message("read frame: negative length " + std::to_string(decoder.BadLength())));
    }
  }
  return std::move(*frame);
}

}  // namespace discordrpc
