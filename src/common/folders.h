#ifndef MPV_PRESENCE_COMMON_FOLDERS_H_
#define MPV_PRESENCE_COMMON_FOLDERS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.h"

namespace common {

// Makes `folder` and every missing folder above it, each with `mode` (less
// the umask, as mkdir makes it). Returns the folders it made, outermost
// first: none when all were there. Whatever is already at a place counts
// as there (a file in the way is found by the use of the path). On a
// failure it removes again what it made and returns "mkdir <the folder it
// could not make>: <reason>" (its errno kept). A relative `folder` is taken
// from the current folder.
Result<std::vector<std::string>> MakeFolders(const std::string& folder, mode_t mode);

// Removes the (empty) folders `made`, as MakeFolders returned them,
// innermost first; a folder that cannot be removed is left.
void RemoveFolders(const std::vector<std::string>& made);

}  // namespace common

#endif  // MPV_PRESENCE_COMMON_FOLDERS_H_
