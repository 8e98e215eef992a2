#ifndef MPV_PRESENCE_COMMON_DIGITS_H_
#define MPV_PRESENCE_COMMON_DIGITS_H_

#include <string_view>

namespace common {

// Whether `text` is one or more ASCII digits and nothing else: no sign, no
// blanks, no other script's digits.
inline bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace common

#endif  // MPV_PRESENCE_COMMON_DIGITS_H_
