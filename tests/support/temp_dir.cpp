/*
 * Creates a uniquely named folder on construction and deletes its whole tree on destruction.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace testing_support {

TempDir::TempDir() {
  char tmpl[] = "/tmp/mpvp.XXXXXX";
  // mkdtemp fills in the X's in place, so tmpl holds the real name only after this call.
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Taking an error_code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

}  // namespace testing_support
