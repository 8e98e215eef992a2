# Shared by the scripts: writes short WAV files, tagged or not, with plain bash.
# shellcheck shell=bash

# Little-endian 32- and 16-bit integers as printf escapes.
le32() { printf '\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
le16() { printf '\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)); }

# A LIST/INFO entry: id, then a NUL-ended text padded to an even length.
info_entry() {
  local len=$((${#2} + 1))
  printf '%s' "$1"; printf "$(le32 $len)"; printf '%s\0' "$2"
  [ $((len % 2)) -eq 0 ] || printf '\0'
}

# write_wav FILE SECONDS [INFO]: a silent 8 kHz mono 8-bit WAV, with the
# file INFO (a LIST/INFO chunk's body) as its tags when given.
write_wav() {
  local rate=8000 data=$(($2 * 8000)) list_size=0
  [ -z "${3:-}" ] || list_size=$((8 + $(stat -c %s "$3")))
  {
    printf 'RIFF'; printf "$(le32 $((4 + 24 + list_size + 8 + data)))"; printf 'WAVE'
    printf 'fmt '; printf "$(le32 16)$(le16 1)$(le16 1)$(le32 $rate)$(le32 $rate)$(le16 1)$(le16 8)"
    if [ -n "${3:-}" ]; then printf 'LIST'; printf "$(le32 $((list_size - 8)))"; cat "$3"; fi
    printf 'data'; printf "$(le32 $data)"; head -c "$data" /dev/zero | tr '\0' '\200'
  } >"$1"
}

# make_wav FILE SECONDS TITLE ARTIST ALBUM: a silent WAV with title, artist
# and album tags (a RIFF LIST/INFO chunk, which mpv reads as tags).
make_wav() {
  local info
  info=$(mktemp "${TMPDIR:-/tmp}/wav-info.XXXXXX")
  { printf 'INFO'; info_entry INAM "$3"; info_entry IART "$4"; info_entry IPRD "$5"; } >"$info"
  write_wav "$1" "$2" "$info"
  rm -f "$info"
}

# make_plain_wav FILE SECONDS: a silent WAV without tags, so that the bridge
# asks for tracks, position and duration as well.
make_plain_wav() { write_wav "$1" "$2"; }
