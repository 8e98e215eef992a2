#ifndef MPV_PRESENCE_COMMON_JSON_WRITER_H_
#define MPV_PRESENCE_COMMON_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Appends `s` as a quoted JSON string to `out`. Escapes: quotation mark and
// backslash with a backslash; \n, \r, \t; every other byte below 0x20 and the
// characters <, > and & as \u00xx (lower-case hex); U+2028 and U+2029 as
// their \u escapes; each byte that is not part of valid UTF-8 as \ufffd.
// Everything else, non-ASCII included, is copied as raw UTF-8.
void AppendJsonString(std::string& out, std::string_view s);

// Copies `s` to `out`, which has room for s.size() bytes, when
// AppendJsonString writes `s` between the quotation marks as it is (every
// byte printable ASCII other than the ones it escapes), and returns the end
// of the copy. Returns nullptr otherwise, with part of `s` copied.
char* CopyPlainJsonText(std::string_view s, char* out);

// Builds compact JSON text (no white space, no trailing newline) in the order
// the calls are made. Commas are placed automatically. Not thread-safe.
//
//   JsonWriter w;
//   w.BeginObject(); w.Key("v"); w.String("1"); w.EndObject();
//   w.str() == R"({"v":"1"})"
class JsonWriter {
 public:
  // Room for a whole SET_ACTIVITY payload, so that writing one does not
  // grow the text again and again.
  JsonWriter() { out_.reserve(512); }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Inside an object: the next member's name.
  void Key(std::string_view name);
  void String(std::string_view s);
  void Int(int64_t v);
  void Bool(bool v);
  void Null();
  // Appends `json`, which must be one complete JSON value, unchanged.
  void Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  // Writes the comma that separates this value from the previous one.
  void BeforeValue();

  std::string out_;
  // One entry per open object or array: true until its first element.
  std::vector<bool> first_;
  bool after_key_ = false;
};

}  // namespace common

#endif  // MPV_PRESENCE_COMMON_JSON_WRITER_H_
