#!/bin/sh
# Tools/compare.sh BASE: runs build/host's TarnelCompare (the module of the working tree) and the
# same program built with the module sources (Library/, ConfigUtility/, Include/) of revision BASE,
# everything else from the working tree, and prints how their traces differ: a unified diff of
# what the module does (statuses, outputs, calls, allocations, records, state left), then the
# calls that only moved to another function and the assertions that report another line in units
# whose lines nothing fixes (all but the driver's and the entry lists'). Exit status 0 when the
# behaviour is the same (moves are only reported), 1 when it differs, 2 when something could not
# be built or run.
set -eu
if [ $# -ne 1 ]; then
  echo "usage: $0 BASE (a revision, e.g. main or a665bde)" >&2
  exit 2
fi
root=$(git rev-parse --show-toplevel)
cd "$root"
base=$(git rev-parse --verify --quiet "$1^{commit}") || { echo "compare: $1 is no revision" >&2; exit 2; }
jobs=${JOBS:-4}
out=build/compare
scratch=$out/base-src

cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs" --target TarnelCompare >/dev/null || { echo "compare: the working tree does not build" >&2; exit 2; }

# The scratch copy: the working tree's files (tracked and new ones, not build/), then BASE's module,
# staged afresh and synced into the scratch tree by content, so that its build stays incremental
# (a file that changed gets a new time; one that did not keeps the time its objects were built at).
stage=$out/base-stage
rm -rf "$stage"
mkdir -p "$stage" "$scratch"
git ls-files -z --cached --others --exclude-standard | grep -zv '^build/' | xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
  tar --null -T - -cf - | tar -xf - -C "$stage"
rm -rf "$stage/Library" "$stage/ConfigUtility" "$stage/Include"
git archive "$base" Library ConfigUtility Include | tar -xf - -C "$stage"
python3 - "$stage" "$scratch" <<'SYNC'
import filecmp, os, shutil, sys
stage, scratch = sys.argv[1], sys.argv[2]
wanted = set()
for root, dirs, files in os.walk(stage):
    for name in files:
        rel = os.path.relpath(os.path.join(root, name), stage)
        wanted.add(rel)
        target = os.path.join(scratch, rel)
        if not os.path.isfile(target) or not filecmp.cmp(os.path.join(root, name), target, shallow=False):
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(os.path.join(root, name), target)
for root, dirs, files in os.walk(scratch):
    if os.path.relpath(root, scratch).split(os.sep)[0] == "build":
        continue
    for name in files:
        rel = os.path.relpath(os.path.join(root, name), scratch)
        if rel not in wanted:
            os.remove(os.path.join(root, name))
SYNC
(cd "$scratch" && cmake --preset host >/dev/null && cmake --build --preset host -j "$jobs" --target TarnelCompare >/dev/null) ||
  { echo "compare: the module of $1 does not build with this tree's emulator and TarnelCompare (log: cd $scratch && cmake --build --preset host --target TarnelCompare)" >&2; exit 2; }

start=$(date +%s)
"$scratch/build/host/Tools/Compare/TarnelCompare" -j "$jobs" >"$out/base.trace"
build/host/Tools/Compare/TarnelCompare -j "$jobs" >"$out/work.trace"
echo "compare: traces of $1 ($base) and the working tree in $out/ ($(($(date +%s) - start)) s)" >&2
exec python3 Tools/Compare/compare_traces.py "$out/base.trace" "$out/work.trace" --base-name "$1"
