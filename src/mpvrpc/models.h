#ifndef MPV_PRESENCE_MPVRPC_MODELS_H_
#define MPV_PRESENCE_MPVRPC_MODELS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The reply record holds a JSON value by value, so it needs the full type.
#include <nlohmann/json.hpp>

namespace mpvrpc {

// One request as written to the player: {"command":[...],"request_id":N}.
struct request {
  // The command name, then its arguments.
  std::vector<std::string> Command;
  int64_t RequestID = 0;
};

// A reply or event line from the player. Fields that the line lacks stay
// empty.
struct response {
  // "success" for a successful command, otherwise the player's error text;
  // empty when the member is missing or null.
  std::string Error;
  // The command's result. Numbers are doubles; null means absent.
  nlohmann::json Data;
  // Not empty for an unsolicited event line.
  std::string Event;
  // The id of the request answered; 0 when missing or null.
  int64_t RequestID = 0;
};

// A line from the player as scanLine reads it, in place: the texts are
// views into the line and live as long as it does. Members that the line
// lacks stay empty, as in `response`.
struct ScannedLine {
  // The kinds of "data" that scanLine reads.
  enum class Data { kAbsent, kText, kNumber, kBoolean };

  std::string_view Error;
  std::string_view Event;
  int64_t RequestID = 0;
  // The data: absent (missing or null), or the one of Text, Number and
  // Boolean that its kind names.
  Data DataKind = Data::kAbsent;
  std::string_view Text;
  double Number = 0;
  bool Boolean = false;
};

// The request with `id` for the command `name` with `args`.
request newRequest(int64_t id, std::string_view name, std::vector<std::string> args);

// The request as one compact JSON line, ended by a single "\n", e.g.
// {"command":["get_property_string","mpv-version"],"request_id":1}\n
// Bytes that are not valid UTF-8 are written as \ufffd, so the line is
// always valid JSON and holds no newline before its end.
std::string EncodeRequest(const request& req);

// The same line for request `id` with the command `name` and one argument,
// written into `out` (its old content replaced) so that a caller that keeps
// `out` allocates nothing per request.
void encodeRequestLine(std::string& out, int64_t id, std::string_view name, std::string_view arg);

// Decodes one line (without its newline) from the player. Each byte that is
// not valid UTF-8 is first replaced by U+FFFD, as the player writes file
// names raw. Member names match exactly or, failing that, without regard to
// ASCII letter case; other members are ignored. Returns nullopt for a line
// that is to be skipped: not JSON, not an object or null, a member of the
// wrong JSON type, a "request_id" that is not a whole number within the
// signed 64-bit range (1.0 included), or a number beyond the double range.
// A line holding only null gives an empty record. Never throws.
std::optional<response> decodeResponse(std::string_view line);

// decodeResponse, but a text in "data", "error" and "event" keeps the
// line's bytes: each byte that is not valid UTF-8 stays as it is, where
// decodeResponse has U+FFFD.
// (Within the parse such a byte is carried as U+0000 followed by the
// character of the byte's value; the player never sends U+0000, a C string's
// end, so a text that holds that pair from the line itself is read the same
// way.)
std::optional<response> decodeResponseAsSent(std::string_view line);

// Reads, without building a JSON document or allocating, the shape in
// which the player writes nearly every line, such as
// {"data":1.864571,"request_id":1,"error":"success"},
// {"request_id":3,"error":"property not found"} or
// {"event":"end-file","reason":"eof","playlist_entry_id":1}: an object
// with no white space whose members are "data" (a text, number, boolean or
// null), "request_id" (a non-negative integer), "error" and "event" (texts),
// each at most once, and others whose values are such scalars; every text
// printable ASCII with no escapes. Gives nullopt for any other line, which
// decodeResponse then hands to the full parser. For a line it reads, the
// record is the one decodeResponse gives (the fuzz target checks that).
std::optional<ScannedLine> scanLine(std::string_view line);

// decodeResponse without its shortcut for the player's usual line shape
// (scanLine): every line through the full JSON parser. Both give the same
// record for any line (the fuzz target checks that).
std::optional<response> decodeResponseWithParser(std::string_view line);

}  // namespace mpvrpc

#endif  // MPV_PRESENCE_MPVRPC_MODELS_H_
