#!/bin/sh
# make run: boots TarnelDxe.efi in OVMF and opens its page in the setup browser (headless
# without a terminal). Options: --headless, --fresh, --shots DIR.
set -e
cd "$(dirname "$0")/../.."
exec python3 Platform/Ovmf/run.py "$@"
