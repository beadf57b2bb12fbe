#!/usr/bin/env bash
# The first thing to run on a fresh machine: installs what is missing, builds the jar for both
# architectures and takes the demo tour (a mount and a watched folder, shown step by step).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/dist.sh
exec bin/tessaline demo
