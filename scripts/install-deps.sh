#!/usr/bin/env bash
# Installs the Debian packages of one part of the build: scripts/install-deps.sh SET, where SET is
#   console  the console agent (make run);
#   desktop  the desktop program and its page, over the console agent's;
#   test     the tests and benchmarks (make test, make tsan, make build, make bench, CI), over both;
#   format   clang-format (make format);
#   all      every one of them (the default).
# Idempotent: apt-get runs only when something is missing, so a second call is free. The desktop
# set and those over it then make sure the page has a Node.js its tools run on (see page-node.sh).
#
# The machine's services are none of the build's business: a service that was there before is
# never stopped, disabled, masked or reconfigured. The test fixtures start their own servers on
# loopback; a server package that this script brings in for them (openssh-server, vsftpd) is kept
# from starting while it is installed (Debian's policy-rc.d) and left disabled.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

CONSOLE_PACKAGES=(
  g++ make cmake pkg-config
  libsqlite3-dev libcurl4-openssl-dev libssh2-1-dev libssl-dev libzip-dev
  nlohmann-json3-dev libtomlplusplus-dev libspdlog-dev libfmt-dev uuid-dev libicu-dev
)
DESKTOP_PACKAGES=(
  libgtk-3-dev libayatana-appindicator3-dev libwebkit2gtk-4.1-dev fonts-dejavu-core
)
TEST_PACKAGES=(
  ninja-build lld libtsan2 git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  vsftpd openssh-server openssh-client openssl curl python3 procps systemd
  chromium xvfb xauth dbus-daemon webkit2gtk-driver
)
FORMAT_PACKAGES=(clang-format)
# Packages that bring a system service, and the unit each one installs.
declare -A SERVER_UNITS=([openssh-server]=ssh [vsftpd]=vsftpd)

set_name=${1:-all}
page_node=0
case "$set_name" in
  console) PACKAGES=("${CONSOLE_PACKAGES[@]}") ;;
  desktop) PACKAGES=("${CONSOLE_PACKAGES[@]}" "${DESKTOP_PACKAGES[@]}") page_node=1 ;;
  test) PACKAGES=("${CONSOLE_PACKAGES[@]}" "${DESKTOP_PACKAGES[@]}" "${TEST_PACKAGES[@]}") page_node=1 ;;
  format) PACKAGES=("${FORMAT_PACKAGES[@]}") ;;
  all)
    PACKAGES=("${CONSOLE_PACKAGES[@]}" "${DESKTOP_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${FORMAT_PACKAGES[@]}")
    page_node=1
    ;;
  *)
    echo "usage: $0 [console|desktop|test|format|all]" >&2
    exit 2
    ;;
esac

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

# Debian's maintainer scripts ask /usr/sbin/policy-rc.d whether they may start a service; 101
# says no. Ours is there only while apt-get installs the servers, and one that was there before
# is left as it is (it then decides).
POLICY=/usr/sbin/policy-rc.d
POLICY_MARK="# kestrin install-deps.sh: no service starts while the test servers are installed"
policy_ours=0
hold_services() {
  if [ -e "$POLICY" ] || [ -L "$POLICY" ]; then
    echo "$POLICY is there already: it decides whether the new servers start now"
    return 0
  fi
  printf '#!/bin/sh\n%s\nexit 101\n' "$POLICY_MARK" | $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod 0755 "$POLICY"
  policy_ours=1
}
release_services() {
  if [ $policy_ours -eq 1 ] && grep -qxF "$POLICY_MARK" "$POLICY" 2>/dev/null; then
    $SUDO rm -f "$POLICY"
  fi
  policy_ours=0
}
trap release_services EXIT

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
new_servers=()
for p in "${PACKAGES[@]}"; do
  if ! installed "$p"; then
    missing+=("$p")
    if [ -n "${SERVER_UNITS[$p]:-}" ]; then new_servers+=("$p"); fi
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ ${#new_servers[@]} -gt 0 ]; then hold_services; fi
  apt_install "${missing[@]}"
  release_services
  # The servers this run brought in do not start at the next boot either; only their own units
  # are touched, never one that was there before.
  for p in "${new_servers[@]}"; do
    unit=${SERVER_UNITS[$p]}
    if command -v systemctl >/dev/null 2>&1; then
      $SUDO systemctl disable --quiet "$unit.service" >/dev/null 2>&1 || true
    fi
    if command -v update-rc.d >/dev/null 2>&1 && [ -e "/etc/init.d/$unit" ]; then
      $SUDO update-rc.d "$unit" disable >/dev/null 2>&1 || true
    fi
    echo "$p is installed for the tests and left disabled: the fixtures start their own $unit"
  done
fi

if [ $page_node -eq 1 ]; then
  # shellcheck source-path=SCRIPTDIR source=page-node.sh
  . "$here/page-node.sh"
  page_node_setup "$(dirname "$here")"
fi
