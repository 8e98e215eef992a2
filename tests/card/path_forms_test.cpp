/*
 * Feeds PathsNamedBy the ways a player can be told what to open, from plain paths to nested
 * protocol prefixes, and checks which local paths come out. The result has four parts that are
 * checked together: the paths, the texts kept for a later search, a mark for forms that cannot be
 * decided, and the options that name a device instead. Two smaller tests pin down the content of
 * those texts and the percent decoding.
 */
#include "card/path_forms.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bridge {
namespace {

using Paths = std::vector<std::string>;

TEST(PathFormsTest, EachFormNamesTheLocalPathsItReads) {
  const std::string song = "/home/u/Private/song.wav";
  // Rows that stop early take the defaults of the last two fields: decidable, and no device
  // options.
  const struct {
    std::string form;
    Paths local;
    bool texts;  // kept for the search for a private folder's path
    bool undecidable = false;
    Paths device_options = {};
  } cases[] = {
      {song, {song}, false},
      {"Music/song.wav", {"Music/song.wav"}, false},
      {"/home/u/Private/a://b.wav", {"/home/u/Private/a://b.wav"}, false},
      {"./a://b.wav", {"./a://b.wav"}, false},
      {"https://example.org/home/u/Private/song.wav", {}, false},
      {"HTTP://example.org/x", {}, false},
      {"ytdl://abc", {}, false},
      {"file://" + song, {song}, true},
      {"file:///home/u/Pri%76ate/a%20b.wav", {"/home/u/Private/a b.wav"}, true},
      {"file://localhost/x.wav", {"/x.wav", "localhost/x.wav"}, true},
      {"archive://" + song + ".zip|/track.wav", {song + ".zip"}, true},
      {"archive:///home/u/My%20Private/a.zip|/t.wav", {"/home/u/My%20Private/a.zip", "/home/u/My Private/a.zip"},
       true},
      {"archive://archive%3A%2F%2F%2Fa%2Fb.zip%7C%2Fin.zip|/t.wav",
       {"archive%3A%2F%2F%2Fa%2Fb.zip%7C%2Fin.zip", "/a/b.zip"}, true},
      {"edl://" + song, {song}, true},
      {"edl://a.wav,0,10;/b.wav,start=3;file=/c.wav", {"a.wav", "/b.wav", "/c.wav"}, true},
      {"edl://%25%/home/u/Private/a,b;c.wav,5,2", {"/home/u/Private/a,b;c.wav"}, true},
      {"edl://%0x17%/home/u/Private/x,y.wav", {"/home/u/Private/x,y.wav"}, true},
      {"edl://# mpv EDL v0\n!new_stream\n!mp4_dash,init=/i.mp4\n/d.mp4\n", {"/i.mp4", "/d.mp4"}, true},
      {"edl://!global_tags,title=/not/a/file;/e.wav", {"/e.wav"}, true},
      {"edl://%99%short", {}, true, true},
      {"edl://%-1%x", {}, true, true},
      {"appending://" + song, {song}, true},
      {"slice://0-1000@" + song, {song}, true},
      {"slice://10@file://" + song, {song}, true},
      {"slice://10", {}, true, true},
      {"lavf://file:" + song, {song}, true},
      {"ffmpeg://" + song, {song}, true},
      {"lavf://concat:/a.wav|file:/b.wav|http://x/c.wav", {"/a.wav", "/b.wav"}, true},
      {"lavf://subfile,,start,0,end,9,,:/s.wav", {"/s.wav"}, true},
      {"lavf://crypto+file:/k.wav", {"/k.wav"}, true},
      {"lavf://cache:async:file:/z.wav", {"/z.wav"}, true},
      {"lavf://pipe:0", {}, true, true},
      {"lavf://http://example.org/a.wav", {}, true},
      {"av://file:" + song, {song}, true},
      {"av://v4l2:/dev/video0", {"/dev/video0"}, true},
      {"av://lavfi:amovie=/home/u/Private/a.wav", {"amovie=/home/u/Private/a.wav", "/home/u/Private/a.wav"}, true},
      {"concat:///a.wav|/b.wav", {"///a.wav", "/b.wav"}, true},
      {"file:" + song, {"file:" + song, song}, true},
      {"concat:/a.wav|/b.wav", {"concat:/a.wav|/b.wav", "/a.wav", "/b.wav"}, true},
      {"mf:///p/*.jpg", {"/p/*.jpg"}, true},
      {"mf://a.jpg,/b.jpg", {"a.jpg", "/b.jpg"}, true},
      {"mf://@/list.txt", {"/list.txt"}, true},
      {"unix:///run/s.sock", {"/run/s.sock"}, true},
      {"dvd://1//home/u/Private/film.iso", {"/home/u/Private/film.iso"}, true},
      {"dvd://", {}, true, false, {"dvd-device"}},
      {"bd://longest", {}, true, false, {"bluray-device"}},
      {"cdda://3", {}, true, false, {"cdda-device"}},
      {"memory://abc", {}, true},
      {"hex://2f686f6d65", {}, true},
      {"fd://3", {}, true, true},
      {"fdclose://3", {}, true, true},
      {"-", {}, false, true},
      {"weird://x|/home/u/link/a.wav,/b", {"/home/u/link/a.wav", "/b"}, true},
      {"appending://appending://appending://appending://appending://appending://appending://appending://"
       "appending:///deep",
       {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    const NamedPaths named = PathsNamedBy(c.form);
    EXPECT_EQ(named.local, c.local);
    // Only whether texts were kept is checked here; their content is checked in the next test.
    EXPECT_EQ(!named.texts.empty(), c.texts);
    EXPECT_EQ(named.undecidable, c.undecidable);
    EXPECT_EQ(named.device_options, c.device_options);
  }
}

TEST(PathFormsTest, TheTextsOfAFormHoldEveryLayerAndDecodedData) {
  const NamedPaths named = PathsNamedBy("slice://0@hex://2f686f6d65");
  // One entry for each layer from the outside in, then the decoded bytes: 2f 68 6f 6d 65 spell
  // /home, a path that neither of the written layers shows.
  EXPECT_EQ(named.texts, (Paths{"slice://0@hex://2f686f6d65", "hex://2f686f6d65", "/home"}));
}

TEST(PathFormsTest, PercentDecodingLeavesWhatIsNotAnEscape) {
  // %zz has no hex digits and %4 ends one digit short, so both stay as written; a decoder that
  // assumed two digits would read past the end.
  EXPECT_EQ(PercentDecoded("a%20b%2fc%zz%4"), "a b/c%zz%4");
  EXPECT_EQ(PercentDecoded("%41"), "A");
}

}  // namespace
}  // namespace bridge
