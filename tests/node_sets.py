"""The node classes as a namespace, for tests that build the same tree twice:
once of the package's own classes and once of Python subclasses of them, so
that both ways through substitution are compared."""

from tessarin_transpiler.core.substitute import substitutable_expr as se


class Native:
    """The node classes as the package has them, by attribute."""

    def __getattr__(self, name):
        return getattr(se, name)


class Subclassed(Native):
    """The node classes, those named in `names` replaced by Python subclasses
    without overrides."""

    def __init__(self, names):
        for n in names:
            setattr(self, n, type("Py" + n, (getattr(se, n),), {}))
