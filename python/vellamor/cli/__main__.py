"""``python -m vellamor.cli``: the same command line as the ``vellamor``
script."""

import sys

from vellamor.cli import main

if __name__ == "__main__":
    sys.exit(main())
