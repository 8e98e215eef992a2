#ifndef MPV_PRESENCE_COMMON_ERROR_H_
#define MPV_PRESENCE_COMMON_ERROR_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace common {

// An error value: the one-line text that is logged, the system error number
// where the failure came from the system (0 otherwise), and the error it
// wraps, if any. Copying is cheap: the wrapped chain is shared and immutable.
class Error {
 public:
  // An error with only a text, such as the player's own error reply.
  static Error Message(std::string text);
  // A system failure: text "<context>: <strerror(errno_value)>".
  static Error System(std::string_view context, int errno_value);
  // Adds context in front of `cause`: text "<context>: <cause text>". The
  // cause's errno stays reachable through `IsBrokenPipe` and `sys_errno`.
  static Error Wrap(std::string_view context, Error cause);

  const std::string& text() const { return text_; }
  // The system error number of this error or, failing that, of the first
  // error down the wrapped chain that has one; 0 when none has.
  int sys_errno() const;
  // True when this error or any error it wraps carries EPIPE.
  bool IsBrokenPipe() const;

 private:
  Error(std::string text, int errno_value, std::shared_ptr<const Error> cause)
      : text_(std::move(text)), errno_(errno_value), cause_(std::move(cause)) {}

  std::string text_;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

// A value of type T, or the Error that prevented it. Result<void> carries
// only success or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Requires ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Requires !ok(). A Result about to go gives its error up rather than a
  // copy.
  const Error& error() const& { return std::get<1>(v_); }
  Error error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Requires !ok().
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace common

#endif  // MPV_PRESENCE_COMMON_ERROR_H_
