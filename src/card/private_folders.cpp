/*
 * Decides whether a path, or a text that may contain paths, touches one of a set of folders.
 * FolderFormsNow turns the folders into a list of plain and resolved spellings, and both tests
 * compare against that list. LocalPathIsPrivate compares whole paths after cleaning and resolving
 * them, while TextHoldsFolder searches raw text. Nothing is cached here, so the forms must be
 * built again to take in a changed link.
 */
#include "card/private_folders.h"

#include <stdlib.h>

#include <memory>

#include "card/path_forms.h"
#include "common/path.h"

namespace bridge {
namespace {

// The file system's name for `path`, or empty when it has none.
std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  return real ? std::string(real.get()) : std::string();
}

bool InAny(std::string_view path, const std::vector<std::string>& forms) {
  for (const std::string& folder : forms) {
    if (PathInFolder(path, folder)) return true;
  }
  return false;
}

bool GoesOnAName(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == '~' || c >= 0x80;
}

bool HoldsFolder(std::string_view text, std::string_view folder) {
  if (folder == "/") return text.find('/') != std::string_view::npos;
  // A hit that runs on into a longer name does not end the search: in "/Privateer/Private" the one
  // at 0 fails on "e", the one at 10 ends the text and counts.
  for (size_t at = text.find(folder); at != std::string_view::npos; at = text.find(folder, at + 1)) {
    const size_t end = at + folder.size();
    if (end == text.size() || !GoesOnAName(static_cast<unsigned char>(text[end]))) return true;
  }
  return false;
}

}  // namespace

bool PathInFolder(std::string_view path, std::string_view folder) {
  // The test below would fail for the root: in "/a" the byte after "/" is "a", not a slash.
  if (folder == "/") return true;
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || path[folder.size()] == '/';
}

std::string ResolvedAsFarAsItExists(std::string_view path) {
  const std::string whole(path);
  if (std::string real = RealPath(whole); !real.empty()) return real;
  // The longest leading part that resolves, then the rest as written.
  for (size_t cut = whole.rfind('/'); cut != std::string::npos && cut > 0; cut = whole.rfind('/', cut - 1)) {
    // With only "/a" existing, "/a/b/c" is tried as "/a/b", then as "/a", and "b/c" is joined to
    // what "/a" resolves to.
    if (std::string real = RealPath(whole.substr(0, cut)); !real.empty()) {
      return common::JoinClean(real, std::string_view(whole).substr(cut + 1));
    }
  }
  return common::JoinClean("/", whole);
}

std::vector<std::string> FolderFormsNow(const std::vector<std::string>& folders) {
  std::vector<std::string> forms;
  for (const std::string& folder : folders) {
    std::string clean = common::JoinClean("/", folder);
    std::string real = ResolvedAsFarAsItExists(clean);
    forms.push_back(std::move(clean));
    if (real != forms.back()) forms.push_back(std::move(real));
  }
  return forms;
}

bool LocalPathIsPrivate(std::string_view path, std::string_view cwd, const std::vector<std::string>& forms) {
  const std::string clean = common::JoinClean(cwd, path);
  if (InAny(clean, forms) || InAny(ResolvedAsFarAsItExists(clean), forms)) return true;
  // If "/a/l" links to "/p/q", "/a/l/../x" cleans to "/a/x" but opens "/p/x", so the uncleaned
  // spelling is resolved too.
  const std::string opened = path.starts_with('/') ? std::string(path) : std::string(cwd) + "/" + std::string(path);
  return opened != clean && InAny(ResolvedAsFarAsItExists(opened), forms);
}

bool TextHoldsFolder(std::string_view text, const std::vector<std::string>& forms) {
  std::string variant(text);
  // The rounds test the text as given, decoded once and decoded twice: "%252F" becomes "%2F", then
  // "/".
  for (int round = 0; round < 3; ++round) {
    for (const std::string& folder : forms) {
      if (HoldsFolder(variant, folder)) return true;
    }
    std::string decoded = PercentDecoded(variant);
    if (decoded == variant) break;
    variant = std::move(decoded);
  }
  return false;
}

}  // namespace bridge
