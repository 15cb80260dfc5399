"""The tuning pipeline on the heating zones: bump test, fit of a model, tuning rule, closed loop."""

from __future__ import annotations

from typing import Any

import numpy as np

import tesk.control
from tesk.control import tune
from tesk.control.tune.rules import RuleName
from tesk.demo.metrics import Table, fmt, fmt_percent, step_response, worst
from tesk.demo.picture import (
    ACTUATOR, LIMIT, MEASURED, MODEL, OUTPUT, SETPOINT, LegendEntry, Page, Panel, Row, Section, draw_limits, draw_lines,
)
from tesk.demo.plants import AMBIENT, ZONE_DT, Machines, Zones
from tesk.demo.simulation import Run, closed_loop, held_input, joined, zone_pid, zone_plant

NAME = "tuning"
TITLE = "Tuning pipeline on the heating zones: bump test, fit, tuning rule, closed loop"
CLAIM = "a bump test with noise, fit_fopdt and a rule give every zone gains that track without hand tuning"

BUMP_SAMPLES = 1500
BUMP_AT = 50
BUMP_SHARE = 0.25  # of full power
BUMP_NOISE = 0.2  # thermocouple noise in the bump test [K RMS]
LOOP_SAMPLES = 1500
SETPOINT_RISE = 125.0  # [K above ambient]
RULES: list[tuple[RuleName, str]] = [("simc", "SIMC PI (τc = L)"), ("amigo", "AMIGO PI")]


def bump_response(plant: tesk.control.Plant, power: float) -> Run:
    """plant's open-loop response to a step of heater power from 0 to power at BUMP_AT."""
    before = held_input(plant, 0.0, BUMP_AT)
    return joined("bump test", before, held_input(plant, power, BUMP_SAMPLES - BUMP_AT, start=BUMP_AT * ZONE_DT))


def bump_test(zones: Zones, rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(t, power, reading), each (samples, *zones) but t: every zone's bump test, with noise on the readings."""
    response = bump_response(zone_plant(zones), BUMP_SHARE * zones.heater_power)
    shape = (BUMP_SAMPLES, *zones.shape)
    reading = response.y.reshape(shape) + BUMP_NOISE * rng.standard_normal(shape)
    return response.t, response.u.reshape(shape), reading


def run(machines: Machines) -> Section:
    zones = machines.zones
    low, high = zones.power_range()
    t, power, reading = bump_test(zones, machines.noise_source())
    model = tune.fit_fopdt(t, power, reading)
    fitted = tesk.control.Plant.fopdt(model.K, model.T, model.L, ZONE_DT)
    predicted = bump_response(fitted, BUMP_SHARE * zones.heater_power).y
    tunings = [tune.rule(rule, model, controller="PI") for rule, _ in RULES]
    runs = [closed_loop(label, zone_pid(zones, **tuning.parallel), zone_plant(zones), SETPOINT_RISE, LOOP_SAMPLES)
            for (_, label), tuning in zip(RULES, tunings)]
    responses = [step_response(run.y, 0.0, SETPOINT_RISE, ZONE_DT) for run in runs]
    def flat(a: Any) -> np.ndarray:
        return np.asarray(a, dtype=float).reshape(-1)

    K, T, L = flat(model.K), flat(model.T), flat(model.L)
    header = ["zone", "K [K/W] true", "fit", "T [s] true", "fit", "L [s] true", "fit",
              *(f"{h} {rule}" for rule, _ in RULES for h in ("kp [W/K]", "overshoot", "settling [s]"))]
    rows = []
    for j, name in enumerate(zones.names()):
        rows.append([name, fmt(flat(zones.gain)[j]), fmt(K[j]), fmt(flat(zones.time_constant)[j]), fmt(T[j]),
                     fmt(flat(zones.dead_time)[j]), fmt(L[j]),
                     *(cell for tg, r in zip(tunings, responses)
                       for cell in (fmt(flat(tg.parallel["kp"])[j]), fmt_percent(r.overshoot[j]), fmt(r.settling[j])))])
    lines = [
        f"  bump test: heaters from 0 to {BUMP_SHARE:.0%} of full power at {BUMP_AT * ZONE_DT:g} s, readings with "
        f"{BUMP_NOISE:g} K RMS noise, {BUMP_SAMPLES * ZONE_DT:g} s;",
        f"  fit_fopdt per zone; each rule's PI gains; closed loop from ambient to {AMBIENT + SETPOINT_RISE:g} °C",
        *Table(header, rows[:6]).lines(),
        f"  ... ({len(rows)} zones in all)",
    ]
    errors = {name: np.abs(fit / flat(true) - 1.0) for name, fit, true in
              (("K", K, zones.gain), ("T", T, zones.time_constant), ("L", L, zones.dead_time))}
    lines.append("  largest fit error over the zones: " + ", ".join(f"{n} {100 * float(e.max()):.1f} %"
                                                                 for n, e in errors.items()))
    facts = {f"fit error {n}": float(e.max()) for n, e in errors.items()}
    facts |= {f"overshoot {rule}": worst(r.overshoot) for (rule, _), r in zip(RULES, responses)}
    facts |= {f"settling {rule}": float(np.max(r.settling)) for (rule, _), r in zip(RULES, responses)}
    shown = 0
    bump = Run("bump test", t, np.full_like(predicted, np.nan), reading.reshape(BUMP_SAMPLES, -1),
               power.reshape(BUMP_SAMPLES, -1), np.full_like(predicted, np.nan))
    numbers = [(float(r.overshoot[shown]), float(r.settling[shown])) for r in responses]
    figure = page(bump, predicted, runs, shown, zones.names()[shown], (low, high), numbers)
    return Section(NAME, TITLE, lines, figure, facts)


def page(bump: Run, predicted: np.ndarray, runs: list[Run], j: int, name: str, limits: tuple[float, float],
         numbers: list[tuple[float, float]]) -> Page:
    def bump_temperature(ax: Any) -> None:
        draw_lines(ax, bump.t, (AMBIENT + bump.y[:, j], MEASURED), (AMBIENT + predicted[:, j], MODEL))

    def temperature(run: Run, overshoot: float, settling: float) -> Panel:
        return Panel(f"{name}: overshoot {fmt_percent(overshoot)}, settled after {fmt(settling)} s",
                     lambda ax: draw_lines(ax, run.t, (AMBIENT + run.r[:, j], SETPOINT),
                                           (AMBIENT + run.y[:, j], OUTPUT)))

    def power(run: Run) -> Panel:
        def draw(ax: Any) -> None:
            draw_lines(ax, run.t, (run.u[:, j], ACTUATOR))
            draw_limits(ax, *limits)
        return Panel(f"{name}: heater power", draw)

    return Page(
        columns=["bump test (open loop) and the fitted model", *(run.label + ": closed loop" for run in runs)],
        rows=[Row("temperature [°C]", [Panel(f"{name}: reading and fitted model", bump_temperature),
                                        *(temperature(r, o, s) for r, (o, s) in zip(runs, numbers))], share_y=False),
              Row("power [W]", [power(bump), *(power(r) for r in runs)])],
        legend=[LegendEntry("temperature (closed loop)", OUTPUT), LegendEntry("set-point", SETPOINT),
                LegendEntry("reading in the bump test", MEASURED), LegendEntry("fitted model's response", MODEL),
                LegendEntry("heater power", ACTUATOR),
                LegendEntry("0 and full power", LIMIT)],
    )
