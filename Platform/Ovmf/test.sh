#!/bin/sh
# The OVMF scenarios (make test-firmware): every boot is bounded by a hard timeout; boots run
# side by side (--jobs N, default half the cores), a chained one after the one it starts from.
set -e
cd "$(dirname "$0")/../.."
exec python3 Platform/Ovmf/scenarios.py "$@"
