#!/bin/bash
# Reports, and fails on, what makes src/ hard to move into:
#   - functions longer than 80 lines (from the line their declaration begins
#     to their closing brace);
#   - includes that run back up: a unit including a header of a unit that
#     stands above it (a higher layer of src/CMakeLists.txt or, within the
#     command line, a command or the program itself; see CONTRIBUTING.md),
#     or one command including another;
#   - circles of includes between units (a unit is its .cpp with its .h).
# A heuristic that reads the sources as text, without a compiler: it knows
# this code base's style (braces, no macros that open bodies). It fails when
# a figure exceeds its limit:
#   bash scripts/check_structure.sh [--list]
#     --list   also lists every function over the limit and every arrow
# Limits (environment): ZQ_MAX_FUNCTION_LINES (80), ZQ_MAX_BACK_UP (3),
# ZQ_MAX_CIRCLES (0).
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "$@" <<'PY'
import os, re, sys

MAX_LINES = int(os.environ.get("ZQ_MAX_FUNCTION_LINES", "80"))
MAX_BACK_UP = int(os.environ.get("ZQ_MAX_BACK_UP", "3"))
MAX_CIRCLES = int(os.environ.get("ZQ_MAX_CIRCLES", "0"))
LIST = "--list" in sys.argv[1:]
SRC = "src"

# The files the load path keeps short by its own rule are not measured for
# length; their includes still count.
LENGTH_EXEMPT = re.compile(r"^(UpdateFile|CliLoad|IntelHex|HexLine\w*)\.cpp$")

# Within the command line: the commands stand above the shared pieces, the
# program (CliApp) above the commands, the entry point above the program.
CLI_COMMANDS = {"CliInfo", "CliPorts", "CliProbe", "CliReportCmd", "CliStation", "CliWrite"}
CLI_PROGRAM = {"CliApp": 2, "zq_update": 3}


def layers():
    text = open(os.path.join(SRC, "CMakeLists.txt")).read()
    order = re.search(r"set\(ZQ_LAYERS ([^)]*)\)", text).group(1).split()
    rank = {}
    for floor, layer in enumerate(order):
        m = re.search(r"set\(ZQ_LAYER_%s_UNITS ([^)]*)\)" % layer, text)
        for unit in m.group(1).split():
            # Layers of one level (zqfile and zqlink, window and cli) do not
            # include each other: the build's layer check says so.
            rank[unit] = floor * 10
    return rank


def unit_rank(rank, unit):
    r = rank.get(unit, 0)
    if unit in CLI_COMMANDS:
        return r + 1
    return r + CLI_PROGRAM.get(unit, 0)


def strip(text):
    """Comments, strings and character literals blanked, lines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            d = text.find("(", i)
            end = ")" + text[i + 2:d] + '"'
            j = text.find(end, d)
            j = n if j < 0 else j + len(end)
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():
                out.append(c)  # a digit separator
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


HEAD_NOT_FUNCTION = re.compile(r"^\s*(namespace|class|struct|union|enum|extern)\b|=\s*$|=\s*[^=(]*$")
CONTROL = re.compile(r"^\s*(if|for|while|switch|catch|do|else|try)\b")


def functions(path):
    """(name, first line, length) of every function body that is not inside
    another function's body (lambdas count with their function)."""
    text = strip(open(path, encoding="utf-8", errors="replace").read())
    text = re.sub(r"^[ \t]*#.*$", "", text, flags=re.M)
    found = []
    stack = []  # per open brace: True when it opens a function body
    head_start = 0
    depth_in_function = 0
    for i, c in enumerate(text):
        if c == "{":
            head = text[head_start:i]
            is_fn = False
            if depth_in_function == 0:
                flat = " ".join(head.split())
                if "(" in flat and not HEAD_NOT_FUNCTION.search(flat) and not CONTROL.search(flat):
                    is_fn = True
            stack.append(is_fn)
            if is_fn:
                depth_in_function = len(stack)
                lead = len(head) - len(head.lstrip())
                start = head_start + lead
                name = re.search(r"([~\w:]+(?:operator\s*\S+)?)\s*\(", " ".join(head.split()))
                found.append([name.group(1) if name else "?", text.count("\n", 0, start) + 1, None])
            head_start = i + 1
        elif c == "}":
            if stack:
                was_fn = stack.pop()
                if was_fn and len(stack) + 1 == depth_in_function:
                    depth_in_function = 0
                    end = text.count("\n", 0, i) + 1
                    found[-1][2] = end - found[-1][1] + 1
            head_start = i + 1
        elif c == ";":
            if depth_in_function == 0:
                head_start = i + 1
        elif c == ":" and depth_in_function == 0:
            # "public:" and the like end a head; "::" and initialiser lists do not.
            before = text[head_start:i].strip()
            if before in ("public", "private", "protected"):
                head_start = i + 1
    return [(n, s, l) for n, s, l in found if l is not None]


def includes(path):
    return re.findall(r'^\s*#\s*include\s*"([^"]+)\.h"', open(path, encoding="utf-8").read(), re.M)


def main():
    rank = layers()
    files = sorted(f for f in os.listdir(SRC) if f.endswith((".cpp", ".h")))
    units = {os.path.splitext(f)[0] for f in files}

    long_functions = []
    for f in files:
        if LENGTH_EXEMPT.match(f):
            continue
        for name, start, length in functions(os.path.join(SRC, f)):
            if length > MAX_LINES:
                long_functions.append((length, "src/%s:%d" % (f, start), name))
    long_functions.sort(reverse=True)

    edges = set()
    for f in files:
        a = os.path.splitext(f)[0]
        for b in includes(os.path.join(SRC, f)):
            if b in units and b != a:
                edges.add((a, b))

    back_up = []
    for a, b in sorted(edges):
        ra, rb = unit_rank(rank, a), unit_rank(rank, b)
        sideways = a in CLI_COMMANDS and b in CLI_COMMANDS
        if rb > ra or sideways:
            back_up.append("%s -> %s%s" % (a, b, " (command to command)" if sideways else ""))

    # Circles: the strongly connected parts of the unit graph (Tarjan).
    graph = {u: sorted(b for a, b in edges if a == u) for u in units}
    index, low, on, stack, circles = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in graph[v]:
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1:
                circles.append(sorted(part))

    sys.setrecursionlimit(10000)
    for u in sorted(units):
        if u not in index:
            visit(u)

    print("functions over %d lines: %d" % (MAX_LINES, len(long_functions)))
    if LIST or len(long_functions) > 0:
        for length, where, name in long_functions:
            print("  %4d  %s  %s" % (length, where, name))
    print("includes that run back up: %d (at most %d)" % (len(back_up), MAX_BACK_UP))
    if LIST or len(back_up) > MAX_BACK_UP:
        for arrow in back_up:
            print("  " + arrow)
    print("circles of includes: %d" % len(circles))
    for part in circles:
        print("  " + " <-> ".join(part))
    failed = len(long_functions) > 0 or len(back_up) > MAX_BACK_UP or len(circles) > MAX_CIRCLES
    if failed:
        print("check_structure: over a limit", file=sys.stderr)
    return 1 if failed else 0


sys.exit(main())
PY
