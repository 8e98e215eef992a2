/*
 * Keeps the outcome of cover lookups on disk, one small JSON file per key, named by the key's
 * hash. Reading treats a missing, oversized, malformed or mismatched file as a plain miss, so a
 * damaged entry costs no more than a new lookup. Writing fills a temporary file and renames it
 * into place, so a reader meets either the old entry or the new one whole. An empty folder turns
 * both off.
 */
#include "art/cover_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"

namespace art {
namespace {

using std::chrono::system_clock;

// The largest entry file read: entries are a few hundred bytes.
constexpr std::streamsize kMaxEntryBytes = 16 * 1024;

// These words are the file format and must match StateFrom(), which turns an unknown word into a
// miss.
std::string_view StateName(CacheEntry::State s) {
  switch (s) {
    case CacheEntry::State::kFound: return "found";
    case CacheEntry::State::kNone: return "none";
    case CacheEntry::State::kFailed: return "failed";
  }
  return "none";
}

std::optional<CacheEntry::State> StateFrom(std::string_view name) {
  if (name == "found") return CacheEntry::State::kFound;
  if (name == "none") return CacheEntry::State::kNone;
  if (name == "failed") return CacheEntry::State::kFailed;
  return std::nullopt;
}

// Fractions of a second are dropped, so a time read back through At() can be slightly earlier than
// the one written.
int64_t Seconds(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

system_clock::time_point At(int64_t seconds) {
  return system_clock::time_point(std::chrono::seconds(seconds));
}

// FNV-1a, 64 bits: a file name for any key. The key is kept inside the
// file too, so two keys of the same name are told apart.
uint64_t Hash(std::string_view key) {
  uint64_t h = 14695981039346656037ull;
  // Unsigned bytes matter: a signed char of 0x80 or more would spread its sign over the upper
  // bits. A different hash would leave existing entries unfound.
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

common::Status MakeFolders(const std::string& folder) {
  // Makes each parent in turn, as mkdir adds one level only: /home, /home/u, /home/u/.cache and so
  // on. Starting at 1 skips the root slash; the last round, with no slash left, takes the whole
  // path.
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return common::Error::System("cannot make the cache folder " + folder, errno);
    }
    if (slash == std::string::npos) return {};
  }
}

}  // namespace

std::string CacheFolder() {
  // The override is taken as given, even if relative, while the two fallbacks count only as
  // absolute paths.
  if (const char* dir = std::getenv("MPV_PRESENCE_CACHE_DIR"); dir != nullptr && dir[0] != '\0') {
    return dir;
  }
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg) + "/mpv-presence";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::string(home) + "/.cache/mpv-presence";
  }
  return {};
}

std::string CoverCache::pathFor(std::string_view key) const {
  char name[32];
  // Padding to 16 hex digits gives every name the same length: 22 characters and the terminator,
  // within the 32.
  std::snprintf(name, sizeof name, "/%016llx.json", static_cast<unsigned long long>(Hash(key)));
  return folder_ + name;
}

std::optional<CacheEntry> CoverCache::Read(std::string_view key) const {
  if (folder_.empty()) return std::nullopt;
  std::ifstream in(pathFor(key), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxEntryBytes + 1, '\0');
  // Asks for one byte above the limit to tell a full-sized file from a larger one: 16384 bytes
  // pass, 16385 are a miss.
  in.read(text.data(), kMaxEntryBytes + 1);
  if (in.gcount() > kMaxEntryBytes) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));
  // With exceptions off, broken JSON comes back as a discarded value, which is not an object and
  // so a miss.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto text_of = [&](const char* name) -> std::optional<std::string> {
    const auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto int_of = [&](const char* name) -> std::optional<int64_t> {
    const auto it = j.find(name);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
  };
  const std::optional<std::string> stored_key = text_of("key");
  const std::optional<std::string> state = text_of("state");
  const std::optional<int64_t> written = int_of("written");
  // The stored key settles hash collisions: another key's entry under this name is a miss, and the
  // next Write() replaces it.
  if (!stored_key || *stored_key != key || !state || !written) return std::nullopt;
  const std::optional<CacheEntry::State> s = StateFrom(*state);
  if (!s) return std::nullopt;
  CacheEntry e;
  e.state = *s;
  e.image_url = text_of("image").value_or("");
  e.release_id = text_of("release").value_or("");
  e.written = At(*written);
  // Capped before the cast, so a huge count such as 5000000000 becomes 64 instead of being cut to
  // fit an int.
  e.failures = static_cast<int>(std::min<int64_t>(int_of("failures").value_or(0), 64));
  e.retry_at = At(int_of("retry_at").value_or(0));
  // A found entry is of no use without its image link.
  if (e.state == CacheEntry::State::kFound && e.image_url.empty()) return std::nullopt;
  return e;
}

common::Status CoverCache::Write(std::string_view key, const CacheEntry& entry) const {
  if (folder_.empty()) return {};
  if (common::Status made = MakeFolders(folder_); !made) return made;
  common::JsonWriter w;
  w.BeginObject();
  w.Key("key");
  w.String(key);
  w.Key("state");
  w.String(StateName(entry.state));
  w.Key("image");
  w.String(entry.image_url);
  w.Key("release");
  w.String(entry.release_id);
  w.Key("written");
  w.Int(Seconds(entry.written));
  w.Key("failures");
  w.Int(entry.failures);
  w.Key("retry_at");
  w.Int(Seconds(entry.retry_at));
  w.EndObject();
  const std::string text = w.Take() + "\n";
  const std::string path = pathFor(key);
  // A name no other bridge (nor another write of ours) uses at once.
  static std::atomic<unsigned> counter{0};
  // The temporary file sits beside its target, since rename() cannot cross file systems. O_EXCL
  // makes the open fail if the name is already there.
  const std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." +
                           std::to_string(counter.fetch_add(1));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return common::Error::System("cannot write the cover cache " + temp, errno);
  const ssize_t n = ::write(fd, text.data(), text.size());
  // Saved at once, because close() may change errno.
  const int write_errno = errno;
  // close() comes first in the condition so that the descriptor is released on every path. A short
  // write sets no errno and is reported as EIO.
  if (::close(fd) != 0 || n != static_cast<ssize_t>(text.size())) {
    ::unlink(temp.c_str());
    return common::Error::System("cannot write the cover cache " + temp, n < 0 ? write_errno : EIO);
  }
  // Replaces an earlier entry in one step.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Kept before unlink(), which may overwrite it.
    const int e = errno;
    ::unlink(temp.c_str());
    return common::Error::System("cannot write the cover cache " + path, e);
  }
  return {};
}

}  // namespace art
