#!/usr/bin/env bash
# scripts/install-deps.sh and the machine's services: a service that was there before is never
# stopped, disabled or masked, and a server package the script brings in is kept from starting
# (policy-rc.d) and left disabled. The package manager, the service manager, the init scripts and
# /usr/sbin are stand-ins that record their calls, put over the real ones by bind mounts in a
# private mount namespace of each case: nothing is installed and no service is touched.
set -uo pipefail

if [ "$(id -u)" -ne 0 ] || ! unshare -m --propagation private true 2>/dev/null; then
  echo "SKIP: needs root and a private mount namespace (unshare -m)"
  exit 77
fi

src_scripts=$(cd "$(dirname "$0")/../../scripts" && pwd)
sandbox=$(mktemp -d)
trap 'rm -rf "$sandbox"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A stand-in that records "<name> <arguments>" in the case's log and exits 0.
recorder() { # <file> <name> <log>
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$2" "$3" >"$1"
  chmod +x "$1"
}

# Runs install-deps.sh SET in a private mount namespace over the stand-ins of case folder <dir>.
run_case() { # <dir> <set> <apt exit code>
  local dir=$1 set=$2 apt_rc=$3 log=$1/calls
  mkdir -p "$dir/bin" "$dir/sbin" "$dir/init.d" "$dir/repo/scripts"
  : >"$log"
  cp "$src_scripts/install-deps.sh" "$src_scripts/page-node.sh" "$dir/repo/scripts/"
  # dpkg-query: every package is installed but those listed in <dir>/missing.
  cat >"$dir/bin/dpkg-query" <<EOF
#!/bin/sh
for p; do :; done
if grep -qx "\$p" "$dir/missing"; then printf 'unknown ok not-installed'; exit 1; fi
printf 'install ok installed'
EOF
  # apt-get: records its call and what policy-rc.d answers for a start while it installs.
  cat >"$dir/bin/apt-get" <<EOF
#!/bin/sh
echo "apt-get \$*" >>"$log"
if [ "\$1" = install ]; then
  if [ -x /usr/sbin/policy-rc.d ]; then /usr/sbin/policy-rc.d ssh start; echo "policy-rc.d \$?" >>"$log"
  else echo "policy-rc.d none" >>"$log"; fi
fi
[ "\$1" != install ] || exit $apt_rc
EOF
  chmod +x "$dir/bin/dpkg-query" "$dir/bin/apt-get"
  for t in systemctl service invoke-rc.d deb-systemd-invoke deb-systemd-helper; do recorder "$dir/bin/$t" "$t" "$log"; done
  for t in update-rc.d invoke-rc.d service; do recorder "$dir/sbin/$t" "$t" "$log"; done
  for s in ssh vsftpd; do recorder "$dir/init.d/$s" "/etc/init.d/$s" "$log"; done
  # The page's node is new enough and npm is there: the page's step fetches nothing.
  printf '#!/bin/sh\necho v24.24.0\n' >"$dir/bin/node"
  recorder "$dir/bin/npm" npm "$log"
  chmod +x "$dir/bin/node"
  unshare -m --propagation private bash -c '
    dir=$1 set=$2
    for f in dpkg-query apt-get systemctl; do
      [ -e "/usr/bin/$f" ] && mount --bind "$dir/bin/$f" "/usr/bin/$f"
    done
    mount --bind "$dir/sbin" /usr/sbin
    mkdir -p /etc/init.d && mount --bind "$dir/init.d" /etc/init.d
    PATH=$dir/bin:/usr/bin:/bin bash "$dir/repo/scripts/install-deps.sh" "$set"
  ' _ "$dir" "$set" >"$dir/out" 2>&1
  echo $? >"$dir/rc"
  # What the case's /usr/sbin holds afterwards.
  ls -A "$dir/sbin" | grep -vx -e update-rc.d -e invoke-rc.d -e service >"$dir/sbin-after" || true
}

# Lines of the log calling a service manager or an init script, but for `allowed` (a regex).
service_calls() { # <dir> <allowed regex>
  grep -vE '^(apt-get|policy-rc.d|npm) ' "$1/calls" | grep -vE "${2:-^$}" || true
}

# name | set | missing packages | foreign policy-rc.d | apt-get install's exit | apt-get asked for (in
# the script's order) | policy-rc.d's answer while installing | service calls allowed (a regex)
cases='
unrelated-missing    |test   |libzip-dev                    |no |0  |libzip-dev                |none|
console-missing      |console|libzip-dev libcurl4-openssl-dev|no |0  |libcurl4-openssl-dev libzip-dev|none|
nothing-missing      |test   |                              |no |0  |                          |    |
servers-new          |test   |openssh-server vsftpd git     |no |0  |git vsftpd openssh-server |101 |^(systemctl disable --quiet (ssh|vsftpd)\.service|update-rc\.d (ssh|vsftpd) disable)$
server-new-foreign   |test   |openssh-server                |yes|0  |openssh-server            |0   |^(systemctl disable --quiet ssh\.service|update-rc\.d ssh disable)$
server-install-fails |test   |openssh-server                |no |100|openssh-server            |101 |
'
while IFS='|' read -r name set missing foreign apt_rc want_apt want_policy allowed; do
  name=${name// /}
  [ -n "$name" ] || continue
  set=${set// /} foreign=${foreign// /} apt_rc=${apt_rc// /} want_policy=${want_policy// /}
  allowed=$(echo "$allowed" | sed 's/^ *//; s/ *$//')
  read -r -a missing_list <<<"$missing"
  read -r -a want_list <<<"$want_apt"
  dir=$sandbox/$name
  mkdir -p "$dir/sbin"
  printf '%s\n' "${missing_list[@]}" >"$dir/missing"
  foreign_policy='#!/bin/sh
# the administrator'"'"'s own
exit 0'
  if [ "$foreign" = yes ]; then
    printf '%s\n' "$foreign_policy" >"$dir/sbin/policy-rc.d"
    chmod 0755 "$dir/sbin/policy-rc.d"
  fi
  run_case "$dir" "$set" "$apt_rc"
  rc=$(cat "$dir/rc")
  if [ "$apt_rc" = 0 ]; then
    [ "$rc" = 0 ] || fail "$name: the script failed ($rc): $(cat "$dir/out")"
  else
    [ "$rc" != 0 ] || fail "$name: the script succeeded though apt-get failed"
  fi

  installs=$(grep '^apt-get install' "$dir/calls" || true)
  if [ ${#want_list[@]} -eq 0 ]; then
    [ -z "$installs" ] || fail "$name: apt-get ran though nothing is missing: $installs"
  else
    [ "$installs" = "apt-get install -y -qq --no-install-recommends ${want_list[*]}" ] ||
      fail "$name: apt-get was asked: '$installs'"
  fi
  if [ -n "$want_policy" ]; then
    got=$(grep '^policy-rc.d ' "$dir/calls" || true)
    [ "$got" = "policy-rc.d $want_policy" ] || fail "$name: while apt-get installed, '$got' (expected $want_policy)"
  fi

  unexpected=$(service_calls "$dir" "$allowed")
  [ -z "$unexpected" ] || fail "$name: calls to the services: $(echo "$unexpected" | tr '\n' ';')"
  if grep -qE -- '--now|stop|mask|restart|reload' "$dir/calls"; then
    fail "$name: a service was stopped or masked: $(grep -E -- '--now|stop|mask' "$dir/calls" | tr '\n' ';')"
  fi

  if [ "$foreign" = yes ]; then
    [ "$(cat "$dir/sbin/policy-rc.d" 2>/dev/null)" = "$foreign_policy" ] ||
      fail "$name: the policy-rc.d that was there is changed or gone"
  else
    [ ! -s "$dir/sbin-after" ] || fail "$name: left in /usr/sbin: $(tr '\n' ' ' <"$dir/sbin-after")"
  fi
done <<<"$cases"

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "All cases passed"
