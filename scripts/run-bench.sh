#!/usr/bin/env bash
# Runs every benchmark program of a build folder, one after another.
set -euo pipefail
# The page's own node where install-deps.sh fetched one (see page-node.sh).
PATH="$(cd "$(dirname "$0")/.." && pwd)/.tools/node/bin:$PATH"
build=${1:-build}
found=0
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b"
done
[ $found -eq 1 ] || echo "No benchmarks built in $build/bench."

# The page's budget: asset sizes after gzip and the Home view's first render.
echo "== web_budget"
KESTRIN_WEB_DIST="$(cd "$build" && pwd)/web/dist" node "$(dirname "$0")/../bench/web_budget.mjs"
