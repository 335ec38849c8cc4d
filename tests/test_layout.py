"""The C++ folders depend one way only. Every quoted include is a path from the project root, and
a folder may include its own files and those of folders below it in this chain:

    module faces (src/, dataport/src/lib/, kit/)  ->  dataport/src/python/  ->  binding/
        ->  core/generators/  ->  core/

Faces do not include each other's folders; the pure core never sees Python or NumPy. Test code
(tests/native/, tests/fuzz/) may include the pure core only.
"""

from __future__ import annotations

import re
import shutil
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

# Folder -> level; a file may include a header of its own folder or of a strictly lower level.
LEVELS = {
    "src": 4,
    "dataport/src/lib": 4,
    "kit": 4,
    "dataport/src/python": 3,
    "binding": 2,
    "core/generators": 1,
    "core": 0,
}
# Test code sits just above the pure core: it may include core/ and core/generators/.
TEST_FOLDERS = {"tests/native": 2, "tests/fuzz": 2}
PURE_LEVEL = 1  # core/ and core/generators/
QUOTED = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ANGLED = re.compile(r"^\s*#\s*include\s+<([^>]+)>", re.M)
PYTHON_HEADERS = re.compile(r"^(Python\.h|numpy/|structmember\.h|frameobject\.h|pythread\.h)")


def folder_of(path: str) -> str | None:
    """The deepest known folder that holds `path` (a path from the root)."""
    parent = str(Path(path).parent)
    known = {**LEVELS, **TEST_FOLDERS}
    while parent not in ("", "."):
        if parent in known:
            return parent
        parent = str(Path(parent).parent)
    return None


def include_faults(root: Path) -> list[str]:
    """Every include in the C++ files under `root` that breaks the one-way rule."""
    faults: list[str] = []
    edges: set[tuple[str, str]] = set()
    sources = [p for p in root.rglob("*") if p.suffix in (".cpp", ".hpp") and "build" not in p.parts]
    for source in sorted(sources):
        name = source.relative_to(root).as_posix()
        folder = folder_of(name)
        if folder is None:
            faults.append(f"{name}: C++ file outside the known folders")
            continue
        text = source.read_text()
        level = LEVELS.get(folder, TEST_FOLDERS.get(folder))
        for header in QUOTED.findall(text):
            if not (root / header).is_file():
                faults.append(f"{name}: includes {header!r}, which is not a path from the project root")
                continue
            target = folder_of(header)
            if target is None or target in TEST_FOLDERS:
                faults.append(f"{name}: includes {header}, outside the library's folders")
                continue
            edges.add((folder, target))
            if target == folder:
                continue
            if not LEVELS[target] < level:
                faults.append(f"{name} ({folder}) includes {header} ({target}), which is not below it")
        if level <= PURE_LEVEL or folder in TEST_FOLDERS:
            for header in ANGLED.findall(text):
                if PYTHON_HEADERS.match(header):
                    faults.append(f"{name}: pure code includes <{header}>")
    # A cycle between folders shows as a pair of opposite edges or a longer loop.
    graph: dict[str, set[str]] = {}
    for a, b in edges:
        if a != b:
            graph.setdefault(a, set()).add(b)

    def reaches(start: str, goal: str, seen: set[str]) -> bool:
        for nxt in graph.get(start, ()):
            if nxt == goal or (nxt not in seen and reaches(nxt, goal, seen | {nxt})):
                return True
        return False

    for folder in sorted(graph):
        if reaches(folder, folder, {folder}):
            faults.append(f"include cycle through {folder}")
    return faults


def test_the_tree_depends_one_way():
    assert include_faults(ROOT) == []


def copy_sources(tmp_path: Path) -> Path:
    tree = tmp_path / "tree"
    for folder in ("core", "binding", "src", "dataport/src", "tests/native", "tests/fuzz"):
        shutil.copytree(ROOT / folder, tree / folder, ignore=shutil.ignore_patterns("*.py", "__pycache__"))
    return tree


@pytest.mark.parametrize(
    "file, planted, expected",
    [
        # pure code reaching up into the boundary
        ("core/table.hpp", '#include "binding/errors.hpp"', "core/table.hpp (core) includes binding/errors.hpp"),
        ("core/generators/mnar.cpp", '#include "src/generator_state.hpp"', "includes src/generator_state.hpp"),
        ("core/fault.hpp", "#include <Python.h>", "pure code includes <Python.h>"),
        ("core/parallel.hpp", "#include <numpy/arrayobject.h>", "pure code includes <numpy/arrayobject.h>"),
        # the boundary reaching up into a face, which includes it: a cycle
        ("binding/errors.hpp", '#include "src/generator_type.hpp"', "include cycle through binding"),
        # one face including another
        ("dataport/src/lib/encoder.cpp", '#include "src/generator_type.hpp"', "which is not below it"),
        # a path relative to the file instead of the root
        ("src/module.cpp", '#include "../binding/errors.hpp"', "not a path from the project root"),
        # the core reaching into the generators
        ("core/encoder_state.cpp", '#include "core/generators/common.hpp"', "which is not below it"),
    ],
)
def test_a_planted_include_is_caught(tmp_path, file, planted, expected):
    tree = copy_sources(tmp_path)
    assert include_faults(tree) == []
    target = tree / file
    target.write_text(planted + "\n" + target.read_text())
    faults = include_faults(tree)
    assert any(expected in fault for fault in faults), faults
