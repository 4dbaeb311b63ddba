#!/usr/bin/env python3
"""Function length and cyclomatic complexity of the client's sources.

Usage: scripts/measure.py [--list N] [src-dir]

Each function, method, constructor or lambda-free definition in src/ is found with libclang
(Debian package python3-clang-14); its length is the number of physical lines from its head
to its closing brace, and its cyclomatic complexity is 1 plus one for every if, for, while,
case, catch, ?, && and || in its body (lambdas count toward the function that holds them).
Prints the 90th percentile and the maximum of both, and the functions above 15.
"""
import os
import subprocess
import sys

sys.path.insert(0, "/usr/lib/python3/dist-packages")
import clang.cindex as ci  # noqa: E402

for lib in ("/usr/lib/llvm-14/lib/libclang.so.1", "/usr/lib/llvm-14/lib/libclang-14.so.1"):
    if os.path.exists(lib):
        ci.Config.set_library_file(lib)
        break

KINDS = {ci.CursorKind.FUNCTION_DECL, ci.CursorKind.CXX_METHOD, ci.CursorKind.CONSTRUCTOR,
         ci.CursorKind.DESTRUCTOR, ci.CursorKind.FUNCTION_TEMPLATE,
         ci.CursorKind.CONVERSION_FUNCTION}
BRANCH_WORDS = {"if", "for", "while", "case", "catch", "and", "or"}
BRANCH_PUNCT = {"&&", "||", "?"}


def flags(src):
    out = ["-x", "c++", "-std=c++17", "-I" + src]
    try:
        cf = subprocess.run(["pkg-config", "--cflags", "krb5-gssapi", "libedit", "openssl"],
                            capture_output=True, text=True).stdout.split()
        out += cf
    except OSError:
        pass
    return out


def functions(path, args, index):
    tu = index.parse(path, args=args)
    seen = set()
    for cur in tu.cursor.walk_preorder():
        if cur.kind not in KINDS or not cur.is_definition():
            continue
        loc = cur.extent.start
        if loc.file is None or os.path.abspath(loc.file.name) != os.path.abspath(path):
            continue
        key = (loc.line, cur.spelling)
        if key in seen:
            continue
        seen.add(key)
        ccn = 1
        for tok in cur.get_tokens():
            if tok.kind == ci.TokenKind.KEYWORD and tok.spelling in BRANCH_WORDS:
                ccn += 1
            elif tok.kind == ci.TokenKind.PUNCTUATION and tok.spelling in BRANCH_PUNCT:
                ccn += 1
        lines = cur.extent.end.line - loc.line + 1
        yield (os.path.relpath(path), loc.line, cur.spelling, lines, ccn)


def p90(values):
    s = sorted(values)
    return s[min(len(s) - 1, int(0.9 * len(s)))]


def main():
    argv = sys.argv[1:]
    listing = 0
    if argv[:1] == ["--list"]:
        listing = int(argv[1])
        argv = argv[2:]
    src = argv[0] if argv else "src"
    args = flags(src)
    index = ci.Index.create()
    found = []
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if name.endswith((".cpp", ".h")):
                found.extend(functions(os.path.join(root, name), args, index))
    lines = [f[3] for f in found]
    ccns = [f[4] for f in found]
    print(f"functions: {len(found)}")
    print(f"lines: p90 {p90(lines)}, max {max(lines)}")
    print(f"CCN:   p90 {p90(ccns)}, max {max(ccns)}, above 15: {sum(c > 15 for c in ccns)}")
    for f in sorted(found, key=lambda f: -f[4])[:max(listing, 0)]:
        print(f"  {f[4]:3d} CCN {f[3]:4d} lines  {f[0]}:{f[1]} {f[2]}")


if __name__ == "__main__":
    main()
