// tesk.control: the PID's options (gains, weights, time constants, limits, choices), their checks,
// and the construction of a fresh controller from them.
#include "control.hpp"
#include "core/fused.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace tesk::control {

namespace {

// One row of an option's table: the string accepted from Python and the number it stands for.
// parse_choice searches the rows by name and choice_name searches them by value, so both fields
// must be unique within a table.
struct Choice {
    const char* name;
    int value;
};

// The numbers in this table and the next two are cast straight to the kernel's enums, so they must
// agree with the enumerators there. Zero also has a second role: build_options starts from it, so
// the row with 0 is the choice taken when the option is not given.
constexpr Choice integrators[] = {{"forward", 0}, {"backward", 1}, {"trapezoidal", 2}};
constexpr Choice anti_windups[] = {{"back_calculation", 0}, {"clamping", 1}, {"none", 2}};
constexpr Choice first_derivatives[] = {{"skip", 0}, {"from_zero", 1}};
// This table and the two below end up as a bool rather than an enum: the parsers test for value 1,
// so the row with 1 is the one that sets the flag.
constexpr Choice invalid_policies[] = {{"nan", 0}, {"hold", 1}};
constexpr Choice actions[] = {{"reverse", 0}, {"direct", 1}};
constexpr Choice forms[] = {{"position", 0}, {"velocity", 1}};

// Finds the row whose name equals the string and stores its number. The comparison is exact, so
// "Forward" does not match "forward". On failure a Python exception is set and value keeps what it
// had.
template <std::size_t N>
int parse_choice(PyObject* obj, const char* option, const Choice (&choices)[N], int& value) noexcept {
    if (!PyUnicode_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be a str, not %.200s", option, Py_TYPE(obj)->tp_name);
        return -1;
    }
    for (const Choice& choice : choices) {
        if (PyUnicode_CompareWithASCIIString(obj, choice.name) == 0) {
            value = choice.value;
            return 0;
        }
    }
    // The messages spell out two or three names, so a table needs two or three rows. A fourth row
    // would be accepted by the search above but would be missing from the error text.
    if (N == 2) {
        PyErr_Format(PyExc_ValueError, "%s must be '%s' or '%s', not %R", option, choices[0].name, choices[1].name,
                     obj);
    } else {
        PyErr_Format(PyExc_ValueError, "%s must be '%s', '%s' or '%s', not %R", option, choices[0].name,
                     choices[1].name, choices[2].name, obj);
    }
    return -1;
}

// The inverse of parse_choice. It gives back the table's own string, which is static and needs no
// freeing; "?" is the answer for a number that is in no row.
template <std::size_t N>
const char* choice_name(const Choice (&choices)[N], int value) noexcept {
    for (const Choice& choice : choices) {
        if (choice.value == value) return choice.name;
    }
    return "?";
}

// One side of a pair of limits: None is unbounded.
int load_limit(PyObject* obj, const Shape& shape, const char* name, double unbounded, Param& out) noexcept {
    if (obj == Py_None) {
        out = Param(unbounded);
        return 0;
    }
    // Infinities pass this check, because an infinite limit is a valid way to say unbounded. Those
    // on the wrong side are refused afterwards by check_limit_order.
    return load_param(obj, shape, name, Check::not_nan, out);
}

int check_limit_order(const char* option, const Param& low, const Param& high, npy_intp size) noexcept {
    // Two uniform limits need one comparison, even when the loop shape is empty. As soon as one
    // side is an array, the other is compared with it element by element: low 0 and high [1, -1]
    // give two rounds, and the second fails because 0 > -1.
    const npy_intp n = low.uniform() && high.uniform() ? 1 : size;
    for (npy_intp i = 0; i < n; ++i) {
        const double lo = low.at(i), hi = high.at(i);
        // Equal limits pass, so (5, 5) is accepted and pins the value to 5.
        if (lo > hi) {
            PyErr_Format(PyExc_ValueError, "%s: lower limit exceeds upper limit", option);
            return -1;
        }
        // The comparison above misses equal infinities: (inf, inf) is not out of order, yet no
        // finite value lies within it. The same holds for (-inf, -inf).
        if (lo == HUGE_VAL || hi == -HUGE_VAL) {
            PyErr_Format(PyExc_ValueError, "%s: the lower limit must be below +inf and the upper above -inf", option);
            return -1;
        }
    }
    return 0;
}

// Each array-like option is converted once (a conversion may run Python code, and an iterable
// may yield only once); the shape of the loops is the broadcast of the converted arrays.
class Converted {
public:
    // Replaces the slot by a converted array and widens shape by that array's shape. The new slot
    // value is a borrowed pointer into kept_, so this object has to outlive every use of the
    // slots. On failure the slot still holds the caller's object.
    int option(PyObject*& slot, const char* name, Shape& shape) noexcept {
        // Absent options, None and plain Python numbers have no shape to contribute, so they go
        // through untouched and are checked when they are loaded.
        if (!slot || slot == Py_None || PyFloat_CheckExact(slot) || PyLong_CheckExact(slot)) return 0;
        Ref array = as_real_array(slot, name);
        if (!array || broadcast_shapes(fused::as_array(array.get()), name, shape) < 0) return -1;
        slot = keep(std::move(array));
        return 0;
    }

    // A boolean option: converted as it is (a real conversion would take booleans for numbers);
    // its type is checked when it is loaded.
    int flags(PyObject*& slot, const char* name, Shape& shape) noexcept {
        // Single booleans, Python's or NumPy's, leave the shape alone and are handled by
        // load_manual.
        if (!slot || PyBool_Check(slot) || PyArray_IsScalar(slot, Bool)) return 0;
        // With no dtype requested, NumPy keeps the natural type of the input, so a list of numbers
        // does not silently become an array of booleans here.
        Ref array = Ref::steal(PyArray_FromAny(slot, nullptr, 0, 0, 0, nullptr));
        if (!array) {
            // Running out of memory is reported as such; another failure to build an array is
            // turned into a TypeError that names the option.
            if (!PyErr_ExceptionMatches(PyExc_MemoryError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "%s must be a boolean array-like, not %.200s", name,
                             Py_TYPE(slot)->tp_name);
            }
            return -1;
        }
        if (broadcast_shapes(fused::as_array(array.get()), name, shape) < 0) return -1;
        slot = keep(std::move(array));
        return 0;
    }

    int limits(PyObject*& slot, const char* name, Shape& shape) noexcept {
        // None and objects that are not a pair stay as they are: set_limits accepts the first and
        // raises for the others, so the message lives in one place.
        if (!slot || (!PyTuple_Check(slot) && !PyList_Check(slot))) return 0;
        // The tuple holds its own references to both sides. Converting the lower side may run
        // Python code that changes the caller's list, and the upper side must survive that.
        Ref pair = Ref::steal(PySequence_Tuple(slot));
        if (!pair) return -1;
        if (PyTuple_GET_SIZE(pair.get()) != 2) return 0;  // refused with its message when loaded
        PyObject* low = PyTuple_GET_ITEM(pair.get(), 0);
        PyObject* high = PyTuple_GET_ITEM(pair.get(), 1);
        // Here option works on local pointers, not on the tuple's items; they are repacked below
        // because a tuple is not altered in place. One pair can use three places in kept_: two
        // sides and the new tuple.
        if (option(low, name, shape) < 0 || option(high, name, shape) < 0) return -1;
        Ref converted = Ref::steal(PyTuple_Pack(2, low, high));
        if (!converted) return -1;
        slot = keep(std::move(converted));
        return 0;
    }

private:
    // Takes ownership and returns a borrowed pointer. There is no bounds check, so a new
    // array-like option in convert_options has to be counted against the size of kept_.
    PyObject* keep(Ref&& object) noexcept {
        kept_[count_] = std::move(object);
        return kept_[count_++].get();
    }
    Ref kept_[24];  // at most 19: thirteen options, and two pairs of limits with their two sides each
    int count_ = 0;
};

// Runs the conversions from left to right and stops at the first failure, whose exception is the
// one the user sees. The shape grows along the way: kp of shape (3,) and ki of shape (2, 1) give
// (2, 3). Options that are strings or plain flags do not appear, as they have no shape.
int convert_options(OptionValues& v, Converted& converted, Shape& shape) noexcept {
    shape = Shape();
    return converted.option(v.kp, "kp", shape) < 0 || converted.option(v.ki, "ki", shape) < 0 ||
                   converted.option(v.kd, "kd", shape) < 0 || converted.option(v.dt, "dt", shape) < 0 ||
                   converted.limits(v.output_limits, "output_limits", shape) < 0 ||
                   converted.option(v.setpoint_weight, "setpoint_weight", shape) < 0 ||
                   converted.option(v.derivative_weight, "derivative_weight", shape) < 0 ||
                   converted.option(v.derivative_filter, "derivative_filter", shape) < 0 ||
                   converted.option(v.tracking_time, "tracking_time", shape) < 0 ||
                   converted.limits(v.integral_limits, "integral_limits", shape) < 0 ||
                   converted.option(v.output_rate_limit, "output_rate_limit", shape) < 0 ||
                   converted.option(v.setpoint_rate_limit, "setpoint_rate_limit", shape) < 0 ||
                   converted.option(v.deadband, "deadband", shape) < 0 ||
                   converted.flags(v.manual, "manual", shape) < 0 ||
                   converted.option(v.manual_output, "manual_output", shape) < 0
               ? -1
               : 0;
}

int load_optional_param(PyObject* obj, const Shape& shape, const char* name, Check check, double fallback,
                        Param& out) noexcept {
    // A null pointer means the keyword was not given. None is a different case: it goes on to
    // load_param like another value.
    if (!obj) {
        out = Param(fallback);
        return 0;
    }
    return load_param(obj, shape, name, check, out);
}

// Loads and checks the options against a shape that is already final. An option that was not given
// either gets its fallback here or leaves the field as Options initialises it; kp has no fallback
// and must be present. A failure can leave o half filled, so the caller should pass an object it
// can discard, as build_controller does.
int build_options(const OptionValues& v, const Shape& shape, Options& o) noexcept {
    bool output_bounded = false;
    // These zeros are the choices for options not given: "forward", "back_calculation" and "skip".
    int integrator = 0, anti_windup = 0, first_derivative = 0;
    if (load_param(v.kp, shape, "kp", Check::finite, o.kp) < 0 ||
        load_optional_param(v.ki, shape, "ki", Check::finite, 0.0, o.ki) < 0 ||
        load_optional_param(v.kd, shape, "kd", Check::finite, 0.0, o.kd) < 0 || (v.dt && set_dt(v.dt, shape, o) < 0) ||
        (v.output_limits &&
         set_limits(v.output_limits, shape, "output_limits", o.output_low, o.output_high, output_bounded) < 0) ||
        load_optional_param(v.setpoint_weight, shape, "setpoint_weight", Check::finite, 1.0, o.setpoint_weight) < 0 ||
        load_optional_param(v.derivative_weight, shape, "derivative_weight", Check::finite, 0.0, o.derivative_weight) <
            0 ||
        load_optional_param(v.derivative_filter, shape, "derivative_filter", Check::non_negative, 0.0,
                            o.derivative_filter) < 0 ||
        (v.anti_windup && parse_choice(v.anti_windup, "anti_windup", anti_windups, anti_windup) < 0) ||
        (v.tracking_time && set_tracking_time(v.tracking_time, shape, o) < 0) ||
        (v.integral_limits && set_limits(v.integral_limits, shape, "integral_limits", o.integral_low, o.integral_high,
                                         o.has_integral_limits) < 0) ||
        (v.integrator && parse_choice(v.integrator, "integrator", integrators, integrator) < 0) ||
        (v.first_derivative &&
         parse_choice(v.first_derivative, "first_derivative", first_derivatives, first_derivative) < 0) ||
        (v.output_rate_limit &&
         set_rate_limit(v.output_rate_limit, shape, "output_rate_limit", o.output_rate_limit) < 0) ||
        (v.setpoint_rate_limit &&
         set_rate_limit(v.setpoint_rate_limit, shape, "setpoint_rate_limit", o.setpoint_rate_limit) < 0) ||
        load_optional_param(v.deadband, shape, "deadband", Check::non_negative, 0.0, o.deadband) < 0 ||
        (v.on_invalid && parse_on_invalid(v.on_invalid, o.hold) < 0) ||
        (v.bumpless && parse_bumpless(v.bumpless, o.bumpless) < 0) ||
        (v.action && parse_action(v.action, o.direct) < 0) || (v.form && parse_form(v.form, o.velocity) < 0) ||
        (v.manual && load_manual(v.manual, shape, o.manual) < 0) ||
        (v.manual_output && set_manual_output(v.manual_output, shape, o.manual_output) < 0)) {
        return -1;
    }
    // The rate is derived from the gains and the tracking time, so it has to come after they are
    // loaded. A null tracking time asks for a rate based on the gains. The result is stored, so
    // code that later changes one of these inputs must derive it again.
    if (derive_tracking_rate(o.kp, o.ki, o.kd, o.auto_tracking ? nullptr : &o.tracking_time, shape, o.tracking_rate) <
        0) {
        return -1;
    }
    o.integrator = static_cast<kernel::Integrator>(integrator);
    o.anti_windup = static_cast<kernel::AntiWindup>(anti_windup);
    o.first_derivative = static_cast<kernel::FirstDerivative>(first_derivative);
    return 0;
}

}  // namespace

// Copies field by field. A field added to Options must be added here as well, otherwise the copy
// would silently carry that field's initial value.
Options Options::copy() const noexcept {
    Options o;
    o.kp = kp.copy();
    o.ki = ki.copy();
    o.kd = kd.copy();
    o.setpoint_weight = setpoint_weight.copy();
    o.derivative_weight = derivative_weight.copy();
    o.derivative_filter = derivative_filter.copy();
    o.tracking_time = tracking_time.copy();
    // The derived rate travels with its inputs, so a copy needs no new derivation.
    o.tracking_rate = tracking_rate.copy();
    o.output_low = output_low.copy();
    o.output_high = output_high.copy();
    o.integral_low = integral_low.copy();
    o.integral_high = integral_high.copy();
    o.dt = dt.copy();
    o.deadband = deadband.copy();
    o.output_rate_limit = output_rate_limit.copy();
    o.setpoint_rate_limit = setpoint_rate_limit.copy();
    o.manual = manual.copy();
    o.manual_output = manual_output.copy();
    o.direct = direct;
    o.velocity = velocity;
    o.hold = hold;
    o.bumpless = bumpless;
    o.auto_tracking = auto_tracking;
    o.has_integral_limits = has_integral_limits;
    o.has_dt = has_dt;
    o.integrator = integrator;
    o.anti_windup = anti_windup;
    o.first_derivative = first_derivative;
    return o;
}

// Copies the options but shares the state arrays: the snapshot takes new references to the same
// array objects. Writing into such an array in place would therefore show in both controllers,
// while putting a new array in a field of one leaves the other as it was.
Controller Controller::snapshot() const noexcept {
    Controller c;
    c.shape = shape;
    c.options = options.copy();
    c.integral = Ref::borrow(integral.get());
    c.derivative = Ref::borrow(derivative.get());
    c.last_setpoint = Ref::borrow(last_setpoint.get());
    c.last_measurement = Ref::borrow(last_measurement.get());
    c.last_output = Ref::borrow(last_output.get());
    // Carried over rather than computed again: a controller rebuilt from a pickle can have this
    // set although its options alone do not call for it.
    c.extended = extended;
    return c;
}

namespace {

// Tells whether the test holds for at least one element. A uniform value is tested once whatever
// the size, while an array over an empty shape gives false.
bool anywhere(const Param& param, npy_intp size, bool (*test)(double)) noexcept {
    const npy_intp n = param.uniform() ? 1 : size;
    for (npy_intp i = 0; i < n; ++i) {
        if (test(param.at(i))) return true;
    }
    return false;
}

}  // namespace

// True when at least one of these options departs from its neutral value: a zero deadband, no
// manual element, infinite rate limits and the three flags off. For example, a deadband of [0,
// 0.5] is enough, since one element differs from zero. The answer depends on the current options,
// so it goes stale when they change.
bool Controller::needs_extended() const noexcept {
    const auto nonzero = [](double x) { return x != 0.0; };
    // Compares with +inf alone, which is how set_rate_limit stores the absence of a limit.
    const auto finite = [](double x) { return x != HUGE_VAL; };
    return options.hold || options.direct || options.velocity || anywhere(options.manual, shape.size, nonzero) ||
           anywhere(options.deadband, shape.size, nonzero) || anywhere(options.output_rate_limit, shape.size, finite) ||
           anywhere(options.setpoint_rate_limit, shape.size, finite);
}

// None becomes +inf, so readers of the Param need no separate flag for "no limit".
int set_rate_limit(PyObject* obj, const Shape& shape, const char* name, Param& out) noexcept {
    if (obj == Py_None) {
        out = Param(HUGE_VAL);
        return 0;
    }
    return load_param(obj, shape, name, Check::rate_limit, out);
}

// The inverse of set_rate_limit. A uniform +inf reads back as None; an array such as [inf, 2]
// stays an array, because some of its elements do limit.
Ref rate_limit_object(const Param& param) noexcept {
    if (param.uniform() && param.value == HUGE_VAL) return Ref::borrow(Py_None);
    return param_object(param);
}

// The flag is written after the string has been accepted, so a refused value leaves the current
// policy in place. parse_action and parse_form work the same way.
int parse_on_invalid(PyObject* obj, bool& hold) noexcept {
    int value;
    if (parse_choice(obj, "on_invalid", invalid_policies, value) < 0) return -1;
    hold = value == 1;
    return 0;
}

int parse_bumpless(PyObject* obj, bool& bumpless) noexcept {
    // Accepts Python's own True and False and nothing else: 0, 1 and NumPy booleans are refused.
    if (!PyBool_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "bumpless must be True or False, not %.200s", Py_TYPE(obj)->tp_name);
        return -1;
    }
    // Comparing the pointers is enough, because True is a single object.
    bumpless = obj == Py_True;
    return 0;
}

int parse_action(PyObject* obj, bool& direct) noexcept {
    int value;
    if (parse_choice(obj, "action", actions, value) < 0) return -1;
    direct = value == 1;
    return 0;
}

int parse_form(PyObject* obj, bool& velocity) noexcept {
    int value;
    if (parse_choice(obj, "form", forms, value) < 0) return -1;
    velocity = value == 1;
    return 0;
}

// Turns the flag back into the table's number, so the names given out are the same strings
// parse_action accepts.
const char* action_name(bool direct) noexcept { return choice_name(actions, direct ? 1 : 0); }
const char* form_name(bool velocity) noexcept { return choice_name(forms, velocity ? 1 : 0); }

int load_manual(PyObject* obj, const Shape& shape, Param& out) noexcept {
    // A boolean array without dimensions, such as np.array(True), counts as a single value and not
    // as a mask.
    const bool zero_dimensional = PyArray_Check(obj) && PyArray_NDIM(fused::as_array(obj)) == 0 &&
                                  PyArray_DESCR(fused::as_array(obj))->type_num == NPY_BOOL;
    if (PyBool_Check(obj) || PyArray_IsScalar(obj, Bool) || zero_dimensional) {
        const int truth = PyObject_IsTrue(obj);
        if (truth < 0) return -1;
        // A single truth value stays uniform, which spares an array and lets needs_extended test
        // it once.
        out = Param(truth ? 1.0 : 0.0);
        return 0;
    }
    Ref mask = load_mask(obj, shape, "manual");
    if (!mask) return -1;
    // Held as doubles, 1.0 in manual: the loop reads it as it reads every option.
    Param loaded;
    loaded.array = new_state_array(shape, 0.0);
    if (!loaded.array) return -1;
    // The mask is read as shape.size consecutive bytes, in the same order in which the doubles are
    // written.
    const auto* flags = static_cast<const unsigned char*>(PyArray_DATA(fused::as_array(mask.get())));
    double* data = fused::data_of(loaded.array.get());
    for (npy_intp i = 0; i < shape.size; ++i) data[i] = flags[i] ? 1.0 : 0.0;
    // The result is moved out once it is complete, so a failed allocation or a refused mask leaves
    // the previous setting alone.
    out = std::move(loaded);
    return 0;
}

// None is stored as NaN, the mark that manual_output_object recognises as "no value given".
int set_manual_output(PyObject* obj, const Shape& shape, Param& out) noexcept {
    if (obj == Py_None) {
        out = Param(NAN);
        return 0;
    }
    return load_param(obj, shape, "manual_output", Check::not_infinite, out);
}

Ref manual_output_object(const Param& param) noexcept {
    // Needs isnan, since NaN compares unequal even to itself. An array is returned as an array,
    // even if some of its elements are NaN.
    if (param.uniform() && std::isnan(param.value)) return Ref::borrow(Py_None);
    return param_object(param);
}

// Gives back True or False for a uniform setting and otherwise a new boolean array of the loop
// shape. The caller owns that array, so changing it does not touch the controller.
Ref manual_object(const Param& manual, const Shape& shape) noexcept {
    if (manual.uniform()) return Ref::borrow(manual.value != 0.0 ? Py_True : Py_False);
    Ref flags = Ref::steal(PyArray_SimpleNew(shape.ndim, const_cast<npy_intp*>(shape.dims), NPY_BOOL));
    if (!flags) return flags;
    auto* data = static_cast<unsigned char*>(PyArray_DATA(fused::as_array(flags.get())));
    for (npy_intp i = 0; i < shape.size; ++i) data[i] = manual.at(i) != 0.0;
    return flags;
}

// Sets both limits or neither. None stores the two infinities and clears present; a pair stores
// its sides and sets it. The sides are loaded before their order is checked, because the order can
// depend on elements of either one.
int set_limits(PyObject* obj, const Shape& shape, const char* name, Param& low, Param& high, bool& present) noexcept {
    if (obj == Py_None) {
        low = Param(-HUGE_VAL);
        high = Param(HUGE_VAL);
        present = false;
        return 0;
    }
    if (!PyTuple_Check(obj) && !PyList_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be a pair (lower, upper) or None, not %.200s", name,
                     Py_TYPE(obj)->tp_name);
        return -1;
    }
    // A private tuple keeps both items alive even if loading one of them runs Python code that
    // alters the caller's list.
    Ref pair = Ref::steal(PySequence_Tuple(obj));
    if (!pair) return -1;
    if (PyTuple_GET_SIZE(pair.get()) != 2) {
        PyErr_Format(PyExc_ValueError, "%s must be a pair (lower, upper), not %zd values", name,
                     PyTuple_GET_SIZE(pair.get()));
        return -1;
    }
    // Names for the error messages, such as "integral_limits: lower limit", which takes 28
    // characters. snprintf would cut a longer one short rather than overrun the buffer.
    char low_name[64], high_name[64];
    std::snprintf(low_name, sizeof low_name, "%s: lower limit", name);
    std::snprintf(high_name, sizeof high_name, "%s: upper limit", name);
    // Loaded into temporaries, so that a valid lower limit is not kept when the upper one is
    // refused.
    Param new_low, new_high;
    if (load_limit(PyTuple_GET_ITEM(pair.get(), 0), shape, low_name, -HUGE_VAL, new_low) < 0 ||
        load_limit(PyTuple_GET_ITEM(pair.get(), 1), shape, high_name, HUGE_VAL, new_high) < 0 ||
        check_limit_order(name, new_low, new_high, shape.size) < 0) {
        return -1;
    }
    low = std::move(new_low);
    high = std::move(new_high);
    // Set for (None, None) too: the pair was given, though both of its sides are unbounded.
    present = true;
    return 0;
}

namespace {

// An option that may be None: `given` tells which, and the Param changes only on success.
int set_optional(PyObject* obj, const Shape& shape, const char* name, Check check, Param& param, bool& given) noexcept {
    // With None this stays a default Param and replaces the old value, so no stale number is left
    // behind.
    Param loaded;
    if (obj != Py_None && load_param(obj, shape, name, check, loaded) < 0) return -1;
    param = std::move(loaded);
    given = obj != Py_None;
    return 0;
}

}  // namespace

// None selects automatic tracking. The stored tracking_rate is not touched here, so the caller has
// to run derive_tracking_rate afterwards, as build_options does.
int set_tracking_time(PyObject* obj, const Shape& shape, Options& options) noexcept {
    bool given = false;
    if (set_optional(obj, shape, "tracking_time", Check::positive_or_inf, options.tracking_time, given) < 0) return -1;
    options.auto_tracking = !given;
    return 0;
}

// None is allowed and clears has_dt, which then tells readers that dt holds no usable time step.
int set_dt(PyObject* obj, const Shape& shape, Options& options) noexcept {
    return set_optional(obj, shape, "dt", Check::finite_positive, options.dt, options.has_dt);
}

// For setting this option on its own. It shares its table with build_options, so both accept the
// same names, and out changes only on success; the two parsers below follow the same pattern.
int parse_integrator(PyObject* obj, kernel::Integrator& out) noexcept {
    int value;
    if (parse_choice(obj, "integrator", integrators, value) < 0) return -1;
    out = static_cast<kernel::Integrator>(value);
    return 0;
}

int parse_anti_windup(PyObject* obj, kernel::AntiWindup& out) noexcept {
    int value;
    if (parse_choice(obj, "anti_windup", anti_windups, value) < 0) return -1;
    out = static_cast<kernel::AntiWindup>(value);
    return 0;
}

int parse_first_derivative(PyObject* obj, kernel::FirstDerivative& out) noexcept {
    int value;
    if (parse_choice(obj, "first_derivative", first_derivatives, value) < 0) return -1;
    out = static_cast<kernel::FirstDerivative>(value);
    return 0;
}

const char* integrator_name(kernel::Integrator value) noexcept {
    return choice_name(integrators, static_cast<int>(value));
}
const char* anti_windup_name(kernel::AntiWindup value) noexcept {
    return choice_name(anti_windups, static_cast<int>(value));
}
const char* first_derivative_name(kernel::FirstDerivative value) noexcept {
    return choice_name(first_derivatives, static_cast<int>(value));
}

// Computes the rate once when one value serves the whole loop, and otherwise per element into a
// new array. A null tracking_time means it was not given, which the kernel sees as an empty
// operand. The result replaces out after the allocation has succeeded.
int derive_tracking_rate(const Param& kp, const Param& ki, const Param& kd, const Param* tracking_time,
                         const Shape& shape, Param& out) noexcept {
    Param derived;
    const kernel::Operand given = tracking_time ? tracking_time->operand() : kernel::Operand{};
    // A given tracking time decides alone: with kp of three elements and a uniform time, one rate
    // is computed. Without it the gains decide, and the same kp gives three rates.
    const bool uniform = tracking_time ? tracking_time->uniform() : kp.uniform() && ki.uniform() && kd.uniform();
    if (uniform) {
        kernel::tracking_rates(1, kp.operand(), ki.operand(), kd.operand(), given, &derived.value);
    } else {
        derived.array = new_state_array(shape, 0.0);
        if (!derived.array) return -1;
        kernel::tracking_rates(shape.size, kp.operand(), ki.operand(), kd.operand(), given,
                               fused::data_of(derived.array.get()));
    }
    out = std::move(derived);
    return 0;
}

Ref limits_object(const Param& low, const Param& high) noexcept {
    Ref lo = param_object(low);
    Ref hi = param_object(high);
    // Both sides are built before the test; if either failed, its exception is already set and the
    // other is released on return.
    if (!lo || !hi) return Ref();
    return Ref::steal(PyTuple_Pack(2, lo.get(), hi.get()));
}

// Works in place on an array that must have shape.size elements. Without integral limits it
// returns at once and leaves the values alone.
void clamp_to_integral_limits(const Options& o, const Shape& shape, double* integral) noexcept {
    if (!o.has_integral_limits) return;
    for (npy_intp i = 0; i < shape.size; ++i) {
        const double low = o.integral_low.at(i), high = o.integral_high.at(i);
        integral[i] = kernel::clamp(integral[i], low, high);
    }
}

// Builds in a local controller and moves it out at the very end, so out is unchanged on failure. A
// null shape means the shape is worked out from the options; a given shape is taken as final and
// the options have to fit it, which is how a pickled controller is rebuilt.
int build_controller(const OptionValues& values, const Shape* shape, Controller& out) noexcept {
    Controller c;
    // Conversion overwrites the slots, so it works on a copy and the caller's values stay as they
    // were. The new slots point to objects owned by converted, which therefore has to live until
    // build_options is done.
    OptionValues converted_values = values;
    Converted converted;
    if (shape) {
        c.shape = *shape;
    } else if (convert_options(converted_values, converted, c.shape) < 0) {
        return -1;
    }
    if (build_options(converted_values, c.shape, c.options) < 0) return -1;
    c.integral = new_state_array(c.shape, 0.0);
    c.derivative = new_state_array(c.shape, 0.0);
    // NaN stands for "no previous sample", which zero could not do, since zero is a possible
    // setpoint, measurement or output.
    c.last_setpoint = new_state_array(c.shape, NAN);
    c.last_measurement = new_state_array(c.shape, NAN);
    c.last_output = new_state_array(c.shape, NAN);
    if (!c.integral || !c.derivative || !c.last_setpoint || !c.last_measurement || !c.last_output) return -1;
    // Has to follow build_options, because it reads the finished options.
    c.extended = c.needs_extended();
    // The initial zero may lie outside the limits: with (1, 5) the integral starts at 1.
    clamp_to_integral_limits(c.options, c.shape, fused::data_of(c.integral.get()));
    out = std::move(c);
    return 0;
}

}  // namespace tesk::control
