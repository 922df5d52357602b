#!/usr/bin/env python3
"""Compares two TarnelCompare traces: a unified diff of their behaviour (each line without its
calling-function column), then, for the situations that behave the same, the calls that were
made from another function (grouped, with the first situation that shows each). Exit status 0
when both traces are the same, 1 otherwise."""
import argparse
import difflib
import sys
from collections import OrderedDict


def situations(path):
    """The trace as {situation name: [lines]} in trace order."""
    found = OrderedDict()
    lines = None
    with open(path, encoding="utf-8", errors="replace") as trace:
        for line in trace:
            line = line.rstrip("\n")
            if line.startswith("== "):
                lines = found.setdefault(line[3:], [])
            elif lines is not None:
                lines.append(line)
    return found


def behaviour(line):
    return line.split("\t@", 1)[0]


def site(line):
    parts = line.split("\t@", 1)
    return parts[1] if len(parts) == 2 else ""


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("base")
    parser.add_argument("work")
    parser.add_argument("--base-name", default="base")
    args = parser.parse_args()
    base, work = situations(args.base), situations(args.work)
    names = list(base) + [name for name in work if name not in base]
    changed, moved = [], OrderedDict()
    headed = False
    for name in names:
        old = [behaviour(line) for line in base.get(name, [])]
        new = [behaviour(line) for line in work.get(name, [])]
        if name not in base or name not in work or old != new:
            changed.append(name)
            if not headed:
                print("--- %s\n+++ working tree" % args.base_name)
                headed = True
            # Each situation's hunks under its own name, so that a hunk far down still says where it is.
            print("== " + name + ("" if name in base else " (not in %s)" % args.base_name) +
                  ("" if name in work else " (not in the working tree)"))
            for line in list(difflib.unified_diff(old, new, n=3, lineterm=""))[2:]:
                print(line)
            continue
        for old_line, new_line in zip(base[name], work[name]):
            if site(old_line) != site(new_line):
                key = (behaviour(old_line).strip().split("(", 1)[0], site(old_line), site(new_line))
                moved.setdefault(key, [0, name])[0] += 1
    if moved:
        print("== calls made from another function (same behaviour): service, %s -> working tree, times, first situation" % args.base_name)
        for (service, old, new), (times, first) in moved.items():
            print("%s  @%s -> @%s  %d  %s" % (service, old, new, times, first))
    print("compare: %d of %d situations behave differently, %d kinds of moved call" % (len(changed), len(names), len(moved)),
          file=sys.stderr)
    return 1 if changed or moved else 0


if __name__ == "__main__":
    sys.exit(main())
