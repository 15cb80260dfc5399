"""Tuning a fleet of loops at once: identification from bump tests, tuning rules, relay
autotuning and robustness checks, vectorised over loops (no Python loop runs over the loops).

    fit_fopdt, fit_sopdt   models from open-loop records, with a fit quality and per-loop flags
    fit_ipdt, Ipdt         the same for integrating plants (levels, positions), K·e^(−L·s)/s
    rule                   SIMC, AMIGO, lambda, Ziegler-Nichols, Tyreus-Luyben, Cohen-Coon gains
    RelayExperiment        a relay in closed loop, with a describing-function and a model estimate
    robustness             closed-loop stability, Ms and the gain and phase margins of a tuned loop
    design                 the gains with the largest ki under an Ms target (or at a phase margin)
"""

from tesk.control.tune.fit import FopdtFit, Flag, SopdtFit, fit_fopdt, fit_sopdt
from tesk.control.tune.integrating import Ipdt, IpdtFit, fit_ipdt
from tesk.control.tune.design import Design, design
from tesk.control.tune.models import Fopdt, Sopdt, Ultimate, ultimate_of
from tesk.control.tune.relay import RelayExperiment, RelayResult
from tesk.control.tune.robustness import Robustness, robustness
from tesk.control.tune.rules import RULES, Tuning, rule

__all__ = ["RULES", "Design", "Flag", "Fopdt", "FopdtFit", "Ipdt", "IpdtFit", "RelayExperiment", "RelayResult",
           "Robustness", "Sopdt", "SopdtFit", "Tuning", "Ultimate", "design", "fit_fopdt", "fit_ipdt", "fit_sopdt",
           "robustness", "rule", "ultimate_of"]
