// Shared declarations of the tesk.control module: the PID object, its options and state, and the
// conversions of Python values into the operands of the fused loop.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// One NumPy API table for the module's files; module.cpp fills it at import.
#define PY_ARRAY_UNIQUE_SYMBOL tesk_control_ARRAY_API
#ifndef TESK_CONTROL_BINDS_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include "kernel.hpp"
#include "core/ref.hpp"

#include <atomic>

namespace tesk::control {

struct Shape {
    int ndim = 0;
    npy_intp dims[NPY_MAXDIMS] = {};
    npy_intp size = 1;
};

bool same_dims(const Shape& a, const Shape& b) noexcept;
Ref shape_tuple(const Shape& shape) noexcept;

// A gain or option per loop: one uniform value, or an owned C-contiguous float64 array of the
// loop shape that nothing outside the controller can reach.
struct Param {
    double value = 0.0;
    Ref array;

    Param() noexcept = default;
    explicit Param(double v) noexcept : value(v) {}
    Param copy() const noexcept;
    bool uniform() const noexcept { return !array; }
    double at(npy_intp i) const noexcept;
    kernel::Operand operand() const noexcept;
};

enum class Check { finite, non_negative, positive_or_inf, not_nan, not_infinite, finite_positive, rate_limit };

struct Options {
    Param kp, ki, kd, setpoint_weight, derivative_weight, derivative_filter;
    Param tracking_time;  // unused when auto_tracking
    Param tracking_rate;  // 1/Tt of the given or the default tracking time, kept in step with the gains
    Param output_low{-HUGE_VAL}, output_high{HUGE_VAL};
    Param integral_low{-HUGE_VAL}, integral_high{HUGE_VAL};
    Param dt;  // unused when !has_dt
    // Read by the extended loop only (see Controller::extended).
    Param deadband{0.0}, output_rate_limit{HUGE_VAL}, setpoint_rate_limit{HUGE_VAL};
    // The modes: a loop in manual (1.0; 0.0 in automatic) outputs manual_output (NaN: its last
    // output). Read by the extended loop only, as are direct action and the velocity form.
    Param manual{0.0}, manual_output{NAN};
    bool direct = false;    // action='direct': e = y − r
    bool velocity = false;  // form='velocity'
    bool hold = false;      // on_invalid='hold'
    bool bumpless = true;   // a parameter change moves the integral so that the output does not jump
    bool auto_tracking = true;
    bool has_integral_limits = false;
    bool has_dt = false;
    kernel::Integrator integrator = kernel::Integrator::forward;
    kernel::AntiWindup anti_windup = kernel::AntiWindup::back_calculation;
    kernel::FirstDerivative first_derivative = kernel::FirstDerivative::skip;

    Options copy() const noexcept;
};

struct Controller {
    Shape shape;
    Options options;
    // Owned C-contiguous float64 arrays of the loop shape, never handed out.
    Ref integral, derivative, last_setpoint, last_measurement, last_output;
    // Runs the extended loop. Turned on for good by the first use of a feature that needs it (a
    // deadband, a rate limit, 'hold', a mask, direct action, the velocity form, a loop in manual); until then a step costs what the plain law costs.
    // Both loops record last_output, so such a feature acts from the step after it is switched on.
    bool extended = false;

    // True when these options need the extended loop.
    bool needs_extended() const noexcept;

    // A controller reading the same arrays: a step works on it while Python code may replace
    // the object's own fields.
    Controller snapshot() const noexcept;
};

// The state arrays under their Python names, with what each element must satisfy (the last
// samples may be NaN: no sample yet).
struct StateSlot {
    const char* name;
    Ref Controller::* member;
    Check check;
};

inline constexpr StateSlot state_slots[] = {
    {"integral", &Controller::integral, Check::finite},
    {"derivative", &Controller::derivative, Check::finite},
    {"last_setpoint", &Controller::last_setpoint, Check::not_infinite},
    {"last_measurement", &Controller::last_measurement, Check::not_infinite},
    {"last_output", &Controller::last_output, Check::not_infinite},
};

// Serialises one controller's calls across threads. A thread that must wait detaches from the
// interpreter (PyMutex does), so the owner can always finish. A thread that already holds it and
// comes back (Python code run inside a call would) gets a RuntimeError instead of a deadlock; the
// calls run no Python code while they hold it, so that is a safety net.
struct ControllerLock {
    PyMutex mutex{};
    std::atomic<unsigned long> owner{0};
};

struct PidObject {
    PyObject_HEAD
    ControllerLock lock;
    Controller controller;
};

extern PyTypeObject pid_type;
// Interns step()'s keyword names; called by the exec step.
int intern_step_names() noexcept;

inline PidObject* as_pid(PyObject* self) noexcept { return reinterpret_cast<PidObject*>(self); }

// The controller's lock (see ControllerLock). lock_controller: 0, or -1 with RuntimeError when
// this thread holds it already. Hold it for every read or write of the controller's fields, and
// run no Python code while holding it (no conversions, no release of an object with a finalizer).
int lock_controller(PidObject* pid) noexcept;
void unlock_controller(PidObject* pid) noexcept;

// Holds the lock for its lifetime; check held() after constructing.
class ControllerGuard {
public:
    explicit ControllerGuard(PyObject* self) noexcept : pid_(as_pid(self)), held_(lock_controller(pid_) == 0) {}
    ControllerGuard(const ControllerGuard&) = delete;
    ControllerGuard& operator=(const ControllerGuard&) = delete;
    ~ControllerGuard() { unlock(); }
    bool held() const noexcept { return held_; }
    void unlock() noexcept {
        if (held_) unlock_controller(pid_);
        held_ = false;
    }

private:
    PidObject* pid_;
    bool held_;
};

// ---------------------------------------------------------------------------------------------
// The PID type's parts: the type and its lifecycle (type.cpp), step() (step.cpp), reset() (reset.cpp),
// the properties (properties.cpp), the lock (lock.cpp)

inline bool given(PyObject* value) noexcept { return value && value != Py_None; }

// A conversion may run Python code that re-initialises the controller with another shape; a value
// loaded for the old shape is then refused (RuntimeError). Call it under the lock.
int still_shaped(PyObject* self, const Shape& shape) noexcept;

// True when an element of the dense state array lies below `low` or above `high` (NaN does not).
bool outside_limits(PyObject* state, const Param& low, const Param& high, npy_intp size) noexcept;

// A boolean array-like that broadcasts to the loop shape, as a dense array of one byte per loop;
// `name` is the argument's in the messages.
Ref load_mask(PyObject* obj, const Shape& shape, const char* name = "where") noexcept;

// kp·(b·r − y), less kp times the error inside the deadband in the extended loop, of the given
// samples; NaN where a loop has none. The loop's own operations, in its order.
Ref proportional_of(const Options& o, bool extended, const Shape& shape, PyObject* setpoints,
                    PyObject* measurements) noexcept;
// The proportional term of the controller's last samples.
Ref last_proportional(const Controller& c) noexcept;

PyObject* pid_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* pid_reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
extern PyGetSetDef pid_getset[];

// ---------------------------------------------------------------------------------------------
// Operands (operands.cpp)

// A value of the loop shape as the loop reads it. Its operand points into the Input itself, so an
// Input is filled in place and never moved.
struct Input {
    Ref keep;            // the array read (stride 1), held for the loop
    bool fresh = false;  // `keep` is a new exact ndarray nothing else can reach: it may be kept
    double value = 0.0;
    kernel::Operand operand;

    Input() noexcept = default;
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
};

// Any real scalar or array-like that broadcasts to `shape`. TypeError for other types, ValueError
// naming `name` when it does not broadcast.
int load_input(PyObject* obj, const Shape& shape, const char* name, Input& input) noexcept;

// A real array-like as a float64 ndarray (may run Python code: __array__, __float__, sequences).
Ref as_real_array(PyObject* obj, const char* name) noexcept;
// The shape of an ndarray, or -1 with ValueError when it does not broadcast with `into`.
int broadcast_shapes(PyArrayObject* array, const char* name, Shape& into) noexcept;

// An owned Param of the loop shape, checked element by element.
int load_param(PyObject* obj, const Shape& shape, const char* name, Check check, Param& out) noexcept;
// An owned dense array of the loop shape (a scalar fills it), checked element by element.
Ref load_state(PyObject* obj, const Shape& shape, const char* name, Check check) noexcept;
int check_operand(const kernel::Operand& operand, npy_intp count, const char* name, Check check) noexcept;

Ref new_state_array(const Shape& shape, double fill) noexcept;
// A private copy (exact numpy.ndarray) of one of the controller's dense float64 arrays.
Ref copy_array(PyObject* array) noexcept;
// True when `converted`, made from `given`, is a new exact ndarray that owns its memory and that
// nothing else references: it may become the controller's own without a copy.
bool is_private(PyObject* converted, PyObject* given) noexcept;
Ref param_object(const Param& param) noexcept;  // float, or a copy of the array

int parse_shape(PyObject* obj, Shape& shape) noexcept;

// Fast-call binding: up to `positional` arguments by position, all by keyword; `values` gets
// borrowed references or nullptr. Names from `required` on must be given. `interned`, when given,
// holds the names as interned strings: a keyword written at a call site (which the compiler
// interns) then matches by identity before any characters are compared.
int bind_fast(const char* function, const char* const* names, int count, int positional, int required,
              PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** values,
              PyObject* const* interned = nullptr) noexcept;

// ---------------------------------------------------------------------------------------------
// One step (step.cpp)

// A sample as the loop reads it. feedforward and track: data nullptr when not given; dt: data
// nullptr for the controller's own. `out` is dense, of the loop shape, and overlaps nothing the
// controller holds.
struct Samples {
    kernel::Operand setpoint, measurement, dt, feedforward, track;
    double* out = nullptr;
    // A dense mask of the loop shape, or nullptr: every loop. A mask needs the extended loop,
    // so the caller turns Controller::extended on (under the lock) before stepping with one.
    const unsigned char* where = nullptr;
    bool keep_out = false;  // loops outside the mask leave `out` as it is (the caller's out=)
};

// The step of every loop of `c` on sample `x`: the single place where a PidStep is made (step()
// and the simulation both use it). Every check is the caller's: given values validated, dt given
// here or held by the controller. kernel::step_range narrows the result to loops [begin, end).
kernel::PidStep make_pid_step(const Controller& c, const Samples& x) noexcept;

// ---------------------------------------------------------------------------------------------
// Options and construction (options.cpp)

// The constructor's option values, borrowed; nullptr stands for "not given".
struct OptionValues {
    PyObject* kp = nullptr;
    PyObject* ki = nullptr;
    PyObject* kd = nullptr;
    PyObject* dt = nullptr;
    PyObject* output_limits = nullptr;
    PyObject* setpoint_weight = nullptr;
    PyObject* derivative_weight = nullptr;
    PyObject* derivative_filter = nullptr;
    PyObject* anti_windup = nullptr;
    PyObject* tracking_time = nullptr;
    PyObject* integral_limits = nullptr;
    PyObject* integrator = nullptr;
    PyObject* first_derivative = nullptr;
    PyObject* output_rate_limit = nullptr;
    PyObject* setpoint_rate_limit = nullptr;
    PyObject* deadband = nullptr;
    PyObject* on_invalid = nullptr;
    PyObject* bumpless = nullptr;
    PyObject* action = nullptr;
    PyObject* form = nullptr;
    PyObject* manual = nullptr;
    PyObject* manual_output = nullptr;
};

// Builds a fresh controller (zero state) from the values; `shape` nullptr: the broadcast shape of
// the values. Nothing outside `out` changes; may run Python code.
int build_controller(const OptionValues& values, const Shape* shape, Controller& out) noexcept;

// The loop never leaves the integral outside its limits; a fresh or reset one starts inside them.
void clamp_to_integral_limits(const Options& o, const Shape& shape, double* integral) noexcept;

// A pair (lower, upper) of per-loop limits; None: unbounded, and `present` false.
int set_limits(PyObject* obj, const Shape& shape, const char* name, Param& low, Param& high, bool& present) noexcept;
int set_tracking_time(PyObject* obj, const Shape& shape, Options& options) noexcept;
int set_dt(PyObject* obj, const Shape& shape, Options& options) noexcept;
int parse_integrator(PyObject* obj, kernel::Integrator& out) noexcept;
int parse_anti_windup(PyObject* obj, kernel::AntiWindup& out) noexcept;
int parse_first_derivative(PyObject* obj, kernel::FirstDerivative& out) noexcept;
int parse_on_invalid(PyObject* obj, bool& hold) noexcept;
int parse_bumpless(PyObject* obj, bool& bumpless) noexcept;
int parse_action(PyObject* obj, bool& direct) noexcept;
int parse_form(PyObject* obj, bool& velocity) noexcept;
const char* action_name(bool direct) noexcept;
const char* form_name(bool velocity) noexcept;
// Which loops are in manual: a bool, or a boolean array-like that broadcasts to the loop shape.
int load_manual(PyObject* obj, const Shape& shape, Param& out) noexcept;
// The manual outputs: None is NaN everywhere (each loop in manual holds its last output).
int set_manual_output(PyObject* obj, const Shape& shape, Param& out) noexcept;
// None when NaN everywhere, else a float or a copy of the array.
Ref manual_output_object(const Param& param) noexcept;
// A bool when uniform, else a boolean array of the loop shape.
Ref manual_object(const Param& manual, const Shape& shape) noexcept;
// A rate limit: None is unlimited (inf).
int set_rate_limit(PyObject* obj, const Shape& shape, const char* name, Param& out) noexcept;
// None when unlimited everywhere, else a float or a copy of the array.
Ref rate_limit_object(const Param& param) noexcept;
const char* integrator_name(kernel::Integrator value) noexcept;
const char* anti_windup_name(kernel::AntiWindup value) noexcept;
const char* first_derivative_name(kernel::FirstDerivative value) noexcept;

Ref limits_object(const Param& low, const Param& high) noexcept;
// 1/Tt for these gains and the given tracking time (nullptr: the default): uniform when all are.
int derive_tracking_rate(const Param& kp, const Param& ki, const Param& kd, const Param* tracking_time,
                         const Shape& shape, Param& out) noexcept;

// ---------------------------------------------------------------------------------------------
// Pickling (pickling.cpp)

constexpr long pickle_version = 3;
PyObject* pid_reduce(PyObject* self, PyObject*) noexcept;
PyObject* reconstruct(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* pid_allocate(PyTypeObject* type) noexcept;
// The module's _reconstruct, set once by the exec step (the module lives until the process ends).
extern PyObject* reconstruct_function;

// ---------------------------------------------------------------------------------------------
// Closed-loop simulation (simulate.cpp)

// _simulate(...): one block of steps of a simulation, laid out by tesk.control.simulation.
PyObject* simulate_block(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
// Adds _RECORDABLE and _METRIC_ROWS, the names of the records and of the metrics rows in the
// order _simulate takes them, to the module (the exec step).
int add_simulation_names(PyObject* module) noexcept;
// pid[index] (slicing.cpp): a controller of the indexed loops.
PyObject* pid_subscript(PyObject* self, PyObject* key) noexcept;

// ---------------------------------------------------------------------------------------------
// The Python helpers the compiled part calls (helpers.cpp)

// from_standard and to_control (tesk.control._forms) and the positions of indexed loops
// (tesk.control._slicing): written in Python, handed over once by tesk.control at import through
// _set_helpers, and held as strong references (so that a reloaded or replaced module changes
// nothing until tesk.control hands over new ones).
enum class Helper { from_standard, to_control, loop_positions };
// A strong reference to the helper; imports tesk.control first if it has not handed them over
// yet. Null with RuntimeError when it still has none.
Ref helper(Helper which) noexcept;
PyObject* set_helpers(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

// The instance dictionary of a subclass instance, copied, when it has a non-empty one (may run
// Python code: read it without the lock). Null without an error when there is none.
Ref instance_dict(PyObject* self) noexcept;

}  // namespace tesk::control
