"""Solver bridge."""
