# Shared by the scripts: installs the Debian packages the project needs.
# shellcheck shell=bash

# Building the programs and their Debian package (scripts/package).
build_packages=(
  cmake ninja-build g++ pkg-config nlohmann-json3-dev libcurl4-openssl-dev
  dpkg-dev file
)

# Everything scripts/test needs: the above, the tests' compilers, libraries
# and peers, and the package checks (lintian, the manual page linter).
debian_packages=(
  "${build_packages[@]}"
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev
  mpv
  lintian mandoc
)

# install_missing PKG...: installs whichever of the named packages is missing.
install_missing() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  # sudo drops DEBIAN_FRONTEND from the environment; env passes it through.
  local as_root=(env DEBIAN_FRONTEND=noninteractive)
  [ "$(id -u)" -eq 0 ] || as_root=(sudo "${as_root[@]}")
  echo "Installing: ${missing[*]}"
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Installs whatever of debian_packages (and any names given) is missing.
install_debian_packages() {
  install_missing "${debian_packages[@]}" "$@"
}

# The chat-side RPC server the end-to-end tests run against, pinned by its
# lock file, into tests/e2e/arrpc/node_modules. Needs Node.js with npm.
# `npm ci` (which deletes and fetches node_modules again) runs only when what
# is installed does not match the lock file.
install_test_peers() {
  if ! command -v npm >/dev/null 2>&1; then
    install_debian_packages nodejs npm
  fi
  (
    cd tests/e2e/arrpc
    test_peers_match_lock || npm ci --no-audit --no-fund --loglevel=error >/dev/null
  )
}

# In the current folder: true when node_modules holds exactly the packages of
# package-lock.json: npm's record of the installed tree
# (node_modules/.package-lock.json) lists the same packages with the same
# versions and checksums, and each one's folder holds that version.
test_peers_match_lock() {
  node - <<'JS'
const fs = require("fs");
const read = (path) => JSON.parse(fs.readFileSync(path, "utf8"));
try {
  const wanted = read("package-lock.json").packages;
  delete wanted[""];
  const installed = read("node_modules/.package-lock.json").packages;
  const names = Object.keys(wanted).sort();
  const same =
    names.join("\n") === Object.keys(installed).sort().join("\n") &&
    names.every((name) =>
      wanted[name].version === installed[name].version &&
      wanted[name].integrity === installed[name].integrity &&
      read(name + "/package.json").version === wanted[name].version);
  process.exit(same ? 0 : 1);
} catch {
  process.exit(1);
}
JS
}
