#include "setup/say.h"

#include <cstdio>
#include <string>

namespace setup {

void Say(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Complain(std::string_view line) {
  std::string text = "mpv-presence: ";
  text += line;
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace setup
