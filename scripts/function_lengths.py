#!/usr/bin/env python3
"""Lists the longest function bodies in src/ (C++), longest first.

    scripts/function_lengths.py [--top N] [--over LINES] [paths...]

A function's length runs from the first line of its signature to its closing brace. The scan
counts braces with comments, string and character literals blanked out, and tells function
bodies from namespace, class and initializer braces by what precedes the brace. With --over,
exits 1 when any function is longer than LINES (so it can guard a build).
"""

import argparse
import pathlib
import re
import sys

# A brace opened by one of these is a scope that holds functions, not a body.
# The keyword must come after the last parenthesis: a macro call without a semicolon may
# precede a namespace, and a template parameter list may say "class".
SCOPE_WORDS = re.compile(r"(\b(namespace|class|struct|union|enum)\b[^()]*|\bextern\s*)$")
CTOR_INIT_LIST = re.compile(r"\)\s*(noexcept\s*)?:(?!:)")


def blank_literals(text):
    """Keeps line breaks and braces' positions; comments and literals become spaces."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not text[i - 1].isalnum()):
            open_paren = text.find("(", i)
            delim = text[i + 2 : open_paren]
            end = text.find(")" + delim + '"', open_paren)
            end = n if end < 0 else end + len(delim) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c in "\"'":
            # A quote right after a digit is a digit separator (1'000), not a literal.
            if c == "'" and i > 0 and text[i - 1].isalnum():
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(" " * (j + 1 - i))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def functions(path):
    """Yields (name, first line, length) for every function body in the file."""
    text = blank_literals(path.read_text(encoding="utf-8", errors="replace"))
    # Preprocessor lines (with their continuations) take no part in the braces.
    text = re.sub(r"(?m)^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", lambda m: re.sub(r"[^\n]", " ", m.group()), text)
    stack = []  # kinds of the open braces: "scope", "body", "block", "init"
    header = []  # text since the last ; { } at a scope level
    header_line = None
    starts = []  # (name, first line) of the bodies being read
    line = 1
    for c in text:
        if c == "\n":
            line += 1
        inside_body = any(kind == "body" for kind in stack)
        if c == "{":
            if inside_body:
                stack.append("block")
                continue
            head = "".join(header)
            tail = head.rstrip()
            if CTOR_INIT_LIST.search(head) and tail and (tail[-1].isalnum() or tail[-1] in "_>"):
                # m_member{...} inside a constructor's initializer list.
                stack.append("init")
                header.append(c)
                continue
            if SCOPE_WORDS.search(head):
                stack.append("scope")
            elif "(" in head and "=" not in head.split("(")[0]:
                stack.append("body")
                starts.append((signature_name(head), header_line or line))
            else:
                stack.append("block")
            header, header_line = [], None
        elif c == "}":
            kind = stack.pop() if stack else "scope"
            if kind == "body":
                name, first = starts.pop()
                yield name, first, line - first + 1
            if kind == "init":
                header.append(c)
            elif not any(k == "body" for k in stack):
                header, header_line = [], None
        elif c == ";" and not inside_body and not (stack and stack[-1] == "init"):
            header, header_line = [], None
        elif not inside_body:
            if header_line is None and not c.isspace():
                header_line = line
            header.append(c)


def signature_name(head):
    before_paren = head.split("(")[0].split()
    return before_paren[-1] if before_paren else "?"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--top", type=int, default=10)
    parser.add_argument("--over", type=int, default=None)
    parser.add_argument("paths", nargs="*", default=["src"])
    args = parser.parse_args()

    found = []
    for root in args.paths:
        root = pathlib.Path(root)
        files = [root] if root.is_file() else sorted(
            p for p in root.rglob("*") if p.suffix in (".cpp", ".h"))
        for path in files:
            for name, first, length in functions(path):
                found.append((length, f"{path}:{first}", name))
    found.sort(key=lambda f: (-f[0], f[1]))

    if args.over is not None:
        long_ones = [f for f in found if f[0] > args.over]
        for length, where, name in long_ones:
            print(f"{length:5}  {where}  {name}")
        return 1 if long_ones else 0
    for length, where, name in found[: args.top]:
        print(f"{length:5}  {where}  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
