"""The picture every fit result draws of itself: its record and the model's response to it."""

from __future__ import annotations

from typing import Any


class Plotted:
    """Gives a fit result plot(t, u, y, loop, ax); the drawing lives in tesk.control.plotting."""

    __slots__ = ()

    def plot(self, t: Any, u: Any, y: Any, loop: Any = 0, ax: Any = None) -> Any:
        """The record of one loop and the fitted model's response to its input (matplotlib).

        Parameters
        ----------
        t, u, y : array_like
            The record that was fitted, as given to the fit.
        loop : int or tuple, optional
            The loop, an index into the loop shape (default 0).
        ax : pair of matplotlib Axes or one, optional
            None for a new figure; else the output's and the input's axes.

        Returns
        -------
        matplotlib.figure.Figure
            The figure drawn on.

        Raises
        ------
        ImportError
            Without matplotlib (the 'plot' extra).
        """
        from tesk.control.plotting import plot_fit

        return plot_fit(self, t, u, y, loop, ax)
