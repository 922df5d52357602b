#!/usr/bin/env python3
"""Compares two TarnelCompare traces: a unified diff of their behaviour (each line without its
calling-function column, and without the line numbers of assertions in units whose lines nothing
fixes), then, for the situations that behave the same, the calls that were made from another
function and the assertions that report another line. Exit status 0 when the behaviour is the
same (moved calls and assertion lines are only reported), 1 otherwise."""
import argparse
import difflib
import re
import sys
from collections import OrderedDict

# The units whose assertion lines the module's contract fixes: the driver's and the entry lists'.
PINNED_UNITS = ("ConfigUtility\\TarnelDxe\\Tarnel", "AutoGen")

# An assertion's line as a status code record shows it ("ASSERT unit(line): ", backslashes as
# \u005c) and as the closing list of assertions shows it ("assertion unit:line ").
ASSERTION_LINE = re.compile(r'(?P<lead>ASSERT (?P<unit>[^\s(]+)\()(?P<line>\d+)(?=\): )|'
                            r'(?P<lead2>^\s*assertion (?P<unit2>\S+):)(?P<line2>\d+)(?= )')


def unit_name(text):
    return text.replace("\\u005c", "\\")


def assertion_lines(line):
    """The line with the assertion line numbers of unpinned units left out, and those numbers as
    (unit, number) pairs."""
    found = []

    def blank(match):
        lead = match.group("lead") or match.group("lead2")
        unit = unit_name(match.group("unit") or match.group("unit2"))
        number = match.group("line") or match.group("line2")
        if unit in PINNED_UNITS:
            return lead + number
        found.append((unit, number))
        return lead + "_"

    return ASSERTION_LINE.sub(blank, line), found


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
    return assertion_lines(line.split("\t@", 1)[0])[0]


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
    changed, moved, relined = [], OrderedDict(), OrderedDict()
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
            old_numbers, new_numbers = assertion_lines(old_line)[1], assertion_lines(new_line)[1]
            for (unit, old_number), (_, new_number) in zip(old_numbers, new_numbers):
                if old_number != new_number:
                    relined.setdefault((unit, old_number, new_number), [0, name])[0] += 1
    if moved:
        print("== calls made from another function (same behaviour): service, %s -> working tree, times, first situation" % args.base_name)
        for (service, old, new), (times, first) in moved.items():
            print("%s  @%s -> @%s  %d  %s" % (service, old, new, times, first))
    if relined:
        print("== assertions on another line (units whose lines nothing fixes): %s -> working tree, times, first situation" % args.base_name)
        for (unit, old, new), (times, first) in relined.items():
            print("%s(%s) -> %s(%s)  %d  %s" % (unit, old, unit, new, times, first))
    print("compare: %d of %d situations behave differently; %d kinds of moved call, %d moved assertion lines (reported only)" %
          (len(changed), len(names), len(moved), len(relined)), file=sys.stderr)
    return 1 if changed else 0


if __name__ == "__main__":
    sys.exit(main())
