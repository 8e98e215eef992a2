#ifndef MPV_PRESENCE_TESTS_SUPPORT_SCOPED_ENV_H_
#define MPV_PRESENCE_TESTS_SUPPORT_SCOPED_ENV_H_

#include <stdlib.h>

#include <optional>
#include <string>

namespace testing_support {

// Sets (or, given nullopt, unsets) an environment variable for one scope and
// restores it afterwards. The environment is the whole process's: tests that
// use this run one after another, never beside other threads reading it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace testing_support

#endif  // MPV_PRESENCE_TESTS_SUPPORT_SCOPED_ENV_H_
