"""Sending a call down a generic way: the native ways serve only the
package's own functions, so a module name replaced by a wrapper that calls
the original (the same function behind another object) makes them fall back
to the generic way, which calls the module's names."""


def behind_wrapper(monkeypatch, module, name):
    """module.name replaced, for the test, by a function that calls it."""
    own = getattr(module, name)
    monkeypatch.setattr(module, name, lambda *a: own(*a))
