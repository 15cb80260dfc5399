// tesk.control.PID: the type, its constructor, step and reset, the properties of its options and
// state, and its repr.
#include "control.hpp"
#include "core/fused.hpp"
#include "docs.hpp"

#include <cmath>
#include <iterator>
#include <algorithm>
#include <new>
#include <string>

namespace tesk::control {

namespace {

int still_shaped(PyObject* self, const Shape& shape) noexcept;

// Strong references to the constructor's values for the duration of a construction.
class HeldValues {
public:
    explicit HeldValues(const OptionValues& v) noexcept {
        PyObject* values[] = {v.kp, v.ki, v.kd, v.dt, v.output_limits, v.setpoint_weight, v.derivative_weight,
                              v.derivative_filter, v.anti_windup, v.tracking_time, v.integral_limits,
                              v.integrator, v.first_derivative, v.output_rate_limit, v.setpoint_rate_limit,
                              v.deadband, v.on_invalid, v.bumpless};
        for (int i = 0; i < count; ++i) held_[i] = Ref::borrow(values[i]);
    }

private:
    static constexpr int count = 18;
    Ref held_[count];
};

// Swaps a complete controller in under the lock; the old fields are released after the lock, when
// the object is consistent again (`built` then holds them and the caller's scope drops them).
int install_controller(PyObject* self, Controller& built) noexcept {
    ControllerGuard guard(self);
    if (!guard.held()) return -1;
    std::swap(as_pid(self)->controller, built);
    return 0;
}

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
                                     "integral_limits", "integrator", "first_derivative", "output_rate_limit",
                                     "setpoint_rate_limit", "deadband", "on_invalid", "bumpless", "shape", nullptr};
    OptionValues v;
    PyObject* shape_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO$OOOOOOOOOOOOOOOO:PID", const_cast<char**>(keywords),
                                     &v.kp, &v.ki, &v.kd, &v.dt, &v.output_limits, &v.setpoint_weight,
                                     &v.derivative_weight, &v.derivative_filter, &v.anti_windup,
                                     &v.tracking_time, &v.integral_limits, &v.integrator, &v.first_derivative,
                                     &v.output_rate_limit, &v.setpoint_rate_limit, &v.deadband, &v.on_invalid,
                                     &v.bumpless, &shape_obj)) {
        return -1;
    }
    // The values are borrowed from the keyword dict, which a conversion's Python code can reach
    // and clear: each is held for the whole construction.
    HeldValues held(v);
    Ref held_shape = Ref::borrow(shape_obj);
    Shape shape;
    const bool given_shape = shape_obj && shape_obj != Py_None;
    if (given_shape && parse_shape(shape_obj, shape) < 0) return -1;
    Controller built;
    if (build_controller(v, given_shape ? &shape : nullptr, built) < 0) return -1;
    return install_controller(self, built);
}

// ---------------------------------------------------------------------------------------------
// step

const char* const step_names[] = {"setpoint", "measurement", "dt", "feedforward", "track", "out", "where"};
constexpr int step_arity = static_cast<int>(std::size(step_names));
PyObject* step_keys[step_arity] = {};  // interned by the exec step, kept for the process

// A boolean array-like that broadcasts to the loop shape, as a dense array of one byte per loop.
Ref load_mask(PyObject* obj, const Shape& shape) noexcept {
    // An exact dense bool array of the loop shape is read in place (the caller's, for the call).
    if (Py_TYPE(obj) == &PyArray_Type) {
        PyArrayObject* given_array = fused::as_array(obj);
        constexpr int layout = NPY_ARRAY_ALIGNED | NPY_ARRAY_C_CONTIGUOUS;
        bool dense = PyArray_DESCR(given_array)->type_num == NPY_BOOL && PyArray_NDIM(given_array) == shape.ndim &&
                     (PyArray_FLAGS(given_array) & layout) == layout;
        for (int i = 0; dense && i < shape.ndim; ++i) dense = PyArray_DIM(given_array, i) == shape.dims[i];
        if (dense) return Ref::borrow(obj);
    }
    Ref natural = Ref::steal(PyArray_FromAny(obj, nullptr, 0, 0, 0, nullptr));
    if (!natural) {
        if (!PyErr_ExceptionMatches(PyExc_MemoryError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "where must be a boolean array-like, not %.200s", Py_TYPE(obj)->tp_name);
        }
        return Ref();
    }
    PyArrayObject* array = fused::as_array(natural.get());
    if (PyArray_DESCR(array)->type_num != NPY_BOOL) {
        PyErr_Format(PyExc_TypeError, "where must be a boolean array-like, not an array of %s",
                     PyArray_DESCR(array)->typeobj->tp_name);
        return Ref();
    }
    Shape from;
    from.ndim = PyArray_NDIM(array);
    for (int i = 0; i < from.ndim; ++i) from.dims[i] = PyArray_DIM(array, i);
    bool fits = from.ndim <= shape.ndim;
    for (int i = 1; fits && i <= from.ndim; ++i) {
        const npy_intp f = from.dims[from.ndim - i];
        fits = f == 1 || f == shape.dims[shape.ndim - i];
    }
    if (!fits) {
        Ref a = shape_tuple(from), b = shape_tuple(shape);
        if (a && b) {
            PyErr_Format(PyExc_ValueError, "where has shape %R, which does not broadcast to the controller's shape %R",
                         a.get(), b.get());
        }
        return Ref();
    }
    Ref dense = Ref::steal(PyArray_SimpleNew(shape.ndim, const_cast<npy_intp*>(shape.dims), NPY_BOOL));
    if (!dense || PyArray_CopyInto(fused::as_array(dense.get()), array) < 0) return Ref();
    return dense;
}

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

// Every array the controller holds, options included: `out=` must overlap none of them.
template <class Visit>
void for_each_held_array(const Controller& c, Visit visit) noexcept {
    for (const StateSlot& slot : state_slots) visit((c.*slot.member).get());
    const Options& o = c.options;
    for (const Param* param : {&o.kp, &o.ki, &o.kd, &o.setpoint_weight, &o.derivative_weight, &o.derivative_filter,
                               &o.tracking_time, &o.tracking_rate, &o.output_low, &o.output_high, &o.integral_low,
                               &o.integral_high, &o.dt}) {
        if (param->array) visit(param->array.get());
    }
}

int check_out_inputs(PyObject* out, const Input* const* inputs, int count) noexcept {
    for (int i = 0; i < count; ++i) {
        if (overlaps(out, *inputs[i])) {
            PyErr_Format(PyExc_ValueError, "out overlaps %s; pass an array of its own", step_names[i]);
            return -1;
        }
    }
    return 0;
}

int check_out_held(PyObject* out, const Controller& c) noexcept {
    bool shared = false;
    for_each_held_array(c, [&](PyObject* held) { shared = shared || fused::shares_memory(out, held); });
    if (shared) {
        PyErr_SetString(PyExc_ValueError, "out overlaps an array the controller holds");
        return -1;
    }
    return 0;
}

bool given(PyObject* value) noexcept { return value && value != Py_None; }

PyObject* pid_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* values[step_arity];
    if (bind_fast("step", step_names, step_arity, 3, 2, args, nargs, kwnames, values, step_keys) < 0) return nullptr;
    // Every conversion (which may run Python code) comes first, without the lock; then the
    // controller is locked and read.
    const Shape shape = as_pid(self)->controller.shape;
    Input setpoint, measurement, dt, feedforward, track;
    const bool call_dt = given(values[2]), has_ff = given(values[3]), has_track = given(values[4]);
    if (load_input(values[0], shape, "setpoint", setpoint) < 0 ||
        load_input(values[1], shape, "measurement", measurement) < 0 ||
        (call_dt && load_input(values[2], shape, "dt", dt) < 0) ||
        (has_ff && load_input(values[3], shape, "feedforward", feedforward) < 0) ||
        (has_track && load_input(values[4], shape, "track", track) < 0)) {
        return nullptr;
    }
    if (call_dt && check_operand(dt.operand, shape.size, "dt", Check::finite_positive) < 0) return nullptr;
    PyObject* given_out = given(values[5]) ? values[5] : nullptr;
    if (given_out) {
        const Input* inputs[] = {&setpoint, &measurement, &dt, &feedforward, &track};
        if (check_out(given_out, shape) < 0 || check_out_inputs(given_out, inputs, 5) < 0) {
            return nullptr;
        }
    }
    Ref mask;
    if (given(values[6])) {
        mask = load_mask(values[6], shape);
        if (!mask) return nullptr;
        if (given_out && fused::shares_memory(given_out, mask.get())) {
            PyErr_SetString(PyExc_ValueError, "out overlaps where; pass an array of its own");
            return nullptr;
        }
    }
    Ref out = given_out ? Ref::borrow(given_out)
                        : Ref::steal(PyArray_SimpleNew(shape.ndim, const_cast<npy_intp*>(shape.dims), NPY_DOUBLE));
    if (!out) return nullptr;

    ControllerGuard guard(self);
    if (!guard.held() || still_shaped(self, shape) < 0) return nullptr;
    Controller& live = as_pid(self)->controller;
    if (!call_dt && !live.options.has_dt) {
        PyErr_SetString(PyExc_TypeError, "step() needs dt: give it here or to the constructor");
        return nullptr;
    }
    if (given_out && check_out_held(given_out, live) < 0) return nullptr;
    Samples sample;
    sample.setpoint = setpoint.operand;
    sample.measurement = measurement.operand;
    if (call_dt) sample.dt = dt.operand;
    if (has_ff) sample.feedforward = feedforward.operand;
    if (has_track) sample.track = track.operand;
    sample.out = fused::data_of(out.get());
    if (mask) {
        live.extended = true;  // a masked step needs, and from now on keeps, the last outputs
        sample.where = static_cast<const unsigned char*>(PyArray_DATA(fused::as_array(mask.get())));
        sample.keep_out = given_out != nullptr;
    }
    const kernels::PidStep s = make_pid_step(live, sample);
    {
        // The lock keeps every field of the controller in place while the interpreter's lock is
        // released; the Inputs and `out` hold the call's own arrays.
        fused::LockRelease unlocked(shape.size >= fused::release_lock_threshold);
        kernels::run_pid_step(s);
    }
    return out.release();
}

// ---------------------------------------------------------------------------------------------
// reset and the terms

// kp·(b·r − y), less kp times the error inside the deadband in the extended loop, of the given
// samples; NaN where a loop has none. The loop's own operations, in its order.
Ref proportional_of(const Options& o, bool extended, const Shape& shape, PyObject* setpoints,
                    PyObject* measurements) noexcept {
    Ref p = new_state_array(shape, 0.0);
    if (!p) return p;
    double* data = fused::data_of(p.get());
    const double* r = fused::data_of(setpoints);
    const double* y = fused::data_of(measurements);
    for (npy_intp i = 0; i < shape.size; ++i) {
        const double weighted = o.setpoint_weight.at(i) * r[i] - y[i];
        if (extended) {
            const double e = r[i] - y[i], band = o.deadband.at(i);
            const double raised = e < -band ? -band : e;
            const double inside = band < raised ? band : raised;
            data[i] = o.kp.at(i) * (weighted - inside);
        } else {
            data[i] = o.kp.at(i) * weighted;
        }
    }
    return p;
}

Ref last_proportional(const Controller& c) noexcept {
    return proportional_of(c.options, c.extended, c.shape, c.last_setpoint.get(), c.last_measurement.get());
}

const char* const reset_names[] = {"output", "setpoint", "measurement", "feedforward", "where"};

// The samples reset() starts from: the given ones, or none (NaN).
int reset_samples(PyObject* setpoint, PyObject* measurement, const Shape& shape, Ref& r, Ref& y) noexcept {
    const bool given_r = given(setpoint);
    const bool given_y = given(measurement);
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

// The integral that makes the next output u: the requested output clamped to the output limits,
// less the proportional term (of the samples reset() starts from, or none) and the feed-forward,
// clamped to the integral limits.
int preset_integral(const Options& o, const Shape& shape, const kernels::Operand& output,
                    const kernels::Operand& feedforward, PyObject* proportional, PyObject* integral,
                    PyObject* last_output) noexcept {
    const double* base = fused::data_of(proportional);
    double* data = fused::data_of(integral);
    double* outputs = fused::data_of(last_output);
    for (npy_intp i = 0; i < shape.size; ++i) {
        const double u = output.at(i), low = o.output_low.at(i), high = o.output_high.at(i);
        const double reachable = u < low ? low : (high < u ? high : u);
        outputs[i] = reachable;
        const double without_p = std::isnan(base[i]) ? reachable : reachable - base[i];
        const double rest = feedforward.data ? without_p - feedforward.at(i) : without_p;
        if (!std::isfinite(rest)) {
            PyErr_SetString(PyExc_ValueError,
                            "output: the integral that gives it is not finite for these samples");
            return -1;
        }
        const double i_low = o.integral_low.at(i), i_high = o.integral_high.at(i);
        data[i] = rest < i_low ? i_low : (i_high < rest ? i_high : rest);
    }
    return 0;
}

PyObject* pid_reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* values[5];
    if (bind_fast("reset", reset_names, 5, 0, 0, args, nargs, kwnames, values) < 0) return nullptr;
    const Shape shape = as_pid(self)->controller.shape;
    Input preset, feedforward;
    const bool bumpless = given(values[0]);
    const bool has_ff = given(values[3]);
    if (bumpless && (load_input(values[0], shape, "output", preset) < 0 ||
                     check_operand(preset.operand, shape.size, "output", Check::finite) < 0)) {
        return nullptr;
    }
    if (has_ff && !bumpless) {
        PyErr_SetString(PyExc_TypeError, "reset() takes feedforward only with output");
        return nullptr;
    }
    if (has_ff && (load_input(values[3], shape, "feedforward", feedforward) < 0 ||
                   check_operand(feedforward.operand, shape.size, "feedforward", Check::finite) < 0)) {
        return nullptr;
    }
    Ref last_setpoint, last_measurement;
    if (reset_samples(values[1], values[2], shape, last_setpoint, last_measurement) < 0) return nullptr;
    Ref mask;
    if (given(values[4]) && !(mask = load_mask(values[4], shape))) return nullptr;
    Ref integral = new_state_array(shape, 0.0);
    Ref derivative = new_state_array(shape, 0.0);
    Ref last_output = new_state_array(shape, NAN);
    if (!integral || !derivative || !last_output) return nullptr;

    ControllerGuard guard(self);
    if (!guard.held() || still_shaped(self, shape) < 0) return nullptr;
    Controller& live = as_pid(self)->controller;
    if (mask) live.extended = true;
    if (bumpless) {
        const bool samples = given(values[1]);
        Ref p = samples ? proportional_of(live.options, live.extended, shape, last_setpoint.get(),
                                          last_measurement.get())
                        : last_proportional(live);
        if (!p || preset_integral(live.options, shape, preset.operand,
                                  has_ff ? feedforward.operand : kernels::Operand{}, p.get(), integral.get(),
                                  last_output.get()) < 0) {
            return nullptr;
        }
    }
    if (!bumpless) clamp_to_integral_limits(live.options, shape, fused::data_of(integral.get()));
    if (!live.extended) {
        // Not recording outputs: last_output stays NaN, as a plain step leaves it.
        std::fill_n(fused::data_of(last_output.get()), shape.size, NAN);
    }
    Ref* fresh[] = {&integral, &derivative, &last_setpoint, &last_measurement, &last_output};
    if (mask) {
        // Loops outside the mask keep every state value as it was.
        const auto* where = static_cast<const unsigned char*>(PyArray_DATA(fused::as_array(mask.get())));
        for (int k = 0; k < 5; ++k) {
            double* data = fused::data_of(fresh[k]->get());
            const double* old = fused::data_of((live.*state_slots[k].member).get());
            for (npy_intp i = 0; i < shape.size; ++i) data[i] = where[i] ? data[i] : old[i];
        }
    }
    // Swapped in whole; the old arrays leave with the locals, after the lock.
    for (int k = 0; k < 5; ++k) std::swap(live.*state_slots[k].member, *fresh[k]);
    guard.unlock();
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
    {"deadband", &Options::deadband, Check::non_negative, false},
};

// With bumpless changes, the integral takes up the change the new options make to the
// proportional term at the last samples (NaN there: no sample, nothing to take up), clamped to
// the integral limits. The derivative is kept in output units, so the new options change only
// its next increment. Null with an error set, or the new integral.
Ref bumpless_integral(const Controller& c, const Options& changed) noexcept {
    Ref before = last_proportional(c);
    Ref after = proportional_of(changed, c.extended, c.shape, c.last_setpoint.get(), c.last_measurement.get());
    Ref integral = copy_array(c.integral.get());
    if (!before || !after || !integral) return Ref();
    const double* p0 = fused::data_of(before.get());
    const double* p1 = fused::data_of(after.get());
    double* data = fused::data_of(integral.get());
    for (npy_intp i = 0; i < c.shape.size; ++i) {
        const double moved = data[i] + (p0[i] - p1[i]);
        if (!std::isfinite(moved)) continue;
        const double low = changed.integral_low.at(i), high = changed.integral_high.at(i);
        data[i] = moved < low ? low : (high < moved ? high : moved);
    }
    return integral;
}

PyObject* get_param(PyObject* self, void* closure) noexcept {
    const ParamSlot& slot = *static_cast<const ParamSlot*>(closure);
    ControllerGuard guard(self);
    if (!guard.held()) return nullptr;
    return param_object(as_pid(self)->controller.options.*slot.member).release();
}

int set_param(PyObject* self, PyObject* value, void* closure) noexcept {
    const ParamSlot& slot = *static_cast<const ParamSlot*>(closure);
    if (refuse_delete(value, slot.name) < 0) return -1;
    const Shape shape = as_pid(self)->controller.shape;
    Param loaded;
    if (load_param(value, shape, slot.name, slot.check, loaded) < 0) return -1;
    ControllerGuard guard(self);
    if (!guard.held() || still_shaped(self, shape) < 0) return -1;
    Controller& live = as_pid(self)->controller;
    Options& o = live.options;
    Ref integral;
    if (o.bumpless) {
        Options changed = o.copy();
        changed.*slot.member = loaded.copy();
        if (!(integral = bumpless_integral(live, changed))) return -1;
    }
    Param derived;
    if (slot.gain) {
        // The default tracking time follows the gains; it is derived before anything changes.
        const Param& kp = slot.member == &Options::kp ? loaded : o.kp;
        const Param& ki = slot.member == &Options::ki ? loaded : o.ki;
        const Param& kd = slot.member == &Options::kd ? loaded : o.kd;
        if (derive_tracking_rate(kp, ki, kd, o.auto_tracking ? nullptr : &o.tracking_time, shape, derived) < 0) {
            return -1;
        }
        std::swap(o.tracking_rate, derived);
    }
    std::swap(o.*slot.member, loaded);
    if (integral) std::swap(live.integral, integral);
    live.extended = live.extended || live.needs_extended();
    return 0;
}

PyObject* get_state(PyObject* self, void* closure) noexcept {
    const StateSlot& slot = *static_cast<const StateSlot*>(closure);
    ControllerGuard guard(self);
    if (!guard.held()) return nullptr;
    return copy_array((as_pid(self)->controller.*slot.member).get()).release();
}

// An integral outside the integral limits is a state the loop never reaches.
int check_integral_in_limits(PyObject* integral, const Options& o, npy_intp size) noexcept {
    const double* data = fused::data_of(integral);
    for (npy_intp i = 0; i < size; ++i) {
        if (data[i] < o.integral_low.at(i) || o.integral_high.at(i) < data[i]) {
            PyErr_SetString(PyExc_ValueError, "integral lies outside integral_limits");
            return -1;
        }
    }
    return 0;
}

int set_state(PyObject* self, PyObject* value, void* closure) noexcept {
    const StateSlot& slot = *static_cast<const StateSlot*>(closure);
    if (refuse_delete(value, slot.name) < 0) return -1;
    const Shape shape = as_pid(self)->controller.shape;
    Ref loaded = load_state(value, shape, slot.name, slot.check);
    if (!loaded) return -1;
    ControllerGuard guard(self);
    if (!guard.held() || still_shaped(self, shape) < 0) return -1;
    Controller& live = as_pid(self)->controller;
    if (slot.member == &Controller::integral && check_integral_in_limits(loaded.get(), live.options, shape.size) < 0) {
        return -1;
    }
    std::swap(live.*slot.member, loaded);
    if (slot.member == &Controller::last_output) live.extended = true;
    return 0;
}

PyObject* get_output_limits(PyObject* self, void*) noexcept {
    ControllerGuard guard(self);
    if (!guard.held()) return nullptr;
    const Options& o = as_pid(self)->controller.options;
    return limits_object(o.output_low, o.output_high).release();
}

int set_output_limits(PyObject* self, PyObject* value, void*) noexcept {
    if (refuse_delete(value, "output_limits") < 0) return -1;
    const Shape shape = as_pid(self)->controller.shape;
    Param low, high;
    bool present;
    if (set_limits(value, shape, "output_limits", true, low, high, present) < 0) return -1;
    ControllerGuard guard(self);
    if (!guard.held() || still_shaped(self, shape) < 0) return -1;
    Options& o = as_pid(self)->controller.options;
    std::swap(o.output_low, low);
    std::swap(o.output_high, high);
    return 0;
}

PyObject* get_integral_limits(PyObject* self, void*) noexcept {
    ControllerGuard guard(self);
    if (!guard.held()) return nullptr;
    const Options& o = as_pid(self)->controller.options;
    if (!o.has_integral_limits) Py_RETURN_NONE;
    return limits_object(o.integral_low, o.integral_high).release();
}

// New integral limits take the integral inside them at once, as the next step would.
Ref clamped_integral(const Controller& c, const Param& low, const Param& high) noexcept {
    Ref integral = copy_array(c.integral.get());
    if (!integral) return integral;
    double* data = fused::data_of(integral.get());
    for (npy_intp i = 0; i < c.shape.size; ++i) {
        const double lo = low.at(i), hi = high.at(i);
        data[i] = data[i] < lo ? lo : (hi < data[i] ? hi : data[i]);
    }
    return integral;
}

int set_integral_limits(PyObject* self, PyObject* value, void*) noexcept {
    if (refuse_delete(value, "integral_limits") < 0) return -1;
    const Shape shape = as_pid(self)->controller.shape;
    Param low, high;
    bool present;
    if (set_limits(value, shape, "integral_limits", true, low, high, present) < 0) return -1;
    ControllerGuard guard(self);
    if (!guard.held() || still_shaped(self, shape) < 0) return -1;
    Controller& live = as_pid(self)->controller;
    Ref integral = clamped_integral(live, low, high);
    if (!integral) return -1;
    Options& o = live.options;
    std::swap(live.integral, integral);
    std::swap(o.integral_low, low);
    std::swap(o.integral_high, high);
    o.has_integral_limits = present;
    return 0;
}

PyObject* get_tracking_time(PyObject* self, void*) noexcept {
    ControllerGuard guard(self);
    if (!guard.held()) return nullptr;
    const Options& o = as_pid(self)->controller.options;
    if (o.auto_tracking) Py_RETURN_NONE;
    return param_object(o.tracking_time).release();
}

int set_tracking_time_property(PyObject* self, PyObject* value, void*) noexcept {
    if (refuse_delete(value, "tracking_time") < 0) return -1;
    const Shape shape = as_pid(self)->controller.shape;
    Options staged;
    if (set_tracking_time(value, shape, staged) < 0) return -1;
    ControllerGuard guard(self);
    if (!guard.held() || still_shaped(self, shape) < 0) return -1;
    Options& o = as_pid(self)->controller.options;
    Param rate;
    if (derive_tracking_rate(o.kp, o.ki, o.kd, staged.auto_tracking ? nullptr : &staged.tracking_time, shape,
                             rate) < 0) {
        return -1;
    }
    std::swap(o.tracking_time, staged.tracking_time);
    o.auto_tracking = staged.auto_tracking;
    std::swap(o.tracking_rate, rate);
    return 0;
}

PyObject* get_dt(PyObject* self, void*) noexcept {
    ControllerGuard guard(self);
    if (!guard.held()) return nullptr;
    const Options& o = as_pid(self)->controller.options;
    if (!o.has_dt) Py_RETURN_NONE;
    return param_object(o.dt).release();
}

int set_dt_property(PyObject* self, PyObject* value, void*) noexcept {
    if (refuse_delete(value, "dt") < 0) return -1;
    const Shape shape = as_pid(self)->controller.shape;
    Options staged;
    if (set_dt(value, shape, staged) < 0) return -1;
    ControllerGuard guard(self);
    if (!guard.held() || still_shaped(self, shape) < 0) return -1;
    Options& o = as_pid(self)->controller.options;
    std::swap(o.dt, staged.dt);
    o.has_dt = staged.has_dt;
    return 0;
}

// The three choices: a field of plain values, read and written under the lock.
template <class Value, Value Options::*member, const char* (*name_of)(Value)>
PyObject* get_choice(PyObject* self, void*) noexcept {
    ControllerGuard guard(self);
    if (!guard.held()) return nullptr;
    const Value value = as_pid(self)->controller.options.*member;
    guard.unlock();
    return PyUnicode_FromString(name_of(value));
}

template <class Value, Value Options::*member, int (*parse)(PyObject*, Value&), const char* name>
int set_choice(PyObject* self, PyObject* value, void*) noexcept {
    Value parsed;
    if (refuse_delete(value, name) < 0 || parse(value, parsed) < 0) return -1;
    ControllerGuard guard(self);
    if (!guard.held()) return -1;
    as_pid(self)->controller.options.*member = parsed;
    return 0;
}

constexpr char integrator_text[] = "integrator";
constexpr char anti_windup_text[] = "anti_windup";
constexpr char first_derivative_text[] = "first_derivative";

// The two rate limits: None (unlimited) or > 0, per loop or uniform.
struct RateSlot {
    const char* name;
    Param Options::*member;
};
constexpr RateSlot rate_slots[] = {
    {"output_rate_limit", &Options::output_rate_limit},
    {"setpoint_rate_limit", &Options::setpoint_rate_limit},
};

PyObject* get_rate_limit(PyObject* self, void* closure) noexcept {
    const RateSlot& slot = *static_cast<const RateSlot*>(closure);
    ControllerGuard guard(self);
    if (!guard.held()) return nullptr;
    return rate_limit_object(as_pid(self)->controller.options.*slot.member).release();
}

int set_rate_limit_property(PyObject* self, PyObject* value, void* closure) noexcept {
    const RateSlot& slot = *static_cast<const RateSlot*>(closure);
    if (refuse_delete(value, slot.name) < 0) return -1;
    const Shape shape = as_pid(self)->controller.shape;
    Param loaded;
    if (set_rate_limit(value, shape, slot.name, loaded) < 0) return -1;
    ControllerGuard guard(self);
    if (!guard.held() || still_shaped(self, shape) < 0) return -1;
    Controller& live = as_pid(self)->controller;
    std::swap(live.options.*slot.member, loaded);
    live.extended = live.extended || live.needs_extended();
    return 0;
}

PyObject* get_on_invalid(PyObject* self, void*) noexcept {
    ControllerGuard guard(self);
    if (!guard.held()) return nullptr;
    const bool hold = as_pid(self)->controller.options.hold;
    guard.unlock();
    return PyUnicode_FromString(hold ? "hold" : "nan");
}

int set_on_invalid(PyObject* self, PyObject* value, void*) noexcept {
    bool hold;
    if (refuse_delete(value, "on_invalid") < 0 || parse_on_invalid(value, hold) < 0) return -1;
    ControllerGuard guard(self);
    if (!guard.held()) return -1;
    Controller& live = as_pid(self)->controller;
    live.options.hold = hold;
    live.extended = live.extended || live.needs_extended();
    return 0;
}

PyObject* get_bumpless(PyObject* self, void*) noexcept {
    ControllerGuard guard(self);
    if (!guard.held()) return nullptr;
    const bool bumpless = as_pid(self)->controller.options.bumpless;
    guard.unlock();
    return PyBool_FromLong(bumpless);
}

int set_bumpless(PyObject* self, PyObject* value, void*) noexcept {
    bool bumpless;
    if (refuse_delete(value, "bumpless") < 0 || parse_bumpless(value, bumpless) < 0) return -1;
    ControllerGuard guard(self);
    if (!guard.held()) return -1;
    as_pid(self)->controller.options.bumpless = bumpless;
    return 0;
}

// A value per loop computed from the options: a float when uniform, else an array.
template <class Compute>
Ref per_loop_value(bool uniform, const Shape& shape, Compute compute) noexcept {
    if (uniform) return Ref::steal(PyFloat_FromDouble(compute(0)));
    Ref array = new_state_array(shape, 0.0);
    if (!array) return array;
    double* data = fused::data_of(array.get());
    for (npy_intp i = 0; i < shape.size; ++i) data[i] = compute(i);
    return array;
}

PyObject* get_effective_tracking_time(PyObject* self, void*) noexcept {
    ControllerGuard guard(self);
    if (!guard.held()) return nullptr;
    const Controller& c = as_pid(self)->controller;
    const Param& rate = c.options.tracking_rate;
    // The tracking rate is 1/Tt, and 1/(1/Tt) gives back Tt for 0 and inf as well.
    return per_loop_value(rate.uniform(), c.shape, [&](npy_intp i) { return 1.0 / rate.at(i); }).release();
}

PyObject* get_standard_form(PyObject* self, void*) noexcept {
    ControllerGuard guard(self);
    if (!guard.held()) return nullptr;
    const Controller& c = as_pid(self)->controller;
    const Options& o = c.options;
    const bool uniform = o.kp.uniform() && o.ki.uniform() && o.kd.uniform();
    // Ti = kc/ki (inf without integral action); Td = kd/kc. Without kp the parallel gains have
    // no standard form unless ki and kd are zero too: NaN there.
    Ref kc = per_loop_value(uniform, c.shape, [&](npy_intp i) { return o.kp.at(i); });
    Ref ti = per_loop_value(uniform, c.shape, [&](npy_intp i) {
        const double kp = o.kp.at(i), ki = o.ki.at(i);
        return ki == 0.0 ? HUGE_VAL : (kp == 0.0 ? NAN : kp / ki);
    });
    Ref td = per_loop_value(uniform, c.shape, [&](npy_intp i) {
        const double kp = o.kp.at(i), kd = o.kd.at(i);
        return kd == 0.0 ? 0.0 : (kp == 0.0 ? NAN : kd / kp);
    });
    guard.unlock();
    if (!kc || !ti || !td) return nullptr;
    return PyTuple_Pack(3, kc.get(), ti.get(), td.get());
}

PyObject* get_shape(PyObject* self, void*) noexcept { return shape_tuple(as_pid(self)->controller.shape).release(); }

PyObject* get_terms(PyObject* self, void*) noexcept {
    ControllerGuard guard(self);
    if (!guard.held()) return nullptr;
    const Controller& c = as_pid(self)->controller;
    Ref p = last_proportional(c);
    Ref i = copy_array(c.integral.get());
    Ref d = copy_array(c.derivative.get());
    guard.unlock();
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
    PARAM_PROPERTY(6, "Deadband d of the error for P and I: the error less its part inside [-d, d] (0: none)."),
    {rate_slots[0].name, get_rate_limit, set_rate_limit_property,
     PyDoc_STR("Largest change of the output per second, so that abs(u_k - u_k-1) <= R*h; None: no limit."),
     const_cast<void*>(static_cast<const void*>(&rate_slots[0]))},
    {rate_slots[1].name, get_rate_limit, set_rate_limit_property,
     PyDoc_STR("Largest change per second of the set-point the loop uses (a ramp); None: no ramp."),
     const_cast<void*>(static_cast<const void*>(&rate_slots[1]))},
    {"on_invalid", get_on_invalid, set_on_invalid,
     PyDoc_STR("Output on an invalid sample: 'nan', or 'hold' (the loop's last valid output)."), nullptr},
    {"bumpless", get_bumpless, set_bumpless,
     PyDoc_STR("True: changing a gain or weight moves the integral so that the output does not jump."), nullptr},
    {"effective_tracking_time", get_effective_tracking_time, nullptr,
     PyDoc_STR("The tracking time back-calculation uses: the given one, or the one derived from the gains."),
     nullptr},
    {"standard_form", get_standard_form, nullptr,
     PyDoc_STR("(kc, ti, td) of u = kc*(e + (1/ti)*int(e) + td*de/dt); ti = inf: no integral action."), nullptr},
    {"tracking_time", get_tracking_time, set_tracking_time_property,
     PyDoc_STR("Tracking time Tt of back-calculation; None: derived from the gains."), nullptr},
    {"output_limits", get_output_limits, set_output_limits, PyDoc_STR("(u_min, u_max)."), nullptr},
    {"integral_limits", get_integral_limits, set_integral_limits, PyDoc_STR("(I_min, I_max) or None."), nullptr},
    {"dt", get_dt, set_dt_property, PyDoc_STR("The sample time used when step() is given none, or None."), nullptr},
    {"integrator", get_choice<kernels::Integrator, &Options::integrator, integrator_name>,
     set_choice<kernels::Integrator, &Options::integrator, parse_integrator, integrator_text>,
     PyDoc_STR("'forward', 'backward' or 'trapezoidal'."), nullptr},
    {"anti_windup", get_choice<kernels::AntiWindup, &Options::anti_windup, anti_windup_name>,
     set_choice<kernels::AntiWindup, &Options::anti_windup, parse_anti_windup, anti_windup_text>,
     PyDoc_STR("'back_calculation', 'clamping' or 'none'."), nullptr},
    {"first_derivative", get_choice<kernels::FirstDerivative, &Options::first_derivative, first_derivative_name>,
     set_choice<kernels::FirstDerivative, &Options::first_derivative, parse_first_derivative,
                first_derivative_text>,
     PyDoc_STR("The derivative on a loop's first sample: 'skip' (none) or 'from_zero'."), nullptr},
    STATE_PROPERTY(0, "The integral term's state, in output units (a copy)."),
    STATE_PROPERTY(1, "The filtered derivative term's state, in output units (a copy)."),
    STATE_PROPERTY(2, "The set-point each loop used at its last clean sample (after the ramp); NaN: none yet (a copy)."),
    STATE_PROPERTY(3, "The last clean measurement of each loop; NaN: none yet, or an invalid sample since (a copy)."),
    STATE_PROPERTY(4, "The last valid output of each loop, recorded once a feature needs it; NaN: none (a copy)."),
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
    ControllerGuard guard(self);
    if (!guard.held()) return nullptr;
    // The options' own arrays are never read here, only named: a snapshot suffices.
    const Controller c = as_pid(self)->controller.snapshot();
    guard.unlock();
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
    const auto rate_text = [](const Param& rate) {
        return rate.uniform() && rate.value == HUGE_VAL ? Ref::steal(PyUnicode_FromString("None")) : option_text(rate);
    };
    Ref output_rate = rate_text(o.output_rate_limit), setpoint_rate = rate_text(o.setpoint_rate_limit);
    Ref band = option_text(o.deadband);
    if (!name || !shape || !kp || !ki || !kd || !dt || !limits || !b || !cw || !tf || !tt || !ilimits ||
        !output_rate || !setpoint_rate || !band) {
        return nullptr;
    }
    return PyUnicode_FromFormat(
        "%U(kp=%U, ki=%U, kd=%U, dt=%U, output_limits=%U, setpoint_weight=%U, derivative_weight=%U, "
        "derivative_filter=%U, anti_windup='%s', tracking_time=%U, integral_limits=%U, integrator='%s', "
        "first_derivative='%s', output_rate_limit=%U, setpoint_rate_limit=%U, deadband=%U, on_invalid='%s', "
        "bumpless=%s, shape=%R)",
        name.get(), kp.get(), ki.get(), kd.get(), dt.get(), limits.get(), b.get(), cw.get(), tf.get(),
        anti_windup_name(o.anti_windup), tt.get(), ilimits.get(), integrator_name(o.integrator),
        first_derivative_name(o.first_derivative), output_rate.get(), setpoint_rate.get(), band.get(),
        o.hold ? "hold" : "nan", o.bumpless ? "True" : "False", shape.get());
}

// from_standard and to_control are written in Python (tesk.control._forms), imported on first use:
// they compute with NumPy, and to_control needs python-control, an optional extra.
PyObject* forward_to_forms(const char* function, PyObject* first, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept {
    Ref module = Ref::steal(PyImport_ImportModule("tesk.control._forms"));
    if (!module) return nullptr;
    Ref callable = Ref::steal(PyObject_GetAttrString(module.get(), function));
    if (!callable) return nullptr;
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject** all = PyMem_New(PyObject*, 1 + nargs + keywords);
    if (!all) return PyErr_NoMemory();
    all[0] = first;
    for (Py_ssize_t i = 0; i < nargs + keywords; ++i) all[1 + i] = args[i];
    PyObject* result = PyObject_Vectorcall(callable.get(), all, 1 + nargs, kwnames);
    PyMem_Free(all);
    return result;
}

PyObject* pid_from_standard(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return forward_to_forms("from_standard", cls, args, nargs, kwnames);
}

PyObject* pid_to_control(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return forward_to_forms("to_control", self, args, nargs, kwnames);
}

PyMethodDef pid_methods[] = {
    {"step", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pid_step)), METH_FASTCALL | METH_KEYWORDS,
     STEP_DOC},
    {"reset", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pid_reset)), METH_FASTCALL | METH_KEYWORDS,
     RESET_DOC},
    {"from_standard", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pid_from_standard)),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS, FROM_STANDARD_DOC},
    {"to_control", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pid_to_control)),
     METH_FASTCALL | METH_KEYWORDS, TO_CONTROL_DOC},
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
    c->last_output = new_state_array(scalar, NAN);
    if (!c->integral || !c->derivative || !c->last_setpoint || !c->last_measurement || !c->last_output) {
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
    pid_type.tp_doc = PID_DOC;
    pid_type.tp_methods = pid_methods;
    pid_type.tp_getset = pid_getset;
    pid_type.tp_init = pid_init;
    pid_type.tp_new = pid_new;
    return pid_type;
}

PyTypeObject pid_type = make_pid_type();

}  // namespace tesk::control
