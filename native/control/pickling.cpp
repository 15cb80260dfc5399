// tesk.control: the pickled form of a PID (a module-level reconstructor, a format version and the
// options and state as plain data) and its validated reconstruction.
#include "control.hpp"
#include "core/fused.hpp"

#include <cstring>
#include <utility>

namespace tesk::control {

namespace {

// The keys of the pickled state: version 1's, then those version 2 adds, then version 3's.
const char* const state_keys[] = {
    "shape",
    "kp",
    "ki",
    "kd",
    "dt",
    "output_limits",
    "setpoint_weight",
    "derivative_weight",
    "derivative_filter",
    "anti_windup",
    "tracking_time",
    "integral_limits",
    "integrator",
    "first_derivative",
    "integral",
    "derivative",
    "last_setpoint",
    "last_measurement",
    "output_rate_limit",
    "setpoint_rate_limit",
    "deadband",
    "on_invalid",
    "bumpless",
    "records_output",
    "last_output",
    "action",
    "form",
    "manual",
    "manual_output",
};
// Taken from the array, so appending a key updates it. The two counts below are prefixes of the
// same array: a key inserted in the middle would shift them, so new keys belong at the end,
// together with a count for the version that was newest before.
constexpr int state_key_count = sizeof state_keys / sizeof state_keys[0];
constexpr int version_1_key_count = 18;
constexpr int version_2_key_count = 25;

// Versions other than 1 and 2 get the full list; reconstruct has refused unknown versions before
// this is called.
int key_count(long version) noexcept {
    return version == 1 ? version_1_key_count : (version == 2 ? version_2_key_count : state_key_count);
}

// An empty value means that building it failed and left an exception, which -1 passes on. The dict
// takes its own reference, and the one passed in is dropped on return.
int put(PyObject* dict, const char* key, Ref value) noexcept {
    return value ? PyDict_SetItemString(dict, key, value.get()) : -1;
}

Ref text(const char* value) noexcept { return Ref::steal(PyUnicode_FromString(value)); }
Ref none() noexcept { return Ref::borrow(Py_None); }

// Builds a dict with the keys of the newest version, using the same forms the constructor accepts,
// so that loading can go through the ordinary option checks. The state arrays are copied, which
// keeps the dict independent of later updates. Its keys must match state_keys exactly, because
// StateValues::take refuses missing and extra ones.
Ref state_dict(const Controller& c) noexcept {
    const Options& o = c.options;
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return dict;
    PyObject* d = dict.get();
    // The chain stops at the first failure, and later values are then not even built.
    if (put(d, "shape", shape_tuple(c.shape)) < 0 || put(d, "kp", param_object(o.kp)) < 0 ||
        put(d, "ki", param_object(o.ki)) < 0 || put(d, "kd", param_object(o.kd)) < 0 ||
        put(d, "dt", o.has_dt ? param_object(o.dt) : none()) < 0 ||
        put(d, "output_limits", limits_object(o.output_low, o.output_high)) < 0 ||
        put(d, "setpoint_weight", param_object(o.setpoint_weight)) < 0 ||
        put(d, "derivative_weight", param_object(o.derivative_weight)) < 0 ||
        put(d, "derivative_filter", param_object(o.derivative_filter)) < 0 ||
        put(d, "anti_windup", text(anti_windup_name(o.anti_windup))) < 0 ||
        put(d, "tracking_time", o.auto_tracking ? none() : param_object(o.tracking_time)) < 0 ||
        put(d, "integral_limits", o.has_integral_limits ? limits_object(o.integral_low, o.integral_high) : none()) <
            0 ||
        put(d, "integrator", text(integrator_name(o.integrator))) < 0 ||
        put(d, "first_derivative", text(first_derivative_name(o.first_derivative))) < 0 ||
        put(d, "integral", copy_array(c.integral.get())) < 0 ||
        put(d, "derivative", copy_array(c.derivative.get())) < 0 ||
        put(d, "last_setpoint", copy_array(c.last_setpoint.get())) < 0 ||
        put(d, "last_measurement", copy_array(c.last_measurement.get())) < 0 ||
        put(d, "output_rate_limit", rate_limit_object(o.output_rate_limit)) < 0 ||
        put(d, "setpoint_rate_limit", rate_limit_object(o.setpoint_rate_limit)) < 0 ||
        put(d, "deadband", param_object(o.deadband)) < 0 || put(d, "on_invalid", text(o.hold ? "hold" : "nan")) < 0 ||
        put(d, "bumpless", Ref::borrow(o.bumpless ? Py_True : Py_False)) < 0 ||
        put(d, "records_output", Ref::borrow(c.extended ? Py_True : Py_False)) < 0 ||
        put(d, "last_output", copy_array(c.last_output.get())) < 0 ||
        put(d, "action", text(action_name(o.direct))) < 0 || put(d, "form", text(form_name(o.velocity))) < 0 ||
        put(d, "manual", manual_object(o.manual, c.shape)) < 0 ||
        put(d, "manual_output", manual_output_object(o.manual_output)) < 0) {
        return Ref();
    }
    return dict;
}

// Every value of the state, each held by a strong reference: the conversions run Python code
// that could reach the dict (through gc.get_referrers) and clear it.
class StateValues {
public:
    // Fetches the keys expected for this version and then compares the sizes. A missing key, an
    // extra key or a failed lookup ends in an exception.
    int take(PyObject* state, long version) noexcept {
        count_ = key_count(version);
        for (int i = 0; i < count_; ++i) {
            PyObject* value = nullptr;
            // This call returns a new reference, which values_ takes over below. A missing key is
            // not an error to it: it leaves value null, and that case gets its own message.
            if (PyDict_GetItemStringRef(state, state_keys[i], &value) < 0) return -1;
            if (!value) {
                PyErr_Format(PyExc_ValueError, "the pickled PID state has no '%s'", state_keys[i]);
                return -1;
            }
            values_[i] = Ref::steal(value);
        }
        // All expected keys were found by now, so a different size means extra ones: a version 1
        // state with 19 entries is refused.
        if (PyDict_GET_SIZE(state) != count_) {
            PyErr_SetString(PyExc_ValueError, "the pickled PID state has keys this version does not know");
            return -1;
        }
        return 0;
    }
    // The value under `key`; nullptr when this version has no such key.
    PyObject* operator[](const char* key) const noexcept {
        // The search covers the keys of the loaded version, so "action" in a version 1 state gives
        // nullptr, which the option loaders read as "not given". The pointer returned is borrowed
        // and is valid as long as this object lives.
        for (int i = 0; i < count_; ++i) {
            if (std::strcmp(state_keys[i], key) == 0) return values_[i].get();
        }
        return nullptr;
    }
    // Also serves as a version test: 18 keys identify a version 1 state.
    int count() const noexcept { return count_; }

private:
    Ref values_[state_key_count];
    int count_ = 0;
};

// Replaces the fresh state arrays of a controller that build_controller has already made. It needs
// c.shape to be set, and it may have replaced some arrays when a later one is refused, so the
// controller must then be dropped.
int load_state_arrays(const StateValues& state, Controller& c) noexcept {
    for (const StateSlot& entry : state_slots) {
        PyObject* value = state[entry.name];
        if (!value) continue;  // a version 1 state: no outputs were recorded
        // The arrays must have the loop shape itself: a pickled state is never broadcast.
        if (!PyArray_Check(value) || PyArray_NDIM(fused::as_array(value)) != c.shape.ndim ||
            PyArray_SIZE(fused::as_array(value)) != c.shape.size) {
            PyErr_Format(PyExc_ValueError, "the pickled PID state's '%s' is not an array of the controller's shape",
                         entry.name);
            return -1;
        }
        Ref loaded = load_state(value, c.shape, entry.name, entry.check);
        if (!loaded) return -1;
        // The table names the field through a member pointer; the assignment releases the initial
        // array that was there.
        c.*entry.member = std::move(loaded);
    }
    return 0;
}

// The steps depend on one another: the shape comes first, the options are checked against it, the
// state arrays replace the initial ones, and then the state is compared with the limits. The
// caller's controller is written at the end, after every check has passed.
int build_from_state(const StateValues& state, Controller& out) noexcept {
    Shape shape;
    if (parse_shape(state["shape"], shape) < 0) return -1;
    // The options under the constructor's own keyword names.
    static constexpr std::pair<const char*, PyObject * OptionValues::*> options[] = {
        {"kp", &OptionValues::kp},
        {"ki", &OptionValues::ki},
        {"kd", &OptionValues::kd},
        {"dt", &OptionValues::dt},
        {"output_limits", &OptionValues::output_limits},
        {"setpoint_weight", &OptionValues::setpoint_weight},
        {"derivative_weight", &OptionValues::derivative_weight},
        {"derivative_filter", &OptionValues::derivative_filter},
        {"anti_windup", &OptionValues::anti_windup},
        {"tracking_time", &OptionValues::tracking_time},
        {"integral_limits", &OptionValues::integral_limits},
        {"integrator", &OptionValues::integrator},
        {"first_derivative", &OptionValues::first_derivative},
        {"output_rate_limit", &OptionValues::output_rate_limit},
        {"setpoint_rate_limit", &OptionValues::setpoint_rate_limit},
        {"deadband", &OptionValues::deadband},
        {"on_invalid", &OptionValues::on_invalid},
        {"bumpless", &OptionValues::bumpless},
        {"action", &OptionValues::action},
        {"form", &OptionValues::form},
        {"manual", &OptionValues::manual},
        {"manual_output", &OptionValues::manual_output},
    };
    OptionValues v;
    // Keys the version lacks give a null pointer, so their options take the same defaults as in a
    // constructor call. The pointers are borrowed from state, which the caller keeps alive.
    for (const auto& [key, member] : options) v.*member = state[key];
    Controller built;
    // Passing the shape means that the options do not widen it; they must fit the pickled one.
    // Loading the arrays second matters, since build_controller fills them with initial values.
    if (build_controller(v, &shape, built) < 0 || load_state_arrays(state, built) < 0) return -1;
    // A version 1 state has no such key, and the flag then follows from the options alone.
    if (PyObject* records = state["records_output"]) {
        if (!PyBool_Check(records)) {
            PyErr_SetString(PyExc_TypeError, "the pickled PID state's 'records_output' must be True or False");
            return -1;
        }
        // The pickled flag can switch this on but not off: options that need it keep it on even if
        // the state says False.
        built.extended = built.extended || records == Py_True;
    }
    // Nor does it give an output outside the output limits: a held or rate-limited output starts
    // from the last one.
    if (outside_limits(built.last_output.get(), built.options.output_low, built.options.output_high, shape.size)) {
        PyErr_SetString(PyExc_ValueError, "last_output lies outside output_limits");
        return -1;
    }
    // The loop never leaves the integral outside its limits; an older state that does (its limits
    // changed after it was reached) is taken into them, a newer one is refused.
    const double* integral = fused::data_of(built.integral.get());
    const Options& o = built.options;
    // No test of has_integral_limits is needed: without limits the bounds are the two infinities,
    // and no value lies beyond them.
    for (npy_intp i = 0; i < shape.size; ++i) {
        if (integral[i] < o.integral_low.at(i) || o.integral_high.at(i) < integral[i]) {
            if (state.count() != version_1_key_count) {
                PyErr_SetString(PyExc_ValueError, "integral lies outside integral_limits");
                return -1;
            }
            // Takes the nearer limit: with limits (0, 10), a stored 12 becomes 10 and a stored -3
            // becomes 0.
            fused::data_of(built.integral.get())[i] = integral[i] < o.integral_low.at(i) ? o.integral_low.at(i)
                                                                                         : o.integral_high.at(i);
        }
    }
    out = std::move(built);
    return 0;
}

// The order is a contract with pid_reduce, which passes its arguments by position in this same
// sequence.
const char* const reconstruct_names[] = {"cls", "version", "state"};

}  // namespace

// An empty result has two meanings: there is nothing to save, or reading the attribute failed with
// an exception set. The caller has to ask PyErr_Occurred to tell them apart.
Ref instance_dict(PyObject* self) noexcept {
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttrString(self, "__dict__", &found) <= 0) return Ref();
    Ref dict = Ref::steal(found);
    if (!PyDict_Check(dict.get()) || PyDict_GET_SIZE(dict.get()) == 0) return Ref();
    // A shallow copy: attributes added or rebound later do not reach the pickle, but the attribute
    // values themselves are shared.
    return Ref::steal(PyDict_Copy(dict.get()));
}

// Returns what pickle expects from a reduce method: the function to call, its arguments and, if
// there is one, the instance dict, which pickle applies to the new object after the call.
PyObject* pid_reduce(PyObject* self, PyObject*) noexcept {
    Ref function = Ref::borrow(reconstruct_function);
    if (!function) {
        PyErr_SetString(PyExc_RuntimeError, "tesk.control is not initialised");
        return nullptr;
    }
    // Declared outside the block so that the dict survives the release of the lock.
    Ref state;
    {
        // One consistent state: every value is built (copied) under the lock.
        ControllerGuard guard(self);
        if (!guard.held()) return nullptr;
        state = state_dict(as_pid(self)->controller);
    }
    if (!state) return nullptr;
    // The instance dict may run Python code (a __dict__ property): read without the lock.
    Ref dict = instance_dict(self);
    // Separates a failed read of the instance dict from an object that simply has none.
    if (PyErr_Occurred()) return nullptr;
    // The object's actual type is stored, so a subclass comes back as that subclass. The version
    // goes along as an argument, so reconstruct can judge it before it looks at the state.
    Ref args = Ref::steal(
        Py_BuildValue("(OlO)", reinterpret_cast<PyObject*>(Py_TYPE(self)), pickle_version, state.get()));
    if (!args) return nullptr;
    if (dict) return PyTuple_Pack(3, function.get(), args.get(), dict.get());
    return PyTuple_Pack(2, function.get(), args.get());
}

// Treats its arguments as untrusted input and checks them in order: class, version, container,
// then contents. The object is allocated last, so a refused state does not leave a half-built PID
// behind.
PyObject* reconstruct(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* values[3];
    if (bind_fast("_reconstruct", reconstruct_names, 3, 3, 3, args, nargs, kwnames, values) < 0) return nullptr;
    PyObject* cls = values[0];
    // The first test guards the second, which may be given type objects only.
    if (!PyType_Check(cls) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), &pid_type)) {
        PyErr_Format(PyExc_TypeError, "the pickled class must be PID or a subclass of it, not %R", cls);
        return nullptr;
    }
    // An exact int is required, which keeps out True, since it would otherwise count as version 1.
    if (!PyLong_CheckExact(values[1])) {
        PyErr_SetString(PyExc_TypeError, "the pickled PID's format version must be an int");
        return nullptr;
    }
    int overflow = 0;
    // A number too large for a long sets overflow instead of raising, so 10**30 ends in the same
    // version message as 99.
    const long version = PyLong_AsLongAndOverflow(values[1], &overflow);
    if (overflow || version < 1 || version > pickle_version) {
        PyErr_Format(PyExc_ValueError,
                     "cannot load a PID pickled in format version %R: this module reads versions 1 to %ld", values[1],
                     pickle_version);
        return nullptr;
    }
    // Subclasses of dict are refused, so the direct dict calls in take see the whole content and
    // no overridden lookup is bypassed.
    if (!PyDict_CheckExact(values[2])) {
        PyErr_Format(PyExc_TypeError, "the pickled PID state must be a dict, not %.200s", Py_TYPE(values[2])->tp_name);
        return nullptr;
    }
    // Keeps the values alive until the function returns, which covers the borrowed pointers used
    // while building.
    StateValues state;
    if (state.take(values[2], version) < 0) return nullptr;
    Controller built;
    if (build_from_state(state, built) < 0) return nullptr;
    Ref self = Ref::steal(pid_allocate(reinterpret_cast<PyTypeObject*>(cls)));
    if (!self) return nullptr;
    // The finished controller replaces the one the new object was allocated with; release then
    // hands the sole reference held here to the caller.
    as_pid(self.get())->controller = std::move(built);
    return self.release();
}

}  // namespace tesk::control
