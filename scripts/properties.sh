#!/usr/bin/env bash
# The property tests under the long Hypothesis profile: many more examples,
# larger matrices, and new random ones on every run (a failure is saved in
# .hypothesis/ and replayed first the next time). Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
export HYPOTHESIS_PROFILE=long
exec .venv/bin/python -m pytest tests/test_properties.py --hypothesis-show-statistics "$@"
