// Feeds arbitrary bytes to the JSON writer as a string, a member name and a
// number.
//
// The output must parse as JSON, and the text read back must equal the input
// with each invalid byte replaced by U+FFFD. The escaped form holds no byte
// below 0x20, no raw <, > or &, and no raw U+2028 or U+2029.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/utf8.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckEscaped(std::string_view quoted) {
  for (const char c : quoted) {
    Check(static_cast<unsigned char>(c) >= 0x20 && c != '<' && c != '>' && c != '&');
  }
  Check(quoted.find("\xE2\x80\xA8") == std::string_view::npos);
  Check(quoted.find("\xE2\x80\xA9") == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string expected = common::ToValidUtf8(input);

  std::string quoted;
  common::AppendJsonString(quoted, input);
  CheckEscaped(quoted);
  const nlohmann::json s = nlohmann::json::parse(quoted, nullptr, /*allow_exceptions=*/false);
  Check(s.is_string() && s.get<std::string>() == expected);

  int64_t number = 0;
  std::memcpy(&number, data, size < sizeof number ? size : sizeof number);
  common::JsonWriter w;
  w.BeginObject();
  w.Key(input);
  w.BeginArray();
  w.String(input);
  w.Int(number);
  w.Bool(size % 2 == 0);
  w.Null();
  w.EndArray();
  w.EndObject();
  const nlohmann::json doc = nlohmann::json::parse(w.str(), nullptr, /*allow_exceptions=*/false);
  Check(doc.is_object() && doc.size() == 1);
  const auto member = doc.begin();
  Check(member.key() == expected);
  const nlohmann::json& list = member.value();
  Check(list.is_array() && list.size() == 4);
  Check(list[0] == expected);
  Check(list[1].is_number_integer() && list[1].get<int64_t>() == number);
  Check(list[2] == (size % 2 == 0));
  Check(list[3].is_null());
  return 0;
}
