"""Sizing the work of the tests that rest on time.

A test that needs a call to last some time (long enough for another
thread to tick many times next to it, or to be still running when a signal
comes) cannot trust a size chosen on one machine: the machine that runs it
may be four times faster or slower, pinned to one core, or busy. The child
process that makes the call imports this module (the tests put its folder
on the child's sys.path) and sizes the call with it:

- `lasting(run, size, least)` runs the call with its size grown until a run
  lasts `least` seconds or more, and hands back that run's measurements
  (each run is a measurement: the first one that lasted is the one used);
- `size_lasting(run, size, least)` finds, by timing runs on parts of the
  work, a size at which the call lasts `least` seconds or more (never less
  than the starting size), for a call that a signal stops part way: its
  length cannot be seen once it is stopped.

`exponent` says how the work grows with the size: as size ** exponent (2
for a product of two polynomials of `size` terms each).

TT_TIMING_SCALE (default 1) multiplies the work of every starting size:
0.25 makes each start act as on a machine four times faster, 4 as on one
four times slower, to see the tests grow back and what they then cost."""

import math
import os
import textwrap
import time

SCALE = float(os.environ.get("TT_TIMING_SCALE", "1"))


def start(size, exponent=1):
    """The starting size: `size` with its work scaled by TT_TIMING_SCALE."""
    return max(1, round(size * SCALE ** (1 / exponent)))


def grown(size, took, least, exponent, margin=1.5):
    """The next size for a run of `size` that lasted `took` seconds, to last
    `least` seconds (with a margin); at least twice the work, at most 64
    times (a first run of almost nothing must not jump to hours)."""
    factor = min(64.0, max(2.0, margin * least / max(took, 1e-6)))
    return max(size + 1, math.ceil(size * factor ** (1 / exponent)))


def lasting(run, size, least, exponent=1, tries=8):
    """Calls `run(size)`, which returns (seconds, measurements), with `size`
    grown until the run lasts `least` seconds or more; returns (size,
    seconds, measurements) of that run. `least` may be a function of the
    measurements (the least seconds that run needed)."""
    size = start(size, exponent)
    for _ in range(tries):
        took, measured = run(size)
        needed = least(measured) if callable(least) else least
        if took >= needed:
            return size, took, measured
        size = grown(size, took, needed, exponent)
    raise AssertionError(f"no run lasted long enough: the last, of size {size}, took {took:.3f} s of {needed:.3f}")


def seconds(call):
    """The seconds `call()` takes."""
    began = time.perf_counter()
    call()
    return time.perf_counter() - began


def size_lasting(run, size, least, exponent=1, trial=0.15, margin=1.5):
    """A size at which the call `run(size)` (which returns its seconds)
    lasts `least` seconds or more, never less than the starting size: runs
    on a part of the work, from a 64th of the starting size's up, grown until
    one lasts `trial` seconds, extrapolated to `least` with a margin (a
    larger call is no faster per step: its memory is colder)."""
    full = start(size, exponent)
    part = max(1, math.floor(full / 64 ** (1 / exponent)))
    while True:
        took = run(part)
        if took >= trial:
            break
        if part >= full:
            # (the whole starting size is short: grow it from here)
            part = grown(part, took, trial, exponent)
            continue
        part = min(full, grown(part, took, trial, exponent))
    needed = math.ceil(part * (margin * least / took) ** (1 / exponent))
    return max(full, needed)


def fill(template, **parts):
    """The child's code `template` with each {name} replaced by its part: a
    placeholder alone on its line takes code of several lines, indented as
    the placeholder."""
    lines = []
    for line in template.split("\n"):
        name = line.strip()[1:-1]
        if line.strip() == "{" + name + "}" and name in parts:
            indent = line[: len(line) - len(line.lstrip())]
            lines.append(textwrap.indent(textwrap.dedent(str(parts[name])).strip(), indent))
            continue
        for name, part in parts.items():
            line = line.replace("{" + name + "}", str(part))
        lines.append(line)
    return "\n".join(lines)
