"""make fidelity's reading and verdict (Tools/Fidelity/fidelity.py), on small fixtures."""
import os
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "Tools", "Fidelity"))
import fidelity  # noqa: E402


def run(name, *lines, ended=True):
    return fidelity.parse(name, "\n".join(list(lines) + (["FIDELITY-END situations=9"] if ended else [])))


def known(text):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write(textwrap.dedent(text))
    try:
        return fidelity.read_known(f.name)
    finally:
        os.unlink(f.name)


class Reading(unittest.TestCase):
    def test_lines_among_the_console_and_absent_situations(self):
        got = run("ovmf", "TARNEL-LOG 40 noise", "\x1b[0mFIDELITY a/one status=Success size=5\r",
                  "FIDELITY b/two absent=config-routing", "FIDELITY c/three x= y=1")
        self.assertEqual(got.order, ["a/one", "b/two", "c/three"])
        self.assertEqual(got.values("a/one"), {"status": "Success", "size": "5"})
        self.assertEqual(got.absent, {"b/two": "config-routing"})
        self.assertEqual(got.values("c/three"), {"x": "", "y": "1"})
        self.assertEqual(got.problems, [])

    def test_a_run_cut_short_and_the_emulators_own_failures_are_problems(self):
        self.assertTrue(run("u-boot", "FIDELITY a/one s=1", ended=False).problems)
        self.assertTrue(run("emulator", "FIDELITY-EMULATOR-FAILURE double FreePool").problems)

    def test_differences_field_by_field(self):
        ours = run("emulator", "FIDELITY a s=1 t=2", "FIDELITY b s=1", "FIDELITY c s=1", "FIDELITY d s=1")
        theirs = run("ovmf", "FIDELITY a s=1 t=3 u=4", "FIDELITY b absent=probe", "FIDELITY c s=1")
        self.assertEqual(fidelity.differences(ours, theirs),
                         [("a", "t", "2", "3"), ("a", "u", None, "4"), ("d", "(situation)", "present", "missing")])

    def test_known_differences_with_patterns_and_continued_reasons(self):
        entries = known("""
            # a comment
            [one]
            platform: ovmf
            rows: a/* b:f,g
            rows: c:h*
            option: --x
            reason: first line
              and the second.
            tests: T.a
        """)
        self.assertEqual(len(entries), 1)
        entry = entries[0]
        self.assertEqual(entry.rows, [("a/*", "*"), ("b", "f"), ("b", "g"), ("c", "h*")])
        self.assertEqual(entry.option, ["--x"])
        self.assertEqual(entry.reason, "first line and the second.")
        for situation, field, matches in (("a/z", "any", True), ("b", "g", True), ("b", "h", False), ("c", "hat", True), ("d", "f", False)):
            self.assertEqual(entry.matches(situation, field), matches, (situation, field))

    def test_a_listing_without_platform_reason_or_rows_is_refused(self):
        for text in ("[x]\nrows: a\nreason: r\n", "[x]\nplatform: ovmf\nrows: a\n", "[x]\nplatform: ovmf\nreason: r\n",
                     "[x]\nplatform: ovmf\nrows: a\nreason: r\nwhy: w\n"):
            with self.assertRaises(SystemExit, msg=text):
                known(text)


class Verdicts(unittest.TestCase):
    ENTRIES = """
        [listed]
        platform: ovmf
        rows: a:t
        option: --bare-header=from-form
        reason: r.
        [kept]
        platform: ovmf
        rows: k
        reason: r.
        [stale]
        platform: u-boot
        rows: nowhere
        reason: r.
    """

    def test_every_difference_listed_for_its_platform_and_every_listing_seen(self):
        entries = known(self.ENTRIES)
        verdict = fidelity.Verdict()
        verdict.listed("ovmf", [("a", "t", "1", "2"), ("k", "s", "1", "2"), ("a", "u", "1", "2")], entries)
        verdict.listed("u-boot", [], entries)
        self.assertEqual(len(verdict.explained["ovmf"]), 2)
        self.assertEqual(len(verdict.failures), 2, verdict.failures)
        self.assertIn("unexplained difference in a u", verdict.failures[0])
        self.assertIn("[stale] is listed but no longer seen", verdict.failures[1])

    def test_an_option_must_reproduce_the_platform(self):
        entries = known(self.ENTRIES)
        verdict = fidelity.Verdict()
        verdict.reproduced([("k", "s", "1", "2")], entries)
        self.assertEqual(verdict.failures, [], "a listing without an option may still differ")
        verdict.reproduced([("a", "t", "1", "2"), ("z", "s", "1", "2")], entries)
        self.assertEqual(len(verdict.failures), 2, verdict.failures)
        self.assertIn("[listed] says --bare-header=from-form answers as OVMF", verdict.failures[0])
        self.assertIn("no listing explains it", verdict.failures[1])


if __name__ == "__main__":
    unittest.main()
