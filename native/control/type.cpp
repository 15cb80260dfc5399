// tesk.control.PID: the type and its lifecycle (allocation, construction, release), its repr,
// the methods written in Python, and the type object. step(), reset(), the properties and the
// lock live in files of their own.
#include "control.hpp"
#include "docs.hpp"

#include <cmath>
#include <iterator>
#include <new>
#include <utility>

namespace tesk::control {

namespace {

// Strong references to the constructor's values for the duration of a construction.
class HeldValues {
public:
    // The order here does not matter, since the values are only held and never looked up. They are
    // dropped when pid_init returns, on its error paths as well.
    explicit HeldValues(const OptionValues& v) noexcept {
        PyObject* values[] = {v.kp,
                              v.ki,
                              v.kd,
                              v.dt,
                              v.output_limits,
                              v.setpoint_weight,
                              v.derivative_weight,
                              v.derivative_filter,
                              v.anti_windup,
                              v.tracking_time,
                              v.integral_limits,
                              v.integrator,
                              v.first_derivative,
                              v.output_rate_limit,
                              v.setpoint_rate_limit,
                              v.deadband,
                              v.on_invalid,
                              v.bumpless,
                              v.action,
                              v.form,
                              v.manual,
                              v.manual_output};
        for (int i = 0; i < count; ++i) held_[i] = Ref::borrow(values[i]);
    }

private:
    // This must equal the length of the list in the constructor, because the loop reads that many
    // entries. A new option needs a place in both, or it is not held.
    static constexpr int count = 22;
    Ref held_[count];
};

// Swaps a complete controller in under the lock; the old fields are released after the lock, when
// the object is consistent again (`built` then holds them and the caller's scope drops them).
int install_controller(PyObject* self, Controller& built) noexcept {
    // If the lock cannot be taken, the object keeps the controller it had.
    ControllerGuard guard(self);
    if (!guard.held()) return -1;
    std::swap(as_pid(self)->controller, built);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

PyObject* pid_new(PyTypeObject* type, PyObject*, PyObject*) noexcept { return pid_allocate(type); }

// The explicit destructor call pairs with the placement new in pid_allocate; tp_free returns only
// the memory. It also runs on an object whose state arrays were only partly created.
void pid_dealloc(PyObject* self) noexcept {
    as_pid(self)->controller.~Controller();
    Py_TYPE(self)->tp_free(self);
}

// The order must match fields[] in pid_init entry by entry, and "shape" must stay last because it
// is taken out separately there. Swapping two names would silently assign values to the wrong
// options.
const char* const init_names[] = {"kp",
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
                                  "output_rate_limit",
                                  "setpoint_rate_limit",
                                  "deadband",
                                  "on_invalid",
                                  "bumpless",
                                  "action",
                                  "form",
                                  "manual",
                                  "manual_output",
                                  "shape"};
constexpr int init_arity = static_cast<int>(std::size(init_names));

// The constructor's arguments bound as every other entry point binds them (kp, ki and kd by
// position, all by keyword): the tuple and dict laid out as a vector call. Borrowed references.
int bind_init(PyObject* args, PyObject* kwargs, PyObject** values) noexcept {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t keywords = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    Ref kwnames = keywords ? Ref::steal(PyTuple_New(keywords)) : Ref();
    // The extra slot keeps the request above zero when PID() is called without arguments. For
    // PID(1.0, 2.0, dt=0.1), `all` holds 1.0, 2.0, 0.1, nargs is 2 and kwnames is ("dt",).
    PyObject** all = PyMem_New(PyObject*, nargs + keywords + 1);
    // Either allocation may have failed. PyMem_Free accepts null, and PyMem_New sets no exception
    // of its own, unlike PyTuple_New.
    if ((keywords && !kwnames) || !all) {
        PyMem_Free(all);
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) all[i] = PyTuple_GET_ITEM(args, i);
    Py_ssize_t position = 0, k = 0;
    PyObject *key, *value;
    while (kwargs && PyDict_Next(kwargs, &position, &key, &value)) {
        // PyTuple_SET_ITEM steals a reference while PyDict_Next only lends one, hence the
        // Py_NewRef. The value goes to the same position k after the positional arguments, which
        // keeps names and values paired.
        PyTuple_SET_ITEM(kwnames.get(), k, Py_NewRef(key));
        all[nargs + k++] = value;
    }
    const int bound = bind_fast("PID", init_names, init_arity, 3, 1, all, nargs, kwnames.get(), values);
    // Only the pointer array goes away; the objects in `values` are still owned by the caller's
    // tuple and dict.
    PyMem_Free(all);
    return bound;
}

// Everything is parsed and built in a local Controller, and `self` is touched only by the final
// install. A failed second __init__ therefore leaves a working controller as it was, while a
// successful one replaces its options and state together.
int pid_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* values[init_arity];
    if (bind_init(args, kwargs, values) < 0) return -1;
    OptionValues v;
    PyObject** const fields[] = {&v.kp,
                                 &v.ki,
                                 &v.kd,
                                 &v.dt,
                                 &v.output_limits,
                                 &v.setpoint_weight,
                                 &v.derivative_weight,
                                 &v.derivative_filter,
                                 &v.anti_windup,
                                 &v.tracking_time,
                                 &v.integral_limits,
                                 &v.integrator,
                                 &v.first_derivative,
                                 &v.output_rate_limit,
                                 &v.setpoint_rate_limit,
                                 &v.deadband,
                                 &v.on_invalid,
                                 &v.bumpless,
                                 &v.action,
                                 &v.form,
                                 &v.manual,
                                 &v.manual_output};
    // Copies the first 22 of the 23 bound values; the last, shape, is not part of OptionValues.
    for (int i = 0; i < init_arity - 1; ++i) *fields[i] = values[i];
    PyObject* shape_obj = values[init_arity - 1];
    // The values are borrowed from the keyword dict, which a conversion's Python code can reach
    // and clear: each is held for the whole construction.
    HeldValues held(v);
    // HeldValues covers only the options, so shape needs a reference of its own while parse_shape
    // and build_controller run.
    Ref held_shape = Ref::borrow(shape_obj);
    Shape shape;
    // An omitted shape and an explicit None are treated alike: build_controller receives a null
    // pointer instead of a Shape.
    const bool given_shape = shape_obj && shape_obj != Py_None;
    if (given_shape && parse_shape(shape_obj, shape) < 0) return -1;
    Controller built;
    if (build_controller(v, given_shape ? &shape : nullptr, built) < 0) return -1;
    return install_controller(self, built);
}

// ---------------------------------------------------------------------------------------------
// repr

Ref option_text(const Param& param) noexcept {
    // Array contents are left out, which keeps the text short and lets pid_repr work without
    // reading the arrays.
    if (param.array) return Ref::steal(PyUnicode_FromString("<per-loop array>"));
    Ref value = Ref::steal(PyFloat_FromDouble(param.value));
    // Going through Python's float repr gives the shortest text that reads back to the same value,
    // such as 0.1, and prints infinities as inf.
    return value ? Ref::steal(PyObject_Repr(value.get())) : Ref();
}

// Limits of -1 and 1 come out as (-1.0, 1.0). If one side is a per-loop array, only that side
// shows the placeholder.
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
    // The text is built from the snapshot, so the lock is not held while Python objects are
    // created and formatted.
    guard.unlock();
    const Options& o = c.options;
    // The name comes from the object's actual type, so a subclass prints its own name.
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(self)));
    Ref shape = shape_tuple(c.shape);
    Ref kp = option_text(o.kp), ki = option_text(o.ki), kd = option_text(o.kd);
    Ref dt = o.has_dt ? option_text(o.dt) : Ref::steal(PyUnicode_FromString("None"));
    Ref limits = limits_text(o.output_low, o.output_high);
    Ref b = option_text(o.setpoint_weight), cw = option_text(o.derivative_weight);
    Ref tf = option_text(o.derivative_filter);
    // The flag decides, not the number: an automatic tracking time prints as None whatever value
    // tracking_time holds. dt and the integral limits use their flags in the same way.
    Ref tt = o.auto_tracking ? Ref::steal(PyUnicode_FromString("None")) : option_text(o.tracking_time);
    Ref ilimits = o.has_integral_limits ? limits_text(o.integral_low, o.integral_high)
                                        : Ref::steal(PyUnicode_FromString("None"));
    // An infinite uniform rate means no limit and prints as None; option_text alone would print
    // inf.
    const auto rate_text = [](const Param& rate) {
        return rate.uniform() && rate.value == HUGE_VAL ? Ref::steal(PyUnicode_FromString("None")) : option_text(rate);
    };
    Ref output_rate = rate_text(o.output_rate_limit), setpoint_rate = rate_text(o.setpoint_rate_limit);
    Ref band = option_text(o.deadband);
    Ref manual = o.manual.uniform() ? Ref::steal(PyUnicode_FromString(o.manual.value != 0.0 ? "True" : "False"))
                                    : option_text(o.manual);
    // A uniform NaN stands for no manual output and prints as None. isnan is needed because NaN
    // compares unequal even to itself.
    Ref manual_output = o.manual_output.uniform() && std::isnan(o.manual_output.value)
                            ? Ref::steal(PyUnicode_FromString("None"))
                            : option_text(o.manual_output);
    if (!name || !shape || !kp || !ki || !kd || !dt || !limits || !b || !cw || !tf || !tt || !ilimits || !output_rate ||
        !setpoint_rate || !band || !manual || !manual_output) {
        return nullptr;
    }
    // The arguments must follow the format's order and kinds: %U takes a str object, %s a C
    // string, and %R calls repr, so a shape of (3,) prints as a tuple.
    return PyUnicode_FromFormat(
        "%U(kp=%U, ki=%U, kd=%U, dt=%U, output_limits=%U, setpoint_weight=%U, derivative_weight=%U, "
        "derivative_filter=%U, anti_windup='%s', tracking_time=%U, integral_limits=%U, integrator='%s', "
        "first_derivative='%s', output_rate_limit=%U, setpoint_rate_limit=%U, deadband=%U, on_invalid='%s', "
        "bumpless=%s, action='%s', form='%s', manual=%U, manual_output=%U, shape=%R)",
        name.get(), kp.get(), ki.get(), kd.get(), dt.get(), limits.get(), b.get(), cw.get(), tf.get(),
        anti_windup_name(o.anti_windup), tt.get(), ilimits.get(), integrator_name(o.integrator),
        first_derivative_name(o.first_derivative), output_rate.get(), setpoint_rate.get(), band.get(),
        o.hold ? "hold" : "nan", o.bumpless ? "True" : "False", action_name(o.direct), form_name(o.velocity),
        manual.get(), manual_output.get(), shape.get());
}

// from_standard and to_control are written in Python (tesk.control._forms): they compute with
// NumPy, and to_control needs python-control, an optional extra.
PyObject* forward_to_forms(Helper function, PyObject* first, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept {
    Ref callable = helper(function);
    if (!callable) return nullptr;
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // One slot more than the caller passed, for the class or instance that goes first. Two
    // positional arguments and one keyword need four slots.
    PyObject** all = PyMem_New(PyObject*, 1 + nargs + keywords);
    if (!all) return PyErr_NoMemory();
    all[0] = first;
    // In a vector call the keyword values follow the positional ones in `args`, so both are copied
    // in one run and kwnames still matches unchanged.
    for (Py_ssize_t i = 0; i < nargs + keywords; ++i) all[1 + i] = args[i];
    // The count covers positional arguments only, including `first`; the keyword values are
    // counted by kwnames. A null result passes on with the helper's exception.
    PyObject* result = PyObject_Vectorcall(callable.get(), all, 1 + nargs, kwnames);
    PyMem_Free(all);
    return result;
}

// METH_CLASS in the method table makes `cls` the class the call was made on, so the Python helper
// receives a subclass when called through one.
PyObject* pid_from_standard(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return forward_to_forms(Helper::from_standard, cls, args, nargs, kwnames);
}

PyObject* pid_to_control(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return forward_to_forms(Helper::to_control, self, args, nargs, kwnames);
}

// These functions take four arguments, unlike a plain PyCFunction, so the cast goes through a
// generic function pointer. The flags tell Python the true signature and must change together with
// it.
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

// Objects start here with a complete scalar controller, so one made by __new__ whose __init__
// never ran still has its state arrays.
PyObject* pid_allocate(PyTypeObject* type) noexcept {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // tp_alloc only supplies zeroed memory. The Controller must be constructed in it before a
    // field is assigned or pid_dealloc can destroy it.
    Controller* c = new (&as_pid(self)->controller) Controller();
    const Shape scalar;
    c->integral = new_state_array(scalar, 0.0);
    c->derivative = new_state_array(scalar, 0.0);
    // The last samples and output start as NaN, so no ordinary number stands in for a step that
    // has not happened; the two accumulated terms start at zero.
    c->last_setpoint = new_state_array(scalar, NAN);
    c->last_measurement = new_state_array(scalar, NAN);
    c->last_output = new_state_array(scalar, NAN);
    if (!c->integral || !c->derivative || !c->last_setpoint || !c->last_measurement || !c->last_output) {
        // Dropping the only reference runs pid_dealloc, which releases whichever arrays were
        // created.
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

// Only subscripting is filled in; the null length and assignment slots mean this type offers
// neither len() nor item assignment. The type stores a pointer to this table, so it must live as
// long as the type.
PyMappingMethods pid_mapping = {nullptr, pid_subscript, nullptr};

// Value initialisation zeroes every slot, and the assignments by name then do not depend on the
// field order of PyTypeObject.
PyTypeObject make_pid_type() noexcept {
    PyTypeObject pid_type{};
    pid_type.tp_as_mapping = &pid_mapping;
    pid_type.tp_name = "tesk.control.PID";
    pid_type.tp_basicsize = sizeof(PidObject);
    pid_type.tp_dealloc = pid_dealloc;
    pid_type.tp_repr = pid_repr;
    // Python code may subclass the type. Without Py_TPFLAGS_HAVE_GC, plain instances are not
    // tracked by the cycle collector and are freed by reference counting alone.
    pid_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    pid_type.tp_doc = PID_DOC;
    pid_type.tp_methods = pid_methods;
    pid_type.tp_getset = pid_getset;
    pid_type.tp_init = pid_init;
    pid_type.tp_new = pid_new;
    return pid_type;
}

// As a static type it must go through PyType_Ready before instances are made; that call fills in
// the inherited slots, tp_alloc and tp_free among them.
PyTypeObject pid_type = make_pid_type();

}  // namespace tesk::control
