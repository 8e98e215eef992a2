#ifndef MPV_PRESENCE_MPVRPC_VALUE_H_
#define MPV_PRESENCE_MPVRPC_VALUE_H_

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace mpvrpc {

// A property's value, sorted into the kinds the bridge reads: text, number
// (a double), boolean, absent (null, or no value at all), or other (a list
// or an object, whose content nothing here reads). This is the one place
// where the kind of a value from the player is told; its users ask for the
// kind they expect and get nothing for any other.
class Value {
 public:
  enum class Kind { kAbsent, kText, kNumber, kBoolean, kOther };

  // Absent.
  Value() = default;
  static Value Text(std::string text) { return Value(std::move(text)); }
  static Value Number(double number) { return Value(number); }
  static Value Boolean(bool boolean) { return Value(boolean); }
  static Value Other() { return Value(OtherValue{}); }
  // The kind of a decoded JSON value: null is absent, numbers of every JSON
  // form are doubles, lists and objects are other. Texts are moved out.
  static Value FromJson(nlohmann::json&& value);

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // The text, number or boolean; nullopt when the value is of another kind.
  std::optional<std::string> text() const&;
  std::optional<std::string> text() &&;
  std::optional<double> number() const;
  std::optional<bool> boolean() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  struct OtherValue {
    friend bool operator==(OtherValue, OtherValue) = default;
  };
  template <typename T>
  explicit Value(T value) : v_(std::move(value)) {}

  // In the order of Kind.
  std::variant<std::monostate, std::string, double, bool, OtherValue> v_;
};

}  // namespace mpvrpc

#endif  // MPV_PRESENCE_MPVRPC_VALUE_H_
