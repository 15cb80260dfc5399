"""python -m tesk.demo"""

import sys

from tesk.demo.cli import main

sys.exit(main())
