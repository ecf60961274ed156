#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: apt-get runs only when something is missing, so a second call is free.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake make ninja-build pkg-config git lld
  libsqlite3-dev libcurl4-openssl-dev libssh2-1-dev libssl-dev libzip-dev
  nlohmann-json3-dev libtomlplusplus-dev libspdlog-dev libfmt-dev uuid-dev
  libicu-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  vsftpd openssh-server openssh-client openssl curl python3 procps
  nodejs chromium fonts-dejavu-core
  libgtk-3-dev libayatana-appindicator3-dev xvfb xauth dbus-daemon
  libwebkit2gtk-4.1-dev webkit2gtk-driver
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The servers are started by the test fixtures themselves, never as system services.
for svc in vsftpd ssh; do
  if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
  if [ -x "/etc/init.d/$svc" ]; then $SUDO "/etc/init.d/$svc" stop >/dev/null 2>&1 || true; fi
done
