#!/bin/sh
# The Linux scenarios (make test-linux): apeiconfig under Debian's kernel on OVMF, boot by boot.
set -e
cd "$(dirname "$0")/../.."
exec python3 Platform/Linux/linux.py "$@"
