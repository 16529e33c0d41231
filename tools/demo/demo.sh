#!/usr/bin/env bash
# The main job, shown in a terminal.
set -euo pipefail
cd "$(dirname "$0")/../.."
echo "Nothing to demonstrate yet."
