/*
 * Builds error values whose text is complete at once, while the numbers stay in a chain of causes
 * that the two queries walk from the outermost error inwards.
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace common {

Error Error::Message(std::string text) { return Error(std::move(text), 0, nullptr); }

Error Error::System(std::string_view context, int errno_value) {
  std::string text(context);
  text += ": ";
  // strerror is not thread-safe; the glibc description table is.
  const char* reason = strerrordesc_np(errno_value);
  // The description is null for a number glibc does not know, which then reads like "error 9999".
  text += reason != nullptr ? reason : "error " + std::to_string(errno_value);
  return Error(std::move(text), errno_value, nullptr);
}

Error Error::Wrap(std::string_view context, Error cause) {
  std::string text(context);
  text += ": ";
  text += cause.text_;
  // The wrapper's own number is 0, so sys_errno goes on to the cause.
  return Error(std::move(text), 0, std::make_shared<const Error>(std::move(cause)));
}

int Error::sys_errno() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

bool Error::IsBrokenPipe() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->errno_ == EPIPE) return true;
  }
  return false;
}

}  // namespace common
