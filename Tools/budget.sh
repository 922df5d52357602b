#!/bin/sh
# The budget report: what the images cost in a firmware volume and what one start-up costs.
#   - size of build/firmware/TarnelDxe.efi (debug) and build/firmware/release/TarnelDxe.efi, per
#     section and LZMA-compressed (xz --format=lzma -9), and the five biggest functions of each
#     (from the linker map);
#   - instructions of one emulated start-up under callgrind (Tools/TarnelBoot of the "optimised"
#     host build, whose module is compiled with the firmware's optimisation), split into the
#     module's own code, the emulated platform, and the C/C++ runtime and libraries.
# Measured, not judged: the budgets themselves are tests (Tests/Image). `make budget` builds first.
# Usage: Tools/budget.sh [-n]    (-n: sizes only, no callgrind run)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
IMAGES="$ROOT/build/firmware/TarnelDxe.efi $ROOT/build/firmware/release/TarnelDxe.efi"
BOOT=${TARNEL_BOOT:-$ROOT/build/optimised/Tools/TarnelBoot}
SIZES_ONLY=0
[ "${1:-}" = "-n" ] && SIZES_ONLY=1

need () {
  command -v "$1" >/dev/null 2>&1 || { echo "budget: $1 is not installed ($2)" >&2; exit 1; }
}

need llvm-readobj "apt-get install llvm"
need xz "apt-get install xz-utils"

# The biggest functions of an image: each symbol of the code section runs to the next one.
biggest () {
  awk '
    function hex(text,   value, i) {
      value = 0
      for (i = 1; i <= length(text); i++) { value = value * 16 + index("0123456789ABCDEF", toupper(substr(text, i, 1))) - 1 }
      return value
    }
    $1 ~ /^0001:/ && $3 == ".text" { sub(/H$/, "", $2); end = hex($2); next }
    $1 ~ /^0001:/ && NF >= 3 { at = hex(substr($1, 6)); if (!(at in name)) { name[at] = $2; n++; order[n] = at } }
    END {
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (order[j] < order[i]) { t = order[i]; order[i] = order[j]; order[j] = t }
      for (i = 1; i <= n; i++) { size = ((i < n) ? order[i + 1] : end) - order[i]; print size, name[order[i]] }
    }' "$1" | sort -rn | head -n 5 | while read -r size symbol; do
    plain=$(llvm-undname "$symbol" 2>/dev/null | sed -n '2s/ __cdecl//p') || true
    case "$plain" in ""|error*) ;; *) symbol=$plain ;; esac
    printf '  %8d  %.100s\n' "$size" "$symbol"
  done
}

for IMAGE in $IMAGES; do
  [ -f "$IMAGE" ] || { echo "budget: no $IMAGE (make firmware)" >&2; exit 1; }
  echo "== Image: ${IMAGE#$ROOT/}"
  printf '%-10s %12d bytes\n' "file" "$(wc -c <"$IMAGE")"
  printf '%-10s %12d bytes\n' "lzma -9" "$(xz --format=lzma -9 -c "$IMAGE" | wc -c)"
  echo
  printf '%-10s %12s %12s\n' "section" "in memory" "in file"
  llvm-readobj --sections "$IMAGE" | awk '
    function hex(text,   value, i) {
      value = 0
      for (i = 3; i <= length(text); i++) { value = value * 16 + index("0123456789ABCDEF", toupper(substr(text, i, 1))) - 1 }
      return value
    }
    $1 == "Name:"        { name = $2 }
    $1 == "VirtualSize:" { virtual = hex($2) }
    $1 == "RawDataSize:" { printf "%-10s %12d %12d\n", name, virtual, $2 }'
  MAP=${IMAGE%.efi}.map
  echo "the five biggest functions (bytes, from ${MAP#$ROOT/}):"
  biggest "$MAP"
  echo
done

[ "$SIZES_ONLY" = 1 ] && exit 0
[ -x "$BOOT" ] || { echo "budget: no $BOOT (cmake --preset optimised && cmake --build --preset optimised --target TarnelBoot)" >&2; exit 1; }
need valgrind "apt-get install valgrind"
need callgrind_annotate "apt-get install valgrind"

SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT

# Instructions (Ir) counted only inside Emu::StartModule, that is from the dispatcher's call of
# the entry point to its return: the platform's own set-up is not counted. The split goes by the
# source file that the debug information names for each instruction (code inlined into the module
# counts as the module's). The module is built as in the firmware (-Oz, LTO); the emulator is not
# optimised, so compare its share with itself only.
measure () {
  label=$1
  shift
  out=$SCRATCH/callgrind.$label
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='Emu::StartModule*' \
    "$BOOT" "$@" >"$SCRATCH/boot.$label" 2>"$SCRATCH/valgrind.$label" || true
  echo "== Start-up, $label ($(head -n 1 "$SCRATCH/boot.$label"))"
  callgrind_annotate --inclusive=no --threshold=100 --auto=no "$out" 2>/dev/null | awk '
    /^ *[0-9,]+ +\(/ {
      count = $1; gsub(",", "", count)
      place = $0; sub(/^ *[0-9,]+ +\([ 0-9.%]+\) +/, "", place)
      if (place ~ /PROGRAM TOTALS/) { next }
      file = place; sub(/:.*/, "", file)
      if (file ~ /Platform\/Emulator\//) {
        part = "emulator"
      } else if (file ~ /(^|\/)(Library|ConfigUtility|Include)\//) {
        part = "module"; fn = place; sub(/ \[.*/, "", fn); if (match(fn, /(Library|ConfigUtility|Include)\//)) { fn = substr(fn, RSTART) }; module[fn] += count
      } else {
        part = "runtime"
      }
      total[part] += count; all += count
    }
    END {
      printf "  %-48s %12d\n", "module (Library/, ConfigUtility/, Include/)", total["module"]
      printf "  %-48s %12d\n", "emulated platform (Platform/Emulator/)", total["emulator"]
      printf "  %-48s %12d\n", "C/C++ libraries (mostly std:: in the emulator)", total["runtime"]
      printf "  %-48s %12d\n", "all", all
      print "  module functions with the most instructions:"
      n = 0
      for (fn in module) { order[++n] = fn }
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (module[order[j]] > module[order[i]]) { t = order[i]; order[i] = order[j]; order[j] = t }
      for (i = 1; i <= n && i <= 8; i++) printf "    %12d  %s\n", module[order[i]], substr(order[i], 1, 100)
    }'
  echo
}

measure "first boot (no ApeiConfig stored)"
measure "later boot (defaults stored)" 0100000000
