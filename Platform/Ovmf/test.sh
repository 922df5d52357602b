#!/bin/sh
# The OVMF scenarios (make test-firmware): every boot is bounded by a hard timeout.
set -e
cd "$(dirname "$0")/../.."
exec python3 Platform/Ovmf/scenarios.py "$@"
