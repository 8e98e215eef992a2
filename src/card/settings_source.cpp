#include "card/settings_source.h"

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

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

std::optional<common::Result<CardSettings>> SettingsSource::Load(const SettingsLog& log) {
  const Look before = look();
  // Lines about what is left out wait until the file is known to be whole.
  std::vector<std::string> lines;
  common::Result<CardSettings> settings =
      ReadCardSettings(path_, script_opts_, args_, [&](std::string_view line) { lines.emplace_back(line); });
  if (!(look() == before)) return std::nullopt;
  read_ = before;
  pending_.reset();
  for (const std::string& line : lines) log(line);
  return settings;
}

bool SettingsSource::Changed() {
  if (path_.empty()) return false;
  const Look now = look();
  if (now == read_) {
    pending_.reset();
    return false;
  }
  if (now.exists && now.size > 0) return true;
  if (pending_ && *pending_ == now) return true;
  pending_ = now;
  return false;
}

SettingsSource::Look SettingsSource::look() const {
  struct stat st {};
  // A file that cannot be examined (a folder on the way taken away) counts
  // as missing; when it comes back it is read again.
  if (path_.empty() || ::stat(path_.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

}  // namespace bridge
