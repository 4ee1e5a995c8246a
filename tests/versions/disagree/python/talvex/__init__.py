"""A package whose version was left behind."""

__version__ = "1.2.9"
