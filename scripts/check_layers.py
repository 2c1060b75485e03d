#!/usr/bin/env python3
"""Fails on an include that points up the layers, across a layer, or closes a cycle.

The layer table below is the one place the order of the tree is written down.
A file may include headers of its own module and of modules in lower layers;
modules of one layer are independent of each other. A file in a folder the
table does not name is refused, so that a new module has to take its place.
"""

import os
import re
import subprocess
import sys

# Lowest first. Each entry is one layer: the modules (folders) in it.
LAYERS = [
    # Values every part uses: errors, context, text; the host's settings.
    ["platform/core", "platform/conf"],
    # Facilities that need nothing but the foundation.
    ["platform/sysinfo", "platform/config", "platform/metrics", "platform/breaker", "platform/shedding",
     "platform/curl", "platform/log"],
    ["platform/exec", "platform/stat", "platform/trace", "platform/service", "platform/transport"],
    ["platform/fiber"],
    ["platform/http", "platform/sql", "platform/rpc"],
    ["platform/httpx", "platform/chain", "platform/discov"],
    ["platform/diag"],
    ["platform/rest"],
    # The service: contract, store, client wrapper, then the API from the
    # records up to the program.
    ["common/constants", "cmd/action/rpc/db"],
    ["common/result", "model", "cmd/action/rpc/action", "cmd/action/api/internal/config",
     "cmd/action/api/internal/types"],
    ["cmd/action/api/internal/svc"],
    ["cmd/action/api/internal/logic"],
    ["cmd/action/api/internal/handler"],
    ["cmd/action/api"],
    # What runs the service or measures it.
    ["tools/actionpeer", "tests", "bench", "fuzz", "deploy"],
]

SOURCE_SUFFIXES = (".h", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def module_table(layers):
    table = {}
    for level, modules in enumerate(layers):
        for m in modules:
            if m in table:
                raise SystemExit(f"layer table: {m} is listed twice")
            table[m] = level
    return table


def module_of(path, table):
    """The longest module folder that holds `path`, or None."""
    best = None
    for m in table:
        if path == m or path.startswith(m + "/"):
            if best is None or len(m) > len(best):
                best = m
    return best


def source_files(root):
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard"],
                             check=True, capture_output=True, text=True).stdout
        files = out.split()
    except (OSError, subprocess.CalledProcessError):
        files = []
        for d, _, names in os.walk(root):
            for n in names:
                files.append(os.path.relpath(os.path.join(d, n), root))
    return sorted(f for f in files if f.endswith(SOURCE_SUFFIXES) and os.path.exists(os.path.join(root, f)))


def includes_of(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def find_cycle(graph):
    """One include cycle of `graph` (file -> included files) as a list, or None."""
    WHITE, GREY, BLACK = 0, 1, 2
    color = {n: WHITE for n in graph}
    for start in sorted(graph):
        if color[start] != WHITE:
            continue
        stack = [(start, iter(sorted(graph[start])))]
        color[start] = GREY
        path = [start]
        while stack:
            node, children = stack[-1]
            child = next(children, None)
            if child is None:
                color[node] = BLACK
                stack.pop()
                path.pop()
                continue
            if color.get(child, BLACK) == GREY:
                return path[path.index(child):] + [child]
            if color.get(child) == WHITE:
                color[child] = GREY
                path.append(child)
                stack.append((child, iter(sorted(graph[child]))))
    return None


def check(root, layers=LAYERS):
    table = module_table(layers)
    problems = []
    graph = {}
    files = source_files(root)
    known = set(files)
    for path in files:
        mine = module_of(path, table)
        if mine is None:
            problems.append(f"{path}: in no module of the layer table")
            continue
        graph[path] = set()
        for number, inc in includes_of(root, path):
            beside = os.path.normpath(os.path.join(os.path.dirname(path), inc))
            if inc not in known and beside in known:
                inc = beside
            if inc in known:
                graph[path].add(inc)
            theirs = module_of(inc, table)
            if theirs is None:
                if inc in known or not inc.endswith(".pb.h"):
                    problems.append(f'{path}:{number}: "{inc}" is in no module of the layer table')
                continue
            if theirs == mine:
                continue
            if table[theirs] == table[mine]:
                problems.append(f'{path}:{number}: "{inc}": {mine} and {theirs} share a layer and may not '
                                f'use each other')
            elif table[theirs] > table[mine]:
                problems.append(f'{path}:{number}: "{inc}": {mine} (layer {table[mine]}) may not use {theirs} '
                                f'(layer {table[theirs]})')
    cycle = find_cycle(graph)
    if cycle:
        problems.append("include cycle: " + " -> ".join(cycle))
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems = check(os.path.abspath(root))
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) against the layers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
