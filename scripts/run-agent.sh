#!/usr/bin/env bash
# Starts the console agent from a build folder.
set -euo pipefail
build=${1:-build}
if [ -x "$build/kestrin_agent_headless" ]; then
  exec "$build/kestrin_agent_headless" --headless
fi
echo "Built the Kestrin library, its tests and benchmarks in '$build'."
echo "The agent program itself (kestrin_agent_headless) is not part of this build yet."
