"""Tools/Compare/compare_traces.py on small traces: what counts as a difference in behaviour (and
fails the comparison), and what is only reported (a call made from another function, an
assertion of a unit whose lines nothing fixes that now reports another line)."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOOL = os.path.join(ROOT, "Tools", "Compare", "compare_traces.py")


def record(unit, line, text):
    """An assertion's status code as the trace shows it (backslashes escaped, as WideText writes them)."""
    return ('call ReportStatusCode() = EFI_SUCCESS type=0x90000002 level=0 text="ASSERT %s(%d): %s\\u000a"\t@SendStatusCode<DebugAssertAt'
            % (unit.replace("\\", "\\u005c"), line, text))


def trace(unit, line, caller="HiiGetString<CheckQuestion", status="EFI_SUCCESS"):
    """One situation: a call from Caller, an assertion of Unit at Line, and what it leaves."""
    return "\n".join([
        "== direct/example",
        "call AllocatePool(size=8) = %s ptr\t@%s" % (status, caller),
        record(unit, line, "Name != ((void *) 0)"),
        "assertion %s:%d Name != ((void *) 0)" % (unit, line),
        "pool held=0 bytes=0",
    ]) + "\n"


HII = "Library\\UefiHiiLib\\HiiLib"
DRIVER = "ConfigUtility\\TarnelDxe\\Tarnel"


class CompareTraces(unittest.TestCase):
    def run_on(self, base, work):
        with tempfile.TemporaryDirectory() as scratch:
            paths = []
            for name, text in (("base", base), ("work", work)):
                paths.append(os.path.join(scratch, name + ".trace"))
                with open(paths[-1], "w", encoding="utf-8") as f:
                    f.write(text)
            done = subprocess.run([sys.executable, TOOL] + paths, capture_output=True, text=True)
        return done.returncode, done.stdout

    def test_what_fails_and_what_is_only_reported(self):
        cases = [
            # (why, work trace, exit status, text the report must hold)
            ("same trace", trace(HII, 120), 0, None),
            ("library assertion on another line", trace(HII, 95), 0, "%s(120) -> %s(95)" % (HII, HII)),
            ("the driver's assertion on another line", trace(DRIVER, 95), 1, "-assertion %s:120" % DRIVER),
            ("the entry lists' assertion on another line", trace("AutoGen", 95), 1, "+assertion AutoGen:95"),
            ("library assertion from another unit", trace("Library\\UefiHiiLib\\HiiForm", 120), 1, "+assertion Library\\UefiHiiLib\\HiiForm:"),
            ("call made from another function", trace(HII, 120, caller="HiiGetString<CheckStoredQuestion"), 0,
             "@HiiGetString<CheckQuestion -> @HiiGetString<CheckStoredQuestion"),
            ("another status", trace(HII, 120, status="EFI_OUT_OF_RESOURCES"), 1, "+call AllocatePool(size=8) = EFI_OUT_OF_RESOURCES"),
        ]
        for why, work, status, shown in cases:
            with self.subTest(why):
                base = trace(DRIVER if "driver" in why else "AutoGen" if "entry" in why else HII, 120)
                code, report = self.run_on(base, work)
                self.assertEqual(code, status, report)
                if shown is not None:
                    self.assertIn(shown, report)

    def test_a_real_difference_is_shown_beside_a_moved_line(self):
        base = trace(HII, 120)
        work = trace(HII, 95).replace("pool held=0 bytes=0", "pool held=1 bytes=8")
        code, report = self.run_on(base, work)
        self.assertEqual(code, 1, report)
        self.assertIn("+pool held=1 bytes=8", report)


if __name__ == "__main__":
    unittest.main()
