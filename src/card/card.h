#ifndef MPV_PRESENCE_CARD_H_
#define MPV_PRESENCE_CARD_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity_builder.h"
#include "card_identity.h"
#include "art/cover_finder.h"
#include "card_settings.h"
#include "private_folders.h"
#include "common/error.h"
#include "discordrpc/activity.h"

namespace mpvrpc {
class Commands;
template <typename T>
class Reply;
}

namespace bridge {

// The longest image value (an asset key or a URL) taken from a template.
inline constexpr size_t kMaxImageBytes = 256;

// How long the player shows "Presence: hidden" / "Presence: shown".
inline constexpr std::chrono::milliseconds kConfirmationTime{2000};
// The most confirmations one cycle shows: those of the last requests.
inline constexpr size_t kMostConfirmations = 8;

// The card as the settings choose it, on top of what the activity builder
// composed, and whether the user has hidden it from mpv
// (script-message mpv-presence hide|show|toggle).
//
// With every setting at its default it makes no request and changes
// nothing: the cycle's activity is shown as the builder made it, or cleared
// when nothing plays. Each setting adds its requests after the builder's
// queries, always in this order: "path" (hide_paths; then the disc device
// option for a disc without a device in its path, "working-directory" for
// a relative path), "time-pos" (unless the builder asked it) and
// "speed" (timestamps elapsed or both, while playing),
// "current-tracks/video/image" (activity_type auto, unless the builder saw
// no video track), then one "expand-text" per template: details, state,
// large_text, small_text, large_image, small_image (and each again with a
// fallback mark when its text may hold mpv's failure mark); for cover_art
// or links, "path" (unless hide_paths asked it) and, unless it is a YouTube
// video (or, with links alone, a web stream),
// "metadata/by-key/MUSICBRAINZ_ALBUMID" and, when that is absent,
// "metadata/by-key/MusicBrainz Album Id" (mpv matches the key in any case);
// one "expand-text" for the label and one for the URL of each button with
// both templates; and, with hide_paths and any of these, "path" again (the
// file must not have changed since the first). None of them is made for a
// card that is not shown, and the cover is looked up only once all of them
// have shown the card may be shown. The hide key's confirmations
// (show-text, see React) come before
// them, right after the builder's queries, and only when a message came.
//
// Used from one thread.
class Card {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // `log` takes the lines about templates that fail (each logged once, not
  // every cycle) and, with cover_art, the cover finder's lines from its own
  // thread. `finder` says where covers are looked up (cover_art only; its
  // thread starts here).
  Card(CardSettings settings, std::function<void(std::string_view)> log,
       art::FinderOptions finder = {});

  bool hidden() const { return hidden_; }

  // Settings read again while running: from the next Compose on the card
  // follows them. Whether the user has hidden it stays as it is. Nullopt:
  // the settings file could not be read, so nothing is shown (a private
  // folder may be among what it says) until settings come again.
  void Reconfigure(std::optional<CardSettings> settings);

  // Acts on the bridge's hide, show and toggle requests among the player's
  // script messages (ParseScriptMessage), every one of them, in order; then
  // confirms each on the player's screen with its own show-text (only the
  // last kMostConfirmations of a burst). Other messages, and reload, are
  // passed over. Returns the error of a show-text that got no answer (the
  // player stalled or went), which ends the cycle; the requests have all
  // been acted on by then.
  std::optional<common::Error> React(mpvrpc::Commands& player,
                                     const std::vector<std::vector<std::string>>& messages);

  struct Shown {
    // What to send: the activity, or none to clear the one shown (sent
    // once, see PresenceUpkeep::Submit).
    std::optional<discordrpc::Activity> activity;
    // A request that got no answer: the cycle ends with it.
    std::optional<common::Error> error;
    // Nothing is sent this cycle: with hide_paths, the answers may be of
    // more than one file (the player has no path while a file opens, or
    // the file changed, perhaps and back, during this cycle or since the
    // cycle before). A file that cannot be told to be outside the private
    // folders is not skipped but cleared.
    bool skip = false;
    // What the activity is about, for pacing (see CardIdentity); with the
    // activity only.
    CardIdentity identity = {};
  };

  // The card for an accepted cycle (`cycle.error` empty). `now` gives the
  // wall-clock time for the time played.
  Shown Compose(mpvrpc::Commands& player, ActivityResult cycle, const Now& now);

 private:
  enum class Privacy { kShown, kHidden, kUnknown };
  // What the privacy check of a cycle saw: the "path" as mpv sent it, and
  // the player's count of file changes after the cycle's last request.
  struct Checked {
    std::string path;
    uint64_t file_events = 0;
  };
  // Whether the file playing lies in one of the hide_paths folders: hidden
  // also when that cannot be told; unknown when it has no path (a file
  // opening) or its path differs from the one `previous` (the cycle
  // before) saw. The error of a request without an answer.
  common::Result<Privacy> privacy(mpvrpc::Commands& player, const std::optional<Checked>& previous);
  // Whether `path` (as mpv sent it) names a file in a private folder, or
  // something the bridge cannot tell; the error of a request without an
  // answer.
  common::Result<bool> isPrivate(mpvrpc::Commands& player, const std::string& path);
  // Applies the timestamps setting; the error of a request without an answer.
  std::optional<common::Error> applyTimestamps(mpvrpc::Commands& player, const ActivityResult& cycle,
                                               discordrpc::Activity& activity, const Now& now);
  // Expands the templates into `activity`; the error of a request without
  // an answer.
  std::optional<common::Error> applyTemplates(mpvrpc::Commands& player,
                                              discordrpc::Activity& activity);
  // Whether `expanded`, what mpv made of the template `text`, holds mpv's
  // mark for a property it could not expand, as opposed to a value that
  // holds the same words (then `expanded` is replaced by the same text
  // asked again); an error when mpv gave no answer or refused.
  // One template as mpv expands it, or why it failed (then `text` is empty).
  struct Expansion {
    std::string text;
    std::string problem;
  };
  // Expands `text`, asking again with a failure mark when the result may
  // hold mpv's marks; the error of a request without an answer.
  common::Result<Expansion> expandTemplate(mpvrpc::Commands& player, const std::string& text);
  mpvrpc::Reply<bool> expansionFailed(mpvrpc::Commands& player, const std::string& text,
                                      std::string& expanded);
  // Logs `line` for `field` unless its template has failed since it last
  // worked.
  void complain(TemplateField field, const std::string& line);

  // What the art and links settings learnt from the player this cycle.
  struct ArtFacts {
    bool asked = false;  // requests were made for them
    std::string path;
    std::string release_id;  // from the tags
    std::vector<discordrpc::ActivityButton> buttons;  // the user's
  };
  // Asks the player what the art and links settings need; the error of a
  // request without an answer.
  std::optional<common::Error> askForArt(mpvrpc::Commands& player, ArtFacts& facts);
  // The user's button `i`, if both its templates expand to something it
  // may show; the error of a request without an answer.
  common::Result<std::optional<discordrpc::ActivityButton>> button(mpvrpc::Commands& player,
                                                                   size_t i);
  // Puts the cover and links into `activity`, once the card may be shown;
  // returns the cover (or thumbnail) it put there, if any.
  std::string applyArt(const ActivityResult& cycle, ArtFacts& facts, bool large_image_set,
                discordrpc::Activity& activity);

  // A card composed from a cycle's answers, its art not looked up yet.
  struct Pending {
    ActivityResult cycle;  // its activity moved to `activity`
    ArtFacts art;
    bool large_image_set = false;  // by a template
    bool real_video = false;
    discordrpc::Activity activity;
  };
  // The card to send: `card` with its art, type and status display.
  Shown finish(Pending card);

  // Takes `settings` and what follows from them.
  void configure(CardSettings settings);

  CardSettings settings_;
  const std::function<void(std::string_view)> log_;
  // Reconfigure found no settings it could read.
  bool unreadable_ = false;
  bool hidden_;
  // What this cycle's privacy check saw, if it made one.
  std::optional<Checked> checked_;
  // With hide_paths, this cycle's card, sent by the next cycle if that sees
  // no file change since.
  std::optional<Pending> held_;
  // Per template field: a failure has been logged since it last worked.
  std::array<bool, kTemplateFields> complained_{};
  // Per button: the same.
  std::array<bool, kUserButtons> button_complained_{};
  // Where covers are looked up, for a finder made when cover_art is set.
  const art::FinderOptions finder_options_;
  // With cover_art only.
  std::unique_ptr<art::CoverFinder> finder_;
};

// The activity type code for `cycle` under `type` (none for Playing):
// auto is Watching when a real video track is selected (`real_video`: not a
// still image such as a song's cover); else Listening for a file with
// title, artist or album tags, or with an audio track; else Playing.
std::optional<int> ActivityTypeCode(ActivityType type, const ActivityResult& cycle, bool real_video);

// What mpv's expansion gives in place of a property it cannot expand, in
// the templates as WithFailureMark rewrites them: control characters that
// no title holds.
inline constexpr std::string_view kFailureMark = "\x01mpv-presence: failed\x01";

// `text`, an mpv property-expansion template, with kFailureMark as the
// fallback of each property that mpv would otherwise expand to its
// "(error)" or "(unavailable)" when it fails: "${NAME}" becomes
// "${NAME:<mark>}", also inside the text of a conditional or a fallback.
// Raw values ("${=NAME}"), forms that have a fallback already, "$$",
// "$}" and everything after "$>" stay as they are.
std::string WithFailureMark(std::string_view text);

}  // namespace bridge

#endif  // MPV_PRESENCE_CARD_H_
