"""What a stopped call made is let go a slice at a time after the call has
returned (pyglue/release.hpp): every object of a large list or dict that
nothing else holds is freed while Python code goes on, large containers
inside it too; a container that someone else holds, or a small one, is left
to its holders or let go at once."""

import time

import pytest

from tessarin_transpiler import _probe

pytestmark = pytest.mark.one_way

BIG = 1 << 18  # (well above the size that is let go later)


class Counted:
    """An object that counts its finalisations in `gone`."""

    gone = 0

    def __del__(self):
        type(self).gone += 1


def run_until(done, seconds=30):
    """Runs Python code (the slices are let go between bytecodes) until
    done() holds."""
    deadline = time.perf_counter() + seconds
    while not done():
        assert time.perf_counter() < deadline, "not let go"


@pytest.fixture
def counted():
    Counted.gone = 0
    return Counted


# name -> a container of Counted objects, and how many it holds
CONTAINERS = {
    "list": lambda: ([Counted() for _ in range(BIG)], BIG),
    "dict": lambda: ({k: Counted() for k in range(BIG)}, BIG),
    # large containers inside large containers: each is let go a slice at a time too
    "dict of lists": lambda: ({k: [Counted() for _ in range(BIG)] if k < 2 else Counted() for k in range(BIG)},
                              3 * BIG - 2),
    "list of dicts": lambda: ([{j: Counted() for j in range(BIG)}, *[Counted() for _ in range(BIG)]], 2 * BIG),
    "small list": lambda: ([Counted() for _ in range(10)], 10),
}


@pytest.mark.parametrize("kind", sorted(CONTAINERS))
def test_everything_is_let_go(kind, counted):
    container, count = CONTAINERS[kind]()
    box = [container]
    del container
    _probe.let_go_later(box)
    gone_at_once = counted.gone
    # (a slice is a few thousand objects: a large container is not gone yet)
    assert gone_at_once == count if kind == "small list" else gone_at_once < count // 2
    run_until(lambda: counted.gone == count)


def test_a_container_someone_holds_is_left_whole(counted):
    held = [Counted() for _ in range(BIG)]
    _probe.let_go_later([held])
    inner = [Counted() for _ in range(BIG)]
    box = [{0: inner, **{k: Counted() for k in range(1, BIG)}}]
    _probe.let_go_later(box)
    # the dict goes, the list in it that `inner` holds stays whole
    run_until(lambda: counted.gone == BIG - 1)
    assert len(held) == BIG and len(inner) == BIG
