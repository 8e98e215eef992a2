// Feeds arbitrary bytes to mpvrpc::decodeResponse as one reply line.
//
// A line must never crash or throw. A line that is not JSON (after invalid
// bytes become U+FFFD), or JSON that is neither an object nor null, is
// skipped. A record that comes back holds only valid UTF-8 and doubles, so it
// can be written out again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "mpvrpc/models.h"

namespace {

// Every number inside `v` is a double.
bool OnlyDoubles(const nlohmann::json& v) {
  if (v.is_number()) return v.is_number_float();
  if (v.is_structured()) {
    for (const nlohmann::json& child : v) {
      if (!OnlyDoubles(child)) return false;
    }
  }
  return true;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::optional<mpvrpc::response> r = mpvrpc::decodeResponse(line);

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

  Check(common::ToValidUtf8(r->Error) == r->Error);
  Check(common::ToValidUtf8(r->Event) == r->Event);
  Check(OnlyDoubles(r->Data));
  // Writing the value back must not meet invalid UTF-8 (dump would throw).
  const std::string dumped =
      r->Data.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  Check(!dumped.empty());
  return 0;
}
