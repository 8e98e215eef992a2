#ifndef MPV_PRESENCE_TESTS_SUPPORT_TEMP_DIR_H_
#define MPV_PRESENCE_TESTS_SUPPORT_TEMP_DIR_H_

#include <string>

namespace testing_support {

// A fresh folder under /tmp (short, so socket paths fit), removed with all
// its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace testing_support

#endif  // MPV_PRESENCE_TESTS_SUPPORT_TEMP_DIR_H_
