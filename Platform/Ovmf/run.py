"""make run: TarnelDxe.efi in OVMF, with the "APEI Configuration" page open in the firmware's
setup browser.

On a terminal the serial console is the terminal: change the settings, save (F10, then Y), leave
(Esc); the variable store is kept in build/ovmf/run/, so the next `make run` boots with what was
saved. Without a terminal (CI, pipes) the same boot runs headless and prints the variable, the
page as text and the driver's status-code log. --shots DIR also saves pictures of the page.
"""
import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(__file__))
import ovmf  # noqa: E402

RUN = os.path.join(ovmf.ROOT, "build", "ovmf", "run")
VARS = os.path.join(RUN, "vars.fd")

INTERACTIVE = ["getvar", "start", "browse cols={cols} rows={rows}", "getvar"]
HEADLESS = ["getvar", "start", "getvar", "installed", "browser snap:page esc", "getvar"]


def show_headless(boot):
    print(f"OVMF boot: {boot.seconds:.1f} s, exit {boot.returncode}{' (timed out)' if boot.timed_out else ''}")
    for step in ("load", "start"):
        for result in ovmf.results(boot, step):
            print(f"{step}: " + " ".join(f"{k}={v}" for k, v in result.items()))
    variables = ovmf.results(boot, "getvar")
    for when, found in zip(("before the start", "after the page"), (variables[:1] + variables[-1:])):
        shown = f"{found['data']} (attributes {found['attr']})" if "data" in found else found.get("status")
        print(f"ApeiConfig {when}: {shown}")
    rows, _ = ovmf.screen(boot, "page")
    print("\nThe page, as the firmware's setup browser draws it:")
    previous = None
    for row in rows:
        if row or previous:   # one blank line stands for a run of them
            print("  " + row)
        previous = row
    print("\nThe driver's status-code log:")
    for line in ovmf.log_lines(boot):
        print("  " + line[len("TARNEL-"):])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--headless", action="store_true", help="even on a terminal")
    parser.add_argument("--fresh", action="store_true", help="start from an empty variable store")
    parser.add_argument("--shots", metavar="DIR", help="also save PNG pictures of the page")
    parser.add_argument("--timeout", type=float, default=180, help="limit of a headless boot, in seconds")
    args = parser.parse_args()

    interactive = sys.stdin.isatty() and sys.stdout.isatty() and not args.headless and not args.shots
    size = shutil.get_terminal_size((80, 25))
    steps = [step.format(cols=size.columns, rows=size.lines) for step in INTERACTIVE] if interactive else HEADLESS
    if args.shots:
        steps = ["getvar", "start", "browser snap:page shot:apei-page esc", "getvar"]
    os.makedirs(RUN, exist_ok=True)
    boot = ovmf.prepare(os.path.join(RUN, "boot"), steps, variables=VARS, fresh=args.fresh)
    if interactive:
        print("Booting OVMF; the APEI Configuration page opens in a moment.\n"
              "Arrows move, Enter picks, F10 saves (then Y), Esc leaves. Ctrl-] stops QEMU.")
        ovmf.run(boot, timeout=4 * 3600, interactive=True)
        before, after = (ovmf.results(boot, "getvar") + [{}, {}])[:2]
        print(f"\nApeiConfig before: {before.get('data', before.get('status', '-'))}; "
              f"after: {after.get('data', after.get('status', '-'))}; kept in {VARS}")
        return 0 if boot.completed else 1
    ovmf.run(boot, timeout=args.timeout, shots=args.shots)
    show_headless(boot)
    if args.shots:
        print(f"\npictures in {args.shots}")
    return 0 if boot.completed else 1


if __name__ == "__main__":
    sys.exit(main())
