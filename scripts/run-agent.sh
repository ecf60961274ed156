#!/usr/bin/env bash
# Starts the console agent from a build folder with its defaults: data in ~/.kestrin-agent,
# dashboard http://localhost:3001. Without an API key it registers nowhere and runs its cron
# scheduler and an empty folder watcher until Ctrl+C. Arguments after the build folder go to
# the agent (after --headless), e.g. scripts/run-agent.sh build -d https://dash.example -k KEY.
set -euo pipefail
build=${1:-build}
[ $# -gt 0 ] && shift
bin="$build/kestrin_agent_headless"
if [ ! -x "$bin" ]; then
  echo "$bin is missing: build it first (make build)." >&2
  exit 1
fi
exec "$bin" --headless "$@"
