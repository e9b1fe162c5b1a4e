#!/usr/bin/env bash
# The Debian package of the existing build: made, validated, unpacked and
# started from the unpacked tree (tests/deb_package.py).
set -euo pipefail
exec python3 "$(dirname "$0")/deb_package.py"
