#ifndef MPV_PRESENCE_CARD_SETTINGS_SOURCE_H_
#define MPV_PRESENCE_CARD_SETTINGS_SOURCE_H_

// Where a running bridge's card settings come from, read again when the
// settings file changes.

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "card_settings.h"
#include "common/error.h"
#include "common/script_opts.h"

namespace bridge {

// The settings file at one path, with mpv's script-opts and the command
// line's options that go over it (both fixed at start), and a look at the
// file that tells whether it changed since it was read.
//
// Used from one thread.
class SettingsSource {
 public:
  SettingsSource(std::string path, std::vector<common::ScriptOptLine> script_opts,
                 std::vector<std::string> args);

  const std::string& path() const { return path_; }

  // Reads the settings (ReadCardSettings) and notes how the file looked,
  // for Changed. Lines about settings left out go to `log`. A file that
  // cannot be read is an error. Nullopt when the file changed while it was
  // read (it is being saved): nothing is taken, and Changed says so again
  // at the next call.
  std::optional<common::Result<CardSettings>> Load(const SettingsLog& log);

  // Whether the file looks different from when Load last read it: made,
  // removed, replaced (an editor saving under a new name), or written (its
  // size or times). One stat: no file is opened, no thread woken. A file
  // that is gone or empty may be caught in the middle of a save (removed
  // before the new one is renamed into place, or cut before it is written):
  // that counts only when the next call sees it so still, so that a
  // half-saved file never stands for the settings.
  bool Changed();

 private:
  // What one stat of the file shows.
  struct Look {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const Look& other) const;
  };
  Look look() const;

  const std::string path_;
  const std::vector<common::ScriptOptLine> script_opts_;
  const std::vector<std::string> args_;
  Look read_;
  // A change seen by the last call, not yet read.
  std::optional<Look> pending_;
};

}  // namespace bridge

#endif  // MPV_PRESENCE_CARD_SETTINGS_SOURCE_H_
