#!/usr/bin/env bash
# The systemd unit of docs/kestrin-agent.service: the README shows it as it is, systemd takes it
# (systemd-analyze verify, with the built console agent in the place of the installed one), and
# its sandbox rates at most 5.0 (systemd-analyze security --offline=yes). Without systemd-analyze
# only the first is checked, and the test says it skipped the rest.
# Usage: unit_test.sh <build folder>
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?the build folder}" && pwd)
unit=$root/docs/kestrin-agent.service
sandbox=$(mktemp -d)
trap 'rm -rf "$sandbox"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The README's block after the line that names the unit's path is the file itself.
awk '/^`\/etc\/systemd\/system\/kestrin-agent.service`/ { named = 1; next }
     named && /^```$/ { if (inside) exit; inside = 1; next }
     inside { print }' "$root/README.md" >"$sandbox/readme.service"
cmp -s "$sandbox/readme.service" "$unit" ||
  fail "the README's unit differs from docs/kestrin-agent.service: $(diff "$sandbox/readme.service" "$unit" | head -5)"
# The lines an administrator relies on.
for line in 'Restart=on-failure' 'TimeoutStopSec=75' 'KillSignal=SIGTERM' 'UMask=0077' 'NoNewPrivileges=yes' \
  'ProtectSystem=strict' 'ReadWritePaths=/var/lib/kestrin' 'PrivateTmp=yes' 'ProtectHome=yes'; do
  grep -qx "$line" "$unit" || fail "the unit has no line $line"
done
grep -q '^ExecStartPre=-/usr/bin/timeout 180 ' "$unit" || fail "the unit does not wait for the dashboard, bounded"

if ! command -v systemd-analyze >/dev/null 2>&1; then
  [ $failures -eq 0 ] || exit 1
  echo "SKIP: no systemd-analyze here; the README's unit is the file's"
  exit 77
fi

mkdir -p "$sandbox/units"
sed "s#/usr/local/bin/kestrin_agent_headless#$build/kestrin_agent_headless#" "$unit" \
  >"$sandbox/units/kestrin-agent.service"
if ! out=$(systemd-analyze verify "$sandbox/units/kestrin-agent.service" 2>&1); then
  fail "systemd-analyze verify: $out"
fi
[ -z "$out" ] || fail "systemd-analyze verify warns: $out"

cp "$unit" "$sandbox/kestrin-agent.service"
report=$(cd "$sandbox" && systemd-analyze security --offline=yes kestrin-agent.service 2>&1)
score=$(echo "$report" | sed -n 's/.*Overall exposure level for kestrin-agent.service: \([0-9.]*\).*/\1/p')
if [ -z "$score" ]; then
  fail "no rating: $report"
elif ! awk -v s="$score" 'BEGIN { exit !(s <= 5.0) }'; then
  fail "the unit rates $score, above 5.0"
else
  echo "The unit rates $score"
fi

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "All checks passed"
