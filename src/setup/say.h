#ifndef MPV_PRESENCE_SETUP_SAY_H_
#define MPV_PRESENCE_SETUP_SAY_H_

#include <string_view>

namespace setup {

// One line for the user on standard output, written at once.
void Say(std::string_view line);

// One line on standard error, after "mpv-presence: ".
void Complain(std::string_view line);

}  // namespace setup

#endif  // MPV_PRESENCE_SETUP_SAY_H_
