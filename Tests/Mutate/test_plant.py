"""Tools/Mutate/plant.py on small sources: the faults it plants, the text it leaves alone, and the
scratch tree's write-back (Tools/Mutate/mutate.py) restoring a file's exact bytes."""
import os
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "Tools", "Mutate"))
import plant  # noqa: E402
import mutate  # noqa: E402

STATUSES = frozenset({"EFI_SUCCESS", "EFI_NOT_FOUND", "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED"})
LEVELS = frozenset({"DEBUG_INFO", "DEBUG_ERROR", "DEBUG_WARN"})


def mutants(body, path="Library/X/X.cpp", wrap=True):
    text = "VOID\nF (\n  VOID\n  )\n{\n" + body + "\n}\n" if wrap else body
    return [(m.op, m.before, m.after) for m in plant.find(path, text, STATUSES, LEVELS)]


class Plants(unittest.TestCase):
    def test_each_kind_of_fault(self):
        cases = [
            ("if (A == B) { G (); }", {("cmp-flip", "==", "!="), ("drop", "G ();", "(void) 0;")}),
            ("if (A < B) {}", {("cmp-flip", "<", ">="), ("cmp-strict", "<", "<=")}),
            ("if (A >= B) {}", {("cmp-flip", ">=", "<"), ("cmp-strict", ">=", ">")}),
            ("if (A && B) {}", {("logic", "&&", "||")}),
            ("if (!A) {}", {("not-drop", "!", "")}),
            ("X = 0x1F;", {("const+1", "0x1F", "0x20"), ("const-1", "0x1F", "0x1E"), ("drop", "X = 0x1F;", "(void) 0;")}),
            ("Y = 0u;", {("const+1", "0u", "1u"), ("drop", "Y = 0u;", "(void) 0;")}),
            ("return TRUE;", {("bool", "TRUE", "FALSE")}),
            ("return EFI_NOT_FOUND;", {("status", "EFI_NOT_FOUND", "EFI_SUCCESS"),
                                       ("status", "EFI_NOT_FOUND", "EFI_INVALID_PARAMETER")}),
            ("return EFI_SUCCESS;", {("status", "EFI_SUCCESS", "EFI_UNSUPPORTED")}),
            ("return Status;", {("status", "Status", "EFI_SUCCESS")}),
            # Outside a return a status is only turned into another error.
            ("if (Status == EFI_NOT_FOUND) {}", {("cmp-flip", "==", "!="),
                                                 ("status", "EFI_NOT_FOUND", "EFI_INVALID_PARAMETER")}),
            ('DEBUG ((DEBUG_INFO, "x"));', {("level", "DEBUG_INFO", "DEBUG_ERROR"),
                                           ("drop", 'DEBUG ((DEBUG_INFO, "x"));', "(void) 0;")}),
            ("DEBUG ((DEBUG_WARN, Y));", {("level", "DEBUG_WARN", "DEBUG_INFO"),
                                          ("drop", "DEBUG ((DEBUG_WARN, Y));", "(void) 0;")}),
            ("ASSERT_AT (P != NULL, 410);", {("cmp-flip", "!=", "=="), ("const+1", "410", "411"),
                                             ("const-1", "410", "409"),
                                             ("drop", "ASSERT_AT (P != NULL, 410);", "(void) 0;")}),
        ]
        for body, expected in cases:
            with self.subTest(body=body):
                self.assertEqual(set(mutants(body)), expected)

    def test_a_swapped_operator_keeps_its_place_in_a_chain(self):
        # (A && B) && C with the second && swapped is (A && B) || C, the first: (A || B) && C.
        found = {m.before: m.after for m in plant.find("a.cpp", "VOID F () { if (A && B && C) {} }", STATUSES, LEVELS)
                 if m.op == "logic"}
        self.assertEqual(found, {"A && B && C": "((A && B) || C)", "A && B": "((A) || B)"})

    def test_only_expression_statements_are_dropped(self):
        body = "\n".join([
            "UINTN  Count = 0;", "CHAR16  *Name = NULL;", "EFI_BOOT_SERVICES  *CONST  Bs = gBS;",
            "POOL_GUARD<CHAR16>  Text (AllocatePool (2));", "(VOID)Parameter;", "return;", "break;",
            "Count++;", "*Out = Count;", "(VOID)Call (1);", "Private->Field = Name;", "Done:", "Free (Name);"])
        drops = {b for op, b, _ in mutants(body) if op == "drop"}
        self.assertEqual(drops, {"Count++;", "*Out = Count;", "(VOID)Call (1);", "Private->Field = Name;", "Free (Name);"})

    def test_statements_under_control_words_and_in_lambdas_are_found(self):
        body = "if (A) G (); else H ();\nfor (I = 0; I < 2; I++) J ();\nK = [] { L (); return 1; } ();"
        drops = {b for op, b, _ in mutants(body) if op == "drop"}
        self.assertEqual(drops, {"G ();", "H ();", "J ();", "L ();", "K = [] { L (); return 1; } ();"})

    def test_text_that_is_no_code_is_left_alone(self):
        cases = [
            "// if (A == B) { X = 1; }",
            "/* A < B && C */",
            'Log (u"A == B && 1");',
            "Log ('=');",
            "#define LIMIT (A < 3 && B)",
            "#if A == 1 \\\n  && B > 2\n#endif",
            "static_assert (sizeof (X) == 4);",
            "UINT8  Buffer __attribute__ ((aligned (4)));",
        ]
        for body in cases:
            with self.subTest(body=body):
                found = [m for m in mutants(body) if not (m[0] == "drop" and m[1].startswith("Log"))]
                self.assertEqual(found, [])

    def test_template_brackets_are_no_comparisons(self):
        body = "P = static_cast<UINT8 *> (Q);\nR = reinterpret_cast<CONST UINT32 *> (S);\nif (I < N) {}"
        cmps = {(op, b) for op, b, _ in mutants(body) if op.startswith("cmp")}
        self.assertEqual(cmps, {("cmp-flip", "<"), ("cmp-strict", "<")})

    def test_a_headers_data_is_left_alone_and_its_code_is_not(self):
        header = ("#pragma once\n"
                  "inline EFI_GUID gXGuid = { 0x1, 0x2, 0x3, { 4, 5, 6, 7, 8, 9, 10, 11 } };\n"
                  "enum { KIND_A = 1, KIND_B = 2 };\n"
                  "struct LAYOUT { UINT8 A; UINT8 B[4]; };\n"
                  "template <typename T = VOID>\nclass GUARD {\n public:\n"
                  "  ~GUARD () { if (mP != nullptr) { FreePool (mP); } }\n  T *mP = nullptr;\n};\n"
                  "inline UINTN Twice (UINTN X) { return X * 2; }\n")
        found = set(mutants(header, "Include/Library/X.h", wrap=False))
        self.assertEqual(found, {("cmp-flip", "!=", "=="), ("drop", "FreePool (mP);", "(void) 0;"),
                                 ("const+1", "2", "3"), ("const-1", "2", "1")})
        # The same data in a .cpp file is the module's own table.
        self.assertIn(("const+1", "4", "5"), set(mutants(header, "Library/X/X.cpp", wrap=False)))

    def test_a_mutant_changes_only_its_span(self):
        text = "VOID F () {\r\n  if (Index <= Count) { Index = 7; }\r\n}\r\n"
        for m in plant.find("a.cpp", text, STATUSES, LEVELS):
            with self.subTest(id=m.id):
                changed = m.apply(text)
                self.assertEqual(changed[:m.start], text[:m.start])
                self.assertEqual(changed[m.start + len(m.after):], text[m.end:])
                self.assertEqual(text[:m.start] + m.before + text[m.end:], text)
        ids = {m.id for m in plant.find("a.cpp", text, STATUSES, LEVELS)}
        self.assertIn("a.cpp:2:13:cmp-strict", ids)


class Explained(unittest.TestCase):
    def test_an_entry_matches_its_mutant_by_the_line_and_not_by_its_number(self):
        text = "VOID F () {\n  Built     = !HasBlocks;\n  Other     = !HasBlocks;\n}\n"
        drops = [m for m in plant.find("Lib/A.cpp", text, STATUSES, LEVELS) if m.op == "drop"]
        entries = [("Lib/*.cpp", "drop", "Built = !HasBlocks;", "(void) 0;", "Built     = !HasBlocks;", "why")]
        lines = text.split("\n")
        found = [mutate.explanation(m, lines[m.line - 1], entries) for m in drops]
        self.assertEqual(found, ["why", None])
        moved = plant.find("Lib/A.cpp", "\n\n" + text, STATUSES, LEVELS)
        self.assertEqual(mutate.explanation(next(m for m in moved if m.op == "drop"), "  Built = !HasBlocks;", entries), "why")
        self.assertIsNone(mutate.explanation(drops[0], lines[drops[0].line - 1], [("Other/*.cpp",) + entries[0][1:]]))


    def test_the_file_gives_reasons_and_entries(self):
        text = ("# Header of the file.\n\n# Why the first two change nothing,\n# in two lines.\n"
                "Lib/*.cpp | drop | Built = !HasBlocks; -> (void) 0; | Built     = !HasBlocks;\n"
                "Lib/A.cpp | not-drop | ! -> | if (!Ready) {\n\nnot an entry\n")
        saved = mutate.EXPLAINED
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write(text)
        try:
            mutate.EXPLAINED = f.name
            entries = mutate.load_explained()
        finally:
            mutate.EXPLAINED = saved
            os.remove(f.name)
        self.assertEqual([e[:5] for e in entries],
                         [("Lib/*.cpp", "drop", "Built = !HasBlocks;", "(void) 0;", "Built     = !HasBlocks;"),
                          ("Lib/A.cpp", "not-drop", "!", "", "if (!Ready) {")])
        self.assertEqual({e[5] for e in entries}, {"Why the first two change nothing, in two lines."})


    def test_an_entry_whose_line_is_gone_is_stale(self):
        text = "VOID F () {\n  Built = !HasBlocks;\n}\n"
        mutants = plant.find("Lib/A.cpp", text, STATUSES, LEVELS)
        kept = ("Lib/*.cpp", "drop", "Built = !HasBlocks;", "(void) 0;", "Built = !HasBlocks;", "why")
        gone = ("Lib/*.cpp", "drop", "Old = 1;", "(void) 0;", "Old = 1;", "why")
        saved = mutate.load_explained
        try:
            mutate.load_explained = lambda: [kept, gone]
            self.assertEqual(mutate.stale_explanations(mutants, {"Lib/A.cpp": text}), [gone])
        finally:
            mutate.load_explained = saved


class ScratchTree(unittest.TestCase):
    def test_a_mutated_file_is_written_back_byte_for_byte(self):
        original = "// Grüße\r\nVOID F () { if (A == B) { G (); } }\r\n\t\n".encode("utf-8")
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "Library"))
            path = os.path.join(root, "Library", "X.cpp")
            second = os.path.join(root, "Library", "Y.cpp")
            for p in (path, second):
                with open(p, "wb") as f:
                    f.write(original)
            tree = mutate.Tree(0)
            tree.root = root
            text = original.decode("utf-8")
            for rel in ("Library/X.cpp", "Library/Y.cpp"):
                tree.original[rel] = original
            for m in plant.find("Library/X.cpp", text, STATUSES, LEVELS):
                tree.write(m.file, m.apply(text))
                with open(path, "rb") as f:
                    self.assertNotEqual(f.read(), original)
            # Moving to another file puts the first one back; so does the end of the run.
            tree.write("Library/Y.cpp", text.replace("==", "!="))
            with open(path, "rb") as f:
                self.assertEqual(f.read(), original)
            tree.restore()
            with open(second, "rb") as f:
                self.assertEqual(f.read(), original)

    def test_the_sync_copies_by_content_and_removes_what_is_gone(self):
        with tempfile.TemporaryDirectory() as root:
            mutate_root = mutate.ROOT
            try:
                mutate.ROOT = os.path.join(root, "live")
                tree = os.path.join(root, "tree")
                for rel, data in (("a.cpp", b"one"), ("sub/b.h", b"two")):
                    os.makedirs(os.path.dirname(os.path.join(mutate.ROOT, rel)), exist_ok=True)
                    with open(os.path.join(mutate.ROOT, rel), "wb") as f:
                        f.write(data)
                os.makedirs(os.path.join(tree, "build", "host"))
                with open(os.path.join(tree, "build", "host", "kept.o"), "wb") as f:
                    f.write(b"object")
                with open(os.path.join(tree, "stale.cpp"), "wb") as f:
                    f.write(b"gone")
                mutate.sync_tree(tree, ["a.cpp", "sub/b.h"])
                os.utime(os.path.join(tree, "a.cpp"), (1000, 1000))
                mutate.sync_tree(tree, ["a.cpp", "sub/b.h"])
                self.assertEqual(os.stat(os.path.join(tree, "a.cpp")).st_mtime, 1000)
                self.assertFalse(os.path.exists(os.path.join(tree, "stale.cpp")))
                self.assertTrue(os.path.exists(os.path.join(tree, "build", "host", "kept.o")))
                with open(os.path.join(tree, "sub", "b.h"), "rb") as f:
                    self.assertEqual(f.read(), b"two")
            finally:
                mutate.ROOT = mutate_root


if __name__ == "__main__":
    unittest.main()
