"""Discrete-time PID controllers on NumPy float64 arrays (the compiled module is ``tesk.servon``)."""

__version__ = "0.1.0"
