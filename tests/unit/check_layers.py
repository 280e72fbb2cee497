#!/usr/bin/env python3
"""The Linux platform's files call each other in layers: no two of them,
directly or through others, call each other in a loop.  Reads what each
object file defines and uses (nm) and prints the first loop found.

    python3 tests/unit/check_layers.py OBJECT...
"""
import os
import subprocess
import sys


def symbols(path, flags):
    listed = subprocess.run(["nm", "-P"] + flags + [path], check=True,
                            capture_output=True, text=True).stdout
    return {line.split()[0] for line in listed.splitlines() if line.strip()}


def name_of(path):
    base = os.path.basename(path)
    return base[:base.index(".")]


def first_loop(uses):
    """A list of files that call round in a loop, or None."""
    state = {}

    def visit(node, trail):
        state[node] = "open"
        for other in sorted(uses[node]):
            if state.get(other) == "open":
                return trail[trail.index(other):] + [other]
            if other not in state:
                found = visit(other, trail + [other])
                if found:
                    return found
        state[node] = "done"
        return None

    for node in sorted(uses):
        if node not in state:
            found = visit(node, [node])
            if found:
                return found
    return None


def main(objects):
    defined_by = {}
    for path in objects:
        for symbol in symbols(path, ["--defined-only", "--extern-only"]):
            defined_by[symbol] = name_of(path)
    uses = {}
    for path in objects:
        me = name_of(path)
        uses[me] = {defined_by[s] for s in symbols(path, ["--undefined-only"])
                    if s in defined_by and defined_by[s] != me}
    loop = first_loop(uses)
    if loop:
        print("files that call each other in a loop: " + " -> ".join(loop))
        return 1
    print(f"{len(uses)} files, no loop")
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1:]))
