// tesk.control.PID's properties: the options (with bumpless setters), the state and the derived
// values.
#include "control.hpp"
#include "core/fused.hpp"

#include <cmath>
#include <utility>

namespace tesk::control {

// A conversion may run Python code that re-initialises the controller with another shape; a value
// loaded for the old shape is then refused.
int still_shaped(PyObject* self, const Shape& shape) noexcept {
    // Setters copy the shape before converting the value, then call this once the guard is held. 0
    // means the loaded arrays still fit the live controller, and -1 means the error is set and
    // nothing may be stored.
    if (same_dims(as_pid(self)->controller.shape, shape)) return 0;
    PyErr_SetString(PyExc_RuntimeError, "the controller was re-initialised with another shape meanwhile");
    return -1;
}

// Both bounds are inclusive and a single loop outside them is enough. With limits 0 and 10, a
// value of 10 passes and 10.5 does not. The data pointer is read for size elements, so state must
// already have the controller's shape.
bool outside_limits(PyObject* state, const Param& low, const Param& high, npy_intp size) noexcept {
    const double* data = fused::data_of(state);
    for (npy_intp i = 0; i < size; ++i) {
        // Both comparisons are false for NaN, so a NaN element counts as inside. Rewriting this as
        // a negated "inside" test would start refusing states that have no sample yet.
        if (data[i] < low.at(i) || high.at(i) < data[i]) return true;
    }
    return false;
}

namespace {

// Python calls a setter with a null value for "del obj.name". The setters test this first, because
// the conversions that follow expect a real object.
int refuse_delete(PyObject* value, const char* name) noexcept {
    if (value) return 0;
    PyErr_Format(PyExc_AttributeError, "cannot delete %s", name);
    return -1;
}

// A row describes one numeric option, and its address travels as the property's closure, so that
// get_param and set_param can serve every row through the member pointer.
struct ParamSlot {
    const char* name;
    Param Options::* member;
    Check check;
    bool gain;  // kp, ki or kd: the default tracking time depends on it
};

// The property table picks these rows by index, so the order here must match the PARAM_PROPERTY
// entries. A row inserted in the middle would pair the later names with the wrong doc strings.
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
    // Each side in its own mode: a deadband switched on here also switches the loop to the
    // extended law, whose proportional term leaves out the error inside the band.
    Controller next;
    // This scratch controller gets only the shape and the changed options, which lets
    // needs_extended() be asked about the new options while the live controller stays untouched.
    next.shape = c.shape;
    next.options = changed.copy();
    Ref before = last_proportional(c);
    // The extended flag is combined in the same way as the setters do it after the change, so the
    // new proportional term is computed in the mode the loop will really run in.
    Ref after = proportional_of(changed, c.extended || next.needs_extended(), c.shape, c.last_setpoint.get(),
                                c.last_measurement.get());
    // The shift is made on a copy. The caller swaps it in once nothing else can fail, so an error
    // leaves the live integral as it was.
    Ref integral = copy_array(c.integral.get());
    if (!before || !after || !integral) return Ref();
    const double* p0 = fused::data_of(before.get());
    const double* p1 = fused::data_of(after.get());
    double* data = fused::data_of(integral.get());
    for (npy_intp i = 0; i < c.shape.size; ++i) {
        const double moved = data[i] + (p0[i] - p1[i]);
        // A NaN or infinite result leaves that loop's integral exactly as it was, without
        // clamping, while the other loops are still moved.
        if (!std::isfinite(moved)) continue;
        const double low = changed.integral_low.at(i), high = changed.integral_high.at(i);
        data[i] = kernel::clamp(moved, low, high);
    }
    return integral;
}

PyObject* get_param(PyObject* self, void* closure) noexcept {
    const ParamSlot& slot = *static_cast<const ParamSlot*>(closure);
    ControllerGuard guard(self);
    if (!guard.held()) return nullptr;
    // The result object is built while the guard is still held, so a setter in another thread
    // cannot replace the option halfway through the read.
    return param_object(as_pid(self)->controller.options.*slot.member).release();
}

// The work runs in a fixed order: convert the value, take the guard, compare the shape, compute
// everything that can fail, then swap. An error at any stage returns before the first swap, so the
// controller never holds a new gain beside an old tracking rate or integral.
int set_param(PyObject* self, PyObject* value, void* closure) noexcept {
    const ParamSlot& slot = *static_cast<const ParamSlot*>(closure);
    if (refuse_delete(value, slot.name) < 0) return -1;
    // This has to be a copy and not a reference. After the conversion, still_shaped compares it
    // with the live shape, and a reference would only compare the live shape with itself.
    const Shape shape = as_pid(self)->controller.shape;
    Param loaded;
    // The conversion runs before the guard is taken because it may run Python code, and that code
    // may use this same controller.
    if (load_param(value, shape, slot.name, slot.check, loaded) < 0) return -1;
    ControllerGuard guard(self);
    if (!guard.held() || still_shaped(self, shape) < 0) return -1;
    Controller& live = as_pid(self)->controller;
    Options& o = live.options;
    Ref integral;
    if (o.bumpless) {
        Options changed = o.copy();
        // The trial options get their own copy because loaded itself is needed below, for the
        // tracking rate and for the final swap.
        changed.*slot.member = loaded.copy();
        // The assignment inside the condition is intended: a null result means that an error is
        // already set.
        if (!(integral = bumpless_integral(live, changed))) return -1;
    }
    Param derived;
    if (slot.gain) {
        // The default tracking time follows the gains; it is derived before anything changes.
        const Param& kp = slot.member == &Options::kp ? loaded : o.kp;
        // The gain being set comes from loaded and the other two from the live options. Setting ki
        // therefore derives the rate from the live kp, the new ki and the live kd.
        const Param& ki = slot.member == &Options::ki ? loaded : o.ki;
        const Param& kd = slot.member == &Options::kd ? loaded : o.kd;
        // A null pointer stands for automatic tracking, where the time comes from the gains.
        // Otherwise the time the user gave is passed on and keeps its value.
        if (derive_tracking_rate(kp, ki, kd, o.auto_tracking ? nullptr : &o.tracking_time, shape, derived) < 0) {
            return -1;
        }
        // This is the first write to the live controller. Every step that can fail lies above it,
        // and what follows are swaps and a flag.
        std::swap(o.tracking_rate, derived);
    }
    // After the swap, loaded holds the old value. It is declared before the guard, so it is
    // destroyed after the guard.
    std::swap(o.*slot.member, loaded);
    // The reference is null when bumpless is off, and the integral then keeps its value, so the
    // output may jump at the next sample.
    if (integral) std::swap(live.integral, integral);
    // The flag is only ever switched on here. Setting a deadband and then returning it to 0 leaves
    // the loop in the extended law.
    live.extended = live.extended || live.needs_extended();
    return 0;
}

PyObject* get_state(PyObject* self, void* closure) noexcept {
    const StateSlot& slot = *static_cast<const StateSlot*>(closure);
    ControllerGuard guard(self);
    if (!guard.held()) return nullptr;
    // The caller gets a copy, so writing into the returned array cannot change the loop's state.
    // New values have to go through set_state and its checks.
    return copy_array((as_pid(self)->controller.*slot.member).get()).release();
}

// A copy of a state array taken inside [low, high] (NaN stays NaN).
Ref clamped_copy(PyObject* state, const Shape& shape, const Param& low, const Param& high) noexcept {
    // The live array is left alone, which lets the callers finish this allocation before they
    // replace any limit. A null result is passed on with the error set.
    Ref copy = copy_array(state);
    if (!copy) return copy;
    double* data = fused::data_of(copy.get());
    for (npy_intp i = 0; i < shape.size; ++i) {
        const double lo = low.at(i), hi = high.at(i);
        data[i] = kernel::clamp(data[i], lo, hi);
    }
    return copy;
}

// An integral outside the integral limits, or a last output outside the output limits, is a state
// the loop never reaches.
int check_integral_in_limits(PyObject* integral, const Options& o, npy_intp size) noexcept {
    if (!outside_limits(integral, o.integral_low, o.integral_high, size)) return 0;
    PyErr_SetString(PyExc_ValueError, "integral lies outside integral_limits");
    return -1;
}

// NaN in last_output means that the loop has no valid output yet. It passes, because
// outside_limits treats NaN as inside.
int check_output_in_limits(PyObject* last_output, const Options& o, npy_intp size) noexcept {
    if (!outside_limits(last_output, o.output_low, o.output_high, size)) return 0;
    PyErr_SetString(PyExc_ValueError, "last_output lies outside output_limits");
    return -1;
}

// A state the user assigns is refused when it breaks the limits, whereas new limits pull the
// existing state inside them. The two directions differ on purpose: only the second has a sensible
// value to fall back on.
int set_state(PyObject* self, PyObject* value, void* closure) noexcept {
    const StateSlot& slot = *static_cast<const StateSlot*>(closure);
    if (refuse_delete(value, slot.name) < 0) return -1;
    const Shape shape = as_pid(self)->controller.shape;
    Ref loaded = load_state(value, shape, slot.name, slot.check);
    if (!loaded) return -1;
    ControllerGuard guard(self);
    if (!guard.held() || still_shaped(self, shape) < 0) return -1;
    Controller& live = as_pid(self)->controller;
    // The limits are compared under the guard and not during loading, because they could have
    // changed while the value was being converted. Only the integral and the last output have
    // limits; the other states rely on the slot's own check.
    if (slot.member == &Controller::integral && check_integral_in_limits(loaded.get(), live.options, shape.size) < 0) {
        return -1;
    }
    if (slot.member == &Controller::last_output && check_output_in_limits(loaded.get(), live.options, shape.size) < 0) {
        return -1;
    }
    std::swap(live.*slot.member, loaded);
    return 0;
}

PyObject* get_output_limits(PyObject* self, void*) noexcept {
    ControllerGuard guard(self);
    if (!guard.held()) return nullptr;
    // Both bounds are read under one hold of the guard, so the returned pair belongs to a single
    // assignment.
    const Options& o = as_pid(self)->controller.options;
    return limits_object(o.output_low, o.output_high).release();
}

int set_output_limits(PyObject* self, PyObject* value, void*) noexcept {
    if (refuse_delete(value, "output_limits") < 0) return -1;
    const Shape shape = as_pid(self)->controller.shape;
    Param low, high;
    // set_limits reports through this whether limits were given. The value is not needed here,
    // since only the integral limits keep a flag for it.
    bool present;
    if (set_limits(value, shape, "output_limits", low, high, present) < 0) return -1;
    ControllerGuard guard(self);
    if (!guard.held() || still_shaped(self, shape) < 0) return -1;
    Controller& live = as_pid(self)->controller;
    // The last output is one the loop could have given: new limits take it inside them at once,
    // so that 'hold' and the rate limit start from a value the limits allow.
    Ref last_output = clamped_copy(live.last_output.get(), shape, low, high);
    // Returning here keeps the old limits together with the old output. With a last output of 8
    // and new limits (0, 5), the copy holds 5, and all three swaps below then take effect under
    // the same guard.
    if (!last_output) return -1;
    Options& o = live.options;
    std::swap(live.last_output, last_output);
    std::swap(o.output_low, low);
    std::swap(o.output_high, high);
    return 0;
}

PyObject* get_integral_limits(PyObject* self, void*) noexcept {
    ControllerGuard guard(self);
    if (!guard.held()) return nullptr;
    const Options& o = as_pid(self)->controller.options;
    // The flag decides what is reported, not the bounds: without limits the user sees None and not
    // the stored pair.
    if (!o.has_integral_limits) Py_RETURN_NONE;
    return limits_object(o.integral_low, o.integral_high).release();
}

// New integral limits take the integral inside them at once, as the next step would.
Ref clamped_integral(const Controller& c, const Param& low, const Param& high) noexcept {
    return clamped_copy(c.integral.get(), c.shape, low, high);
}

int set_integral_limits(PyObject* self, PyObject* value, void*) noexcept {
    if (refuse_delete(value, "integral_limits") < 0) return -1;
    const Shape shape = as_pid(self)->controller.shape;
    Param low, high;
    bool present;
    if (set_limits(value, shape, "integral_limits", low, high, present) < 0) return -1;
    ControllerGuard guard(self);
    if (!guard.held() || still_shaped(self, shape) < 0) return -1;
    Controller& live = as_pid(self)->controller;
    // The integral is clamped into a new array before any limit changes. An integral of 12 under
    // new limits (-10, 10) becomes 10, and if the allocation fails both the integral and the old
    // limits remain.
    Ref integral = clamped_integral(live, low, high);
    if (!integral) return -1;
    Options& o = live.options;
    std::swap(live.integral, integral);
    std::swap(o.integral_low, low);
    std::swap(o.integral_high, high);
    // The flag only records how the limits were given. The clamping and checking code in these
    // setters reads integral_low and integral_high without asking it, so the bounds must hold
    // usable values even when the flag is false.
    o.has_integral_limits = present;
    return 0;
}

PyObject* get_tracking_time(PyObject* self, void*) noexcept {
    ControllerGuard guard(self);
    if (!guard.held()) return nullptr;
    const Options& o = as_pid(self)->controller.options;
    // None tells the user that the time is derived. The number actually in use can be read from
    // effective_tracking_time.
    if (o.auto_tracking) Py_RETURN_NONE;
    return param_object(o.tracking_time).release();
}

int set_tracking_time_property(PyObject* self, PyObject* value, void*) noexcept {
    if (refuse_delete(value, "tracking_time") < 0) return -1;
    const Shape shape = as_pid(self)->controller.shape;
    // set_tracking_time writes its result into an Options object, so a scratch one receives the
    // time and the automatic flag until the whole change is known to succeed.
    Options staged;
    if (set_tracking_time(value, shape, staged) < 0) return -1;
    ControllerGuard guard(self);
    if (!guard.held() || still_shaped(self, shape) < 0) return -1;
    Options& o = as_pid(self)->controller.options;
    Param rate;
    // The stored rate must be derived again whenever the time or the mode changes. The gains are
    // read here, under the guard, so a gain set during the conversion is taken into account.
    if (derive_tracking_rate(o.kp, o.ki, o.kd, staged.auto_tracking ? nullptr : &staged.tracking_time, shape, rate) <
        0) {
        return -1;
    }
    std::swap(o.tracking_time, staged.tracking_time);
    // The time, the flag and the rate describe one setting and must change together. A later
    // change of a gain uses the flag and the time to derive the rate again.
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
    // The scratch options receive both dt and has_dt from set_dt, so a refused value leaves the
    // live sample time as it was.
    Options staged;
    if (set_dt(value, shape, staged) < 0) return -1;
    ControllerGuard guard(self);
    if (!guard.held() || still_shaped(self, shape) < 0) return -1;
    Options& o = as_pid(self)->controller.options;
    std::swap(o.dt, staged.dt);
    // The flag must follow the value, since get_dt reports None or the stored dt according to it.
    o.has_dt = staged.has_dt;
    return 0;
}

// The three choices: a field of plain values, read and written under the lock.
template <class Value, Value Options::* member, const char* (*name_of)(Value)>
PyObject* get_choice(PyObject* self, void*) noexcept {
    ControllerGuard guard(self);
    if (!guard.held()) return nullptr;
    const Value value = as_pid(self)->controller.options.*member;
    // The plain value has been copied out, so the lock is not needed while the Python string is
    // created.
    guard.unlock();
    return PyUnicode_FromString(name_of(value));
}

// No shape is compared here, unlike in the setters that load arrays: one plain value fits a
// controller of any shape, even one re-initialised during the parsing.
template <class Value, Value Options::* member, int (*parse)(PyObject*, Value&), const char* name>
int set_choice(PyObject* self, PyObject* value, void*) noexcept {
    Value parsed;
    // The order matters: parse must not see the null value of a deletion, and parsed is
    // uninitialised until parse succeeds.
    if (refuse_delete(value, name) < 0 || parse(value, parsed) < 0) return -1;
    ControllerGuard guard(self);
    if (!guard.held()) return -1;
    as_pid(self)->controller.options.*member = parsed;
    return 0;
}

// A string literal cannot be a template argument, so the names that set_choice puts in its error
// messages need arrays of their own.
constexpr char integrator_text[] = "integrator";
constexpr char anti_windup_text[] = "anti_windup";
constexpr char first_derivative_text[] = "first_derivative";

// The two rate limits: None (unlimited) or > 0, per loop or uniform.
struct RateSlot {
    const char* name;
    Param Options::* member;
};
// The property table refers to these rows by index and passes their addresses as closures, so the
// order must stay in step with it.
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
    // A new rate limit can switch the loop to the extended law at once. Setting the limit back to
    // None does not clear the flag.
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

// The value is a plain bool, so there is no shape to compare, but the extended flag still has to
// be updated, which is why this does not go through set_choice.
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
    // Only later changes are affected. Switching this on does not move the integral to make up for
    // changes made while it was off.
    as_pid(self)->controller.options.bumpless = bumpless;
    return 0;
}

PyObject* get_action(PyObject* self, void*) noexcept {
    ControllerGuard guard(self);
    if (!guard.held()) return nullptr;
    const bool direct = as_pid(self)->controller.options.direct;
    guard.unlock();
    return PyUnicode_FromString(action_name(direct));
}

// A change of action negates P at the last samples; with bumpless changes the integral takes up
// the difference, as for a change of kp, so that P + I there stays what it was.
int set_action(PyObject* self, PyObject* value, void*) noexcept {
    bool direct;
    if (refuse_delete(value, "action") < 0 || parse_action(value, direct) < 0) return -1;
    ControllerGuard guard(self);
    if (!guard.held()) return -1;
    Controller& live = as_pid(self)->controller;
    Ref integral;
    if (live.options.bumpless && direct != live.options.direct) {
        Options changed = live.options.copy();
        changed.direct = direct;
        // This must run before live.options.direct is written, because bumpless_integral takes the
        // old proportional term from the live options and the new one from changed.
        if (!(integral = bumpless_integral(live, changed))) return -1;
        std::swap(live.integral, integral);
    }
    live.options.direct = direct;
    live.extended = live.extended || live.needs_extended();
    return 0;
}

PyObject* get_form(PyObject* self, void*) noexcept {
    ControllerGuard guard(self);
    if (!guard.held()) return nullptr;
    const bool velocity = as_pid(self)->controller.options.velocity;
    guard.unlock();
    return PyUnicode_FromString(form_name(velocity));
}

// Both forms keep the integral that gives the last applied output: a change takes effect at the
// next sample without a bump.
int set_form(PyObject* self, PyObject* value, void*) noexcept {
    bool velocity;
    if (refuse_delete(value, "form") < 0 || parse_form(value, velocity) < 0) return -1;
    ControllerGuard guard(self);
    if (!guard.held()) return -1;
    Controller& live = as_pid(self)->controller;
    live.options.velocity = velocity;
    live.extended = live.extended || live.needs_extended();
    return 0;
}

PyObject* get_manual(PyObject* self, void*) noexcept {
    ControllerGuard guard(self);
    if (!guard.held()) return nullptr;
    const Controller& c = as_pid(self)->controller;
    return manual_object(c.options.manual, c.shape).release();
}

int set_manual(PyObject* self, PyObject* value, void*) noexcept {
    if (refuse_delete(value, "manual") < 0) return -1;
    const Shape shape = as_pid(self)->controller.shape;
    Param loaded;
    if (load_manual(value, shape, loaded) < 0) return -1;
    ControllerGuard guard(self);
    if (!guard.held() || still_shaped(self, shape) < 0) return -1;
    Controller& live = as_pid(self)->controller;
    // Only the selection of loops changes here. The integral and the last output keep their values
    // when a loop enters or leaves manual.
    std::swap(live.options.manual, loaded);
    live.extended = live.extended || live.needs_extended();
    return 0;
}

PyObject* get_manual_output(PyObject* self, void*) noexcept {
    ControllerGuard guard(self);
    if (!guard.held()) return nullptr;
    return manual_output_object(as_pid(self)->controller.options.manual_output).release();
}

int set_manual_output(PyObject* self, PyObject* value, void*) noexcept {
    if (refuse_delete(value, "manual_output") < 0) return -1;
    const Shape shape = as_pid(self)->controller.shape;
    Param loaded;
    // This is not a recursive call: the Shape and Param arguments select the overload that
    // converts the value.
    if (set_manual_output(value, shape, loaded) < 0) return -1;
    ControllerGuard guard(self);
    if (!guard.held() || still_shaped(self, shape) < 0) return -1;
    std::swap(as_pid(self)->controller.options.manual_output, loaded);
    return 0;
}

// A value per loop computed from the options: a float when uniform, else an array.
template <class Compute>
Ref per_loop_value(bool uniform, const Shape& shape, Compute compute) noexcept {
    // For a uniform value, index 0 stands for all loops, so compute must give the same result at
    // every index. The caller decides this from each Param that compute reads.
    if (uniform) return Ref::steal(PyFloat_FromDouble(compute(0)));
    // The zeros are placeholders, and the loop below overwrites every element.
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
    // One gain with per-loop values is enough to make all three results arrays, so that kc, ti and
    // td come back in the same form.
    const bool uniform = o.kp.uniform() && o.ki.uniform() && o.kd.uniform();
    // Ti = kc/ki (inf without integral action); Td = kd/kc. Without kp the parallel gains have
    // no standard form unless ki and kd are zero too: NaN there.
    Ref kc = per_loop_value(uniform, c.shape, [&](npy_intp i) { return o.kp.at(i); });
    Ref ti = per_loop_value(uniform, c.shape, [&](npy_intp i) {
        const double kp = o.kp.at(i), ki = o.ki.at(i);
        // ki is tested first, so kp = 0 with ki = 0 gives inf and not NaN. With kp = 2 and ki =
        // 0.5 the result is 4.
        return ki == 0.0 ? HUGE_VAL : (kp == 0.0 ? NAN : kp / ki);
    });
    Ref td = per_loop_value(uniform, c.shape, [&](npy_intp i) {
        const double kp = o.kp.at(i), kd = o.kd.at(i);
        // Testing kd first gives 0 when there is no derivative action, even if kp is 0. With kp =
        // 2 and kd = 1 the result is 0.5.
        return kd == 0.0 ? 0.0 : (kp == 0.0 ? NAN : kd / kp);
    });
    // The lambdas read the live options by reference, so the lock can be released only after all
    // three values have been computed.
    guard.unlock();
    if (!kc || !ti || !td) return nullptr;
    // PyTuple_Pack takes its own references, so the three local ones are still released normally
    // on return.
    return PyTuple_Pack(3, kc.get(), ti.get(), td.get());
}

PyObject* get_shape(PyObject* self, void*) noexcept { return shape_tuple(as_pid(self)->controller.shape).release(); }

PyObject* get_terms(PyObject* self, void*) noexcept {
    ControllerGuard guard(self);
    if (!guard.held()) return nullptr;
    const Controller& c = as_pid(self)->controller;
    // The three terms are gathered under one hold of the guard, so they describe the same moment
    // even if another thread is stepping the loop. Failures are checked together after the unlock.
    Ref p = last_proportional(c);
    Ref i = copy_array(c.integral.get());
    Ref d = copy_array(c.derivative.get());
    guard.unlock();
    if (!p || !i || !d) return nullptr;
    return PyTuple_Pack(3, p.get(), i.get(), d.get());
}

}  // namespace

// The closure field is a plain void pointer while the slot tables are constant, hence the
// const_cast. The getters and setters cast it back to a pointer to const and never write through
// it.
#define PARAM_PROPERTY(index, doc)                                  \
    {param_slots[index].name, get_param, set_param, PyDoc_STR(doc), \
     const_cast<void*>(static_cast<const void*>(&param_slots[index]))}
// The index must name the state that the doc string describes, since the name and the closure both
// come from that row.
#define STATE_PROPERTY(index, doc)                                  \
    {state_slots[index].name, get_state, set_state, PyDoc_STR(doc), \
     const_cast<void*>(static_cast<const void*>(&state_slots[index]))}

// A null setter makes an attribute read-only, and the closure is null where the functions ignore
// it. The entry of null pointers at the end stops Python's scan of the table and must stay last.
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
    {"action", get_action, set_action,
     PyDoc_STR("'reverse' (e = r - y) or 'direct' (e = y - r); a change moves the integral when bumpless."), nullptr},
    {"form", get_form, set_form,
     PyDoc_STR("'position' (u from P, I and D) or 'velocity' (u accumulates its increments within the limits)."),
     nullptr},
    {"manual", get_manual, set_manual,
     PyDoc_STR("Which loops are in manual: a bool when uniform, else a copy of the per-loop boolean array."), nullptr},
    {"manual_output", get_manual_output, set_manual_output,
     PyDoc_STR("The output of a loop in manual, within the limits and rate limit; None or NaN: its last output."),
     nullptr},
    {"effective_tracking_time", get_effective_tracking_time, nullptr,
     PyDoc_STR("The tracking time back-calculation uses: the given one, or the one derived from the gains."), nullptr},
    {"standard_form", get_standard_form, nullptr,
     PyDoc_STR("(kc, ti, td) of u = kc*(e + (1/ti)*int(e) + td*de/dt); ti = inf: no integral action."), nullptr},
    {"tracking_time", get_tracking_time, set_tracking_time_property,
     PyDoc_STR("Tracking time Tt of back-calculation; None: derived from the gains."), nullptr},
    {"output_limits", get_output_limits, set_output_limits, PyDoc_STR("(u_min, u_max)."), nullptr},
    {"integral_limits", get_integral_limits, set_integral_limits, PyDoc_STR("(I_min, I_max) or None."), nullptr},
    {"dt", get_dt, set_dt_property, PyDoc_STR("The sample time used when step() is given none, or None."), nullptr},
    {"integrator", get_choice<kernel::Integrator, &Options::integrator, integrator_name>,
     set_choice<kernel::Integrator, &Options::integrator, parse_integrator, integrator_text>,
     PyDoc_STR("'forward', 'backward' or 'trapezoidal'."), nullptr},
    {"anti_windup", get_choice<kernel::AntiWindup, &Options::anti_windup, anti_windup_name>,
     set_choice<kernel::AntiWindup, &Options::anti_windup, parse_anti_windup, anti_windup_text>,
     PyDoc_STR("'back_calculation', 'clamping' or 'none'."), nullptr},
    {"first_derivative", get_choice<kernel::FirstDerivative, &Options::first_derivative, first_derivative_name>,
     set_choice<kernel::FirstDerivative, &Options::first_derivative, parse_first_derivative, first_derivative_text>,
     PyDoc_STR("The derivative on a loop's first sample: 'skip' (none) or 'from_zero'."), nullptr},
    STATE_PROPERTY(0, "The integral term's state, in output units (a copy)."),
    STATE_PROPERTY(1, "The filtered derivative term's state, in output units (a copy)."),
    STATE_PROPERTY(2,
                   "The set-point each loop used at its last clean sample (after the ramp); NaN: none yet (a copy)."),
    STATE_PROPERTY(3, "The last clean measurement of each loop; NaN: none yet, or an invalid sample since (a copy)."),
    STATE_PROPERTY(4, "The last valid output of each loop (within output_limits); NaN: none yet (a copy)."),
    {"terms", get_terms, nullptr,
     PyDoc_STR("(P, I, D): the proportional term of the last sample, the integral and the derivative."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace tesk::control
