"""The C++ folders depend one way only. Every quoted include is a path from the project root, and
a folder may include its own files and those of folders below it in this chain:

    module faces (src/, dataport/src/lib/, kit/)  ->  dataport/src/python/  ->  binding/
        ->  core/forms/  ->  core/generators/  ->  core/kernels/  ->  core/

The core's layers: core/ holds the table, the random source, the pool and the other foundations;
core/kernels/ the shared algorithms (selection, scans, orderings, nearest search, correlations,
sample draws, cell views); core/generators/ the mechanisms and modes; core/forms/ the kit's
per-column and table forms and its block plan.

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
    "src": 6,
    "dataport/src/lib": 6,
    "kit": 6,
    "dataport/src/python": 5,
    "binding": 4,
    "core/forms": 3,
    "core/generators": 2,
    "core/kernels": 1,
    "core": 0,
}
PURE_LEVEL = 3  # core/ and its layers
TEST_FOLDERS = {"tests/native": PURE_LEVEL + 1, "tests/fuzz": PURE_LEVEL + 1}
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


# A folder of the core is a layer one can take in at a glance; past this many files it wants
# splitting by concept, as the kernels, generators and forms were split out of one folder.
MOST_FILES_IN_A_CORE_FOLDER = 25


def test_no_folder_of_the_core_is_a_heap():
    crowded = {folder: n for folder in LEVELS if folder.startswith("core")
               if (n := len([p for p in (ROOT / folder).iterdir() if p.suffix in (".cpp", ".hpp")]))
               > MOST_FILES_IN_A_CORE_FOLDER}
    assert crowded == {}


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
        # the core reaching into the generators, and each layer of the core into the one above
        ("core/encoder_state.cpp", '#include "core/generators/mode.hpp"', "which is not below it"),
        ("core/kernels/scan.hpp", '#include "core/generators/mnar.hpp"', "which is not below it"),
        ("core/generators/mar.cpp", '#include "core/forms/amputate.hpp"', "which is not below it"),
        # pure code in a layer of the core reaching for Python
        ("core/forms/amputate.cpp", "#include <Python.h>", "pure code includes <Python.h>"),
    ],
)
def test_a_planted_include_is_caught(tmp_path, file, planted, expected):
    tree = copy_sources(tmp_path)
    assert include_faults(tree) == []
    target = tree / file
    target.write_text(planted + "\n" + target.read_text())
    faults = include_faults(tree)
    assert any(expected in fault for fault in faults), faults


# ---- the Python package --------------------------------------------------------------------

# lacuna_kit's modules, each at a level: a module imports (at its top or inside a function) only
# modules of strictly lower levels, so that no two import each other and the lower ones can be
# read without the upper.
#
#   __init__  ->  _amputer, _mechanism, _plot_diagnose  ->  _api, _inspect, _plot  ->  _dask
#       ->  _pattern_blocks  ->  _logistic_blocks, _patterns
#       ->  _logistic, _series_dask  ->  _plan, _series  ->  _outcome, _series_blocks
#       ->  _args, _image, _restore, _diagnose
#       ->  _table, _restore_arrow, _threads  ->  _native, _version, _warnings
PY_LEVELS = {
    "__init__": 14,
    "_amputer": 13,
    "_mechanism": 13,
    "_plot_diagnose": 13,
    "_api": 12,
    "_inspect": 12,
    "_plot": 12,
    "_dask": 11,
    "_pattern_blocks": 10,
    "_logistic_blocks": 9,
    "_patterns": 9,
    "_logistic": 8,
    "_plan": 7,
    "_outcome": 6,
    "_series_blocks": 6,
    "_series": 7,
    "_series_dask": 8,
    "_series_one_run": 8,
    "_series_one_run_dask": 9,
    "_args": 5,
    "_smooth": 4,
    "_little": 4,
    "_image": 3,
    "_diagnose": 3,
    "_restore": 3,
    "_table": 2,
    "_restore_arrow": 2,
    "_threads": 2,
    "_progress": 2,
    "_native": 1,
    "_version": 1,
    "_warnings": 1,
}
PACKAGE = "lacuna_kit"


def package_imports(source: str) -> set[str]:
    """The package's modules that a module's source imports, wherever the import stands:
    ``from . import m``, ``from .m import x``, ``import lacuna_kit.m``, ``from lacuna_kit import x``
    (the package itself: ``__init__``) and ``importlib.import_module("lacuna_kit.m")``."""
    import ast

    found: set[str] = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.ImportFrom):
            if node.level == 1 and node.module is None:
                found.update(alias.name for alias in node.names)
            elif node.level == 1:
                found.add(node.module.split(".")[0])
            elif node.level == 0 and node.module is not None and node.module.split(".")[0] == PACKAGE:
                parts = node.module.split(".")
                found.add(parts[1] if len(parts) > 1 else "__init__")
        elif isinstance(node, ast.Import):
            for alias in node.names:
                parts = alias.name.split(".")
                if parts[0] == PACKAGE:
                    found.add(parts[1] if len(parts) > 1 else "__init__")
        elif (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
              and node.func.attr == "import_module" and node.args
              and isinstance(node.args[0], ast.Constant) and isinstance(node.args[0].value, str)):
            parts = node.args[0].value.split(".")
            if parts[0] == PACKAGE:
                found.add(parts[1] if len(parts) > 1 else "__init__")
    return found


def python_faults(package: Path) -> list[str]:
    """Every import in the package's modules that breaks the layering, and every module the
    table does not place."""
    faults: list[str] = []
    names = {p.stem for p in package.glob("*.py")} | {p.name.split(".")[0] for p in package.glob("*.pyi")}
    for name in sorted(names - set(PY_LEVELS)):
        faults.append(f"{PACKAGE}/{name}: a module without a level in PY_LEVELS")
    for path in sorted(package.glob("*.py")):
        name = path.stem
        if name not in PY_LEVELS:
            continue
        for target in sorted(package_imports(path.read_text())):
            if target not in PY_LEVELS:
                faults.append(f"{name} imports {target}, which has no level")
            elif not PY_LEVELS[target] < PY_LEVELS[name]:
                faults.append(f"{name} imports {target}, which is not below it")
    return faults


def test_the_package_imports_one_way():
    assert python_faults(ROOT / PACKAGE) == []


@pytest.mark.parametrize(
    "module, planted, expected",
    [
        # a lower module reaching up, at its top or lazily inside a function
        ("_table.py", "from ._api import ampute", "_table imports _api, which is not below it"),
        ("_dask.py", "def later():\n    from ._api import ampute\n", "_dask imports _api, which is not below it"),
        # two modules of one level importing each other
        ("_api.py", "from . import _inspect", "_api imports _inspect, which is not below it"),
        # the package itself, absolutely, and through importlib
        ("_amputer.py", "from lacuna_kit import ampute", "_amputer imports __init__, which is not below it"),
        ("_plan.py", 'import importlib\nimportlib.import_module("lacuna_kit._dask")', "_plan imports _dask"),
    ],
)
def test_a_planted_python_import_is_caught(tmp_path, module, planted, expected):
    package = tmp_path / PACKAGE
    shutil.copytree(ROOT / PACKAGE, package, ignore=shutil.ignore_patterns("__pycache__"))
    assert python_faults(package) == []
    target = package / module
    target.write_text(target.read_text() + "\n" + planted + "\n")
    faults = python_faults(package)
    assert any(expected in fault for fault in faults), faults


def test_a_new_module_needs_a_level(tmp_path):
    package = tmp_path / PACKAGE
    shutil.copytree(ROOT / PACKAGE, package, ignore=shutil.ignore_patterns("__pycache__"))
    (package / "_extra.py").write_text("")
    assert python_faults(package) == [f"{PACKAGE}/_extra: a module without a level in PY_LEVELS"]
