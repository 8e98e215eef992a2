#include "card.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>
#include <utility>

#include "art/links.h"
#include "art/musicbrainz.h"
#include "discordrpc/limits.h"
#include "duration.h"
#include "path_forms.h"
#include "script_message.h"
#include "mpvrpc/client.h"

namespace bridge {
namespace {

using std::chrono::system_clock;

bool IsImage(TemplateField field) {
  return field == TemplateField::kLargeImage || field == TemplateField::kSmallImage;
}

std::string& FieldOf(discordrpc::Activity& activity, TemplateField field) {
  switch (field) {
    case TemplateField::kDetails: return activity.Details;
    case TemplateField::kState: return activity.State;
    case TemplateField::kLargeText: return activity.LargeImageText;
    case TemplateField::kSmallText: return activity.SmallImageText;
    case TemplateField::kLargeImage: return activity.LargeImageKey;
    case TemplateField::kSmallImage: return activity.SmallImageKey;
  }
  return activity.Details;  // Not reached: every field is listed above.
}

// Whether mpv's expansion may hold its mark for a property it could not
// expand: "(error)" for one it does not have (or a missing tag under
// metadata/by-key/), "(unavailable)" for one without a value now. mpv
// answers such a template with success. A real value may hold the same
// words (a title such as "Live (error)"): WithFailureMark tells them apart.
bool MayHoldExpansionFailure(std::string_view expanded) {
  return expanded.find("(error)") != std::string_view::npos ||
         expanded.find("(unavailable)") != std::string_view::npos;
}

// The end of the "${...}" whose content starts at `from` in `text`: the
// index of its closing brace, nested expansions and "$}" passed over, or
// npos when it is not closed.
size_t ClosingBrace(std::string_view text, size_t from) {
  int depth = 0;
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] == '$' && i + 1 < text.size()) {
      if (text[i + 1] == '{') ++depth;
      ++i;  // "$$", "$}", "${" and the like are two characters.
    } else if (text[i] == '}') {
      if (depth == 0) return i;
      --depth;
    }
  }
  return std::string_view::npos;
}

bool HasTemplate(const CardSettings& settings) {
  return std::any_of(settings.templates.begin(), settings.templates.end(),
                     [](const std::string& t) { return !t.empty(); });
}

// Whether the video track selected is a real video, not a still image
// (the cover of a song, which mpv selects as a video track); the error of
// a request without an answer. A cycle that saw no video track asks
// nothing; one that did not look (a tagged file) or saw one asks mpv.
common::Result<bool> RealVideo(mpvrpc::Commands& player, const ActivityResult& cycle) {
  if (cycle.video.has_value() && !*cycle.video) return false;
  mpvrpc::Reply<mpvrpc::Value> image = player.GetProperty("current-tracks/video/image");
  if (!image.answered()) return image.error();
  // mpv refuses the property when no video track is selected.
  if (!image) return false;
  const std::optional<bool> still = image->boolean();
  return still.has_value() && !*still;
}
// The release id tag under its two spellings: as Vorbis comments (FLAC,
// Ogg) and as ID3's user text frame write it.
constexpr std::array<std::string_view, 2> kReleaseIdTags = {
    "metadata/by-key/MUSICBRAINZ_ALBUMID", "metadata/by-key/MusicBrainz Album Id"};

}  // namespace

std::string WithFailureMark(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$' || i + 1 == text.size()) {
      out += text[i++];
      continue;
    }
    const char next = text[i + 1];
    if (next == '>') {
      out.append(text.substr(i));  // No expansion from here on.
      break;
    }
    const size_t end = next == '{' ? ClosingBrace(text, i + 2) : std::string_view::npos;
    if (end == std::string_view::npos) {
      out.append(text.substr(i, 2));  // "$$", "$}", or a "${" never closed
      i += 2;
      continue;
    }
    const std::string_view inner = text.substr(i + 2, end - i - 2);
    const size_t colon = inner.find(':');
    // The name part ends at the first ":" (a comparison's value holds none).
    const std::string_view name = inner.substr(0, colon);
    out += "${";
    if (colon != std::string_view::npos) {
      // ${NAME:STR}, ${?NAME:STR}, ${!NAME:STR}...: STR is expanded too.
      out.append(name).push_back(':');
      out += WithFailureMark(inner.substr(colon + 1));
    } else if (name.starts_with('=') || name.starts_with('?') || name.starts_with('!') ||
               name.find_first_of("${") != std::string_view::npos) {
      out.append(inner);  // A raw value gives no mark when it fails.
    } else {
      out.append(inner).push_back(':');
      out += kFailureMark;
    }
    out += '}';
    i = end + 1;
  }
  return out;
}

std::optional<int> ActivityTypeCode(ActivityType type, const ActivityResult& cycle, bool real_video) {
  constexpr int kListening = 2;
  constexpr int kWatching = 3;
  switch (type) {
    case ActivityType::kPlaying: return std::nullopt;
    case ActivityType::kListening: return kListening;
    case ActivityType::kWatching: return kWatching;
    case ActivityType::kAuto:
      if (real_video) return kWatching;
      if (cycle.tagged || cycle.audio.value_or(false)) return kListening;
      return std::nullopt;
  }
  return std::nullopt;
}

Card::Card(CardSettings settings, std::function<void(std::string_view)> log,
           art::FinderOptions finder)
    : log_(std::move(log)), hidden_(settings.start_hidden), finder_options_(std::move(finder)) {
  configure(std::move(settings));
}

void Card::Reconfigure(std::optional<CardSettings> settings) {
  unreadable_ = !settings;
  configure(settings ? std::move(*settings) : CardSettings{});
}

void Card::configure(CardSettings settings) {
  settings_ = std::move(settings);
  // The cover finder's thread runs while cover_art asks for it.
  if (settings_.cover_art != CoverArt::kMusicBrainz) {
    finder_.reset();
  } else if (!finder_) {
    finder_ = std::make_unique<art::CoverFinder>(finder_options_, log_);
  }
  // What the cycles before saw proves nothing under other settings; the
  // templates and buttons are told about afresh.
  checked_.reset();
  held_.reset();
  complained_ = {};
  button_complained_ = {};
}

std::optional<common::Error> Card::React(mpvrpc::Commands& player,
                                         const std::vector<std::vector<std::string>>& messages) {
  // Every request is acted on first, so that a confirmation that gets no
  // answer loses none of the requests after it.
  std::vector<bool> states;
  for (const std::vector<std::string>& args : messages) {
    const std::optional<UserRequest> request = ParseScriptMessage(args);
    if (!request) continue;
    switch (*request) {
      case UserRequest::kHide: hidden_ = true; break;
      case UserRequest::kShow: hidden_ = false; break;
      case UserRequest::kToggle: hidden_ = !hidden_; break;
      case UserRequest::kReload: continue;  // the settings' owner's
    }
    states.push_back(hidden_);
  }
  // Each request its own confirmation, in order; of a burst only the last
  // few, as each replaces the one before on the screen.
  const size_t first = states.size() > kMostConfirmations ? states.size() - kMostConfirmations : 0;
  for (size_t i = first; i < states.size(); ++i) {
    mpvrpc::Reply<mpvrpc::Value> shown =
        player.ShowText(states[i] ? "Presence: hidden" : "Presence: shown", kConfirmationTime);
    if (!shown.answered()) return shown.error();
    if (!shown) log_(shown.error().text());
  }
  return std::nullopt;
}

Card::Shown Card::Compose(mpvrpc::Commands& player, ActivityResult cycle, const Now& now) {
  // Only what the cycle just before saw counts (see privacy), and only its
  // card may be confirmed.
  const std::optional<Checked> previous = std::exchange(checked_, std::nullopt);
  std::optional<Pending> held = std::exchange(held_, std::nullopt);
  if (cycle.nothing_playing || hidden_ || unreadable_) return {};
  if (settings_.paused == PausedCard::kClear && cycle.paused.value_or(false) &&
      !cycle.buffering.value_or(false)) {
    return {};
  }
  const bool private_folders = !settings_.hide_paths.empty();
  if (private_folders) {
    common::Result<Privacy> privacy = this->privacy(player, previous);
    if (!privacy) return Shown{std::nullopt, privacy.error()};
    if (*privacy == Privacy::kHidden) return {};
    if (*privacy == Privacy::kUnknown) return Shown{std::nullopt, std::nullopt, true};
  }
  discordrpc::Activity activity = std::move(cycle.activity);
  if (std::optional<common::Error> e = applyTimestamps(player, cycle, activity, now)) {
    return Shown{std::nullopt, std::move(e)};
  }
  bool real_video = false;
  if (settings_.activity_type == ActivityType::kAuto) {
    common::Result<bool> video = RealVideo(player, cycle);
    if (!video) return Shown{std::nullopt, video.error()};
    real_video = *video;
  }
  const std::string built_in_large_image = activity.LargeImageKey;
  if (std::optional<common::Error> e = applyTemplates(player, activity)) {
    return Shown{std::nullopt, std::move(e)};
  }
  ArtFacts art;
  if (std::optional<common::Error> e = askForArt(player, art)) return Shown{std::nullopt, std::move(e)};
  if (private_folders) {
    if (HasTemplate(settings_) || art.asked) {
      // The templates (and the art's tags) were asked for after the path:
      // had mpv gone on to a private file in between, they would be its.
      // The same path asked again shows that it did not.
      mpvrpc::Reply<mpvrpc::Value> again = player.GetPropertyAsSent("path");
      if (!again.answered()) return Shown{std::nullopt, again.error()};
      if (!again || again->text() != checked_->path) {
        checked_->file_events = player.FileEvents();
        return Shown{std::nullopt, std::nullopt, true};
      }
    }
    // Any file change since the cycle before's last request makes this
    // cycle's answers suspect, even one that went back to the same file
    // (public, private, public between two of its queries): mpv tells each
    // change to every client by its events.
    checked_->file_events = player.FileEvents();
    if (checked_->file_events != previous->file_events) return Shown{std::nullopt, std::nullopt, true};
  }
  Pending pending{std::move(cycle), std::move(art), activity.LargeImageKey != built_in_large_image, real_video,
                  std::move(activity)};
  if (private_folders) {
    // mpv may write a change's events some milliseconds after replies that
    // show the new file (tens of them, while it closes the old one): a
    // change during this cycle may be told only after its last reply. The
    // card waits for the next cycle, a second later, which sends it when it
    // has seen no change since this one (the checks above); its cover is
    // looked up only then.
    held_ = std::move(pending);
    if (!held) return Shown{std::nullopt, std::nullopt, true};
    return finish(std::move(*held));
  }
  return finish(std::move(pending));
}

Card::Shown Card::finish(Pending card) {
  // Only now, with the card known to be shown, may anything be looked up.
  discordrpc::Activity& activity = card.activity;
  std::string cover = applyArt(card.cycle, card.art, card.large_image_set, activity);
  activity.Type = ActivityTypeCode(settings_.activity_type, card.cycle, card.real_video);
  switch (settings_.status_display) {
    case StatusDisplay::kName: break;
    case StatusDisplay::kState: activity.StatusDisplayType = 1; break;
    case StatusDisplay::kDetails: activity.StatusDisplayType = 2; break;
  }
  CardIdentity identity = std::move(card.cycle.identity);
  identity.type = activity.Type;
  identity.status_display = activity.StatusDisplayType;
  identity.cover = std::move(cover);
  return Shown{std::move(activity), std::nullopt, false, std::move(identity)};
}

common::Result<Card::Privacy> Card::privacy(mpvrpc::Commands& player, const std::optional<Checked>& previous) {
  mpvrpc::Reply<mpvrpc::Value> path = player.GetPropertyAsSent("path");
  if (!path.answered()) return path.error();
  std::optional<std::string> text = path ? path->text() : std::nullopt;
  // No path: a file opening.
  if (!text || text->empty()) return Privacy::kUnknown;
  common::Result<bool> is_private = isPrivate(player, *text);
  if (!is_private) return is_private.error();
  checked_ = Checked{std::move(*text), player.FileEvents()};
  if (*is_private) return Privacy::kHidden;
  // The path is asked after the cycle's other queries: had mpv gone from a
  // private file to this one in between, the title and the rest would be
  // the private file's. The same path asked by the cycle before, whose
  // query came before all of this cycle's, and no file change told since
  // (see Compose), show that none fell in between; a file newly started is
  // shown from its second cycle on.
  return previous && previous->path == checked_->path ? Privacy::kShown : Privacy::kUnknown;
}

common::Result<bool> Card::isPrivate(mpvrpc::Commands& player, const std::string& path) {
  NamedPaths named = PathsNamedBy(path);
  if (named.undecidable) return true;
  for (const std::string& option : named.device_options) {
    mpvrpc::Reply<mpvrpc::Value> device = player.GetPropertyAsSent(option);
    if (!device.answered()) return device.error();
    // Unset (or unknown to this mpv): the system's own drive.
    if (std::optional<std::string> file = device ? device->text() : std::nullopt; file && !file->empty()) {
      named.local.push_back(std::move(*file));
    }
  }
  std::string cwd;
  if (std::any_of(named.local.begin(), named.local.end(), [](const std::string& p) { return !p.starts_with('/'); })) {
    // mpv keeps a file given on its command line as it was given, relative
    // to the folder mpv was started in.
    mpvrpc::Reply<mpvrpc::Value> wd = player.GetPropertyAsSent("working-directory");
    if (!wd.answered()) return wd.error();
    std::optional<std::string> dir = wd ? wd->text() : std::nullopt;
    if (!dir || !dir->starts_with('/')) return true;  // Where the file is cannot be told.
    cwd = std::move(*dir);
  }
  // Resolved now: a folder may have become a link, or been mounted, since
  // the last cycle.
  const std::vector<std::string> forms = FolderFormsNow(settings_.hide_paths);
  for (const std::string& local : named.local) {
    if (LocalPathIsPrivate(local, cwd, forms)) return true;
  }
  for (const std::string& text : named.texts) {
    if (TextHoldsFolder(text, forms)) return true;
  }
  return false;
}

std::optional<common::Error> Card::applyTimestamps(mpvrpc::Commands& player,
                                                   const ActivityResult& cycle,
                                                   discordrpc::Activity& activity, const Now& now) {
  switch (settings_.timestamps) {
    case TimestampsShown::kEnd: return std::nullopt;
    case TimestampsShown::kNone:
      activity.Timestamps = nullptr;
      return std::nullopt;
    case TimestampsShown::kElapsed:
    case TimestampsShown::kBoth: break;
  }
  // As the end: only while playing.
  std::optional<system_clock::time_point> start;
  if (cycle.paused.has_value() && !*cycle.paused) {
    std::optional<double> position = cycle.position;
    if (!cycle.position) {
      mpvrpc::Reply<mpvrpc::Value> asked = player.GetProperty("time-pos");
      if (!asked.answered()) return asked.error();
      if (asked) position = asked->number();
    }
    mpvrpc::Reply<mpvrpc::Value> speed = player.GetProperty("speed");
    if (!speed.answered()) return speed.error();
    const std::optional<double> rate = speed ? speed->number() : std::nullopt;
    if (position && rate && std::isfinite(*rate) && *rate > 0) {
      // The time played so far at the current speed, as the end is the
      // play time left.
      start = AddSaturating(now(), -SecondsToNanoseconds(std::max(*position, 0.0) / *rate));
    }
  }
  auto timestamps = std::make_shared<discordrpc::ActivityTimestamps>();
  timestamps->Start = start;
  if (settings_.timestamps == TimestampsShown::kBoth && activity.Timestamps) {
    timestamps->End = activity.Timestamps->End;
  }
  activity.Timestamps = timestamps->Start || timestamps->End ? std::move(timestamps) : nullptr;
  return std::nullopt;
}

std::optional<common::Error> Card::applyTemplates(mpvrpc::Commands& player,
                                                  discordrpc::Activity& activity) {
  for (size_t i = 0; i < kTemplateFields; ++i) {
    const auto field = static_cast<TemplateField>(i);
    const std::string& text = settings_.Template(field);
    if (text.empty()) continue;
    common::Result<Expansion> expansion = expandTemplate(player, text);
    if (!expansion) return expansion.error();
    // Why the built-in field stays, when it does.
    std::string& problem = expansion->problem;
    std::string& expanded = expansion->text;
    if (problem.empty() && IsImage(field) && expanded.size() > kMaxImageBytes) {
      problem = "the image is " + std::to_string(expanded.size()) + " bytes long, more than " +
                std::to_string(kMaxImageBytes);
    }
    if (!problem.empty()) {
      complain(field, std::string(TemplateKey(field)) + ": " + problem + "; the usual " +
                          (IsImage(field) ? "image" : "text") + " is shown");
      continue;
    }
    complained_[i] = false;
    // An empty result leaves the built-in field.
    if (!expanded.empty()) FieldOf(activity, field) = std::move(expanded);
  }
  return std::nullopt;
}

common::Result<Card::Expansion> Card::expandTemplate(mpvrpc::Commands& player, const std::string& text) {
  mpvrpc::Reply<std::string> expanded = player.ExpandText(text);
  if (!expanded.answered()) return expanded.error();
  if (expanded && MayHoldExpansionFailure(*expanded)) {
    mpvrpc::Reply<bool> failed = expansionFailed(player, text, *expanded);
    if (!failed.answered()) return failed.error();
    if (!failed) {
      expanded = mpvrpc::Reply<std::string>::FailureOf(failed);
    } else if (*failed) {
      return Expansion{std::string(), "mpv could not expand the template (it gave \"" + *expanded + "\")"};
    }
  }
  if (!expanded) return Expansion{std::string(), "mpv could not expand the template (" + expanded.error().text() + ")"};
  return Expansion{std::move(*expanded), std::string()};
}

mpvrpc::Reply<bool> Card::expansionFailed(mpvrpc::Commands& player, const std::string& text,
                                          std::string& expanded) {
  // Asked again with a fallback for each property that mpv would mark: the
  // fallback, which no value holds, shows whether one failed. A template
  // that names no such property cannot have failed that way.
  const std::string marked = WithFailureMark(text);
  if (marked == text) return false;
  mpvrpc::Reply<std::string> again = player.ExpandText(marked);
  if (!again) return mpvrpc::Reply<bool>::FailureOf(again);
  if (again->find(kFailureMark) != std::string::npos) return true;
  // The marks were a value's own: the text asked for the second time is
  // the newer.
  expanded = std::move(*again);
  return false;
}

std::optional<common::Error> Card::askForArt(mpvrpc::Commands& player, ArtFacts& facts) {
  const bool cover = settings_.cover_art != CoverArt::kNone;
  const bool links = settings_.links != Links::kNone;
  if (cover || links) {
    facts.asked = true;
    if (checked_) {
      facts.path = checked_->path;  // this cycle's privacy check asked it
    } else {
      mpvrpc::Reply<mpvrpc::Value> path = player.GetProperty("path");
      if (!path.answered()) return path.error();
      facts.path = path ? path->text().value_or("") : "";
    }
    const bool youtube = art::YouTubeVideoId(facts.path).has_value();
    const bool stream_link = links && art::IsWebLink(facts.path);
    if (!youtube && (cover || !stream_link)) {
      for (std::string_view tag : kReleaseIdTags) {
        mpvrpc::Reply<mpvrpc::Value> id = player.GetProperty(tag);
        if (!id.answered()) return id.error();
        if (!id || !id->text()) continue;
        facts.release_id = art::ReleaseId(*id->text()).value_or("");
        break;
      }
    }
  }
  for (size_t i = 0; i < kUserButtons; ++i) {
    const ButtonTemplates& t = settings_.buttons[i];
    if (t.label.empty() || t.url.empty()) continue;
    facts.asked = true;
    common::Result<std::optional<discordrpc::ActivityButton>> b = button(player, i);
    if (!b) return b.error();
    if (*b) facts.buttons.push_back(std::move(**b));
  }
  return std::nullopt;
}

common::Result<std::optional<discordrpc::ActivityButton>> Card::button(mpvrpc::Commands& player,
                                                                       size_t i) {
  const ButtonTemplates& t = settings_.buttons[i];
  std::string problem;
  // Expands `text` into `out` as applyTemplates does, or sets `problem`
  // (the first one); the error of a request without an answer.
  auto expand = [&](const std::string& text, std::string& out) -> std::optional<common::Error> {
    common::Result<Expansion> expansion = expandTemplate(player, text);
    if (!expansion) return expansion.error();
    if (!expansion->problem.empty()) {
      if (problem.empty()) problem = std::move(expansion->problem);
      return std::nullopt;
    }
    out = std::move(expansion->text);
    return std::nullopt;
  };
  std::string label;
  std::string url;
  if (std::optional<common::Error> e = expand(t.label, label)) return *e;
  if (std::optional<common::Error> e = expand(t.url, url)) return *e;
  if (problem.empty()) {
    if (label.empty() || url.empty()) return std::optional<discordrpc::ActivityButton>();  // Nothing to show.
    url = art::LinkEscaped(url);
    if (!art::IsWebLink(url)) {
      // Built in steps: g++ 12 at -O3 warns falsely on a literal + a
      // temporary string.
      problem = "\"";
      problem += url.substr(0, 80);
      if (url.size() > 80) problem += "...";
      problem += "\" is not an http(s) address of at most ";
      problem += std::to_string(discordrpc::kMaxURLBytes);
      problem += " bytes";
    }
  }
  bool& complained = button_complained_[i];
  if (!problem.empty()) {
    if (!complained) {
      std::string line = "button";
      line += std::to_string(i + 1);
      line += ": " + problem + "; the button is left out";
      log_(line);
    }
    complained = true;
    return std::optional<discordrpc::ActivityButton>();
  }
  complained = false;
  return std::optional<discordrpc::ActivityButton>(discordrpc::ActivityButton{std::move(label), std::move(url)});
}

std::string Card::applyArt(const ActivityResult& cycle, ArtFacts& facts, bool large_image_set,
                           discordrpc::Activity& activity) {
  std::string release = facts.release_id;
  std::string cover;
  if (finder_) {
    std::string image;
    if (std::optional<std::string> video = art::YouTubeVideoId(facts.path)) {
      // A video's own picture wins over any tag, and needs no request.
      image = art::YouTubeThumbnail(*video);
    } else {
      art::Album album{release, cycle.artist.value_or(""), cycle.album.value_or("")};
      if (!album.release_id.empty() || (!album.artist.empty() && !album.album.empty())) {
        if (std::optional<art::Cover> cover = finder_->Find(album)) {
          image = cover->image_url;
          if (release.empty()) release = cover->release_id;
        }
      }
    }
    // A large_image template the user set wins.
    if (!image.empty() && !large_image_set) {
      activity.LargeImageKey = image;
      cover = std::move(image);
    }
  }
  if (!facts.buttons.empty()) {
    // The user's buttons take the place of the automatic ones.
    activity.Buttons = std::move(facts.buttons);
    return cover;
  }
  if (settings_.links != Links::kAuto) return cover;
  if (art::IsWebLink(facts.path)) {
    const bool youtube = art::YouTubeVideoId(facts.path).has_value();
    activity.Buttons = {{youtube ? "Watch on YouTube" : "Open stream", facts.path}};
    activity.DetailsURL = facts.path;
  } else if (!release.empty()) {
    const std::string page = art::ReleasePageURL(release);
    activity.Buttons = {{"MusicBrainz", page}};
    activity.LargeImageURL = page;
  }
  return cover;
}

void Card::complain(TemplateField field, const std::string& line) {
  bool& complained = complained_[static_cast<size_t>(field)];
  if (complained) return;
  complained = true;
  log_(line);
}

}  // namespace bridge
