"""Shorthands for expected trees, shared by the readers of model objects
(tests/tessarin/tn_reader.py) and of converted nodes
(tests/adapter/adapter_trees.py): their leaves read as the same tuples."""


def num(v):
    return ("num", v)


def ph(name, ndim=0):
    return ("ph", name, ndim)


def el(name, start, end):
    return ("el", name, start, end)


def length(arr, axis=0):
    return ("len", arr, axis)


def sub(var, *subs):
    return ("sub", var, list(subs))
