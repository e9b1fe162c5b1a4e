#!/usr/bin/env bash
# The application updating itself through serve: check, signed package,
# progress, replaced installation, restart in place (tests/update_e2e.py).
set -euo pipefail
exec python3 "$(dirname "$0")/update_e2e.py"
