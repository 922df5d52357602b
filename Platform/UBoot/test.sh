#!/bin/sh
# The U-Boot scenarios (make test-firmware): every boot is bounded by a hard timeout.
set -e
cd "$(dirname "$0")/../.."
exec python3 Platform/UBoot/uboot_scenarios.py "$@"
