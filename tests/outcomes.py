"""What a call gives, as values that compare equal exactly when two calls
behaved alike: the tests that run the same thing two ways (native and
Python, ours and the host's) compare these."""

import contextlib
import warnings as _warnings


def outcome(fn, *args, result=lambda r: r, cause=False, warnings=False):
    """fn(*args) as ("ok", result(value)) or ("err", type, text), with the
    type and text of the error's __cause__ appended when `cause` is set. With
    `warnings` set: (that, [(category, text) of each warning raised])."""
    recording = _warnings.catch_warnings(record=True) if warnings else contextlib.nullcontext([])
    with recording as caught:
        if warnings:
            _warnings.simplefilter("always")
        try:
            got = ("ok", result(fn(*args)))
        except Exception as e:  # noqa: BLE001 - the error itself is what is compared
            got = ("err", type(e), str(e)) + ((type(e.__cause__), str(e.__cause__)) if cause else ())
    if warnings:
        return got, [(w.category, str(w.message)) for w in caught]
    return got
