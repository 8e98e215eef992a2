#ifndef MPV_PRESENCE_CARD_PRIVATE_FOLDERS_H_
#define MPV_PRESENCE_CARD_PRIVATE_FOLDERS_H_

// Whether a path lies in one of the hide_paths folders. The file system is
// asked each time: a folder may become a link, or be mounted, while the
// bridge runs.

#include <string>
#include <string_view>
#include <vector>

namespace bridge {

// Whether `path` is `folder` or lies inside it (both clean and absolute).
bool PathInFolder(std::string_view path, std::string_view folder);

// `path` (absolute) with its links resolved as far as it exists: the file
// system's name for it, or for its longest part that exists followed by
// the rest, cleaned. A path of which nothing can be resolved comes back
// cleaned.
std::string ResolvedAsFarAsItExists(std::string_view path);

// The folders (absolute, as the settings hold them) in the forms a path in
// them may take now: each cleaned and, when different, resolved.
std::vector<std::string> FolderFormsNow(const std::vector<std::string>& folders);

// Whether the local `path` lies in one of `forms` (FolderFormsNow), `cwd`
// being the folder a relative path is relative to (absolute): as written,
// as its links resolve once cleaned, and as the kernel opens it (after a
// link, ".." leads out of the link's target, not back to where the clean
// path reads).
bool LocalPathIsPrivate(std::string_view path, std::string_view cwd, const std::vector<std::string>& forms);

// Whether `text`, as it is or percent-decoded (also twice), holds one of
// `forms` as a path: followed by its end, a "/" or a byte that does not go
// on a folder's name (not a letter, digit, ".", "-", "_", "~" or a byte of a
// non-ASCII character). "/Private" is held by "x:/Private|y" and
// "x%3A%2FPrivate%2Fa", not by "/Privateer".
bool TextHoldsFolder(std::string_view text, const std::vector<std::string>& forms);

}  // namespace bridge

#endif  // MPV_PRESENCE_CARD_PRIVATE_FOLDERS_H_
