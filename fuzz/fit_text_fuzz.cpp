// Feeds arbitrary bytes to discordrpc::FitActivityText.
//
// A non-empty input comes out as 2 to 128 UTF-16 units once written by the
// JSON writer and read back; the empty input stays empty. An input of 2 to
// 128 units is kept as it is, one of a single unit gets a blank appended, and
// a longer one is cut after whole characters (a prefix of the input, as long
// as fits in 127 units) with "…" appended.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/utf8.h"
#include "discordrpc/utils.h"

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

void Check(bool ok) {
  if (!ok) std::abort();
}

// UTF-16 units of valid UTF-8 text: one per character, two for those that
// take four bytes.
size_t Units(std::string_view valid) {
  size_t units = 0;
  for (const char c : valid) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) ++units;
    if (b >= 0xF0) ++units;
  }
  return units;
}

// The text as the chat application receives it.
std::string Sent(std::string_view text) {
  std::string quoted;
  common::AppendJsonString(quoted, text);
  const nlohmann::json s = nlohmann::json::parse(quoted, nullptr, /*allow_exceptions=*/false);
  Check(s.is_string());
  return s.get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string out = discordrpc::FitActivityText(input);
  if (input.empty()) {
    Check(out.empty());
    return 0;
  }

  const std::string sent = Sent(out);
  Check(sent == common::ToValidUtf8(out));
  Check(Units(sent) >= 2 && Units(sent) <= 128);

  const std::string valid_input = common::ToValidUtf8(input);
  const size_t input_units = Units(valid_input);
  Check(common::Utf16Length(input) == input_units);
  if (input_units == 1) {
    Check(out == std::string(input) + " ");
  } else if (input_units <= 128) {
    Check(out == input);
  } else {
    Check(out.size() >= kEllipsis.size() &&
          out.compare(out.size() - kEllipsis.size(), kEllipsis.size(), kEllipsis) == 0);
    const std::string_view kept = std::string_view(out).substr(0, out.size() - kEllipsis.size());
    Check(input.substr(0, kept.size()) == kept);
    // Cut between whole characters: the kept part reads the same alone as
    // it does at the front of the input.
    const std::string valid_kept = common::ToValidUtf8(kept);
    Check(valid_input.compare(0, valid_kept.size(), valid_kept) == 0);
    const size_t kept_units = Units(valid_kept);
    Check(kept_units <= 127);
    // As long as fits: the next character would not.
    const common::Rune next = common::DecodeRune(input, kept.size());
    Check(kept_units + (next.code_point >= 0x10000 ? 2 : 1) > 127);
  }
  return 0;
}
