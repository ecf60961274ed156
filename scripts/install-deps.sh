#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: apt-get runs only when something is missing, so a second call is free.
# Then it makes sure the page has a Node.js its tools run on (see page-node.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

PACKAGES=(
  build-essential g++ cmake make ninja-build pkg-config git lld libtsan2
  libsqlite3-dev libcurl4-openssl-dev libssh2-1-dev libssl-dev libzip-dev
  nlohmann-json3-dev libtomlplusplus-dev libspdlog-dev libfmt-dev uuid-dev
  libicu-dev libgtest-dev libgmock-dev googletest libbenchmark-dev clang-format
  vsftpd openssh-server openssh-client openssl curl python3 procps
  nodejs chromium fonts-dejavu-core
  libgtk-3-dev libayatana-appindicator3-dev xvfb xauth dbus-daemon
  libwebkit2gtk-4.1-dev webkit2gtk-driver
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
apt_updated=0
apt_install() {
  echo "Installing: $*"
  export DEBIAN_FRONTEND=noninteractive
  if [ $apt_updated -eq 0 ]; then
    $SUDO apt-get update -qq
    apt_updated=1
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "$@"
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  apt_install "${missing[@]}"
  # The servers are started by the test fixtures themselves, never as system services.
  for svc in vsftpd ssh; do
    if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
    if [ -x "/etc/init.d/$svc" ]; then $SUDO "/etc/init.d/$svc" stop >/dev/null 2>&1 || true; fi
  done
fi

# shellcheck source-path=SCRIPTDIR source=page-node.sh
. "$here/page-node.sh"
page_node_setup "$(dirname "$here")"
