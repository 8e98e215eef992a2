/*
 * Joins and cleans a path purely as text: it is split at slashes into a stack of parts, which ".."
 * pops, and put together again.
 */
#include "common/path.h"

#include <vector>

namespace common {

std::string JoinClean(std::string_view dir, std::string_view name) {
  std::string joined;
  if (!name.starts_with('/')) {
    joined.reserve(dir.size() + 1 + name.size());
    joined.append(dir).append(1, '/');
  }
  joined.append(name);
  const bool rooted = joined.front() == '/';
  // The parts are views into joined, which must stay unchanged until out is built.
  std::vector<std::string_view> parts;
  std::string_view rest(joined);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." is never popped: "../a/../../b" drops "a", then keeps the second "..", giving
      // "../../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // A relative path keeps leading "..".
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    if (rooted || !out.empty()) out.push_back('/');
    out.append(part);
  }
  if (out.empty()) out.push_back(rooted ? '/' : '.');
  return out;
}

}  // namespace common
