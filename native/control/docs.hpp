// tesk.control: the help texts of PID and its methods, in the numpydoc layout the documentation
// site renders. Each starts with the signature that inspect.signature shows, then says every
// argument, its default, what it returns and raises.
#pragma once

// Supplies compile-time text only: each macro expands to one string literal, for use where a type
// or method is defined. The texts share a layout that CPython reads. When a text opens with the
// object's own name and a parenthesis, everything up to the closing parenthesis, newline, two
// dashes and blank line becomes __text_signature__, and the rest becomes __doc__. If the name or
// that marker is altered, the signature is lost and its raw text shows up in the help instead.
// PyDoc_STR comes from Python.h, which must be included before a macro is used, and gives an empty
// string when Python is built without docstrings.
#define PID_DOC                                                                                                 \
    PyDoc_STR(                                                                                                  \
        "PID(kp, ki=0.0, kd=0.0, *, dt=None, output_limits=None, setpoint_weight=1.0, "                         \
        "derivative_weight=0.0, derivative_filter=0.0, anti_windup='back_calculation', tracking_time=None, "    \
        "integral_limits=None, integrator='forward', first_derivative='skip', output_rate_limit=None, "         \
        "setpoint_rate_limit=None, deadband=0.0, on_invalid='nan', bumpless=True, action='reverse', "           \
        "form='position', manual=False, manual_output=None, shape=None)\n--\n\n"                                \
        "Independent PID loops over float64 arrays, with output limits, anti-windup, a derivative filter,\n"    \
        "set-point weights, rate limits, a deadband and bumpless transfer.\n"                                   \
        "\n"                                                                                                    \
        "Every numeric option is a real scalar or an array-like that broadcasts to the loop shape (the\n"       \
        "broadcast of the options, or shape=). Gains must be finite.\n"                                         \
        "\n"                                                                                                    \
        "Parameters\n"                                                                                          \
        "----------\n"                                                                                          \
        "kp, ki, kd : float or array_like\n"                                                                    \
        "    The parallel gains: u = kp*(b*r - y) + I + D, I accumulating ki*h*e; ki and kd default to 0.0.\n"  \
        "dt : float or array_like, optional\n"                                                                  \
        "    The sample time (finite, > 0) used when step() is given none; None: step() needs one.\n"           \
        "output_limits : tuple, optional\n"                                                                     \
        "    (u_min, u_max), either side None for unbounded; None: unbounded.\n"                                \
        "setpoint_weight : float or array_like, default 1.0\n"                                                  \
        "    b of the proportional term.\n"                                                                     \
        "derivative_weight : float or array_like, default 0.0\n"                                                \
        "    c of the derivative term (0.0: derivative on the measurement).\n"                                  \
        "derivative_filter : float or array_like, default 0.0\n"                                                \
        "    The time constant Tf (>= 0) of the derivative's low-pass filter (0.0: none).\n"                    \
        "anti_windup : {'back_calculation', 'clamping', 'none'}\n"                                              \
        "    Back-calculation (default), conditional integration or none.\n"                                    \
        "tracking_time : float or array_like, optional\n"                                                       \
        "    Tt (> 0, inf: no tracking) of back-calculation; None: derived from the gains.\n"                   \
        "integral_limits : tuple, optional\n"                                                                   \
        "    (I_min, I_max) of the integral term, or None.\n"                                                   \
        "integrator : {'forward', 'backward', 'trapezoidal'}\n"                                                 \
        "    The integration rule; 'forward' by default.\n"                                                     \
        "first_derivative : {'skip', 'from_zero'}\n"                                                            \
        "    The derivative on a first sample: none ('skip', default) or from a previous error of zero.\n"      \
        "output_rate_limit : float or array_like, optional\n"                                                   \
        "    R (> 0, output units per second): the output changes by at most R*h per sample; None: no limit.\n" \
        "setpoint_rate_limit : float or array_like, optional\n"                                                 \
        "    Rs (> 0, per second): the set-point used ramps by at most Rs*h; None: no ramp.\n"                  \
        "deadband : float or array_like, default 0.0\n"                                                         \
        "    d (>= 0): P and I see the error less its part inside [-d, d] (0.0: none).\n"                       \
        "on_invalid : {'nan', 'hold'}\n"                                                                        \
        "    The output of a loop on an invalid sample: NaN (default) or its last valid output.\n"              \
        "bumpless : bool, default True\n"                                                                       \
        "    Changing kp, ki, kd, a weight, the filter or the deadband moves the integral so that the next\n"   \
        "    output does not jump; False: it jumps.\n"                                                          \
        "action : {'reverse', 'direct'}\n"                                                                      \
        "    The error's sense: e = r - y ('reverse', default) or e = y - r ('direct': cooling, valves).\n"     \
        "form : {'position', 'velocity'}\n"                                                                     \
        "    'position' (default): u from P, I and D; 'velocity': u accumulates its increments, windup-free.\n" \
        "manual : bool or array_like of bool, default False\n"                                                  \
        "    The loops in manual: they output manual_output while their integral tracks it.\n"                  \
        "manual_output : float or array_like, optional\n"                                                       \
        "    The output of a loop in manual (within the limits and the rate limit); None or NaN: its last\n"    \
        "    output.\n"                                                                                         \
        "shape : int or tuple of int, optional\n"                                                               \
        "    The loop shape, when the options do not give it.\n"                                                \
        "\n"                                                                                                    \
        "Raises\n"                                                                                              \
        "------\n"                                                                                              \
        "TypeError\n"                                                                                           \
        "    For a value of the wrong type; the message names the argument.\n"                                  \
        "ValueError\n"                                                                                          \
        "    For a wrong value or shape; the message names the argument.\n"                                     \
        "\n"                                                                                                    \
        "Examples\n"                                                                                            \
        "--------\n"                                                                                            \
        ">>> from tesk.control import PID\n"                                                                    \
        ">>> pid = PID([2.0, 1.0], 0.5, dt=0.1, output_limits=(-1.0, 1.0))\n"                                   \
        ">>> pid.step(1.0, [0.0, 0.5])\n"                                                                       \
        "array([1. , 0.5])")

// The signature here is only text: pid_step receives raw fast-call arguments and binds them
// itself, so a keyword, its order or its default must be changed in both places or
// inspect.signature will disagree with the call. The $ marks self as the bound argument, which
// inspect leaves out for a bound method. The feedforward is added before the limits: with P + I +
// D = 0.8, feedforward 0.5 and an upper limit of 1.0, the sum 1.3 is cut to 1.0. The anti-windup
// then works from the gap between 1.0 and 1.3, or between the track value and 1.3 when track is
// given.
#define STEP_DOC                                                                                            \
    PyDoc_STR(                                                                                              \
        "step($self, setpoint, measurement, dt=None, *, feedforward=None, track=None, out=None, "           \
        "where=None)\n--\n\n"                                                                               \
        "Runs one sample of every loop and returns the control signal.\n"                                   \
        "\n"                                                                                                \
        "A loop whose sample is not finite, or whose terms would overflow, keeps its integral and\n"        \
        "derivative, forgets its last measurement and outputs NaN (on_invalid='nan') or its last valid\n"   \
        "output ('hold').\n"                                                                                \
        "\n"                                                                                                \
        "Parameters\n"                                                                                      \
        "----------\n"                                                                                      \
        "setpoint, measurement : float or array_like\n"                                                     \
        "    The sample: real scalars or array-likes that broadcast to the loop shape.\n"                   \
        "dt : float or array_like, optional\n"                                                              \
        "    The sample time (finite, > 0, per loop or uniform); None: the constructor's dt.\n"             \
        "feedforward : float or array_like, optional\n"                                                     \
        "    Added to the output before the limits; None: none.\n"                                          \
        "track : float or array_like, optional\n"                                                           \
        "    The value actually applied downstream, which the anti-windup follows; None: u.\n"              \
        "out : ndarray, optional\n"                                                                         \
        "    A writable C-contiguous float64 array of the loop shape that overlaps no input and nothing\n"  \
        "    the controller holds: the result is written there and returned.\n"                             \
        "where : array_like of bool, optional\n"                                                            \
        "    A mask that broadcasts to the loop shape: loops outside it keep their state bit for bit and\n" \
        "    output their last output (with out=, their elements are left as they are); None: every loop\n" \
        "    steps.\n"                                                                                      \
        "\n"                                                                                                \
        "Returns\n"                                                                                         \
        "-------\n"                                                                                         \
        "ndarray\n"                                                                                         \
        "    The control signal, float64 of the loop shape (out, when given).\n"                            \
        "\n"                                                                                                \
        "Raises\n"                                                                                          \
        "------\n"                                                                                          \
        "TypeError, ValueError\n"                                                                           \
        "    Before any state changes: a wrong type, a shape that does not broadcast, a dt that is not\n"   \
        "    finite and > 0, a bad out= or where=, no dt at all.")

// The bumpless start solves the next step's sum for the integral. Take output=5.0 under limits
// (-1.0, 1.0), kp=2.0, weight 1.0, setpoint 1.0, measurement 0.8 and feedforward 0.1: the output
// is clamped to 1.0 first, P is 0.4, and the integral becomes 1.0 - 0.4 - 0.1 = 0.5. A step with
// the same samples and feedforward adds these back up to 1.0. Clamping before the subtraction
// matters, since an integral computed from 5.0 would start far beyond the limit. The match is lost
// if the feedforward differs on the next step, or if integral_limits cut the result: an upper
// limit of 0.3 would give 0.8.
#define RESET_DOC                                                                                                \
    PyDoc_STR(                                                                                                   \
        "reset($self, /, *, output=None, setpoint=None, measurement=None, feedforward=None, where=None)\n--\n\n" \
        "Clears the state (integral, derivative, last samples, last output).\n"                                  \
        "\n"                                                                                                     \
        "Parameters\n"                                                                                           \
        "----------\n"                                                                                           \
        "output : float or array_like, optional\n"                                                               \
        "    None: the integral starts at zero. Else a bumpless start: the requested output is clamped to\n"     \
        "    output_limits, and the integral becomes that less P (of the given samples, or of the last\n"        \
        "    ones; none: 0) and less feedforward, clamped to integral_limits. The clamped output is also\n"      \
        "    the last output ('hold', the rate limit's first sample).\n"                                         \
        "setpoint, measurement : float or array_like, optional\n"                                                \
        "    The samples to start from (given together); None: no previous sample.\n"                            \
        "feedforward : float or array_like, optional\n"                                                          \
        "    The feed-forward of the next step, taken into account with output=.\n"                              \
        "where : array_like of bool, optional\n"                                                                 \
        "    A mask that broadcasts to the loop shape: only those loops are reset.\n"                            \
        "\n"                                                                                                     \
        "Returns\n"                                                                                              \
        "-------\n"                                                                                              \
        "None\n"                                                                                                 \
        "\n"                                                                                                     \
        "Raises\n"                                                                                               \
        "------\n"                                                                                               \
        "TypeError, ValueError\n"                                                                                \
        "    Changing nothing: a wrong type or shape, a non-finite output or feed-forward, setpoint\n"           \
        "    without measurement, or an output whose integral is not finite.")

// The default is spelled math.inf because inspect evaluates the defaults in this text, and a
// dotted name can be looked up through the math module. The conversion itself belongs to the
// Python helper from_standard, so this text and that function must change together. For kc=2.0,
// ti=4.0, td=0.5 and n=10 the gains are kp=2.0, ki=0.5 and kd=1.0, with Tf=0.05. An infinite ti
// gives ki = 2.0/inf = 0.0, which is how integral action is turned off without a special value.
// Both n and derivative_filter would set Tf, so they exclude each other; with neither, Tf stays at
// PID's default of 0.0, no filter.
#define FROM_STANDARD_DOC                                                                             \
    PyDoc_STR(                                                                                        \
        "from_standard($cls, kc, ti=math.inf, td=0.0, *, n=None, **options)\n--\n\n"                  \
        "A PID in the standard (ISA) form u = kc*(e + (1/ti)*integral(e dt) + td*de/dt).\n"           \
        "\n"                                                                                          \
        "Its parallel gains are kp = kc, ki = kc/ti and kd = kc*td.\n"                                \
        "\n"                                                                                          \
        "Parameters\n"                                                                                \
        "----------\n"                                                                                \
        "kc : float or array_like\n"                                                                  \
        "    The controller gain, finite.\n"                                                          \
        "ti : float or array_like, default inf\n"                                                     \
        "    The integral time, > 0; inf: no integral action.\n"                                      \
        "td : float or array_like, default 0.0\n"                                                     \
        "    The derivative time, finite and >= 0.\n"                                                 \
        "n : float or array_like, optional\n"                                                         \
        "    None (default), or the derivative filter's divisor (finite, > 0): Tf = td/n.\n"          \
        "**options\n"                                                                                 \
        "    Any other keyword of PID() but kp, ki and kd (and derivative_filter when n is given).\n" \
        "\n"                                                                                          \
        "Returns\n"                                                                                   \
        "-------\n"                                                                                   \
        "PID\n"                                                                                       \
        "    An instance of the class it is called on.\n"                                             \
        "\n"                                                                                          \
        "Raises\n"                                                                                    \
        "------\n"                                                                                    \
        "TypeError, ValueError\n"                                                                     \
        "    Naming the argument.")

#define TO_CONTROL_DOC                                                                                       \
    PyDoc_STR(                                                                                               \
        "to_control($self, index=None)\n--\n\n"                                                              \
        "The linear law of one loop as two discrete python-control transfer functions.\n"                    \
        "\n"                                                                                                 \
        "No limits, rate limits, deadband or anti-windup: U = C_r*R - C_y*Y with the controller's dt. The\n" \
        "transfer functions start from zero state, as a step does after reset() with\n"                      \
        "first_derivative='from_zero' (and, for 'trapezoidal', a previous error of zero). Direct action\n"   \
        "negates both; the velocity form has the same ones, and a loop in manual is not described.\n"        \
        "\n"                                                                                                 \
        "Parameters\n"                                                                                       \
        "----------\n"                                                                                       \
        "index : int or tuple of int, optional\n"                                                            \
        "    None for a controller of shape (), else the index of one loop.\n"                               \
        "\n"                                                                                                 \
        "Returns\n"                                                                                          \
        "-------\n"                                                                                          \
        "tuple of control.TransferFunction\n"                                                                \
        "    (C_r, C_y).\n"                                                                                  \
        "\n"                                                                                                 \
        "Raises\n"                                                                                           \
        "------\n"                                                                                           \
        "ImportError\n"                                                                                      \
        "    Without python-control (pip install 'tesk[control]').\n"                                        \
        "ValueError\n"                                                                                       \
        "    Without a uniform dt or a valid index.")
