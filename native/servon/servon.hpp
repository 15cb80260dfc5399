// Shared header of tesk.servon: ownership handle, the process-wide state record, typed-array views
// and the prototypes that cross file boundaries.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "core/ref.hpp"

namespace tesk {

// Replaces a field's value: the field points at the new value before the old one is released,
// so code run by the old value's deallocation sees a consistent object.
inline void store_field(PyObject*& field, PyObject* value) noexcept {
    PyObject* old = field;
    field = Py_NewRef(value);
    Py_XDECREF(old);
}

// ---------------------------------------------------------------------------------------------
// Controller layouts. Every field is an owned object reference, None from allocation on.

constexpr Py_ssize_t pid_field_count = 5;
constexpr Py_ssize_t adaptive_field_count = 8;

struct PidObject {
    PyObject_HEAD
    PyObject* kp;
    PyObject* ki;
    PyObject* kd;
    PyObject* integral;
    PyObject* previous_error;
};

struct AdaptiveObject {
    PyObject_HEAD
    PyObject* kp;
    PyObject* ki;
    PyObject* kd;
    PyObject* integral;
    PyObject* previous_error;
    PyObject* error_history;
    PyObject* max_adjustment;
    PyObject* learning_rate;
};

// The lifecycle routines walk the fields as one array of references.
template <typename Object>
inline PyObject** object_fields(Object* self) noexcept {
    return &self->kp;
}

// ---------------------------------------------------------------------------------------------
// Process-wide state, filled once by the exec step and never freed.

// Names interned once at import; keyword and attribute names are compared against these objects.
struct Names {
    PyObject* np;
    PyObject* zeros_like;
    PyObject* zeros;
    PyObject* roll;
    PyObject* mean;
    PyObject* clip;
    PyObject* float64;
    PyObject* dtype;
    PyObject* copy;
    PyObject* shift;
    PyObject* axis;
    PyObject* kp;
    PyObject* ki;
    PyObject* kd;
    PyObject* initial_kp;
    PyObject* initial_ki;
    PyObject* initial_kd;
    PyObject* learning_rate;
    PyObject* max_adjustment;
    PyObject* target_position;
    PyObject* current_position;
    PyObject* dt;
    PyObject* pyx_state;
    PyObject* pyx_type;
    PyObject* pyx_checksum;
    PyObject* dict;
    PyObject* update;
    PyObject* new_;
    PyObject* pickle;
    PyObject* PickleError;
    PyObject* getstate;
    PyObject* reduce_ex;
    PyObject* reduce;
    PyObject* setstate;
    PyObject* name;
    PyObject* set_name;
    PyObject* internal_reduce;
    PyObject* internal_setstate;
    PyObject* compute_control;
    PyObject* unpickle_pid;
    PyObject* unpickle_pid_xd;
    PyObject* unpickle_adaptive;
    PyObject* numpy;
    PyObject* builtins;
    PyObject* spec;
    PyObject* initializing;
    PyObject* dunder_builtins;
    PyObject* dunder_test;
    PyObject* module_name;  // "tesk.servon"
};

// Code objects of the module's function objects; they also name the traceback entries.
struct CodeObjects {
    PyObject* pid_compute_control;
    PyObject* pid_xd_compute_control;
    PyObject* adaptive_compute_control;
    PyObject* pid_reduce;
    PyObject* pid_setstate;
    PyObject* pid_xd_reduce;
    PyObject* pid_xd_setstate;
    PyObject* adaptive_reduce;
    PyObject* adaptive_setstate;
    PyObject* unpickle_pid;
    PyObject* unpickle_pid_xd;
    PyObject* unpickle_adaptive;
};

// Object references only (types included), nothing else: a failed first import drops them all at
// once, so that another interpreter starts afresh.
struct ModuleState {
    PyObject* namespace_dict;
    PyObject* builtins;
    PyObject* runtime_module;
    PyObject* traceback_codes;  // qualified name -> code object of its traceback entries
    PyObject* empty_tuple;
    PyObject* empty_bytes;
    PyObject* empty_unicode;
    PyTypeObject* function_type;

    PyTypeObject* type_type;
    PyTypeObject* dtype_type;
    PyTypeObject* flatiter_type;
    PyTypeObject* broadcast_type;
    PyTypeObject* ndarray_type;
    PyTypeObject* generic_type;
    PyTypeObject* number_type;
    PyTypeObject* integer_type;
    PyTypeObject* signedinteger_type;
    PyTypeObject* unsignedinteger_type;
    PyTypeObject* inexact_type;
    PyTypeObject* floating_type;
    PyTypeObject* complexfloating_type;
    PyTypeObject* flexible_type;
    PyTypeObject* character_type;
    PyTypeObject* ufunc_type;

    PyObject* int_0;
    PyObject* int_1;
    PyObject* int_10;
    PyObject* checksum_pid;  // written by the PID family
    PyObject* checksum_pid_alt1;
    PyObject* checksum_pid_alt2;
    PyObject* checksum_adaptive;  // written by the adaptive family
    PyObject* checksum_adaptive_alt1;
    PyObject* checksum_adaptive_alt2;
    PyObject* accepted_pid;  // tuple of the three accepted PID checksums
    PyObject* accepted_adaptive;
    PyObject* mismatch_pid;  // %-format of the PID family's checksum refusal
    PyObject* mismatch_adaptive;

    PyObject* kwnames_dtype;          // ("dtype",)
    PyObject* kwnames_shift_axis;     // ("shift", "axis")
    PyObject* kwnames_axis;           // ("axis",)
    PyObject* fromlist_pickle_error;  // ("PickleError",)

    Names names;
    CodeObjects code;
};

extern ModuleState state;

extern PyTypeObject PIDController_Type;
extern PyTypeObject PIDControllerXd_Type;
extern PyTypeObject AdaptiveController_Type;

// ---------------------------------------------------------------------------------------------
// module.cpp

// Looks `name` up in the module namespace, then in builtins; NameError when neither has it.
PyObject* get_module_global(PyObject* name) noexcept;
// Looks up `name` on the module global `np`, freshly each time.
PyObject* get_numpy_attribute(PyObject* name) noexcept;

// ---------------------------------------------------------------------------------------------
// function.cpp: the shared function type.

using FunctionImpl = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

PyTypeObject* get_shared_function_type() noexcept;
// A function object. With an owner type it binds like a method and checks its first argument.
PyObject* new_function(FunctionImpl impl, PyTypeObject* owner, PyObject* name, PyObject* qualname,
                       PyObject* code) noexcept;

// ---------------------------------------------------------------------------------------------
// arguments.cpp

struct Signature {
    const char* message_name;  // bare Python name, used in binding messages
    PyObject** const* params;  // addresses of the interned parameter names, in order
    Py_ssize_t n_params;
    Py_ssize_t n_required;
};

constexpr Py_ssize_t max_params = 5;

// Binds a fast call (positional array plus a tuple of keyword names whose values follow).
// Each filled slot receives a new reference; absent optional parameters stay empty.
int bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   Ref* slots) noexcept;
// Binds the (args tuple, kwargs dict) pair that object initialisation receives.
int bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, Ref* slots) noexcept;

// Enters one level of the interpreter's recursion guard, after checking that the thread's C stack
// has room left: false with RecursionError set when either runs out.
bool enter_recursive_call() noexcept;

// Holds one level of recursion while an entry point runs: Python code that re-enters the module
// (an array's __mul__ calling compute_control again) then meets RecursionError instead of the end
// of the C stack. Check entered() first.
class RecursionGuard {
public:
    RecursionGuard() noexcept : entered_(enter_recursive_call()) {}
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    ~RecursionGuard() {
        if (entered_) Py_LeaveRecursiveCall();
    }
    bool entered() const noexcept { return entered_; }

private:
    bool entered_;
};

int as_double(PyObject* obj, double* out) noexcept;
int as_long(PyObject* obj, int32_t* out) noexcept;

// Calls through vectorcall inside the interpreter's recursion guard.
PyObject* call_object(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept;
PyObject* call_method_no_args(PyObject* obj, PyObject* name) noexcept;

// Appends a traceback entry named `qualified_name` to the pending exception; the file and line
// default to the caller's.
void add_traceback_entry(const char* qualified_name, int line = __builtin_LINE(),
                         const char* file = __builtin_FILE()) noexcept;
void raise_with_value(PyObject* type, PyObject* value) noexcept;

// ---------------------------------------------------------------------------------------------
// typed_array.cpp, buffer_format.cpp (the pure parser) and buffer_format_errors.cpp

int check_array_argument(PyObject* obj, const char* name) noexcept;
int check_array_value(PyObject* obj) noexcept;

// A typed array's view, held while a call runs and released exactly once. Empty stands for None.
// A plain native float64 ndarray is validated from its header alone (NumPy's export of it could
// only succeed); anything else holds a buffer export of its own, kept off the C stack: a law
// holds eight views, and re-entrant calls stack one law's frame per level.
class Float64View {
public:
    Float64View() noexcept = default;
    Float64View(const Float64View&) = delete;
    Float64View& operator=(const Float64View&) = delete;
    ~Float64View();

    bool held() const noexcept { return owner_ != nullptr; }
    Py_ssize_t length() const noexcept { return length_; }  // the array's first dimension

private:
    PyObject* owner_ = nullptr;  // strong reference while held
    Py_ssize_t length_ = 0;
    Py_buffer* buffer_ = nullptr;  // the export, when one is held
    friend int acquire_float64_view(PyObject*, int, Float64View&) noexcept;
    friend void release_float64_view(Float64View&) noexcept;
};

// True when `temporary` may take the result of `temporary <op> operand` in place and nothing can
// tell: a writeable float64 ndarray of other than one element, owning its data, that only the
// caller references and no weak reference watches, and an operand that is an exact float or a
// plain float64 array of the same shape (so no Python code runs and neither shape nor dtype
// changes). NumPy does the same for the temporaries of Python expressions, but never for calls
// made from C.
bool is_reusable_temporary(PyObject* temporary, PyObject* operand) noexcept;

int acquire_float64_view(PyObject* obj, int ndim, Float64View& view) noexcept;
void release_float64_view(Float64View& view) noexcept;
int check_float64_format(const char* format) noexcept;

// ---------------------------------------------------------------------------------------------
// controllers.cpp and pickling.cpp

// types.cpp: the controller type objects and their lifecycle.
int setup_controller_types() noexcept;            // ready, publish and set up pickling
int attach_function_objects() noexcept;           // compute_control and the pickling operations
int publish_reconstruction_functions() noexcept;  // the module-level unpickling functions
int create_code_objects() noexcept;
// Stores into a type's dictionary as a class body would: cache invalidated, __set_name__ called.
int store_in_type(PyTypeObject* type, PyObject* name, PyObject* value) noexcept;

// controllers.cpp: the laws.
int pid_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
int pid_xd_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
int adaptive_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

// pickling.cpp
int setup_pickling(PyTypeObject* type) noexcept;

// fast_path.cpp: the fused fast path of the laws. Each law tries it first; it returns the
// control signal when it took the call and NULL, with no exception set and nothing changed,
// when the law must run its NumPy steps instead.
int setup_fast_path() noexcept;  // after np is bound: NumPy's functions, the probe, _tesk_runtime
PyObject* pid_fast_path(PidObject* self, PyObject* target, PyObject* current, double dt, int ndim) noexcept;
// Frees the spare histories an adaptive controller's calls left, as the controller goes.
void forget_spare_histories(const AdaptiveObject* owner) noexcept;
PyObject* adaptive_fast_path(AdaptiveObject* self, PyObject* target, PyObject* current, double dt) noexcept;

PyObject* pid_compute_control(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* pid_xd_compute_control(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* adaptive_compute_control(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

PyObject* pid_reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* pid_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* pid_xd_reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* pid_xd_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* adaptive_reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* adaptive_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* unpickle_pid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* unpickle_pid_xd(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* unpickle_adaptive(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

}  // namespace tesk
