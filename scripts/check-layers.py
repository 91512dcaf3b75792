#!/usr/bin/env python3
"""Prints the folder-to-folder include graph of the program's sources and fails on an include
against the layers: a folder may include only itself and the folders listed for it below.

    scripts/check-layers.py          the graph, then any include against the layers
"""
import pathlib
import re
import sys

# Bottom to top. The build enforces the same through each library's include root; this check
# says where and why without a build.
ALLOWED = {
    "core": set(),
    "display": {"core"},
    "rules": {"core", "display"},
    "shell": {"core", "display"},
    "capture": {"core", "display", "rules"},
    "engine": {"core", "display", "rules", "shell", "capture"},
    "platform": {"core", "rules"},
    "helper": {"core", "rules", "platform"},
    "gui": {"core", "display", "rules", "shell", "capture", "engine", "platform"},
    "installer": set(),
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z_]+)/[^"]+"', re.M)


def main() -> int:
    top = pathlib.Path(__file__).resolve().parent.parent
    edges: dict[tuple[str, str], int] = {}
    wrong: list[str] = []
    for folder, allowed in ALLOWED.items():
        for path in sorted((top / folder).rglob("*")):
            if path.suffix not in (".cpp", ".h"):
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for match in INCLUDE.finditer(text):
                target = match.group(1)
                if target == folder:
                    continue
                edges[(folder, target)] = edges.get((folder, target), 0) + 1
                if target not in allowed:
                    line = text.count("\n", 0, match.start()) + 1
                    wrong.append(f"{path.relative_to(top)}:{line}: {folder} may not include "
                                 f"{target}/ (allowed: {', '.join(sorted(allowed)) or 'none'})")
    for (a, b), n in sorted(edges.items()):
        print(f"{a:10} -> {b:10} {n:4}")
    for w in wrong:
        print(w, file=sys.stderr)
    if wrong:
        print(f"{len(wrong)} include(s) against the layers", file=sys.stderr)
        return 1
    print("layers: no include against them")
    return 0


if __name__ == "__main__":
    sys.exit(main())
