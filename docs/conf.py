"""The documentation site of tesk: Sphinx with numpydoc for the API reference (read from the
installed package's docstrings, the compiled modules' included) and MyST for the Markdown pages."""

import tesk

project = "tesk"
author = "the tesk developers"
release = version = "0.1.0"

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.intersphinx",
    "numpydoc",
    "myst_parser",
]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build"]
root_doc = "index"

# The Markdown pages' headings get anchors, so that pages can link to each other's sections.
myst_heading_anchors = 3
myst_enable_extensions = ["dollarmath"]

autodoc_default_options = {"members": True, "inherited-members": False, "show-inheritance": False}
autodoc_member_order = "bysource"
autodoc_typehints = "none"  # the numpydoc Parameters sections say the types
autosummary_generate = False
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

intersphinx_mapping = {}

html_theme = "alabaster"
html_title = f"tesk {version}"
html_static_path = []
html_theme_options = {"description": "Vectorised PID control on NumPy arrays", "fixed_sidebar": True}

assert tesk  # the package must import: the API reference is read from it
