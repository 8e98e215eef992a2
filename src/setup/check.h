#ifndef MPV_PRESENCE_SETUP_CHECK_H_
#define MPV_PRESENCE_SETUP_CHECK_H_

#include <optional>
#include <string>
#include <string_view>

namespace setup {

// mpv-presence --check [CLIENT_ID] [--script-opts=LIST]: tells, without
// mpv, step by step what stands between the user and a card, and stops at
// the first step that fails with a line saying what to do:
//  1. the client id (`client_id`, else $MPV_PRESENCE_CLIENT_ID, else
//     mpv-presence-client_id in `script_opts`, else the settings file) and
//     whether it is one, by the rule of a bridge that mpv starts
//     (setup::ClientIdProblem);
//  2. the settings (CheckSettings): mpv's config folder, every line left
//     out and why;
//  3. whether the client script is linked into mpv's scripts folder (no
//     link is said and is no failure: the bridge may be started by hand);
//  4. every place the chat application's socket is looked for, in the
//     bridge's order, with what is there, and the one the bridge would use;
//  5. the handshake and the chat application's first reply (or refusal);
//  6. one test activity, its reply, a clear and a close;
//  7. with cover_art=musicbrainz in the settings file: one lookup of a
//     known release at MusicBrainz and the Cover Art Archive;
//  then all good (for a bridge started by hand, without the link).
// Plain lines on standard output, the chat application's texts with their
// control characters as blanks; no step waits longer than a few seconds,
// whatever else the chat application sends meanwhile.
// Returns 0 when every step passed, 1 when one failed.
int Check(std::optional<std::string_view> client_id, const std::optional<std::string>& script_opts = std::nullopt);

}  // namespace setup

#endif  // MPV_PRESENCE_SETUP_CHECK_H_
