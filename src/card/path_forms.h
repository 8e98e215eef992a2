#ifndef MPV_PRESENCE_CARD_PATH_FORMS_H_
#define MPV_PRESENCE_CARD_PATH_FORMS_H_

// What mpv's "path" of the file playing names on this machine. Besides a
// plain file path, mpv takes forms that wrap other paths: a file in an
// archive (archive://ARCHIVE|/ENTRY), an edit list (edl://ENTRY;ENTRY,...,
// an entry's file possibly %LEN%-quoted), appending://PATH,
// slice://START[-END]@PATH, a URL for the media library
// (lavf://URL, ffmpeg://URL, av://FORMAT:ARG, with file:PATH, concat:A|B,
// subfile,...:URL), file:// URLs, mf://FILES, disc devices (dvd://,
// bd://, cdda://), descriptors (fd://N), standard input ("-"), and data
// held in the path itself (memory://, hex://). Each of these can wrap the
// others.

#include <string>
#include <string_view>
#include <vector>

namespace bridge {

struct NamedPaths {
  // The local paths named, as the form spells them once taken apart
  // (decoded where the form is decoded); a relative one is relative to
  // mpv's working directory.
  std::vector<std::string> local;
  // mpv options whose value, when set, is a local path the form reads
  // (the disc device of dvd://, bd://, cdda:// without one in the path).
  std::vector<std::string> device_options;
  // The text of every form that is not a plain file path nor a known
  // network URL. Such a text that holds a private folder's path is taken
  // as naming it, whatever the bridge made of the form: that covers forms
  // it does not know.
  std::vector<std::string> texts;
  // The form reads something whose file cannot be told (a descriptor,
  // standard input), is malformed, or nests too deep.
  bool undecidable = false;
};

// What `path`, as mpv reports it, names.
NamedPaths PathsNamedBy(std::string_view path);

// `text` with "%XX" (two hexadecimal digits) decoded to its byte; a "%"
// not followed by two hexadecimal digits stays as it is.
std::string PercentDecoded(std::string_view text);

}  // namespace bridge

#endif  // MPV_PRESENCE_CARD_PATH_FORMS_H_
