#!/bin/sh
# Installs the Debian packages that the builds and the firmware tests need, when they are missing.
# Usage: Tools/install-deps.sh [qemu]   (qemu: also what the OVMF and U-Boot scenarios, make run and its tests need)
set -e
want="cmake make g++ clang lld llvm libclang-rt-dev googletest libgtest-dev libgmock-dev libbenchmark-dev libssl-dev python3 xz-utils"
for part in "$@"; do
  case "$part" in
    qemu) want="$want qemu-system-x86 ovmf u-boot-qemu mtools python3-pyte sbsigntool openssl" ;;
  esac
done
missing=""
for p in $want; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "installing:$missing"
  DEBIAN_FRONTEND=noninteractive apt-get install -y $missing >/dev/null || {
    apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y $missing >/dev/null; }
else
  echo "missing packages; run: sudo apt-get install -y$missing" >&2
  exit 1
fi
