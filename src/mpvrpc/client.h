#ifndef MPV_PRESENCE_MPVRPC_CLIENT_H_
#define MPV_PRESENCE_MPVRPC_CLIENT_H_

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

namespace mpvrpc {

// The two property queries the activity builder makes. A JSON value of null
// stands for "absent". mpvrpc::Client is the real one; tests substitute
// their own.
class Properties {
 public:
  virtual ~Properties() = default;
  // "get_property": the value, or the call's error.
  virtual common::Result<nlohmann::json> GetProperty(std::string_view name) = 0;
  // "get_property_string": the text (empty for an absent value), or the error.
  virtual common::Result<std::string> GetPropertyString(std::string_view name) = 0;
};

}  // namespace mpvrpc

#endif  // MPV_PRESENCE_MPVRPC_CLIENT_H_
