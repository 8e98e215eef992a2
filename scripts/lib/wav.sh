# Shared by the scripts: writes short tagged WAV files with plain bash.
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

# make_wav FILE SECONDS TITLE ARTIST ALBUM: a silent 8 kHz mono 8-bit WAV
# with title, artist and album tags (a RIFF LIST/INFO chunk, which mpv
# reads as tags).
make_wav() {
  local rate=8000 data=$(($2 * 8000)) info info_size
  info=$(mktemp "${TMPDIR:-/tmp}/wav-info.XXXXXX")
  { printf 'INFO'; info_entry INAM "$3"; info_entry IART "$4"; info_entry IPRD "$5"; } >"$info"
  info_size=$(stat -c %s "$info")
  {
    printf 'RIFF'; printf "$(le32 $((4 + 24 + 8 + info_size + 8 + data)))"; printf 'WAVE'
    printf 'fmt '; printf "$(le32 16)$(le16 1)$(le16 1)$(le32 $rate)$(le32 $rate)$(le16 1)$(le16 8)"
    printf 'LIST'; printf "$(le32 "$info_size")"; cat "$info"
    printf 'data'; printf "$(le32 $data)"; head -c "$data" /dev/zero | tr '\0' '\200'
  } >"$1"
  rm -f "$info"
}
