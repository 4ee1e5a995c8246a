"""python3 -m talvex.plot: the talvex-plot command (see talvex.cli)."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
