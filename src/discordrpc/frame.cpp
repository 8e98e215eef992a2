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
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return static_cast<int32_t>(v);
}

// Fills `buf` with exactly `n` bytes. On failure, nothing is returned when
// it went well so far and `*got` tells how far it came.
std::optional<FrameRead> ReadExact(const common::UnixSocket& socket, char* buf, size_t n, size_t* got) {
  *got = 0;
  while (*got < n) {
    auto r = socket.Read(buf + *got, n - *got);
    if (!r) return FrameRead(FrameRead::Kind::kReadError, r.error());
    if (*r == 0) return FrameRead(FrameRead::Kind::kTruncated, common::Error::Message("read frame: unexpected EOF"));
    *got += *r;
  }
  return std::nullopt;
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
  left_ = static_cast<uint64_t>(frame_.length);
  frame_.oversized = left_ > max_payload_;
  if (!frame_.oversized) frame_.payload.reserve(static_cast<size_t>(left_));
  in_frame_ = true;
  return true;
}

FrameRead ReadFrame(const common::UnixSocket& socket, size_t max_payload) {
  char header[kFrameHeaderSize];
  size_t got = 0;
  if (auto failed = ReadExact(socket, header, sizeof(header), &got)) {
    // Nothing of a next frame had come: the stream ended between frames.
    if (failed->kind() == FrameRead::Kind::kTruncated && got == 0) {
      return FrameRead(FrameRead::Kind::kEnd, failed->error());
    }
    return std::move(*failed);
  }
  Frame f;
  f.opcode = ReadLe32(header);
  f.length = ReadLe32(header + 4);
  if (f.length < 0) {
    return FrameRead(FrameRead::Kind::kNegativeLength,
                     common::Error::Message("read frame: negative length " + std::to_string(f.length)));
  }
  const size_t length = static_cast<size_t>(f.length);
  if (length <= max_payload) {
    f.payload.resize(length);
    if (auto failed = ReadExact(socket, f.payload.data(), length, &got)) return std::move(*failed);
    return f;
  }
  f.oversized = true;
  char sink[4096];
  size_t left = length;
  while (left > 0) {
    const size_t n = std::min(left, sizeof(sink));
    if (auto failed = ReadExact(socket, sink, n, &got)) return std::move(*failed);
    left -= n;
  }
  return f;
}

}  // namespace discordrpc
