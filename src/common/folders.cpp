#include "common/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace common {

Result<std::vector<std::string>> MakeFolders(const std::string& folder, mode_t mode) {
  std::vector<std::string> made;
  size_t end = 0;
  while (end != std::string::npos) {
    end = folder.find('/', end + 1);
    std::string part = folder.substr(0, end);
    while (part.size() > 1 && part.back() == '/') part.pop_back();
    if (part.empty() || part == "/" || (!made.empty() && made.back() == part)) continue;
    if (::mkdir(part.c_str(), mode) == 0) {
      made.push_back(std::move(part));
      continue;
    }
    // Something there already: a folder, or what the caller's use of the
    // path will find not to be one.
    if (errno == EEXIST) continue;
    const int err = errno;
    RemoveFolders(made);
    return Error::System("mkdir " + part, err);
  }
  return made;
}

void RemoveFolders(const std::vector<std::string>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
}

}  // namespace common
