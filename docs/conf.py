"""Sphinx settings of the documentation site, built by ``./dev docs`` into build/docs/html.

The guide pages are the Markdown files of this folder (MyST), read as they are on GitHub; the API
reference comes from the docstrings (NumPy style) of ``lacuna_kit``, ``lacuna`` and ``dataport``,
imported from the build that ``./dev`` puts on the path. Nothing is fetched at build time.
"""

from __future__ import annotations

import ast
import sys
import types
from pathlib import Path

import lacuna_kit

ROOT = Path(__file__).resolve().parent.parent


def stub_module(name: str) -> types.ModuleType:
    """The native module ``name`` as its stub in stubs/ describes it.

    The native classes carry no docstrings of their own (their ``__doc__`` is fixed); their
    documentation is the stub, which stubtest holds to the module. Of each overloaded method the
    first form is kept, with its docstring, so that autodoc reads the text rather than the
    placeholder that ``typing.overload`` leaves.
    """
    tree = ast.parse((ROOT / "stubs" / f"{name}.pyi").read_text())
    for node in ast.walk(tree):
        if isinstance(node, ast.ClassDef):
            seen: set[str] = set()
            kept: list[ast.stmt] = []
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and any(
                        isinstance(d, ast.Name) and d.id == "overload" for d in item.decorator_list):
                    if item.name in seen:
                        continue
                    seen.add(item.name)
                    item.decorator_list = [d for d in item.decorator_list
                                           if not (isinstance(d, ast.Name) and d.id == "overload")]
                kept.append(item)
            node.body = kept
    module = types.ModuleType(name)
    module.__file__ = str(ROOT / "stubs" / f"{name}.pyi")
    exec(compile(tree, module.__file__, "exec"), module.__dict__)
    return module


# Documented from their stubs (the docs build imports nothing else of theirs).
for native in ("lacuna", "dataport"):
    sys.modules[native] = stub_module(native)

project = "lacuna"
author = "the lacuna developers"
copyright = "2026, the lacuna developers"
release = version = lacuna_kit.__version__

extensions = ["myst_parser", "sphinx.ext.autodoc", "sphinx.ext.napoleon"]
source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["images"]

# Headings get GitHub's anchors, so that links such as (logistic.md#the-law) work in both places.
myst_heading_anchors = 3

napoleon_google_docstring = False
napoleon_numpy_docstring = True
autodoc_member_order = "bysource"
autodoc_typehints = "none"
# A class's signature and the text of its __new__ (the native classes' constructors) together.
autodoc_class_signature = "mixed"
autoclass_content = "both"


def plain_defaults(app, what, name, obj, options, signature, return_annotation):
    """A stub's hidden default (``...``) is shown as the native signature shows it."""
    if signature is not None:
        signature = signature.replace("=Ellipsis", "=...")
    return signature, return_annotation


def setup(app):
    app.connect("autodoc-process-signature", plain_defaults)


html_theme = "pydata_sphinx_theme"
html_title = f"lacuna {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
}
html_static_path: list[str] = []
