"""The driver under enforcing Secure Boot, as production platforms ship it: OVMF's Secure Boot
build, whose variables live behind SMM, with a store that holds keys (PK, KEK, db) and so enforces.

What enforcement means for the driver: the copy in the firmware volume is trusted as it is and
the DXE core starts it unsigned; a copy loaded from disk must be signed with a db key. The
harness is a boot program and must be signed too, or the boot manager refuses it.

Two stores: ours (build/secureboot/OVMF_VARS_4M.tarnel-keys.fd, keys made per build and enrolled
by Tools/SecureBoot/enroll.py, make secure-boot) and Debian's snakeoil one. The scenarios are rows
of scenarios.py (scenarios() below); make run --secure-boot boots through prepare() as well.
"""
import collections
import os
import shutil
import sys

import ovmf

sys.path.insert(0, os.path.join(ovmf.ROOT, "Tools", "SecureBoot"))
import enroll  # noqa: E402

SB = os.path.join(ovmf.ROOT, "build", "secureboot")
# OVMF's Secure Boot build as Debian ships it, and the same with the driver in its DXE volume.
CODE = "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd"
DISPATCH_CODE = os.path.join(ovmf.ROOT, "build", "ovmf", "OVMF_CODE_4M.secboot.tarnel.fd")

# Each store and the key of its db that signs the harness and the driver copies it trusts.
STORES = {
    "own": (os.path.join(SB, "OVMF_VARS_4M.tarnel-keys.fd"), "db"),
    "snakeoil": ("/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd", "snakeoil"),
}

# The driver copies on the boot disk: unsigned, signed by a key the store does not hold, signed
# with the store's db key.
UNSIGNED = "\\tarnel\\TarnelDxe.efi"
UNTRUSTED = "\\tarnel\\TarnelDxe.untrusted.efi"
SIGNED = "\\tarnel\\TarnelDxe.signed.efi"


def holds_keys(path):
    """Whether the variable store in path holds a platform key (then the firmware enforces)."""
    with open(path, "rb") as f:
        image = f.read()
    try:
        return bool(enroll.Store(image).live("PK", enroll.GLOBAL_GUID))
    except enroll.FormatError:
        return False


def signed(image, key):
    return os.path.join(SB, f"{image}.{key}.efi")


def machine(boot):
    """The SMM build hangs without SMM, and its variable flash must be reachable from SMM only."""
    args = ovmf.ovmf_machine(boot)
    args[args.index("-machine") + 1] += ",smm=on"
    return args + ["-global", "driver=cfi.pflash01,property=secure,value=on"]


def prepare(workdir, steps, variables=None, fresh=True, store="own", untrusted="untrusted", dispatch=True):
    """A boot under enforcing Secure Boot: a fresh copy of store's template unless variables names
    a kept store, and the harness signed with the store's db key. dispatch: the Secure Boot build
    with the driver in its volume and none on the disk; else Debian's build unchanged, with the
    driver on the disk three times: unsigned, signed with the key untrusted, signed with the db key."""
    template, key = STORES[store]
    needed = [(DISPATCH_CODE if dispatch else CODE, "make ovmf-image"), (template, "make secure-boot"),
              (signed("TarnelHarness", key), "make secure-boot")]
    copies = [] if dispatch else [(UNTRUSTED, signed("TarnelDxe", untrusted)), (SIGNED, signed("TarnelDxe", key))]
    for path, how in needed + [(image, "make secure-boot") for _, image in copies]:
        if not os.path.exists(path):
            raise SystemExit(f"{os.path.relpath(path, ovmf.ROOT)} is not there: run {how}")
    boot = ovmf.lay_out(workdir, steps, machine=machine, dispatch=dispatch)
    shutil.copy(signed("TarnelHarness", key), os.path.join(boot.disk, "EFI", "BOOT", "BOOTX64.EFI"))
    for name, image in copies:
        shutil.copy(image, os.path.join(boot.disk, *name.strip("\\").split("\\")))
    boot.code = needed[0][0]
    boot.variables = variables or os.path.join(workdir, "vars.fd")
    if fresh or not os.path.exists(boot.variables):
        shutil.copy(template, boot.variables)
    return boot


def layout(store, untrusted, dispatch):
    """prepare() for one row, called as scenarios.py calls ovmf.prepare."""
    def lay(workdir, steps, variables=None, fresh=True, **_):
        return prepare(workdir, steps, variables, fresh, store, untrusted, dispatch)
    return lay


# ---- checks --------------------------------------------------------------------------------------

def enforcing(c):
    """The firmware enforces: a refusal in this boot comes from Secure Boot."""
    c.field("secureboot", "secure-boot", "1")
    c.field("secureboot", "setup-mode", "0")


def refused(c, index, by, file):
    load = c.result("load", index)
    c.expect(load.get("status") == "Access Denied" and load.get("file") == file and ("by" in load) == (by == "path"),
             f"load[{index}] of {file} ({by}) {load}, want status Access Denied")


def loads(c):
    """Unsigned (from a buffer and by its path) and untrusted: refused, nothing of the driver
    installed or loaded, no record written; signed with the db key: loaded and started."""
    enforcing(c)
    c.field("getvar", "status", "Not Found", 0)
    for index, (by, file) in enumerate((("buffer", UNSIGNED), ("path", UNSIGNED), ("path", UNTRUSTED))):
        refused(c, index, by, file)
    c.expect(len(ovmf.results(c.boot, "start")) == 1, f"a refused image was started: {ovmf.results(c.boot, 'start')}")
    c.nothing_installed(0)
    c.field("image", "driver", "0", 0)
    c.field("getvar", "status", "Not Found", 1)
    c.field("load", "status", "Success", 3)
    c.field("load", "file", SIGNED, 3)
    c.field("start", "status", "Success", 0)
    c.installed(1)
    c.field("image", "driver", "1", 1)
    c.variable("01 00 00 00 00", 2)


LOAD_STEPS = ["secureboot", "getvar",
              "start", "start by=path", f"start file={UNTRUSTED} by=path",
              "installed", "image", "getvar",
              f"start file={SIGNED} by=path", "installed", "image", "getvar"]


# One boot: its store, the key its untrusted driver copy is signed with, the scenario whose store
# it keeps ("fresh": none), its steps and checks, and whether the driver sits in the volume.
ROW = collections.namedtuple("ROW", "name store untrusted kept steps check dispatch")


def scenarios(checks, keys):
    """The rows for scenarios.py's table and the keys they type, as (rows, {name: keys}, {name:
    prepare}). checks: the plain scenarios' check functions by name (their conditions hold here
    as well); keys: the keys of the firmware's own menus to the page and a save."""
    def every(*parts):
        return lambda c: [part(c) for part in parts]

    rows = [
        # The driver copies from disk, on our keys and on Debian's (where our db key is untrusted).
        ROW("secure-boot-loads-own-keys", "own", "untrusted", "fresh", LOAD_STEPS, loads, False),
        ROW("secure-boot-loads-snakeoil", "snakeoil", "db", "fresh", LOAD_STEPS, loads, False),
        # Dispatched from the volume on a first boot, then the firmware's own menus to the page and
        # a save; after a reboot the saved record is kept and the page shows it.
        ROW("secure-boot-dispatch-then-setup-menu", "own", "untrusted", "fresh",
            ["secureboot", "getvar", "installed", "image", "depex", "extract", "platform", "frontpage", "getvar"],
            every(enforcing, checks["dispatch_first_boot"], checks["setup_menu_save"],
                  lambda c: c.field("platform", "smm-base", "present")), True),
        ROW("secure-boot-setup-menu-kept", "own", "untrusted", "secure-boot-dispatch-then-setup-menu",
            ["secureboot", "getvar", "installed", "image", "browser snap:kept esc"],
            every(enforcing, checks["setup_menu_kept"], lambda c: checks["dispatched_image"](c, 1)), True),
    ]
    table = [(row.name, row.kept, row.steps, row.check) for row in rows]
    boots = {row.name: layout(row.store, row.untrusted, row.dispatch) for row in rows}
    return table, {"secure-boot-dispatch-then-setup-menu": keys}, boots
