# Shared by the scripts: installs the Debian packages the project needs.
# shellcheck shell=bash

debian_packages=(
  cmake ninja-build g++ pkg-config
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev nlohmann-json3-dev
  mpv
)

# Installs whatever of debian_packages (and any names given) is missing.
install_debian_packages() {
  local missing=()
  local pkg
  for pkg in "${debian_packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The chat-side RPC server the end-to-end tests run against, pinned by its
# lock file, into tests/e2e/arrpc/node_modules. Needs Node.js with npm.
install_test_peers() {
  if ! command -v npm >/dev/null 2>&1; then
    install_debian_packages nodejs npm
  fi
  (cd tests/e2e/arrpc && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
}
