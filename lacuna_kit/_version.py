"""The version of the distribution (read from here into its metadata when it is built)."""

__version__ = "0.1.0"
