"""Finds the places in a C++ source where one small fault can be planted, and plants it.

A fault is one edit of the text: a span of the source replaced by another text. The finder reads
the source as tokens (comments, strings, character literals and preprocessor lines are never
touched) and knows just enough of the language to tell code from data:

- in a .cpp file every token outside preprocessor lines, static_assert and attributes is a place;
- in a header only the bodies of functions (inline functions, templates, lambdas) are: a header's
  data (GUIDs, enumerations, layouts) is shared by the module, the emulated firmware and the
  tests that build their expectations from it, so a fault there changes every side at once.

The kinds of fault (the `op` of a mutant):
  cmp-flip     a comparison negated            ==  !=  <  >=  >  <=
  cmp-strict   a comparison made strict or not <  <=  >  >=
  logic        && and || swapped
  not-drop     a unary ! dropped
  const+1      an integer constant plus one
  const-1      an integer constant minus one
  bool         TRUE and FALSE swapped
  status       a status changed: a returned status to success or an error, a status constant
               elsewhere to another error
  level        a message level changed (DEBUG_INFO and DEBUG_ERROR swapped, any other level to
               DEBUG_INFO)
  drop         a statement dropped (a call, an assignment, an increment): replaced by (void) 0;
"""

import re
from dataclasses import dataclass

# Status names and the error a status constant is turned into (the first that differs).
SUCCESS = "EFI_SUCCESS"
ERROR_FOR_SUCCESS = "EFI_UNSUPPORTED"
OTHER_ERRORS = ("EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED")
LEVEL_SWAP = {"DEBUG_INFO": "DEBUG_ERROR", "DEBUG_ERROR": "DEBUG_INFO"}

PUNCTUATORS = sorted(
    """>>= <<= <=> ->* ... -> ++ -- << >> <= >= == != && || += -= *= /= %= &= |= ^= :: .* ##
    { } [ ] ( ) ; : , . ? ~ ! + - * / % ^ & | = < > #""".split(),
    key=len, reverse=True)

# Words that begin a statement that is not an expression statement.
NOT_EXPRESSION = {
    "return", "break", "continue", "goto", "if", "for", "while", "do", "switch", "case", "default",
    "else", "static_assert", "typedef", "using", "static", "constexpr", "consteval", "constinit",
    "const", "CONST", "auto", "struct", "enum", "union", "class", "namespace", "template", "volatile",
    "extern", "unsigned", "signed", "int", "char", "bool", "void", "long", "short", "float", "double",
    "inline", "register", "thread_local", "asm", "__asm__", "typename", "friend", "virtual", "explicit",
}
# Words after which a `<` opens template arguments.
TEMPLATE_OPENERS = {"template", "static_cast", "reinterpret_cast", "const_cast", "dynamic_cast", "bit_cast"}
# Spans whose contents are no places at all.
SKIPPED_CALLS = {"static_assert", "__attribute__", "alignas", "_Static_assert", "decltype"}
# Upper-case names that are values, not types: constants, statuses, macros of numbers.
NOT_TYPE = re.compile(r"EFI_[A-Z0-9_]+|MAX_[A-Z0-9_]+|TRUE|FALSE|NULL|[A-Z]+_(?:SIZE|COUNT|LENGTH|OFFSET|MASK|SHIFT|SIGNATURE|TOKEN)")
CONTROL = {"if", "for", "while", "switch"}
AFTER_PARAMETERS = {"const", "noexcept", "override", "final", "mutable", "CONST"}


@dataclass
class Token:
    kind: str      # "id", "num", "punct", "str"
    text: str
    start: int
    end: int
    line: int
    col: int


@dataclass
class Mutant:
    file: str
    line: int
    col: int
    op: str
    start: int
    end: int
    before: str
    after: str

    @property
    def id(self):
        # A status has two replacements at one place: the id names the one.
        suffix = f">{self.after}" if self.op == "status" else ""
        return f"{self.file}:{self.line}:{self.col}:{self.op}{suffix}"

    def apply(self, text):
        assert text[self.start:self.end] == self.before, self.id
        return text[:self.start] + self.after + text[self.end:]


def tokenize(text):
    """The tokens of a source, without comments, strings' contents or preprocessor lines."""
    tokens = []
    i, n, line, line_start = 0, len(text), 1, 0
    at_line_start = True
    ident = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
    number = re.compile(r"(?:\d|\.\d)(?:[0-9A-Za-z_.']|[eEpP][+-])*")
    while i < n:
        c = text[i]
        if c == "\n":
            line, line_start, at_line_start = line + 1, i + 1, True
            i += 1
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            line += text.count("\n", i, j)
            k = text.rfind("\n", i, j)
            if k >= 0:
                line_start = k + 1
            i = j
            continue
        if c == "#" and at_line_start:
            # A preprocessor line, with its continuations.
            j = i
            while True:
                k = text.find("\n", j)
                if k < 0:
                    j = n
                    break
                if text[k - 1] == "\\" or (text[k - 1] == "\r" and text[k - 2] == "\\"):
                    line += 1
                    line_start = k + 1
                    j = k + 1
                    continue
                j = k
                break
            i = j
            continue
        at_line_start = False
        col = i - line_start + 1
        m = re.match(r'(?:u8|u|U|L)?R"([^(\s]*)\(', text[i:i + 40])
        if m:
            close = ")" + m.group(1) + '"'
            j = text.find(close, i + m.end())
            j = n if j < 0 else j + len(close)
            tokens.append(Token("str", text[i:j], i, j, line, col))
            line += text.count("\n", i, j)
            k = text.rfind("\n", i, j)
            if k >= 0:
                line_start = k + 1
            i = j
            continue
        m = re.match(r"(?:u8|u|U|L)?(['\"])", text[i:i + 3])
        if m and (m.end() == 1 or not ident.match(text[i + m.end() - 1:i + m.end()])):
            quote = m.group(1)
            j = i + m.end()
            while j < n and text[j] != quote:
                j += 2 if text[j] == "\\" else 1
            j += 1
            tokens.append(Token("str", text[i:j], i, j, line, col))
            i = j
            continue
        m = ident.match(text, i)
        if m:
            tokens.append(Token("id", m.group(), i, m.end(), line, col))
            i = m.end()
            continue
        m = number.match(text, i)
        if m:
            tokens.append(Token("num", m.group(), i, m.end(), line, col))
            i = m.end()
            continue
        for p in PUNCTUATORS:
            if text.startswith(p, i):
                tokens.append(Token("punct", p, i, i + len(p), line, col))
                i += len(p)
                break
        else:
            i += 1
    return tokens


class _Walk:
    """One pass over the tokens: marks which are places, finds statements and template brackets."""

    def __init__(self, tokens, header):
        self.t = tokens
        self.header = header
        self.place = [not header] * len(tokens)   # may a token-level fault go here?
        self.template = [False] * len(tokens)     # a < or > that brackets template arguments
        self.drops = []                           # (first, last) token indices of droppable statements
        self.returns = []                         # (first, last) of return statements
        self.match = self._pair_brackets()
        self._pair_templates()

    # Brackets -------------------------------------------------------------------------------

    def _pair_brackets(self):
        match = {}
        stack = []
        t = self.t
        for i, tok in enumerate(t):
            if tok.kind != "punct":
                continue
            if tok.text in "([{":
                stack.append(i)
            elif tok.text in ")]}":
                while stack:
                    j = stack.pop()
                    if t[j].text == {")": "(", "]": "[", "}": "{"}[tok.text]:
                        match[i], match[j] = j, i
                        break
        return match

    def _pair_templates(self):
        # After a template word, a cast or an upper-case type name (variables are CamelCase here,
        # types upper case), a < opens template arguments that the next > at its depth closes.
        t = self.t
        for i, tok in enumerate(t):
            if tok.text != "<" or i == 0 or t[i - 1].kind != "id":
                continue
            name = t[i - 1].text
            if name not in TEMPLATE_OPENERS and not (re.fullmatch(r"[A-Z][A-Z0-9_]*[A-Z0-9]", name) and
                                                      not NOT_TYPE.fullmatch(name)):
                continue
            j = i + 1
            while j < len(t) and j < i + 64:
                x = t[j].text
                if x in ("(", "[", "{"):
                    j = self.match.get(j, j)
                elif x in (")", "]", "}", ";", "&&", "||", "<"):
                    break
                elif x in (">", ">>"):
                    self.template[i] = self.template[j] = True
                    break
                j += 1

    # Scopes ---------------------------------------------------------------------------------

    def run(self):
        self._scope(0, len(self.t))
        return self

    def _skip_span(self, open_index):
        close = self.match.get(open_index, len(self.t) - 1)
        for k in range(open_index, close + 1):
            self.place[k] = False
        return close + 1

    def _scope(self, i, end):
        """Namespace or class scope: declarations, with function bodies in them."""
        t = self.t
        last_break = i
        while i < end:
            tok = t[i]
            if tok.kind == "id" and tok.text in SKIPPED_CALLS and i + 1 < end and t[i + 1].text == "(":
                i = self._skip_span(i + 1)
                continue
            if tok.text in (";", "}"):
                last_break = i + 1
                i += 1
                continue
            if tok.text != "{":
                i += 1
                continue
            close = self.match.get(i, end - 1)
            head = [x.text for x in t[last_break:i]]
            prev = t[i - 1].text if i > 0 else ""
            before = t[i - 2].text if i > 1 else ""
            if "namespace" in head or (head[:1] == ["extern"] and len(head) == 2):
                self._scope(i + 1, close)
            elif "enum" in head:
                pass
            elif self._is_class_head(head):
                self._scope(i + 1, close)
            elif prev == ")" or (prev in AFTER_PARAMETERS and before == ")") or prev == "]":
                self._mark_code(i, close)
                self._block(i)
            else:
                # A namespace-scope initializer: a .cpp file's own tables are places, a header's data is not.
                pass
            last_break = close + 1
            i = close + 1

    @staticmethod
    def _is_class_head(head):
        keys = [k for k, w in enumerate(head) if w in ("struct", "class", "union")]
        return bool(keys) and not any(w in ("=", "(") for w in head[keys[-1]:])

    def _mark_code(self, a, b):
        """A function body: every token a place, but for static_assert and attributes."""
        k = a
        while k <= b:
            if self.t[k].kind == "id" and self.t[k].text in SKIPPED_CALLS and k < b and self.t[k + 1].text == "(":
                k = self._skip_span(k + 1)
            else:
                self.place[k] = True
                k += 1

    # Statements -----------------------------------------------------------------------------

    def _block(self, open_index):
        close = self.match.get(open_index, len(self.t) - 1)
        i = open_index + 1
        while i < close:
            i = self._statement(i, close)

    def _statement(self, i, end):
        t = self.t
        if i >= end:
            return end
        x = t[i].text
        if x == "{":
            self._block(i)
            return self.match.get(i, end) + 1
        if x == ";":
            return i + 1
        if x in CONTROL and i + 1 < end and t[i + 1].text == "(":
            close = self.match.get(i + 1, end)
            self._lambdas(i + 1, close)
            i = self._statement(close + 1, end)
            if x == "if" and i < end and t[i].text == "else":
                i = self._statement(i + 1, end)
            return i
        if x == "else":
            return self._statement(i + 1, end)
        if x == "do":
            i = self._statement(i + 1, end)
            while i < end and t[i].text != ";":
                i += 1
            return i + 1
        if x in ("case", "default"):
            while i < end and t[i].text != ":":
                i += 1
            return i + 1
        if t[i].kind == "id" and i + 1 < end and t[i + 1].text == ":":
            return i + 2   # a label
        # Up to the ; at this depth.
        j = i
        while j < end and t[j].text != ";":
            if t[j].text in ("(", "[", "{"):
                if t[j].text == "{" and j > i and t[j - 1].text in (")", "]") and self._is_lambda(i, j):
                    self._block(j)
                else:
                    self._lambdas(j, self.match.get(j, end))
                j = self.match.get(j, end)
            j += 1
        if x == "return":
            self.returns.append((i, j))
        elif self._is_expression(i, j):
            self.drops.append((i, j))
        return j + 1

    def _is_lambda(self, first, brace):
        # [captures] { or [captures] (parameters) {
        k = brace - 1
        if self.t[k].text == ")":
            k = self.match.get(k, k) - 1
        return self.t[k].text == "]"

    def _lambdas(self, a, b):
        for j in range(a + 1, b):
            if self.t[j].text == "{" and self.t[j - 1].text in (")", "]") and self._is_lambda(a, j):
                self._block(j)

    def _is_expression(self, i, j):
        t = self.t
        if j <= i:
            return False
        first = t[i]
        if first.kind == "id":
            if first.text in NOT_EXPRESSION or first.text in SKIPPED_CALLS:
                return False
            k = i + 1
            # Qualified names and template arguments belong to the first name.
            while k < j and (t[k].text == "::" or (t[k - 1].text == "::" and t[k].kind == "id")):
                k += 1
            if k < j and self.template[k] and t[k].text == "<":
                return False
            if k < j and t[k].kind == "id":
                return False            # Type Name ...
            while k < j and t[k].text in ("*", "&", "CONST", "const"):
                k += 1
            if k > i + 1 and t[i + 1].text in ("*", "&") and k < j and t[k].kind == "id" and \
                    (k + 1 >= j or t[k + 1].text in ("=", ";", "(", "[", ",", ")")):
                return False            # Type *Name = ..., Type *CONST Name = ...
            return True
        if first.text == "(" and j == i + 4 and t[i + 1].text in ("VOID", "void") and t[i + 3].kind == "id":
            return False                # (VOID) Parameter; marks a parameter used
        return first.text in ("(", "*", "++", "--", "::")


def _logic_operands(t, k, match):
    """For the k-th token, a && or || in a chain of that operator at one depth: the first token of
    the chain and the last of the operand right of it; None when the operator stands alone."""
    op = t[k].text
    stops = {",", ";", "?", ":", "=", "return", "{", "}", "&&", "||", "(", "[", "<<", ">>"}

    def walk(j, step):
        last, count = j, 0
        j += step
        while 0 <= j < len(t):
            x = t[j].text
            if x in (")", "]") and step < 0 or x in ("(", "[") and step > 0:
                m = match.get(j)
                if m is None:
                    break
                # A call's or a group's brackets belong to the operand.
                last, j = m, m + step
                continue
            if x in ("(", "[") and step < 0 or x in (")", "]") and step > 0:
                break
            if x == op:
                count += 1
                if step > 0:
                    break
            elif x in stops or (t[j].kind == "punct" and x.endswith("=") and x not in ("==", "!=", "<=", ">=")):
                break
            last = j
            j += step
        return last, count

    first, before = walk(k, -1)
    last, after = walk(k, 1)
    if before == 0 and after == 0:
        return None
    # Left of the operator the whole chain so far is the left operand; right of it only the next operand.
    return first, last


def _number_variants(text):
    m = re.fullmatch(r"(0[xX])([0-9A-Fa-f']+)([uUlL]*)|([1-9][0-9']*|0)([uUlL]*)", text)
    if not m:
        return []
    if m.group(1):
        digits = m.group(2).replace("'", "")
        value = int(digits, 16)
        upper = any(c in "ABCDEF" for c in digits) or not any(c in "abcdef" for c in digits)
        suffix = m.group(3)

        def spell(v):
            s = format(v, "X" if upper else "x").rjust(len(digits), "0")
            return m.group(1) + s + suffix
    else:
        value = int(m.group(4).replace("'", ""))
        suffix = m.group(5)

        def spell(v):
            return str(v) + suffix
    variants = [("const+1", spell(value + 1))]
    if value > 0:
        variants.append(("const-1", spell(value - 1)))
    return variants


def find(path, text, statuses=frozenset({SUCCESS}), levels=frozenset({"DEBUG_INFO", "DEBUG_ERROR"})):
    """Every mutant of one source, in the order of the text."""
    header = path.endswith((".h", ".hpp", ".inc"))
    tokens = tokenize(text)
    walk = _Walk(tokens, header).run()
    t = tokens
    out = []

    def add(k, op, after, start=None, end=None):
        tok = t[k]
        start = tok.start if start is None else start
        end = tok.end if end is None else end
        out.append(Mutant(path, tok.line, tok.col, op, start, end, text[start:end], after))

    in_return = {}
    for a, b in walk.returns:
        for k in range(a, b + 1):
            in_return[k] = (a, b)

    for k, tok in enumerate(t):
        if not walk.place[k]:
            continue
        x = tok.text
        if tok.kind == "punct":
            if x in ("<", ">") and walk.template[k]:
                continue
            if x == "<" and k > 0 and t[k - 1].text == "operator":
                continue
            flip = {"==": "!=", "!=": "==", "<": ">=", ">=": "<", ">": "<=", "<=": ">"}.get(x)
            if flip:
                add(k, "cmp-flip", flip)
            strict = {"<": "<=", "<=": "<", ">": ">=", ">=": ">"}.get(x)
            if strict:
                add(k, "cmp-strict", strict)
            if x in ("&&", "||"):
                # A && after a type (an rvalue reference) is no logical and.
                if not (x == "&&" and k > 0 and t[k - 1].kind == "id" and k + 2 < len(t) and t[k + 1].kind == "id"
                        and re.fullmatch(r"[A-Z][A-Z0-9_]+", t[k - 1].text) and t[k + 2].text in (")", ",", "=", ";")):
                    other = "||" if x == "&&" else "&&"
                    span = _logic_operands(t, k, walk.match)
                    if span is None:
                        add(k, "logic", other)
                    else:
                        # In a chain (A && B && C) the swapped operator keeps its place in the
                        # tree: ((A) || B) && C, so that no precedence warning refuses the mutant.
                        a, b = span
                        left = text[t[a].start:tok.start].rstrip()
                        right = text[tok.end:t[b].end].lstrip()
                        add(k, "logic", f"(({left}) {other} {right})", t[a].start, t[b].end)
            if x == "!":
                add(k, "not-drop", "")
        elif tok.kind == "num":
            for op, after in _number_variants(x):
                add(k, op, after)
        elif tok.kind == "id":
            if x in ("TRUE", "FALSE"):
                add(k, "bool", "FALSE" if x == "TRUE" else "TRUE")
            elif x in ("true", "false"):
                add(k, "bool", "false" if x == "true" else "true")
            elif x in statuses:
                ret = in_return.get(k)
                whole = ret is not None and ret[0] + 1 == k and ret[1] == k + 1
                if x == SUCCESS:
                    add(k, "status", ERROR_FOR_SUCCESS)
                else:
                    if whole:
                        add(k, "status", SUCCESS)
                    add(k, "status", next(e for e in OTHER_ERRORS if e != x))
            elif x in levels:
                add(k, "level", LEVEL_SWAP.get(x, "DEBUG_INFO"))
            elif x == "Status":
                ret = in_return.get(k)
                if ret is not None and ret[0] + 1 == k and ret[1] == k + 1:
                    add(k, "status", SUCCESS)

    for a, b in walk.drops:
        if not all(walk.place[k] for k in range(a, b + 1)):
            continue
        tok = t[a]
        out.append(Mutant(path, tok.line, tok.col, "drop", tok.start, t[b].end, text[tok.start:t[b].end], "(void) 0;"))

    out.sort(key=lambda m: (m.start, m.op, m.after))
    return out


def status_names(base_type_header_text):
    """The status constants a header defines (errors, warnings and success)."""
    names = re.findall(r"^#define\s+(EFI_[A-Z0-9_]+)\s+(?:ENCODE_ERROR|ENCODE_WARNING|\(\(EFI_STATUS\))",
                       base_type_header_text, re.M)
    return frozenset(names) | {SUCCESS}


def debug_levels(debug_header_text):
    """The message levels a header defines: one bit each, written with eight hex digits."""
    names = re.findall(r"^#define\s+(DEBUG_[A-Z0-9_]+)\s+0x[0-9A-Fa-f]{8}\b", debug_header_text, re.M)
    return frozenset(names) | set(LEVEL_SWAP)
