"""The demo's sections in report order: each is a module with NAME, TITLE, CLAIM and run(machines) -> Section."""

from __future__ import annotations

from types import ModuleType

from tesk.demo.sections import bumpless, dropout, load, noise, rate, saturation, tuning, weighting

SECTIONS: dict[str, ModuleType] = {
    module.NAME: module for module in (saturation, load, noise, weighting, bumpless, rate, dropout, tuning)
}
