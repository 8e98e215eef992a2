#include "card/settings_source.h"

#include <sys/stat.h>

#include <utility>

namespace bridge {

bool SettingsSource::Look::operator==(const Look& other) const {
  auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  if (exists != other.exists) return false;
  if (!exists) return true;
  return dev == other.dev && ino == other.ino && size == other.size && same(modified, other.modified) &&
         same(changed, other.changed);
}

SettingsSource::SettingsSource(std::string path, std::vector<common::ScriptOptLine> script_opts,
                               std::vector<std::string> args)
    : path_(std::move(path)), script_opts_(std::move(script_opts)), args_(std::move(args)) {}

common::Result<CardSettings> SettingsSource::Load(const SettingsLog& log) {
  // Looked at before it is read: a change while it is read is seen next.
  read_ = look();
  return ReadCardSettings(path_, script_opts_, args_, log);
}

bool SettingsSource::Changed() const { return !path_.empty() && !(look() == read_); }

SettingsSource::Look SettingsSource::look() const {
  struct stat st {};
  // A file that cannot be examined (a folder on the way taken away) counts
  // as missing; when it comes back it is read again.
  if (path_.empty() || ::stat(path_.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

}  // namespace bridge
