/*
 * Builds small PCM WAV files in memory and writes them out whole. Each body is made as a string
 * first and then wrapped by appendChunk, which measures it, so no size is patched in afterwards;
 * the joined chunks become the body of the outer RIFF chunk in the same way. Tags take one of two
 * routes: a LIST/INFO chunk through MakeWav, or an ID3 chunk through WriteWavFileWithUserTags.
 */
#include "support/wav_file.h"

#include <errno.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>

namespace testing_support {

namespace {

constexpr uint32_t kSampleRate = 8000;
constexpr uint16_t kBitsPerSample = 16;
constexpr uint16_t kChannels = 1;

void appendLe16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void appendLe32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// One RIFF chunk: its four-letter id, its size, its body, and a pad byte
// when the size is odd (chunks start on even offsets).
void appendChunk(std::string& out, const char (&id)[5], const std::string& body) {
  out.append(id, 4);
  appendLe32(out, static_cast<uint32_t>(body.size()));
  out += body;
  if (body.size() % 2 != 0) out.push_back('\0');
}

std::string fmtBody() {
  std::string body;
  appendLe16(body, 1);  // PCM
  appendLe16(body, kChannels);
  appendLe32(body, kSampleRate);
  // 8000 Hz, one channel and 16 bits give 16000 bytes a second, and a block align of 2 below.
  appendLe32(body, kSampleRate * kChannels * kBitsPerSample / 8);  // byte rate
  appendLe16(body, kChannels * kBitsPerSample / 8);                // block align
  appendLe16(body, kBitsPerSample);
  return body;
}

// "INFO" followed by one sub-chunk per tag; each text ends with a NUL.
std::string infoBody(const WavTags& tags) {
  std::string body = "INFO";
  const struct {
    const char (&id)[5];
    const std::string& text;
  } entries[] = {{"INAM", tags.title}, {"IART", tags.artist}, {"IPRD", tags.album}};
  for (const auto& entry : entries) {
    // The NUL counts in the chunk's size: "The Examples" makes 13 bytes, so a pad byte outside
    // that size follows it.
    if (!entry.text.empty()) appendChunk(body, entry.id, entry.text + '\0');
  }
  return body;
}

std::string dataBody(double seconds) {
  // NaN, infinity and negative lengths give no samples; 0.5 s gives 4000 samples, or 8000 bytes.
  const double frames = std::isfinite(seconds) && seconds > 0 ? seconds * kSampleRate : 0;
  // The cap comes before the cast, since converting a double too large for uint32_t is undefined.
  const uint32_t count = static_cast<uint32_t>(std::min(frames, 3600.0 * kSampleRate));
  std::string body;
  body.reserve(count * 2u);
  for (uint32_t i = 0; i < count; ++i) {
    const double phase = 2 * std::numbers::pi * 440.0 * i / kSampleRate;
    // Goes through int16_t because converting a negative double straight to an unsigned type is
    // undefined; the second cast keeps the two's complement bits.
    appendLe16(body, static_cast<uint16_t>(static_cast<int16_t>(2000 * std::sin(phase))));
  }
  return body;
}

// ID3v2.4 with the title, artist and album (TIT2, TPE1, TALB) and one
// TXXX frame per user tag, all UTF-8.
std::string id3Body(const WavTags& tags, const std::vector<WavUserTag>& user_tags) {
  // Puts seven bits in each byte, high bit clear, most significant first: 300 becomes 00 00 02 2C.
  auto syncsafe = [](std::string& out, uint32_t n) {
    for (int shift = 21; shift >= 0; shift -= 7) out.push_back(static_cast<char>((n >> shift) & 0x7f));
  };
  std::string frames;
  auto frame = [&](const char* id, const std::string& body) {
    frames += id;
    // The size covers the encoding byte and the text, not the frame's own header: "Night Train"
    // gives 12.
    syncsafe(frames, static_cast<uint32_t>(body.size() + 1));
    // Two flag bytes, made by count because appending a "\0\0" literal would add nothing.
    frames += std::string(2, '\0');
    frames += '\x03';  // UTF-8
    frames += body;
  };
  if (!tags.title.empty()) frame("TIT2", tags.title);
  if (!tags.artist.empty()) frame("TPE1", tags.artist);
  if (!tags.album.empty()) frame("TALB", tags.album);
  for (const WavUserTag& t : user_tags) frame("TXXX", t.key + '\0' + t.value);
  std::string out = "ID3";
  out += '\x04';
  out += '\0';
  out += '\0';
  syncsafe(out, static_cast<uint32_t>(frames.size()));
  return out + frames;
}

common::Status WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so a write that fails only then shows in the stream
  // state tested next.
  if (out) out.close();
  if (!out) return common::Error::System("write " + path, errno != 0 ? errno : EIO);
  return {};
}

}  // namespace

common::Status WriteWavFileWithUserTags(const std::string& path, double seconds, const WavTags& tags,
                                        const std::vector<WavUserTag>& user_tags) {
  std::string chunks = "WAVE";
  appendChunk(chunks, "fmt ", fmtBody());
  // No LIST/INFO chunk: beside one, the demuxer drops the ID3 tags.
  appendChunk(chunks, "id3 ", id3Body(tags, user_tags));
  appendChunk(chunks, "data", dataBody(seconds));
  std::string file;
  appendChunk(file, "RIFF", chunks);
  return WriteBytes(path, file);
}

std::string MakeWav(double seconds, const WavTags& tags) {
  std::string chunks = "WAVE";
  appendChunk(chunks, "fmt ", fmtBody());
  if (!tags.title.empty() || !tags.artist.empty() || !tags.album.empty()) {
    appendChunk(chunks, "LIST", infoBody(tags));
  }
  appendChunk(chunks, "data", dataBody(seconds));
  std::string file;
  // The RIFF size counts "WAVE" and the chunks: with no tags and no samples that is 4 + 24 + 8 =
  // 36, in a file of 44 bytes.
  appendChunk(file, "RIFF", chunks);
  return file;
}

common::Status WriteWavFile(const std::string& path, double seconds, const WavTags& tags) {
  const std::string bytes = MakeWav(seconds, tags);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (out) out.close();
  if (!out) return common::Error::System("write " + path, errno != 0 ? errno : EIO);
  return {};
}

}  // namespace testing_support
