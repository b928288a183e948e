"""The poly tests check the native arithmetic against the plain-Python
polynomial in bench/reference_poly.py (the benchmarks' yardstick), so that
the algorithms are written out in Python once."""

import os
import sys

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "bench")
if os.path.normpath(BENCH) not in map(os.path.normpath, sys.path):
    sys.path.insert(0, os.path.normpath(BENCH))
