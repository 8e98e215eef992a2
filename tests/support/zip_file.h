#ifndef MPV_PRESENCE_TESTS_SUPPORT_ZIP_FILE_H_
#define MPV_PRESENCE_TESTS_SUPPORT_ZIP_FILE_H_

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace testing_support {

// Writes a ZIP archive to `path` holding each (name, bytes) entry stored as
// it is (no compression), as mpv's archive support reads it. Replaces any
// file there. Error text: "write <path>: <reason>".
[[nodiscard]] common::Status WriteStoredZip(const std::string& path,
                                            const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace testing_support

#endif  // MPV_PRESENCE_TESTS_SUPPORT_ZIP_FILE_H_
