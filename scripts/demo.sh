#!/usr/bin/env bash
# Sets up corvane (Debian and Python packages, build) and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python examples/demo.py
