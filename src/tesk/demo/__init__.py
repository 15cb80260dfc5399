"""Closed-loop demo of the tesk controllers.

Four simulations run at 1 kHz, each with controllers driving a set of
independent plants through a schedule of three set-points:

* six robot-arm joints (``--axes``), each a rotating inertia with viscous
  friction, J·θ'' + b·θ' = u, driven by ``PIDController``;
* the same joints driven by ``AdaptiveController``, started with half the
  tuned proportional gain so the adaptation has something to recover;
* a 4 x 6 grid of first-order heating zones, τ·T' = −(T − T_ambient) + K·u,
  driven by ``PIDControllerXd`` as a PI controller (kd = 0);
* the same joints and zones with real actuators, a torque limit of ±30 N·m
  and a heater power range of 0..100 W, each run twice: with the servon
  controller's output clipped in user code, whose integral winds up while the
  actuator is at its limit, and with ``tesk.control.PID`` given the limits,
  whose back-calculation anti-windup holds the integral back.

The plants are advanced with the exact zero-order-hold update of their linear
dynamics (the control signal is held constant over each 1 ms period). Gains are
tuned from nominal plant parameters by pole placement; the simulated plants
deviate from the nominal ones by up to ±15 %, so every axis responds a little
differently. The joints see their set-points through a first-order set-point
filter, as a motion trajectory generator would provide, so the derivative term
does not kick at each step.

For every run the demo prints, per axis, the rise time (10-90 %), overshoot
and settling time (2 % band) of each step from one set-point to the next, the
worst over the steps, the error at the end of the run, the range of the control
signal and the wall time of one call (the saturation run adds the range of the
integral term and the share of the run at a limit). Half-way through the
adaptive run it pickles the controller, the plant and the set-point filter,
restores all three from the bytes, finishes the run with the restored objects
and checks that the resumed trajectory is bit for bit the uninterrupted one
(exit status 1 if not).

It then draws, for each run, the plant outputs against the reference each loop
tracks, the control signals and the tracking errors (and the adapted gain of
the adaptive run; for the saturation run, the output, control signal and
integral term of both controllers on one joint and one zone) into one picture,
``tesk-demo.png`` unless ``--plot PATH`` names another file or ``--no-plot``
skips it. The picture needs matplotlib.

Each run is a *section*: a function that simulates, and returns its lines of
the report and its panels of the picture. ``sections`` lists them in order.

Run it with ``python -m tesk.demo`` (``--help`` lists the options).
"""
