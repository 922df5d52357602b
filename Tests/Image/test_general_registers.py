"""Every firmware image we build uses general registers only: no SSE, AVX, MMX or x87 instruction.

Firmware may hand over with the vector unit switched off (U-Boot's x86-64 stage leaves CR4.OSFXSR
clear, so the first SSE instruction faults), and nobody saves vector registers across a
notification. The images are disassembled with llvm-objdump and every instruction is looked at.
"""
import bisect
import os
import re
import struct
import subprocess
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FIRMWARE = os.environ.get("TARNEL_FIRMWARE_DIR", os.path.join(ROOT, "build", "firmware"))
# Images that must be there; any other *.efi the firmware build leaves (the release image, other
# drivers) is checked too.
REQUIRED = ["TarnelDxe.efi", "TarnelHarness.efi"]

INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
LABEL = re.compile(r"^[0-9a-f]+ <(.*)>:$")
PREFIXES = {"lock", "rep", "repe", "repne", "repz", "repnz", "data16", "data32", "addr32",
            "cs", "ds", "es", "fs", "gs", "ss", "notrack", "xacquire", "xrelease", "rex", "rex64"}
# xmm/ymm/zmm (SSE, AVX, AVX-512), mm (MMX), k (AVX-512 masks), st (x87 stack).
VECTOR_REGISTER = re.compile(r"%(?:[xyz]mm[0-9]+|mm[0-7]|k[0-7]|st)\b")
# Vector-unit instructions that name no vector register.
VECTOR_MNEMONICS = {"ldmxcsr", "stmxcsr", "vldmxcsr", "vstmxcsr", "vzeroupper", "vzeroall", "emms", "wait"}


def vector_use(line):
    """The instruction of an llvm-objdump line (AT&T syntax, no raw bytes) when it needs the
    vector or floating-point unit, else None."""
    m = INSTRUCTION.match(line)
    if not m:
        return None
    words = (m.group(2) + " " + m.group(3)).split()
    while words and words[0] in PREFIXES:
        words = words[1:]
    if not words:
        return None
    mnemonic, operands = words[0], " ".join(words[1:])
    # Symbol names in <...> are no operands.
    operands = re.sub(r"<[^>]*>", "", operands)
    # Every x87 and FPU-state instruction begins with 'f' (fld, fistp, fnstcw, fxsave, ...).
    if mnemonic.startswith("f") or mnemonic in VECTOR_MNEMONICS or VECTOR_REGISTER.search(operands):
        return " ".join(words)
    return None


def disassemble(path, start=None, stop=None):
    cmd = ["llvm-objdump", "-d", "--no-show-raw-insn", path]
    if start is not None:
        cmd += [f"--start-address={start:#x}", f"--stop-address={stop:#x}"]
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.splitlines()


def instructions(lines):
    """{address: instruction text} of an llvm-objdump listing."""
    found = {}
    for line in lines:
        m = INSTRUCTION.match(line)
        if m:
            found[int(m.group(1), 16)] = line
    return found


def sections(path):
    """(image base, [(name, virtual address, virtual size, executable)]) from the PE headers."""
    with open(path, "rb") as f:
        data = f.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    base = struct.unpack_from("<Q", data, pe + 24 + 24)[0]
    table = pe + 24 + optional_size
    found = []
    for index in range(count):
        name, size, address = struct.unpack_from("<8sII", data, table + 40 * index)
        flags = struct.unpack_from("<I", data, table + 40 * index + 36)[0]
        found.append((name.rstrip(b"\0").decode(), address, size, bool(flags & 0x20000000)))
    return base, found


PROCEDURE = re.compile(r"S_[GL]PROC32 \[size = \d+\] `(.*)`\s*\n\s*parent = \d+, end = \d+, "
                       r"addr = (\d+):(\d+), code size = (\d+)")


def procedures(image, pdb):
    """[(start, end, name)] of every function in the image, from its PDB. A linear sweep over the
    whole code section would also decode the jump tables that follow some functions as
    instructions; a function's code size ends before its table."""
    dump = subprocess.run(["llvm-pdbutil", "dump", "--symbols", pdb], check=True,
                          capture_output=True, text=True).stdout
    base, table = sections(image)
    found = {}
    for name, section, offset, size in PROCEDURE.findall(dump):
        start = base + table[int(section) - 1][1] + int(offset)
        found.setdefault((start, start + int(size)), name)   # identical folding: one range, several names
    return sorted((start, end, name) for (start, end), name in found.items())


def scan(lines, ranges=None):
    """(number of instructions, [(function, address, instruction)] of the vector ones). With
    ranges ([(start, end, name)]) only the instructions inside them count, named by their range."""
    count, found, function = 0, [], "?"
    ranges = sorted(ranges or [])
    at = 0
    for line in lines:
        label = LABEL.match(line)
        if label:
            function = label.group(1)
            continue
        m = INSTRUCTION.match(line)
        if not m:
            continue
        address = int(m.group(1), 16)
        if ranges:
            while at < len(ranges) and ranges[at][1] <= address:
                at += 1
            if at == len(ranges) or address < ranges[at][0]:
                continue
            function = ranges[at][2]
        count += 1
        use = vector_use(line)
        if use:
            found.append((function, m.group(1), use))
    return count, found


def scan_image(image, pdb):
    """scan() over the image's functions, and their ranges. Where the sweep is out of step at a
    function's start (after data it read as code), that function is disassembled on its own."""
    ranges = procedures(image, pdb)
    sweep = instructions(disassemble(image))
    addresses = sorted(sweep)
    listing = []
    for start, end, _ in ranges:
        inside = addresses[bisect.bisect_left(addresses, start):bisect.bisect_left(addresses, end)]
        if inside and inside[0] == start:
            listing += [sweep[address] for address in inside]
        else:
            own = instructions(disassemble(image, start, end))
            listing += [own[address] for address in sorted(own) if start <= address < end]
    return scan(listing, ranges), ranges


class Classifier(unittest.TestCase):
    def test_vector_and_x87_instructions_are_recognised(self):
        cases = [
            "   140001000:      \tmovaps\t%xmm6, 128(%rsp)",
            "   140001000:      \txorps\t%xmm0, %xmm0",
            "   140001000:      \tmovups\t(%rdx), %xmm1",
            "   140001000:      \tmovq\t%xmm0, %rax",
            "   140001000:      \tvmovdqu\t%ymm0, (%rcx)",
            "   140001000:      \tvpxord\t%zmm1, %zmm1, %zmm1",
            "   140001000:      \tkmovw\t%k1, %eax",
            "   140001000:      \tmovq\t%mm0, %rax",
            "   140001000:      \temms",
            "   140001000:      \tfldt\t16(%rsp)",
            "   140001000:      \tfistpll\t(%rax)",
            "   140001000:      \tfnstcw\t6(%rsp)",
            "   140001000:      \tfxch\t%st(1)",
            "   140001000:      \tfxsave\t(%rcx)",
            "   140001000:      \twait",
            "   140001000:      \tldmxcsr\t4(%rsp)",
            "   140001000:      \tvzeroupper",
            "   140001000:      \tdata16\t\tfldz",
            "   140001000:      \tcs\t\tfnop",
        ]
        for line in cases:
            with self.subTest(line=line):
                self.assertIsNotNone(vector_use(line))

    def test_general_register_instructions_pass(self):
        cases = [
            "   140001000:      \tmovq\t%rax, 8(%rsp)",
            "   140001000:      \tmovq\t%fs:40, %rax",
            "   140001000:      \tnopw\t%cs:(%rax,%rax)",
            "   140001000:      \tcs\t\tnopw\t(%rax,%rax)",
            "   140001000:      \trep\t\tstosb\t%al, %es:(%rdi)",
            "   140001000:      \tcallq\t0x140002000 <?FormatXmm@@YAXXZ>",
            "   140001000:      \tleaq\t-96(%rbp), %rsi",
            "   140001000:      \tmovzwl\t%r8w, %eax",
            "   140001000:      \tpushq\t%r15",
            "   140001000:      \tretq",
            "0000000140001000 <fldHelper>:",
            "Disassembly of section .text:",
        ]
        for line in cases:
            with self.subTest(line=line):
                self.assertIsNone(vector_use(line))

    def test_scan_names_the_function_and_counts_every_instruction(self):
        lines = ["0000000140001000 <Clear>:",
                 "   140001000:      \txorps\t%xmm0, %xmm0",
                 "   140001003:      \tmovups\t%xmm0, (%rcx)",
                 "",
                 "0000000140001010 <Add>:",
                 "   140001010:      \tleal\t1(%rcx), %eax",
                 "   140001013:      \tretq"]
        self.assertEqual(scan(lines), (4, [("Clear", "140001000", "xorps %xmm0, %xmm0"),
                                           ("Clear", "140001003", "movups %xmm0, (%rcx)")]))

    def test_only_the_functions_ranges_count(self):
        # A jump table behind Pick, read as code by the sweep, decodes as an x87 instruction.
        lines = ["   140001000:      \tjmpq\t*%rax",
                 "   140001002:      \tfdivr\t%st(6), %st",
                 "   140001004:      \t<unknown>",
                 "   140001010:      \tmovaps\t%xmm0, (%rcx)",
                 "   140001014:      \tretq"]
        ranges = [(0x140001000, 0x140001002, "Pick"), (0x140001010, 0x140001015, "Store")]
        self.assertEqual(scan(lines, ranges), (3, [("Store", "140001010", "movaps %xmm0, (%rcx)")]))


class Images(unittest.TestCase):
    def images(self):
        for name in REQUIRED:
            self.assertTrue(os.path.exists(os.path.join(FIRMWARE, name)),
                            f"{name} is missing in {FIRMWARE}: build it with `make firmware`")
        found = []
        for directory, subdirectories, files in os.walk(FIRMWARE):
            subdirectories[:] = [name for name in subdirectories if name != "CMakeFiles"]
            found += [os.path.join(directory, name) for name in files if name.endswith(".efi")]
        return sorted(found)

    def test_no_vector_or_x87_instruction_in_any_image(self):
        for path in self.images():
            with self.subTest(image=os.path.basename(path)):
                pdb = os.path.splitext(path)[0] + ".pdb"
                self.assertTrue(os.path.exists(pdb), f"{pdb} is missing: every image is linked with /debug")
                (count, found), ranges = scan_image(path, pdb)
                # Functions that the PDB does not know would go unchecked: the ranges must cover
                # nearly all code (the rest is alignment padding and jump tables).
                base, table = sections(path)
                code = sum(size for _, _, size, executable in table if executable)
                covered = sum(end - start for start, end, _ in ranges)
                self.assertGreater(covered, 0.95 * code, f"{path}: functions cover {covered} of {code} code bytes")
                self.assertGreater(count, covered // 8, f"{path}: only {count} instructions in {covered} bytes")
                shown = "\n".join(f"  {function} {address}: {use}" for function, address, use in found[:20])
                self.assertEqual(found, [], f"{path}: {len(found)} vector or x87 instructions, first ones:\n{shown}")


if __name__ == "__main__":
    unittest.main()
