"""Sphinx settings of the documentation site, built by ``./dev docs`` into build/docs/html.

The guide pages are the Markdown files of this folder (MyST), read as they are on GitHub; the API
reference comes from the docstrings (NumPy style) of ``lacuna_kit``, ``lacuna`` and ``dataport``,
imported from the build that ``./dev`` puts on the path. Nothing is fetched at build time.
"""

from __future__ import annotations

import lacuna_kit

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
myst_enable_extensions = ["dollarmath"]

napoleon_google_docstring = False
napoleon_numpy_docstring = True
autodoc_member_order = "bysource"
autodoc_typehints = "signature"

html_theme = "pydata_sphinx_theme"
html_title = f"lacuna {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
}
html_static_path: list[str] = []
