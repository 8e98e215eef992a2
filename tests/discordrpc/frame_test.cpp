#include "discordrpc/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace discordrpc {
namespace {

// Feeds `stream` to a decoder in pieces of `piece` bytes (the last may be
// shorter) and returns the frames in order, or nothing once it reports the
// stream broken.
std::vector<Frame> Decode(const std::string& stream, size_t piece, size_t max_payload, bool* ok) {
  FrameDecoder decoder(max_payload);
  std::vector<Frame> frames;
  *ok = true;
  for (size_t at = 0; at < stream.size() && *ok; at += piece) {
    *ok = decoder.Feed(std::string_view(stream).substr(at, piece),
                       [&](const Frame& f) { frames.push_back(f); });
  }
  return frames;
}

TEST(FrameDecoderTest, FramesComeWholeWhateverPiecesTheBytesArriveIn) {
  const std::string stream = EncodeFrame(Opcode::kFrame, R"({"evt":"READY"})") + EncodeFrame(Opcode::kPing, "") +
                             EncodeFrame(Opcode::kClose, std::string(100, 'x')) + EncodeFrame(Opcode::kFrame, "{}");
  for (size_t piece : {1u, 3u, 7u, 8u, 9u, 64u, 4096u}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    bool ok = false;
    const auto frames = Decode(stream, piece, /*max_payload=*/64, &ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].opcode, 1);
    EXPECT_EQ(frames[0].payload, R"({"evt":"READY"})");
    EXPECT_EQ(frames[1].opcode, 3);
    EXPECT_EQ(frames[1].payload, "");
    // Over the limit: passed over, its place in the stream kept.
    EXPECT_TRUE(frames[2].oversized);
    EXPECT_EQ(frames[2].length, 100);
    EXPECT_EQ(frames[2].payload, "");
    EXPECT_EQ(frames[3].payload, "{}");
  }
}

TEST(FrameDecoderTest, ANegativeLengthEndsTheStreamAndAnUnfinishedFrameWaits) {
  bool ok = true;
  const std::string negative = EncodeFrame(Opcode::kFrame, "{}") + std::string("\1\0\0\0\xff\xff\xff\xff", 8);
  EXPECT_EQ(Decode(negative + EncodeFrame(Opcode::kFrame, "{}"), 5, 64, &ok).size(), 1u);
  EXPECT_FALSE(ok);

  FrameDecoder decoder(64);
  int seen = 0;
  EXPECT_TRUE(decoder.Feed(EncodeFrame(Opcode::kFrame, "{\"a\":1}").substr(0, 10), [&](const Frame&) { ++seen; }));
  EXPECT_EQ(seen, 0);
}

}  // namespace
}  // namespace discordrpc
