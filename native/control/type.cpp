// tesk.control.PID: the type, its constructor, step and reset, the properties of its options and
// state, and its repr.
#include "control.hpp"
#include "core/fused.hpp"

#include <cmath>
#include <iterator>
#include <new>
#include <optional>
#include <string>

namespace tesk::control {

namespace {

int still_shaped(PyObject* self, const Shape& shape) noexcept;

// ---------------------------------------------------------------------------------------------
// Lifecycle

PyObject* pid_new(PyTypeObject* type, PyObject*, PyObject*) noexcept { return pid_allocate(type); }

void pid_dealloc(PyObject* self) noexcept {
    as_pid(self)->controller.~Controller();
    Py_TYPE(self)->tp_free(self);
}

int pid_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"kp", "ki", "kd", "dt", "output_limits", "setpoint_weight",
                                     "derivative_weight", "derivative_filter", "anti_windup", "tracking_time",
                                     "integral_limits", "integrator", "first_derivative", "shape", nullptr};
    OptionValues v;
    PyObject* shape_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO$OOOOOOOOOOO:PID", const_cast<char**>(keywords), &v.kp,
                                     &v.ki, &v.kd, &v.dt, &v.output_limits, &v.setpoint_weight,
                                     &v.derivative_weight, &v.derivative_filter, &v.anti_windup,
                                     &v.tracking_time, &v.integral_limits, &v.integrator, &v.first_derivative,
                                     &shape_obj)) {
        return -1;
    }
    Shape shape;
    const bool given_shape = shape_obj && shape_obj != Py_None;
    if (given_shape && parse_shape(shape_obj, shape) < 0) return -1;
    Controller built;
    if (build_controller(v, given_shape ? &shape : nullptr, built) < 0) return -1;
    as_pid(self)->controller = std::move(built);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// step

const char* const step_names[] = {"setpoint", "measurement", "dt", "feedforward", "track", "out"};
constexpr int step_arity = static_cast<int>(std::size(step_names));
PyObject* step_keys[step_arity] = {};  // interned by the exec step, kept for the process

int check_out(PyObject* out, const Shape& shape) noexcept {
    if (!fused::is_dense_float64(out, &PyArray_Type, PyArray_Check(out) ? PyArray_NDIM(fused::as_array(out)) : 0)) {
        PyErr_Format(PyExc_TypeError, "out must be a C-contiguous, aligned float64 numpy.ndarray, not %.200s",
                     Py_TYPE(out)->tp_name);
        return -1;
    }
    Shape given;
    given.ndim = PyArray_NDIM(fused::as_array(out));
    for (int i = 0; i < given.ndim; ++i) given.dims[i] = PyArray_DIM(fused::as_array(out), i);
    if (!same_dims(given, shape)) {
        Ref a = shape_tuple(given), b = shape_tuple(shape);
        if (a && b) {
            PyErr_Format(PyExc_ValueError, "out has shape %R; the controller's shape is %R", a.get(), b.get());
        }
        return -1;
    }
    if (!fused::is_writeable(out)) {
        PyErr_SetString(PyExc_ValueError, "out is read-only");
        return -1;
    }
    return 0;
}

bool overlaps(PyObject* out, const Input& input) noexcept {
    return input.keep && !input.operand.uniform() && fused::shares_memory(out, input.keep.get());
}

int check_out_aliasing(PyObject* out, const Controller& c, const Input* const* inputs, int count) noexcept {
    for (int i = 0; i < count; ++i) {
        if (overlaps(out, *inputs[i])) {
            PyErr_Format(PyExc_ValueError, "out overlaps %s; pass an array of its own", step_names[i]);
            return -1;
        }
    }
    for (PyObject* state : {c.integral.get(), c.derivative.get(), c.last_setpoint.get(), c.last_measurement.get()}) {
        if (fused::shares_memory(out, state)) {
            PyErr_SetString(PyExc_ValueError, "out overlaps the controller's state");
            return -1;
        }
    }
    return 0;
}

PyObject* pid_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* values[step_arity];
    if (bind_fast("step", step_names, step_arity, 3, 2, args, nargs, kwnames, values, step_keys) < 0) return nullptr;
    // Every conversion (which may run Python code) comes first; then the controller is read.
    const Shape shape = as_pid(self)->controller.shape;
    Input setpoint, measurement, dt, feedforward, track;
    if (load_input(values[0], shape, "setpoint", setpoint) < 0 ||
        load_input(values[1], shape, "measurement", measurement) < 0 ||
        (values[2] && values[2] != Py_None && load_input(values[2], shape, "dt", dt) < 0) ||
        (values[3] && values[3] != Py_None && load_input(values[3], shape, "feedforward", feedforward) < 0) ||
        (values[4] && values[4] != Py_None && load_input(values[4], shape, "track", track) < 0)) {
        return nullptr;
    }
    PyObject* given_out = values[5] && values[5] != Py_None ? values[5] : nullptr;
    // The output is allocated before the controller is read: allocation may run Python code
    // (a collection's finalizers), and after it nothing does until the loop has run.
    Ref out;
    if (!given_out) {
        out = Ref::steal(PyArray_SimpleNew(shape.ndim, const_cast<npy_intp*>(shape.dims), NPY_DOUBLE));
        if (!out) return nullptr;
    }
    if (still_shaped(self, shape) < 0) return nullptr;
    // With the lock released, other threads may replace the controller's fields during the loop:
    // the step then works on a snapshot holding every array. Otherwise it reads the fields in place.
    const bool unlock = shape.size >= fused::release_lock_threshold;
    std::optional<Controller> held;
    if (unlock) held.emplace(as_pid(self)->controller.snapshot());
    const Controller& c = unlock ? *held : as_pid(self)->controller;
    const bool call_dt = values[2] && values[2] != Py_None;
    if (!call_dt && !c.options.has_dt) {
        PyErr_SetString(PyExc_TypeError, "step() needs dt: give it here or to the constructor");
        return nullptr;
    }
    const kernels::Operand dt_operand = call_dt ? dt.operand : c.options.dt.operand();
    if (call_dt && check_operand(dt_operand, shape.size, "dt", Check::finite_positive) < 0) return nullptr;

    if (given_out) {
        const Input* inputs[] = {&setpoint, &measurement, &dt, &feedforward, &track};
        if (check_out(given_out, shape) < 0 || check_out_aliasing(given_out, c, inputs, 5) < 0) return nullptr;
        out = Ref::borrow(given_out);
    }

    const Options& o = c.options;
    kernels::PidStep s;
    s.count = shape.size;
    s.setpoint = setpoint.operand;
    s.measurement = measurement.operand;
    s.dt = dt_operand;
    if (values[3] && values[3] != Py_None) s.feedforward = feedforward.operand;
    if (values[4] && values[4] != Py_None) s.track = track.operand;
    s.kp = o.kp.operand();
    s.ki = o.ki.operand();
    s.kd = o.kd.operand();
    s.setpoint_weight = o.setpoint_weight.operand();
    s.derivative_weight = o.derivative_weight.operand();
    s.filter_time = o.derivative_filter.operand();
    s.tracking_rate = o.tracking_rate.operand();
    s.output_low = o.output_low.operand();
    s.output_high = o.output_high.operand();
    s.integral_low = o.integral_low.operand();
    s.integral_high = o.integral_high.operand();
    s.integrator = o.integrator;
    s.anti_windup = o.anti_windup;
    s.first_derivative = o.first_derivative;
    s.integral = fused::data_of(c.integral.get());
    s.derivative = fused::data_of(c.derivative.get());
    s.last_setpoint = fused::data_of(c.last_setpoint.get());
    s.last_measurement = fused::data_of(c.last_measurement.get());
    s.out = fused::data_of(out.get());
    {
        // The Inputs, and `c` when the lock is released, hold every array the loop touches.
        fused::LockRelease unlocked(unlock);
        kernels::run_pid_step(s);
    }
    return out.release();
}

// ---------------------------------------------------------------------------------------------
// reset and the terms

// kp·(b·r − y) of the given samples; NaN where a loop has none.
Ref proportional_of(const Options& o, const Shape& shape, PyObject* setpoints, PyObject* measurements) noexcept {
    Ref p = new_state_array(shape, 0.0);
    if (!p) return p;
    double* data = fused::data_of(p.get());
    const double* r = fused::data_of(setpoints);
    const double* y = fused::data_of(measurements);
    for (npy_intp i = 0; i < shape.size; ++i) {
        data[i] = o.kp.at(i) * (o.setpoint_weight.at(i) * r[i] - y[i]);
    }
    return p;
}

Ref last_proportional(const Controller& c) noexcept {
    return proportional_of(c.options, c.shape, c.last_setpoint.get(), c.last_measurement.get());
}

const char* const reset_names[] = {"output", "setpoint", "measurement"};

// The samples reset() starts from: the given ones, or none (NaN).
int reset_samples(PyObject* setpoint, PyObject* measurement, const Shape& shape, Ref& r, Ref& y) noexcept {
    const bool given_r = setpoint && setpoint != Py_None;
    const bool given_y = measurement && measurement != Py_None;
    if (given_r != given_y) {
        PyErr_SetString(PyExc_TypeError, "reset() takes setpoint and measurement together");
        return -1;
    }
    if (!given_r) {
        r = new_state_array(shape, NAN);
        y = new_state_array(shape, NAN);
    } else {
        r = load_state(setpoint, shape, "setpoint", Check::not_infinite);
        if (r) y = load_state(measurement, shape, "measurement", Check::not_infinite);
    }
    return r && y ? 0 : -1;
}

PyObject* pid_reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* values[3];
    if (bind_fast("reset", reset_names, 3, 0, 0, args, nargs, kwnames, values) < 0) return nullptr;
    PyObject* output = values[0];
    const Shape shape = as_pid(self)->controller.shape;
    Input preset;
    const bool bumpless = output && output != Py_None;
    if (bumpless && (load_input(output, shape, "output", preset) < 0 ||
                     check_operand(preset.operand, shape.size, "output", Check::finite) < 0)) {
        return nullptr;
    }
    Ref last_setpoint, last_measurement;
    if (reset_samples(values[1], values[2], shape, last_setpoint, last_measurement) < 0) return nullptr;
    if (still_shaped(self, shape) < 0) return nullptr;
    Controller& live = as_pid(self)->controller;
    Ref integral = new_state_array(shape, 0.0);
    Ref derivative = new_state_array(shape, 0.0);
    if (!integral || !derivative) return nullptr;
    if (bumpless) {
        // The integral takes what the proportional term leaves of the output: that of the given
        // samples, else of the last ones.
        const bool given = values[1] && values[1] != Py_None;
        Ref p = given ? proportional_of(live.options, shape, last_setpoint.get(), last_measurement.get())
                      : last_proportional(live);
        if (!p) return nullptr;
        const double* base = fused::data_of(p.get());
        double* data = fused::data_of(integral.get());
        const Options& o = live.options;
        for (npy_intp i = 0; i < shape.size; ++i) {
            const double rest = std::isnan(base[i]) ? preset.operand.at(i) : preset.operand.at(i) - base[i];
            const double low = o.integral_low.at(i), high = o.integral_high.at(i);
            data[i] = rest < low ? low : (high < rest ? high : rest);
        }
    }
    live.integral = std::move(integral);
    live.derivative = std::move(derivative);
    live.last_setpoint = std::move(last_setpoint);
    live.last_measurement = std::move(last_measurement);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------------
// Properties

// A conversion may run Python code that re-initialises the controller with another shape; a value
// loaded for the old shape is then refused.
int still_shaped(PyObject* self, const Shape& shape) noexcept {
    if (same_dims(as_pid(self)->controller.shape, shape)) return 0;
    PyErr_SetString(PyExc_RuntimeError, "the controller was re-initialised with another shape meanwhile");
    return -1;
}

int refuse_delete(PyObject* value, const char* name) noexcept {
    if (value) return 0;
    PyErr_Format(PyExc_AttributeError, "cannot delete %s", name);
    return -1;
}

struct ParamSlot {
    const char* name;
    Param Options::*member;
    Check check;
    bool gain;  // kp, ki or kd: the default tracking time depends on it
};

constexpr ParamSlot param_slots[] = {
    {"kp", &Options::kp, Check::finite, true},
    {"ki", &Options::ki, Check::finite, true},
    {"kd", &Options::kd, Check::finite, true},
    {"setpoint_weight", &Options::setpoint_weight, Check::finite, false},
    {"derivative_weight", &Options::derivative_weight, Check::finite, false},
    {"derivative_filter", &Options::derivative_filter, Check::non_negative, false},
};

PyObject* get_param(PyObject* self, void* closure) noexcept {
    const ParamSlot& slot = *static_cast<const ParamSlot*>(closure);
    return param_object(as_pid(self)->controller.options.*slot.member).release();
}

int set_param(PyObject* self, PyObject* value, void* closure) noexcept {
    const ParamSlot& slot = *static_cast<const ParamSlot*>(closure);
    if (refuse_delete(value, slot.name) < 0) return -1;
    const Shape shape = as_pid(self)->controller.shape;
    Param loaded;
    if (load_param(value, shape, slot.name, slot.check, loaded) < 0) return -1;
    if (still_shaped(self, shape) < 0) return -1;
    Options& o = as_pid(self)->controller.options;
    if (slot.gain) {
        // The default tracking time follows the gains; it is derived before anything changes.
        Param derived;
        const Param& kp = slot.member == &Options::kp ? loaded : o.kp;
        const Param& ki = slot.member == &Options::ki ? loaded : o.ki;
        const Param& kd = slot.member == &Options::kd ? loaded : o.kd;
        if (derive_tracking_rate(kp, ki, kd, o.auto_tracking ? nullptr : &o.tracking_time, shape, derived) < 0) {
            return -1;
        }
        o.tracking_rate = std::move(derived);
    }
    o.*slot.member = std::move(loaded);
    return 0;
}

PyObject* get_state(PyObject* self, void* closure) noexcept {
    const StateSlot& slot = *static_cast<const StateSlot*>(closure);
    return copy_array((as_pid(self)->controller.*slot.member).get()).release();
}

int set_state(PyObject* self, PyObject* value, void* closure) noexcept {
    const StateSlot& slot = *static_cast<const StateSlot*>(closure);
    if (refuse_delete(value, slot.name) < 0) return -1;
    const Shape shape = as_pid(self)->controller.shape;
    Ref loaded = load_state(value, shape, slot.name, slot.check);
    if (!loaded || still_shaped(self, shape) < 0) return -1;
    as_pid(self)->controller.*slot.member = std::move(loaded);
    return 0;
}

PyObject* get_output_limits(PyObject* self, void*) noexcept {
    const Options& o = as_pid(self)->controller.options;
    return limits_object(o.output_low, o.output_high).release();
}

int set_output_limits(PyObject* self, PyObject* value, void*) noexcept {
    if (refuse_delete(value, "output_limits") < 0) return -1;
    const Shape shape = as_pid(self)->controller.shape;
    Param low, high;
    bool present;
    if (set_limits(value, shape, "output_limits", true, low, high, present) < 0 || still_shaped(self, shape) < 0) {
        return -1;
    }
    Options& o = as_pid(self)->controller.options;
    o.output_low = std::move(low);
    o.output_high = std::move(high);
    return 0;
}

PyObject* get_integral_limits(PyObject* self, void*) noexcept {
    const Options& o = as_pid(self)->controller.options;
    if (!o.has_integral_limits) Py_RETURN_NONE;
    return limits_object(o.integral_low, o.integral_high).release();
}

int set_integral_limits(PyObject* self, PyObject* value, void*) noexcept {
    if (refuse_delete(value, "integral_limits") < 0) return -1;
    const Shape shape = as_pid(self)->controller.shape;
    Param low, high;
    bool present;
    if (set_limits(value, shape, "integral_limits", true, low, high, present) < 0 || still_shaped(self, shape) < 0) {
        return -1;
    }
    Options& o = as_pid(self)->controller.options;
    o.integral_low = std::move(low);
    o.integral_high = std::move(high);
    o.has_integral_limits = present;
    return 0;
}

PyObject* get_tracking_time(PyObject* self, void*) noexcept {
    const Options& o = as_pid(self)->controller.options;
    if (o.auto_tracking) Py_RETURN_NONE;
    return param_object(o.tracking_time).release();
}

int set_tracking_time_property(PyObject* self, PyObject* value, void*) noexcept {
    if (refuse_delete(value, "tracking_time") < 0) return -1;
    const Shape shape = as_pid(self)->controller.shape;
    Options staged;
    if (set_tracking_time(value, shape, staged) < 0 || still_shaped(self, shape) < 0) return -1;
    Options& o = as_pid(self)->controller.options;
    Param rate;
    if (derive_tracking_rate(o.kp, o.ki, o.kd, staged.auto_tracking ? nullptr : &staged.tracking_time, shape,
                             rate) < 0) {
        return -1;
    }
    o.tracking_time = std::move(staged.tracking_time);
    o.auto_tracking = staged.auto_tracking;
    o.tracking_rate = std::move(rate);
    return 0;
}

PyObject* get_dt(PyObject* self, void*) noexcept {
    const Options& o = as_pid(self)->controller.options;
    if (!o.has_dt) Py_RETURN_NONE;
    return param_object(o.dt).release();
}

int set_dt_property(PyObject* self, PyObject* value, void*) noexcept {
    if (refuse_delete(value, "dt") < 0) return -1;
    const Shape shape = as_pid(self)->controller.shape;
    Options staged;
    if (set_dt(value, shape, staged) < 0 || still_shaped(self, shape) < 0) return -1;
    Options& o = as_pid(self)->controller.options;
    o.dt = std::move(staged.dt);
    o.has_dt = staged.has_dt;
    return 0;
}

PyObject* get_integrator(PyObject* self, void*) noexcept {
    return PyUnicode_FromString(integrator_name(as_pid(self)->controller.options.integrator));
}
int set_integrator(PyObject* self, PyObject* value, void*) noexcept {
    return refuse_delete(value, "integrator") < 0 ? -1
                                                  : parse_integrator(value, as_pid(self)->controller.options.integrator);
}
PyObject* get_anti_windup(PyObject* self, void*) noexcept {
    return PyUnicode_FromString(anti_windup_name(as_pid(self)->controller.options.anti_windup));
}
int set_anti_windup(PyObject* self, PyObject* value, void*) noexcept {
    return refuse_delete(value, "anti_windup") < 0
               ? -1
               : parse_anti_windup(value, as_pid(self)->controller.options.anti_windup);
}
PyObject* get_first_derivative(PyObject* self, void*) noexcept {
    return PyUnicode_FromString(first_derivative_name(as_pid(self)->controller.options.first_derivative));
}
int set_first_derivative(PyObject* self, PyObject* value, void*) noexcept {
    return refuse_delete(value, "first_derivative") < 0
               ? -1
               : parse_first_derivative(value, as_pid(self)->controller.options.first_derivative);
}

PyObject* get_shape(PyObject* self, void*) noexcept { return shape_tuple(as_pid(self)->controller.shape).release(); }

PyObject* get_terms(PyObject* self, void*) noexcept {
    const Controller& c = as_pid(self)->controller;
    Ref p = last_proportional(c);
    Ref i = copy_array(c.integral.get());
    Ref d = copy_array(c.derivative.get());
    if (!p || !i || !d) return nullptr;
    return PyTuple_Pack(3, p.get(), i.get(), d.get());
}

#define PARAM_PROPERTY(index, doc)                                                                    \
    {param_slots[index].name, get_param, set_param, PyDoc_STR(doc),                                   \
     const_cast<void*>(static_cast<const void*>(&param_slots[index]))}
#define STATE_PROPERTY(index, doc)                                                                    \
    {state_slots[index].name, get_state, set_state, PyDoc_STR(doc),                                   \
     const_cast<void*>(static_cast<const void*>(&state_slots[index]))}

PyGetSetDef pid_getset[] = {
    {"shape", get_shape, nullptr, PyDoc_STR("The shape of the loops (fixed at construction)."), nullptr},
    PARAM_PROPERTY(0, "Proportional gain: a float when uniform, else a copy of the per-loop array."),
    PARAM_PROPERTY(1, "Integral gain."),
    PARAM_PROPERTY(2, "Derivative gain."),
    PARAM_PROPERTY(3, "Set-point weight b of the proportional term."),
    PARAM_PROPERTY(4, "Set-point weight c of the derivative term (0: derivative on measurement)."),
    PARAM_PROPERTY(5, "Time constant Tf of the derivative's low-pass filter (0: no filter)."),
    {"tracking_time", get_tracking_time, set_tracking_time_property,
     PyDoc_STR("Tracking time Tt of back-calculation; None: derived from the gains."), nullptr},
    {"output_limits", get_output_limits, set_output_limits, PyDoc_STR("(u_min, u_max)."), nullptr},
    {"integral_limits", get_integral_limits, set_integral_limits, PyDoc_STR("(I_min, I_max) or None."), nullptr},
    {"dt", get_dt, set_dt_property, PyDoc_STR("The sample time used when step() is given none, or None."), nullptr},
    {"integrator", get_integrator, set_integrator, PyDoc_STR("'forward', 'backward' or 'trapezoidal'."), nullptr},
    {"anti_windup", get_anti_windup, set_anti_windup, PyDoc_STR("'back_calculation', 'clamping' or 'none'."),
     nullptr},
    {"first_derivative", get_first_derivative, set_first_derivative,
     PyDoc_STR("The derivative on a loop's first sample: 'skip' (none) or 'from_zero'."), nullptr},
    STATE_PROPERTY(0, "The integral term's state, in output units (a copy)."),
    STATE_PROPERTY(1, "The filtered derivative term's state, in output units (a copy)."),
    STATE_PROPERTY(2, "The last clean set-point of each loop; NaN: none yet (a copy)."),
    STATE_PROPERTY(3, "The last clean measurement of each loop; NaN: none yet (a copy)."),
    {"terms", get_terms, nullptr,
     PyDoc_STR("(P, I, D): the proportional term of the last sample, the integral and the derivative."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------------------------
// repr

Ref option_text(const Param& param) noexcept {
    if (param.array) return Ref::steal(PyUnicode_FromString("<per-loop array>"));
    Ref value = Ref::steal(PyFloat_FromDouble(param.value));
    return value ? Ref::steal(PyObject_Repr(value.get())) : Ref();
}

Ref limits_text(const Param& low, const Param& high) noexcept {
    Ref lo = option_text(low), hi = option_text(high);
    if (!lo || !hi) return Ref();
    return Ref::steal(PyUnicode_FromFormat("(%U, %U)", lo.get(), hi.get()));
}

PyObject* pid_repr(PyObject* self) noexcept {
    const Controller c = as_pid(self)->controller.snapshot();
    const Options& o = c.options;
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(self)));
    Ref shape = shape_tuple(c.shape);
    Ref kp = option_text(o.kp), ki = option_text(o.ki), kd = option_text(o.kd);
    Ref dt = o.has_dt ? option_text(o.dt) : Ref::steal(PyUnicode_FromString("None"));
    Ref limits = limits_text(o.output_low, o.output_high);
    Ref b = option_text(o.setpoint_weight), cw = option_text(o.derivative_weight);
    Ref tf = option_text(o.derivative_filter);
    Ref tt = o.auto_tracking ? Ref::steal(PyUnicode_FromString("None")) : option_text(o.tracking_time);
    Ref ilimits = o.has_integral_limits ? limits_text(o.integral_low, o.integral_high)
                                        : Ref::steal(PyUnicode_FromString("None"));
    if (!name || !shape || !kp || !ki || !kd || !dt || !limits || !b || !cw || !tf || !tt || !ilimits) return nullptr;
    return PyUnicode_FromFormat(
        "%U(kp=%U, ki=%U, kd=%U, dt=%U, output_limits=%U, setpoint_weight=%U, derivative_weight=%U, "
        "derivative_filter=%U, anti_windup='%s', tracking_time=%U, integral_limits=%U, integrator='%s', "
        "first_derivative='%s', shape=%R)",
        name.get(), kp.get(), ki.get(), kd.get(), dt.get(), limits.get(), b.get(), cw.get(), tf.get(),
        anti_windup_name(o.anti_windup), tt.get(), ilimits.get(), integrator_name(o.integrator),
        first_derivative_name(o.first_derivative), shape.get());
}

PyMethodDef pid_methods[] = {
    {"step", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pid_step)), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("step($self, setpoint, measurement, dt=None, *, feedforward=None, track=None, out=None)\n--\n\n"
               "Runs one sample of every loop and returns the control signal.")},
    {"reset", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pid_reset)), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("reset($self, /, *, output=None, setpoint=None, measurement=None)\n--\n\n"
               "Clears the state; with output, presets the integral for a bumpless start from the given "
               "samples (or the last ones).")},
    {"__reduce__", pid_reduce, METH_NOARGS, PyDoc_STR("The pickled form: a reconstructor and a versioned state.")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int intern_step_names() noexcept {
    for (int i = 0; i < step_arity; ++i) {
        PyObject* key = PyUnicode_InternFromString(step_names[i]);
        if (!key) return -1;
        Py_XSETREF(step_keys[i], key);
    }
    return 0;
}

PyObject* pid_allocate(PyTypeObject* type) noexcept {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    Controller* c = new (&as_pid(self)->controller) Controller();
    const Shape scalar;
    c->integral = new_state_array(scalar, 0.0);
    c->derivative = new_state_array(scalar, 0.0);
    c->last_setpoint = new_state_array(scalar, NAN);
    c->last_measurement = new_state_array(scalar, NAN);
    if (!c->integral || !c->derivative || !c->last_setpoint || !c->last_measurement) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

PyMappingMethods pid_mapping = {nullptr, pid_subscript, nullptr};

PyTypeObject make_pid_type() noexcept {
    PyTypeObject pid_type{};
    pid_type.tp_as_mapping = &pid_mapping;
    pid_type.tp_name = "tesk.control.PID";
    pid_type.tp_basicsize = sizeof(PidObject);
    pid_type.tp_dealloc = pid_dealloc;
    pid_type.tp_repr = pid_repr;
    pid_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    pid_type.tp_doc = PyDoc_STR(
        "PID(kp, ki=0.0, kd=0.0, *, dt=None, output_limits=None, setpoint_weight=1.0, "
        "derivative_weight=0.0, derivative_filter=0.0, anti_windup='back_calculation', tracking_time=None, "
        "integral_limits=None, integrator='forward', first_derivative='skip', shape=None)\n--\n\n"
        "Independent PID loops over float64 arrays, with output limits, anti-windup, a derivative filter, "
        "set-point weights and bumpless transfer.");
    pid_type.tp_methods = pid_methods;
    pid_type.tp_getset = pid_getset;
    pid_type.tp_init = pid_init;
    pid_type.tp_new = pid_new;
    return pid_type;
}

PyTypeObject pid_type = make_pid_type();

}  // namespace tesk::control
