#!/usr/bin/env python3
"""Checks the include graph of the program's own sources.

A module is a header with its source (rt/files/files.h and rt/files/files.cpp). The check fails
when modules include each other in a circle, or when a module includes one of a layer that its
own layer does not use: the layers and what each uses are read from the msgsift_layer() lines of
CMakeLists.txt, so the build and this check cannot disagree. It prints the layers and the edges
between them.

  scripts/check_includes.py [ROOT]
"""

import os
import re
import sys

PROGRAM_DIRS = ("rt", "msgfile", "screens", "packet", "capture", "shell")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
LAYER = re.compile(r"msgsift_layer\((\w+)\s+SOURCES\s+([^)]*?)(?:\s+USES\s+([^)]*))?\)", re.S)


def read_layers(root):
    """layer name -> (set of modules, list of layers it uses), and module -> layer."""
    text = open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8").read()
    layers, layer_of = {}, {}
    for name, sources, uses in LAYER.findall(text):
        modules = {os.path.splitext(s)[0] for s in sources.split()}
        layers[name] = (modules, uses.split())
        for m in modules:
            layer_of[m] = name
    return layers, layer_of


def read_modules(root):
    """module -> set of modules it includes (itself left out)."""
    graph = {}
    for top in PROGRAM_DIRS:
        for folder, _, names in os.walk(os.path.join(root, top)):
            for n in names:
                if not n.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(folder, n)
                module = os.path.splitext(os.path.relpath(path, root))[0]
                included = {os.path.splitext(i)[0] for i in INCLUDE.findall(open(path, encoding="utf-8").read())}
                graph.setdefault(module, set()).update(i for i in included if i != module)
    # Only includes of the program's own modules count.
    return {m: {i for i in inc if i in graph} for m, inc in graph.items()}


def find_cycle(graph):
    """A list of modules that include each other in a circle, or None."""
    state, stack = {}, []

    def visit(m):
        state[m] = "open"
        stack.append(m)
        for n in sorted(graph[m]):
            if state.get(n) == "open":
                return stack[stack.index(n):] + [n]
            if n not in state:
                found = visit(n)
                if found:
                    return found
        stack.pop()
        state[m] = "done"
        return None

    for m in sorted(graph):
        if m not in state:
            found = visit(m)
            if found:
                return found
    return None


def reachable(layers, start):
    seen, todo = set(), [start]
    while todo:
        for used in layers[todo.pop()][1]:
            if used not in seen:
                seen.add(used)
                todo.append(used)
    return seen


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    layers, layer_of = read_layers(root)
    graph = read_modules(root)
    faults = []

    cycle = find_cycle(graph)
    if cycle:
        faults.append("modules include each other in a circle: " + " -> ".join(cycle))

    layer_edges = set()
    for module, included in sorted(graph.items()):
        here = layer_of.get(module)
        if here is None:
            if os.path.basename(module) != "main":
                faults.append(f"{module} belongs to no layer of CMakeLists.txt")
            continue
        allowed = reachable(layers, here)
        for other in sorted(included):
            there = layer_of.get(other)
            if there is None or there == here:
                continue
            layer_edges.add((here, there))
            if there not in allowed:
                faults.append(f"{module} ({here}) includes {other} ({there}), a layer {here} does not use")

    print(f"{len(graph)} modules in {len(layers)} layers, {sum(len(v) for v in graph.values())} includes")
    for name in layers:
        uses = sorted(t for (h, t) in layer_edges if h == name)
        print(f"  {name:8} -> {', '.join(uses) if uses else '(nothing)'}")
    if faults:
        for f in faults:
            print("FAULT: " + f)
        return 1
    print("no cycle, and every include goes to a layer below")
    return 0


if __name__ == "__main__":
    sys.exit(main())
