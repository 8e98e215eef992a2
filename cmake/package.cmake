# The Debian package: `cpack -G DEB` in the build folder (scripts/package
# makes it from a clean Release build). It holds what `cmake --install`
# installs, under /usr.
set(MPV_PRESENCE_MAINTAINER "mpv-presence authors <mpv-presence@example.org>" CACHE STRING
  "The package's maintainer, as \"Name <address>\"")

# A native Debian package carries a changelog in Debian's format: one entry
# for this version, dated at configure time (or at SOURCE_DATE_EPOCH when set,
# for reproducible builds).
string(TIMESTAMP MPV_PRESENCE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in changelog @ONLY)
install_gzipped(${CMAKE_CURRENT_BINARY_DIR}/changelog ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mpv-presence)
set(CPACK_PACKAGE_VENDOR "the mpv-presence authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "show what mpv is playing as your Discord presence")
# Lines of at most 80 characters, as Debian wants them.
set(CPACK_PACKAGE_DESCRIPTION [[
mpv-presence runs beside the mpv media player and shows what it is playing
(title and tags, position and duration, pause and loop state, playlist
place) as the user's presence in the Discord desktop client, over the
client's local RPC socket. It reconnects when the chat application comes
and goes, and stops when mpv quits. The package also holds
presence-monitor, a stand-in for the chat application that prints what
it is sent.]])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${MPV_PRESENCE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: what dpkg-shlibdeps finds the programs linked with, after
# libcurl4, which the bridge loads at run time for cover art (so
# dpkg-shlibdeps cannot see it; libcurl4 itself recommends the
# ca-certificates its TLS checks need).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS mpv)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PROJECT_HOMEPAGE_URL})

include(CPack)
