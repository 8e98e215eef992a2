/*
 * Plays the player's side of a poll cycle from a fixed table of replies. The peer thread cuts the
 * bytes it reads into lines, hands each to the answerer it was given, and sends the collected
 * replies in one write. One answerer finds its reply by property name, the other only by turn.
 */
#include "line_peer.h"

#include <array>
#include <charconv>
#include <utility>

namespace bench {

// The views point at string literals, so they stay valid as long as the program runs. A text
// query's data carries its own JSON quotes, as with the remaining time, 596.458 - 83.416 =
// 513.042.
const std::vector<CycleLine>& CycleLines() {
  // mpv writes numbers with six decimals and leaves "data" out of an error
  // reply. The tags are missing, so the track and clock queries are made;
  // the player plays, so the remaining time is asked for; the playlist has
  // more than one entry, so its position is asked for.
  static const std::vector<CycleLine> lines = {
      {"mpv-version", "\"mpv 0.35.1\"", "success", true},
      {"media-title", "\"Big Buck Bunny (2008) 1080p.mkv\"", "success", true},
      {"metadata/by-key/Title", "", "property not found", false},
      {"metadata/by-key/Artist", "", "property not found", false},
      {"metadata/by-key/Album", "", "property not found", false},
      {"aid", "1", "success", false},
      {"vid", "1", "success", false},
      {"time-pos", "83.416000", "success", false},
      {"duration", "596.458000", "success", false},
      {"paused-for-cache", "false", "success", false},
      {"pause", "false", "success", false},
      {"loop-file", "\"no\"", "success", true},
      {"loop-playlist", "\"no\"", "success", true},
      {"percent-pos", "13.985237", "success", false},
      {"playlist-count", "12", "success", false},
      {"playlist-pos-1", "3", "success", false},
      {"playtime-remaining", "\"513.042000\"", "success", true},
  };
  return lines;
}

void AppendReply(const CycleLine& line, int64_t id, std::string& out) {
  std::array<char, 24> digits;
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), id);
  (void)ec;  // 24 places hold any int64_t.
  // The data goes in as it stands, since it is JSON already: time-pos with id 8 gives
  // {"data":83.416000,"request_id":8,"error":"success"}.
  if (!line.data.empty()) {
    out.append("{\"data\":").append(line.data).append(",\"request_id\":");
  } else {
    out.append("{\"request_id\":");
  }
  out.append(digits.data(), end).append(",\"error\":\"").append(line.error).append("\"}\n");
}

// The thread starts inside the initializer list, so thread_ must stay the last member declared:
// loop() uses socket_ and answerer_ at once.
LinePeer::LinePeer(common::UnixSocket socket, Answerer& answerer)
    : socket_(std::move(socket)), answerer_(answerer), thread_([this] { loop(); }) {}

LinePeer::~LinePeer() {
  // Shutting down first ends a Read the thread may be blocked in; join() alone would wait for the
  // other side to close.
  socket_.Shutdown();
  thread_.join();
}

void LinePeer::loop() {
  std::array<char, 4096> buf;
  std::string partial;
  std::string out;
  for (;;) {
    common::Result<size_t> got = socket_.Read(buf.data(), buf.size());
    // A failed read and a closed stream end the thread alike, and an unfinished line is dropped.
    if (!got || *got == 0) return;
    std::string_view chunk(buf.data(), *got);
    out.clear();
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
      // With nothing carried over, the line is answered straight from the buffer without a copy.
      if (partial.empty()) {
        answerer_.Answer(chunk.substr(0, nl), out);
      } else {
        partial.append(chunk.substr(0, nl));
        answerer_.Answer(partial, out);
        partial.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    // The unfinished tail waits for its newline in a later read, so a line may be longer than the
    // buffer.
    partial.append(chunk);
    if (!out.empty() && !socket_.WriteAll(out)) return;
  }
}

void FakeMpvAnswerer::Answer(std::string_view line, std::string& out) {
  // {"command":["get_property","time-pos"],"request_id":8}
  constexpr std::string_view kIdKey = "\"request_id\":";
  // In the sample line this is 36, the closing quote of time-pos; the search back finds the
  // opening quote, so the name begins at 28 and has 8 characters.
  const size_t name_end = line.find("\"],");
  const size_t id_at = line.find(kIdKey);
  if (name_end == std::string_view::npos || id_at == std::string_view::npos) return;
  const size_t name_begin = line.rfind('"', name_end - 1) + 1;
  const std::string_view name = line.substr(name_begin, name_end - name_begin);
  int64_t id = 0;
  const char* digits = line.data() + id_at + kIdKey.size();
  // Parsing stops at the first character that is not a digit, here the closing brace; without
  // digits the id stays 0.
  std::from_chars(digits, line.data() + line.size(), id);
  for (const CycleLine& l : CycleLines()) {
    if (l.property == name) {
      AppendReply(l, id, out);
      return;
    }
  }
  static constexpr CycleLine kUnknown{"", "", "property not found", false};
  AppendReply(kUnknown, id, out);
}

void EchoAnswerer::Answer(std::string_view, std::string& out) {
  // Needs at least one reply, for the index and for the modulo. With three, the order is 0, 1, 2,
  // 0.
  out.append(replies_[next_]);
  next_ = (next_ + 1) % replies_.size();
}

}  // namespace bench
