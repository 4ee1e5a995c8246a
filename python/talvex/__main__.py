"""python3 -m talvex: the talvex-plot command (see talvex.cli)."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
