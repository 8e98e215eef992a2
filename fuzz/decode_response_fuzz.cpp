// Feeds arbitrary bytes to mpvrpc::decodeResponse as one reply line.
//
// A line must never crash or throw. A line that is not JSON (after invalid
// bytes become U+FFFD), or JSON that is neither an object nor null, is
// skipped. A record that comes back holds only valid UTF-8 and doubles, and
// is the record the full parser alone makes of the line, as is every
// record of the reading in place. The reading that keeps a text's bytes as
// sent agrees with it on valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "mpvrpc/models.h"

namespace {

// Every number inside `root` is a double and every text (member names
// too) valid UTF-8. Iterative: the data may nest far deeper than the stack
// allows recursion.
bool Wellformed(const nlohmann::json& root) {
  std::vector<const nlohmann::json*> pending{&root};
  while (!pending.empty()) {
    const nlohmann::json& v = *pending.back();
    pending.pop_back();
    if (v.is_number() && !v.is_number_float()) return false;
    if (v.is_string()) {
      const std::string& text = v.get_ref<const std::string&>();
      if (common::ToValidUtf8(text) != text) return false;
    }
    if (v.is_object()) {
      for (const auto& [key, child] : v.items()) {
        if (common::ToValidUtf8(key) != key) return false;
        pending.push_back(&child);
      }
    } else if (v.is_array()) {
      for (const nlohmann::json& child : v) pending.push_back(&child);
    }
  }
  return true;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// decodeResponseAsSent never crashes either; on a line that is valid UTF-8
// it gives decodeResponse's record, but for texts holding U+0000, which it
// reads as the carrier of a raw byte.
void CheckAsSent(std::string_view line, const std::optional<mpvrpc::response>& r) {
  const std::optional<mpvrpc::response> as_sent = mpvrpc::decodeResponseAsSent(line);
  if (common::ToValidUtf8(line) != line) return;
  Check(as_sent.has_value() == r.has_value());
  if (!r) return;
  const auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  if (has_nul(r->Error) || has_nul(r->Event) || (r->Data.is_string() && has_nul(r->Data.get_ref<const std::string&>()))) {
    return;
  }
  Check(as_sent->Error == r->Error && as_sent->Event == r->Event && as_sent->RequestID == r->RequestID &&
        as_sent->Data == r->Data);
}

// A line that scanLine reads in place is one the full parser reads to the
// same record, bit for bit in its numbers.
void CheckScanned(std::string_view line) {
  const std::optional<mpvrpc::ScannedLine> s = mpvrpc::scanLine(line);
  if (!s) return;
  const std::optional<mpvrpc::response> parsed = mpvrpc::decodeResponseWithParser(line);
  Check(parsed.has_value() && parsed->Error == s->Error && parsed->Event == s->Event &&
        parsed->RequestID == s->RequestID);
  switch (s->DataKind) {
    case mpvrpc::ScannedLine::Data::kAbsent:
      Check(parsed->Data.is_null());
      break;
    case mpvrpc::ScannedLine::Data::kText:
      Check(parsed->Data.is_string() && parsed->Data.get_ref<const std::string&>() == s->Text);
      break;
    case mpvrpc::ScannedLine::Data::kNumber: {
      Check(parsed->Data.is_number_float());
      const double a = parsed->Data.get<double>();
      Check(std::memcmp(&a, &s->Number, sizeof a) == 0);
      break;
    }
    case mpvrpc::ScannedLine::Data::kBoolean:
      Check(parsed->Data.is_boolean() && parsed->Data.get<bool>() == s->Boolean);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::optional<mpvrpc::response> r = mpvrpc::decodeResponse(line);
  CheckAsSent(line, r);
  CheckScanned(line);

  const nlohmann::json doc =
      nlohmann::json::parse(common::ToValidUtf8(line), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) {
    Check(!r.has_value());
    return 0;
  }
  if (doc.is_null()) {
    Check(r.has_value() && r->Error.empty() && r->Event.empty() && r->RequestID == 0 &&
          r->Data.is_null());
    return 0;
  }
  if (!r) return 0;

  const std::optional<mpvrpc::response> parsed = mpvrpc::decodeResponseWithParser(line);
  Check(parsed.has_value() && parsed->Error == r->Error && parsed->Event == r->Event &&
        parsed->RequestID == r->RequestID && parsed->Data == r->Data);
  Check(common::ToValidUtf8(r->Error) == r->Error);
  Check(common::ToValidUtf8(r->Event) == r->Event);
  Check(Wellformed(r->Data));
  return 0;
}
