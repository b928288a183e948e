"""Compiles optimisation models written with ``tessarin`` into solver inputs."""

__version__ = "0.1.0"
