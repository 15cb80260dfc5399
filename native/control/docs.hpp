// tesk.control: the help texts of PID and its methods. Each starts with the signature that
// inspect.signature shows, then says every argument, its default, what it returns and raises.
#pragma once

#define PID_DOC                                                                                                   \
    PyDoc_STR(                                                                                                    \
        "PID(kp, ki=0.0, kd=0.0, *, dt=None, output_limits=None, setpoint_weight=1.0, derivative_weight=0.0, "    \
        "derivative_filter=0.0, anti_windup='back_calculation', tracking_time=None, integral_limits=None, "       \
        "integrator='forward', first_derivative='skip', output_rate_limit=None, setpoint_rate_limit=None, "       \
        "deadband=0.0, on_invalid='nan', bumpless=True, shape=None)\n--\n\n"                                      \
        "Independent PID loops over float64 arrays, with output limits, anti-windup, a derivative filter,\n"      \
        "set-point weights, rate limits, a deadband and bumpless transfer.\n\n"                                   \
        "Every numeric option is a real scalar or an array-like that broadcasts to the loop shape (the\n"         \
        "broadcast of the options, or shape=). Gains must be finite.\n\n"                                         \
        "kp, ki, kd          parallel gains: u = kp*(b*r - y) + I + D, I accumulating ki*h*e.\n"                   \
        "dt                  sample time (finite, > 0) used when step() is given none; None: step() needs one.\n"  \
        "output_limits       (u_min, u_max), either side None for unbounded; None: unbounded.\n"                  \
        "setpoint_weight     b of the proportional term (1.0).\n"                                                 \
        "derivative_weight   c of the derivative term (0.0: derivative on the measurement).\n"                    \
        "derivative_filter   time constant Tf (>= 0) of the derivative's low-pass filter (0.0: none).\n"          \
        "anti_windup         'back_calculation' (default), 'clamping' (conditional integration) or 'none'.\n"     \
        "tracking_time       Tt (> 0, inf: no tracking) of back-calculation; None: derived from the gains.\n"     \
        "integral_limits     (I_min, I_max) of the integral term, or None.\n"                                     \
        "integrator          'forward' (default), 'backward' or 'trapezoidal'.\n"                                 \
        "first_derivative    the derivative on a first sample: 'skip' (none, default) or 'from_zero'.\n"         \
        "output_rate_limit   R (> 0, output units per second): |u_k - u_k-1| <= R*h; None: no limit.\n"           \
        "setpoint_rate_limit Rs (> 0, per second): the set-point used ramps by at most Rs*h; None: no ramp.\n"    \
        "deadband            d (>= 0): P and I see the error less its part inside [-d, d] (0.0: none).\n"         \
        "on_invalid          'nan' (default) or 'hold': the output of a loop on an invalid sample.\n"             \
        "bumpless            True (default): changing kp, ki, kd, a weight, the filter or the deadband moves\n"   \
        "                    the integral so that the next output does not jump; False: it jumps.\n"              \
        "shape               the loop shape, when the options do not give it.\n\n"                                \
        "Raises TypeError for a value of the wrong type, ValueError for a wrong value or shape; the message\n"    \
        "names the argument.")

#define STEP_DOC                                                                                                  \
    PyDoc_STR(                                                                                                    \
        "step($self, setpoint, measurement, dt=None, *, feedforward=None, track=None, out=None, where=None)\n"    \
        "--\n\n"                                                                                                  \
        "Runs one sample of every loop and returns the control signal, a float64 array of the loop shape.\n\n"    \
        "setpoint, measurement  the sample: real scalars or array-likes that broadcast to the loop shape.\n"      \
        "dt           sample time (finite, > 0, per loop or uniform); None: the constructor's dt.\n"              \
        "feedforward  added to the output before the limits; None: none.\n"                                       \
        "track        the value actually applied downstream, which the anti-windup follows; None: u.\n"           \
        "out          a writable C-contiguous float64 array of the loop shape that overlaps no input and\n"       \
        "             nothing the controller holds: the result is written there and returned.\n"                  \
        "where        a boolean mask that broadcasts to the loop shape: loops outside it keep their state\n"      \
        "             bit for bit and output their last output (with out=, their elements are left as\n"         \
        "             they are); None: every loop steps.\n\n"                                                     \
        "A loop whose sample is not finite, or whose terms would overflow, keeps its integral and\n"              \
        "derivative, forgets its last measurement and outputs NaN (on_invalid='nan') or its last valid\n"         \
        "output ('hold'). Raises TypeError or ValueError before any state changes: a wrong type, a shape\n"      \
        "that does not broadcast, a dt that is not finite and > 0, a bad out= or where=, no dt at all.")

#define RESET_DOC                                                                                                 \
    PyDoc_STR(                                                                                                    \
        "reset($self, /, *, output=None, setpoint=None, measurement=None, feedforward=None, where=None)\n--\n\n"  \
        "Clears the state (integral, derivative, last samples, last output) and returns None.\n\n"                \
        "output       None: the integral starts at zero. Else a bumpless start: the requested output is\n"        \
        "             clamped to output_limits, and the integral becomes that less P (of the given samples,\n"    \
        "             or of the last ones; none: 0) and less feedforward, clamped to integral_limits. The\n"      \
        "             clamped output is also the last output ('hold', the rate limit's first sample).\n"          \
        "setpoint, measurement  the samples to start from (given together); None: no previous sample.\n"         \
        "feedforward  the feed-forward of the next step, taken into account with output=.\n"                      \
        "where        a boolean mask that broadcasts to the loop shape: only those loops are reset.\n\n"          \
        "Raises TypeError or ValueError, changing nothing: a wrong type or shape, a non-finite output or\n"      \
        "feed-forward, setpoint without measurement, or an output whose integral is not finite.")

#define FROM_STANDARD_DOC                                                                                         \
    PyDoc_STR(                                                                                                    \
        "from_standard($cls, kc, ti=math.inf, td=0.0, *, n=None, **options)\n--\n\n"                                  \
        "A PID in the standard (ISA) form u = kc*(e + (1/ti)*integral(e dt) + td*de/dt): kp = kc,\n"              \
        "ki = kc/ti, kd = kc*td.\n\n"                                                                             \
        "kc       controller gain, finite.\n"                                                                     \
        "ti       integral time, > 0; inf (default): no integral action.\n"                               \
        "td       derivative time, finite and >= 0 (default 0.0).\n"                                              \
        "n        None (default), or the derivative filter's divisor (finite, > 0): Tf = td/n.\n"                 \
        "options  any other keyword of PID() but kp, ki and kd (and derivative_filter when n is given).\n\n"     \
        "Returns an instance of the class it is called on. Raises TypeError or ValueError naming the\n"          \
        "argument.")

#define TO_CONTROL_DOC                                                                                            \
    PyDoc_STR(                                                                                                    \
        "to_control($self, index=None)\n--\n\n"                                                                   \
        "The linear law of one loop (no limits, rate limits, deadband or anti-windup) as two discrete\n"          \
        "python-control transfer functions (C_r, C_y) with U = C_r*R - C_y*Y and the controller's dt.\n\n"        \
        "index    None for a controller of shape (), else the index of one loop (an int or a tuple).\n\n"         \
        "The transfer functions start from zero state, as a step does after reset() with\n"                     \
        "first_derivative='from_zero' (and, for 'trapezoidal', a previous error of zero). Raises ImportError\n"  \
        "without python-control (pip install 'tesk[control]'), ValueError without a uniform dt or a\n"           \
        "valid index.")
