/*
 * Sorts decoded JSON into one of five kinds held in a variant, whose active alternative is the
 * kind; the accessors test that alternative and never convert.
 */
#include "mpvrpc/value.h"

#include <nlohmann/json.hpp>

namespace mpvrpc {

Value Value::FromJson(nlohmann::json&& value) {
  if (value.is_null()) return Value();
  if (value.is_string()) return Text(std::move(value.get_ref<std::string&>()));
  // Integers come through here too: 3 becomes 3.0, and whole numbers beyond 2^53 may be rounded.
  if (value.is_number()) return Number(value.get<double>());
  if (value.is_boolean()) return Boolean(value.get<bool>());
  return Other();
}

std::optional<std::string> Value::text() const& {
  if (const std::string* t = std::get_if<std::string>(&v_)) return *t;
  return std::nullopt;
}

std::optional<std::string> Value::text() && {
  // The value stays of kind text afterwards, its string moved from.
  if (std::string* t = std::get_if<std::string>(&v_)) return std::move(*t);
  return std::nullopt;
}

std::optional<double> Value::number() const {
  if (const double* n = std::get_if<double>(&v_)) return *n;
  return std::nullopt;
}

std::optional<bool> Value::boolean() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

}  // namespace mpvrpc
