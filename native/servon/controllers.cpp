// The three control laws: __init__ and compute_control of PIDController, PIDControllerXd and
// AdaptiveController.
//
// Every field is read into a Ref right before the call that uses it: number-protocol and NumPy
// calls may run Python code that re-enters the controller and replaces (and frees) a field.
#include "servon.hpp"

#include <utility>

namespace tesk {

namespace {

// ---------------------------------------------------------------------------------------------
// Signatures

PyObject** const pid_init_params[] = {&state.names.kp, &state.names.ki, &state.names.kd};
PyObject** const adaptive_init_params[] = {&state.names.initial_kp, &state.names.initial_ki, &state.names.initial_kd,
                                           &state.names.learning_rate, &state.names.max_adjustment};
PyObject** const compute_params[] = {&state.names.target_position, &state.names.current_position, &state.names.dt};

const Signature pid_init_signature{"__init__", pid_init_params, 3, 3};
const Signature adaptive_init_signature{"__init__", adaptive_init_params, 5, 3};
const Signature compute_signature{"compute_control", compute_params, 3, 3};

constexpr double default_learning_rate = 0.01;
constexpr double default_max_adjustment = 0.1;

// ---------------------------------------------------------------------------------------------
// Typed locals

// A typed-array local: its value and the view that validates it.
struct TypedLocal {
    Ref value;
    Float64View view;
};

// Validates a freshly computed value and makes it the local's value.
int assign_typed(TypedLocal& local, Ref value, int ndim) noexcept {
    if (!value) return -1;
    if (check_array_value(value.get()) < 0) return -1;
    release_float64_view(local.view);
    local.value = std::move(value);
    return acquire_float64_view(local.value.get(), ndim, local.view);
}

PyObject* multiply_field(PyObject* const& field, PyObject* operand) noexcept {
    Ref held = Ref::borrow(field);
    return PyNumber_Multiply(held.get(), operand);
}

// `left <op> right` where `left` is the law's own temporary: written into it when that gives the
// same result, which spares large arrays an allocation per step.
PyObject* combine_into(Ref left, PyObject* right, binaryfunc operation, binaryfunc in_place) noexcept {
    if (!left) return nullptr;
    if (is_reusable_temporary(left.get(), right)) return in_place(left.get(), right);
    return operation(left.get(), right);
}

PyObject* add_into(Ref left, PyObject* right) noexcept {
    return combine_into(std::move(left), right, PyNumber_Add, PyNumber_InPlaceAdd);
}

PyObject* multiply_into(Ref left, PyObject* right) noexcept {
    return combine_into(std::move(left), right, PyNumber_Multiply, PyNumber_InPlaceMultiply);
}

// ---------------------------------------------------------------------------------------------
// Steps shared by the laws

// np.zeros_like(*source, dtype=np.float64); the source is read after both lookups ran.
PyObject* float64_zeros_like(PyObject* const* source) noexcept {
    Ref zeros_like = Ref::steal(get_numpy_attribute(state.names.zeros_like));
    if (!zeros_like) return nullptr;
    Ref float64 = Ref::steal(get_numpy_attribute(state.names.float64));
    if (!float64) return nullptr;
    Ref like = Ref::borrow(*source);
    PyObject* args[] = {like.get(), float64.get()};
    return call_object(zeros_like.get(), args, 1, state.kwnames_dtype);
}

int store_new(PyObject*& field, PyObject* value) noexcept {
    if (!value) return -1;
    store_field(field, value);
    Py_DECREF(value);
    return 0;
}

// integral <- integral += error * dt (in place for an array; the result is stored back). The step
// takes a Python float of dt of its own, as does the derivative's division: Python code among the
// operands sees two distinct objects.
int update_integral(PyObject*& integral_field, PyObject* error, double dt) noexcept {
    Ref dt_object = Ref::steal(PyFloat_FromDouble(dt));
    if (!dt_object) return -1;
    Ref product = Ref::steal(PyNumber_Multiply(error, dt_object.get()));
    if (!product) return -1;
    Ref integral = Ref::borrow(integral_field);
    return store_new(integral_field, PyNumber_InPlaceAdd(integral.get(), product.get()));
}

// (error - previous_error) / dt when dt > 0, else np.zeros_like(error); NaN takes the else branch.
PyObject* derivative_of(PyObject* error, PyObject* const& previous_error_field, double dt) noexcept {
    if (dt > 0) {
        Ref previous = Ref::borrow(previous_error_field);
        Ref difference = Ref::steal(PyNumber_Subtract(error, previous.get()));
        if (!difference) return nullptr;
        Ref dt_object = Ref::steal(PyFloat_FromDouble(dt));
        if (!dt_object) return nullptr;
        return combine_into(std::move(difference), dt_object.get(), PyNumber_TrueDivide, PyNumber_InPlaceTrueDivide);
    }
    Ref zeros_like = Ref::steal(get_numpy_attribute(state.names.zeros_like));
    if (!zeros_like) return nullptr;
    PyObject* args[] = {error};
    return call_object(zeros_like.get(), args, 1, nullptr);
}

// Binds compute_control's arguments and runs the entry checks: dt first, then the two arrays.
// Returns 1 when bound, 0 when a type test failed (no traceback entry), -1 on other failures.
int bind_compute_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Ref* slots,
                           double* dt) noexcept {
    if (bind_arguments(compute_signature, args, nargs, kwnames, slots) < 0) return -1;
    if (as_double(slots[2].get(), dt) < 0) return -1;
    if (check_array_argument(slots[0].get(), "target_position") < 0 ||
        check_array_argument(slots[1].get(), "current_position") < 0) {
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// PIDController and PIDControllerXd

struct PidKind {
    int ndim;
    const char* init_name;
    const char* compute_name;
};

constexpr PidKind pid_kind{1, "tesk.servon.PIDController.__init__", "tesk.servon.PIDController.compute_control"};
constexpr PidKind pid_xd_kind{2, "tesk.servon.PIDControllerXd.__init__", "tesk.servon.PIDControllerXd.compute_control"};

int pid_init_body(PidObject* self, Ref* slots, int ndim) noexcept {
    Float64View kp_view, ki_view, kd_view;
    if (acquire_float64_view(slots[0].get(), ndim, kp_view) < 0 ||
        acquire_float64_view(slots[1].get(), ndim, ki_view) < 0 ||
        acquire_float64_view(slots[2].get(), ndim, kd_view) < 0) {
        return -1;
    }
    store_field(self->kp, slots[0].get());
    store_field(self->ki, slots[1].get());
    store_field(self->kd, slots[2].get());
    if (store_new(self->integral, float64_zeros_like(&self->kp)) < 0) return -1;
    return store_new(self->previous_error, float64_zeros_like(&self->kp));
}

// Binds __init__'s arguments and runs the entry checks. Returns 1 when bound, 0 when a type test
// failed (which adds no traceback entry), -1 on other failures.
int bind_pid_init_arguments(PyObject* args, PyObject* kwargs, Ref* slots) noexcept {
    if (bind_arguments(pid_init_signature, args, kwargs, slots) < 0) return -1;
    if (check_array_argument(slots[0].get(), "kp") < 0 || check_array_argument(slots[1].get(), "ki") < 0 ||
        check_array_argument(slots[2].get(), "kd") < 0) {
        return 0;
    }
    return 1;
}

int pid_init_entry(const PidKind& kind, PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    RecursionGuard guard;
    Ref slots[3];
    const int bound = guard.entered() ? bind_pid_init_arguments(args, kwargs, slots) : -1;
    if (bound == 0) return -1;
    if (bound > 0 && pid_init_body(reinterpret_cast<PidObject*>(self), slots, kind.ndim) == 0) {
        return 0;
    }
    add_traceback_entry(kind.init_name);
    return -1;
}

PyObject* pid_law(PidObject* self, PyObject* target, PyObject* current, double dt, int ndim) noexcept {
    if (PyObject* fused = pid_fast_path(self, target, current, dt, ndim)) return fused;
    Float64View target_view, current_view;
    if (acquire_float64_view(target, ndim, target_view) < 0 || acquire_float64_view(current, ndim, current_view) < 0) {
        return nullptr;
    }
    TypedLocal error, p_term, i_term, derivative, d_term, control_signal;
    if (assign_typed(error, Ref::steal(PyNumber_Subtract(target, current)), ndim) < 0) return nullptr;
    if (assign_typed(p_term, Ref::steal(multiply_field(self->kp, error.value.get())), ndim) < 0) {
        return nullptr;
    }
    if (update_integral(self->integral, error.value.get(), dt) < 0) return nullptr;
    {
        Ref integral = Ref::borrow(self->integral);
        if (assign_typed(i_term, Ref::steal(multiply_field(self->ki, integral.get())), ndim) < 0) {
            return nullptr;
        }
    }
    if (assign_typed(derivative, Ref::steal(derivative_of(error.value.get(), self->previous_error, dt)), ndim) < 0 ||
        assign_typed(d_term, Ref::steal(multiply_field(self->kd, derivative.value.get())), ndim) < 0) {
        return nullptr;
    }
    store_field(self->previous_error, error.value.get());
    Ref proportional_and_integral = Ref::steal(PyNumber_Add(p_term.value.get(), i_term.value.get()));
    if (assign_typed(control_signal, Ref::steal(add_into(std::move(proportional_and_integral), d_term.value.get())),
                     ndim) < 0) {
        return nullptr;
    }
    return control_signal.value.release();
}

PyObject* pid_compute_entry(const PidKind& kind, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
    RecursionGuard guard;
    Ref slots[3];
    double dt = 0;
    const int bound = guard.entered() ? bind_compute_arguments(args, nargs, kwnames, slots, &dt) : -1;
    if (bound == 0) return nullptr;
    PyObject* result = bound < 0
                           ? nullptr
                           : pid_law(reinterpret_cast<PidObject*>(self), slots[0].get(), slots[1].get(), dt, kind.ndim);
    if (!result) add_traceback_entry(kind.compute_name);
    return result;
}

// ---------------------------------------------------------------------------------------------
// AdaptiveController

constexpr const char* adaptive_init_name = "tesk.servon.AdaptiveController.__init__";
constexpr const char* adaptive_compute_name = "tesk.servon.AdaptiveController.compute_control";

// np.zeros((rows, columns)): the history starts as float64 zeros.
PyObject* zeros_history(Py_ssize_t columns) noexcept {
    Ref zeros = Ref::steal(get_numpy_attribute(state.names.zeros));
    if (!zeros) return nullptr;
    Ref n = Ref::steal(PyLong_FromSsize_t(columns));
    if (!n) return nullptr;
    Ref shape = Ref::steal(PyTuple_Pack(2, state.int_10, n.get()));
    if (!shape) return nullptr;
    PyObject* args[] = {shape.get()};
    return call_object(zeros.get(), args, 1, nullptr);
}

int adaptive_init_body(AdaptiveObject* self, Ref* slots, double learning_rate, double max_adjustment) noexcept {
    Float64View kp_view, ki_view, kd_view;
    if (acquire_float64_view(slots[0].get(), 1, kp_view) < 0 || acquire_float64_view(slots[1].get(), 1, ki_view) < 0 ||
        acquire_float64_view(slots[2].get(), 1, kd_view) < 0) {
        return -1;
    }
    PyObject* initial_kp = slots[0].get();
    if (store_new(self->kp, call_method_no_args(initial_kp, state.names.copy)) < 0 ||
        store_new(self->ki, call_method_no_args(slots[1].get(), state.names.copy)) < 0 ||
        store_new(self->kd, call_method_no_args(slots[2].get(), state.names.copy)) < 0 ||
        store_new(self->integral, float64_zeros_like(&initial_kp)) < 0 ||
        store_new(self->previous_error, float64_zeros_like(&initial_kp)) < 0 ||
        // initial_kp's copy succeeded, so it is an array and its view is held.
        store_new(self->error_history, zeros_history(kp_view.length())) < 0 ||
        store_new(self->learning_rate, PyFloat_FromDouble(learning_rate)) < 0 ||
        store_new(self->max_adjustment, PyFloat_FromDouble(max_adjustment)) < 0) {
        return -1;
    }
    return 0;
}

// Binds __init__'s arguments, converts the two doubles (absent ones keep their defaults) and runs
// the type tests. Returns 1 when bound, 0 when a type test failed, -1 on other failures.
int bind_adaptive_init_arguments(PyObject* args, PyObject* kwargs, Ref* slots, double* learning_rate,
                                 double* max_adjustment) noexcept {
    if (bind_arguments(adaptive_init_signature, args, kwargs, slots) < 0 ||
        (slots[3] && as_double(slots[3].get(), learning_rate) < 0) ||
        (slots[4] && as_double(slots[4].get(), max_adjustment) < 0)) {
        return -1;
    }
    if (check_array_argument(slots[0].get(), "initial_kp") < 0 ||
        check_array_argument(slots[1].get(), "initial_ki") < 0 ||
        check_array_argument(slots[2].get(), "initial_kd") < 0) {
        return 0;
    }
    return 1;
}

int adaptive_init_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    RecursionGuard guard;
    Ref slots[5];
    double learning_rate = default_learning_rate;
    double max_adjustment = default_max_adjustment;
    const int bound = guard.entered()
                          ? bind_adaptive_init_arguments(args, kwargs, slots, &learning_rate, &max_adjustment)
                          : -1;
    if (bound == 0) return -1;
    if (bound > 0 &&
        adaptive_init_body(reinterpret_cast<AdaptiveObject*>(self), slots, learning_rate, max_adjustment) == 0) {
        return 0;
    }
    add_traceback_entry(adaptive_init_name);
    return -1;
}

// The history moves down one row (np.roll(history, shift=1, axis=0)) and row 0 takes the error.
int record_error(AdaptiveObject* self, PyObject* error) noexcept {
    Ref roll = Ref::steal(get_numpy_attribute(state.names.roll));
    if (!roll) return -1;
    {
        Ref history = Ref::borrow(self->error_history);
        PyObject* args[] = {history.get(), state.int_1, state.int_0};
        if (store_new(self->error_history, call_object(roll.get(), args, 1, state.kwnames_shift_axis)) < 0) {
            return -1;
        }
    }
    Ref history = Ref::borrow(self->error_history);
    return PyObject_SetItem(history.get(), state.int_0, error);
}

// delta_kp = np.clip(learning_rate * np.mean(history, axis=0) * error, -max_adj, max_adj). The
// expression reads left to right: learning_rate is read before np.mean runs, so code run by the
// mean that replaces the field changes the next call, not this one.
PyObject* gain_adjustment(AdaptiveObject* self, PyObject* error) noexcept {
    Ref learning_rate = Ref::borrow(self->learning_rate);
    Ref mean_function = Ref::steal(get_numpy_attribute(state.names.mean));
    if (!mean_function) return nullptr;
    Ref mean;
    {
        Ref history = Ref::borrow(self->error_history);
        PyObject* args[] = {history.get(), state.int_0};
        mean = Ref::steal(call_object(mean_function.get(), args, 1, state.kwnames_axis));
        if (!mean) return nullptr;
    }
    Ref delta = Ref::steal(multiply_into(Ref::steal(PyNumber_Multiply(learning_rate.get(), mean.get())), error));
    if (!delta) return nullptr;
    Ref clip = Ref::steal(get_numpy_attribute(state.names.clip));
    if (!clip) return nullptr;
    Ref bound = Ref::borrow(self->max_adjustment);
    Ref lower = Ref::steal(PyNumber_Negative(bound.get()));
    if (!lower) return nullptr;
    PyObject* args[] = {delta.get(), lower.get(), bound.get()};
    return call_object(clip.get(), args, 3, nullptr);
}

int adjust_gain(AdaptiveObject* self, PyObject* error) noexcept {
    Ref delta = Ref::steal(gain_adjustment(self, error));
    if (!delta) return -1;
    Ref kp = Ref::borrow(self->kp);
    return store_new(self->kp, PyNumber_InPlaceAdd(kp.get(), delta.get()));
}

// kp * error + ki * integral + kd * derivative, left to right, with the fields as they are then.
PyObject* adaptive_signal(AdaptiveObject* self, PyObject* error, PyObject* derivative) noexcept {
    Ref proportional = Ref::steal(multiply_field(self->kp, error));
    if (!proportional) return nullptr;
    Ref integral = Ref::borrow(self->integral);
    Ref integral_term = Ref::steal(multiply_field(self->ki, integral.get()));
    if (!integral_term) return nullptr;
    Ref partial = Ref::steal(add_into(std::move(proportional), integral_term.get()));
    if (!partial) return nullptr;
    Ref derivative_term = Ref::steal(multiply_field(self->kd, derivative));
    if (!derivative_term) return nullptr;
    return add_into(std::move(partial), derivative_term.get());
}

PyObject* adaptive_law(AdaptiveObject* self, PyObject* target, PyObject* current, double dt) noexcept {
    if (PyObject* fused = adaptive_fast_path(self, target, current, dt)) return fused;
    Float64View target_view, current_view;
    if (acquire_float64_view(target, 1, target_view) < 0 || acquire_float64_view(current, 1, current_view) < 0) {
        return nullptr;
    }
    TypedLocal error, derivative;
    if (assign_typed(error, Ref::steal(PyNumber_Subtract(target, current)), 1) < 0) return nullptr;
    if (record_error(self, error.value.get()) < 0 || adjust_gain(self, error.value.get()) < 0) {
        return nullptr;
    }
    if (update_integral(self->integral, error.value.get(), dt) < 0 ||
        assign_typed(derivative, Ref::steal(derivative_of(error.value.get(), self->previous_error, dt)), 1) < 0) {
        return nullptr;
    }
    Ref control_signal = Ref::steal(adaptive_signal(self, error.value.get(), derivative.value.get()));
    if (!control_signal ||
        store_new(self->previous_error, call_method_no_args(error.value.get(), state.names.copy)) < 0) {
        return nullptr;
    }
    return control_signal.release();
}

}  // namespace

int pid_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return pid_init_entry(pid_kind, self, args, kwargs);
}

int pid_xd_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return pid_init_entry(pid_xd_kind, self, args, kwargs);
}

int adaptive_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return adaptive_init_entry(self, args, kwargs);
}

PyObject* pid_compute_control(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return pid_compute_entry(pid_kind, self, args, nargs, kwnames);
}

PyObject* pid_xd_compute_control(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return pid_compute_entry(pid_xd_kind, self, args, nargs, kwnames);
}

PyObject* adaptive_compute_control(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) noexcept {
    RecursionGuard guard;
    Ref slots[3];
    double dt = 0;
    const int bound = guard.entered() ? bind_compute_arguments(args, nargs, kwnames, slots, &dt) : -1;
    if (bound == 0) return nullptr;
    PyObject* result = bound < 0
                           ? nullptr
                           : adaptive_law(reinterpret_cast<AdaptiveObject*>(self), slots[0].get(), slots[1].get(), dt);
    if (!result) add_traceback_entry(adaptive_compute_name);
    return result;
}

}  // namespace tesk
