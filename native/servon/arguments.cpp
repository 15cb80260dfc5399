// Argument binding, number conversion, guarded calls, traceback entries and raise-with-value.
#include "servon.hpp"

#include <frameobject.h>
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tesk {

namespace {

PyObject* param_name(const Signature& sig, Py_ssize_t i) noexcept { return *sig.params[i]; }

void raise_count_error(const Signature& sig, Py_ssize_t given, bool too_many) noexcept {
    const bool exact = sig.n_required == sig.n_params;
    const char* bound = exact ? "exactly" : (too_many ? "at most" : "at least");
    const Py_ssize_t expected = (exact || too_many) ? sig.n_params : sig.n_required;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", sig.message_name,
                 bound, expected, expected == 1 ? "" : "s", given);
}

// Exact strings compare by content without running any Python code; a string subclass may
// define its own equality, so it gets the rich comparison.
int keyword_equals(PyObject* key, PyObject* name) noexcept {
    if (key == name) return 1;
    if (PyUnicode_CheckExact(key)) {
        if (PyObject_Hash(key) != PyObject_Hash(name)) return 0;
        const Py_ssize_t length = PyUnicode_GET_LENGTH(key);
        if (length != PyUnicode_GET_LENGTH(name) || PyUnicode_KIND(key) != PyUnicode_KIND(name)) {
            return 0;
        }
        return std::memcmp(PyUnicode_DATA(key), PyUnicode_DATA(name),
                           static_cast<size_t>(length) * PyUnicode_KIND(key)) == 0;
    }
    if (PyUnicode_Check(key)) return PyObject_RichCompareBool(key, name, Py_EQ);
    return 0;
}

// Index of the parameter at or after `first` named `key`: identity first, then equality.
// Returns -1 when none matches, -2 on error.
Py_ssize_t find_parameter(const Signature& sig, PyObject* key, Py_ssize_t first) noexcept {
    for (Py_ssize_t i = first; i < sig.n_params; ++i) {
        if (param_name(sig, i) == key) return i;
    }
    for (Py_ssize_t i = first; i < sig.n_params; ++i) {
        const int eq = keyword_equals(key, param_name(sig, i));
        if (eq < 0) return -2;
        if (eq) return i;
    }
    return -1;
}

// Reports a keyword that fills no slot: a name given by position, a non-string, or unknown.
void refuse_keyword(const Signature& sig, PyObject* key, Py_ssize_t nargs) noexcept {
    Ref held = Ref::borrow(key);
    if (PyUnicode_Check(key)) {
        for (Py_ssize_t i = 0; i < nargs && i < sig.n_params; ++i) {
            const int eq = keyword_equals(key, param_name(sig, i));
            if (eq < 0) return;
            if (eq) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.message_name,
                             key);
                return;
            }
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.message_name, key);
        return;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.message_name);
}

int bind_positional(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, Ref* slots) noexcept {
    if (nargs > sig.n_params) {
        raise_count_error(sig, nargs, true);
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = Ref::borrow(args[i]);
    return 0;
}

int check_required(const Signature& sig, Py_ssize_t nargs, Ref* slots) noexcept {
    for (Py_ssize_t i = nargs; i < sig.n_required; ++i) {
        if (!slots[i]) {
            raise_count_error(sig, i, false);
            return -1;
        }
    }
    return 0;
}

void clear_slots(const Signature& sig, Ref* slots) noexcept {
    for (Py_ssize_t i = 0; i < sig.n_params; ++i) slots[i].reset();
}

int bind_keyword_tuple(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       Ref* slots) noexcept {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        const Py_ssize_t index = find_parameter(sig, key, nargs);
        if (index == -2) return -1;
        if (index == -1) {
            refuse_keyword(sig, key, nargs);
            return -1;
        }
        if (slots[index]) {  // the same name given twice by keyword
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.message_name, key);
            return -1;
        }
        slots[index] = Ref::borrow(args[nargs + k]);
    }
    return 0;
}

// 1 when `key` is what the dict lookup of a filled parameter found, 0 when not, -1 on error. The
// lookup compares hashes before equality, so a key that equals a name but hashes otherwise (a
// string subclass may) filled nothing.
int key_filled_a_slot(const Signature& sig, PyObject* key, Py_ssize_t nargs, const Ref* slots) noexcept {
    const Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) return -1;
    for (Py_ssize_t i = nargs; i < sig.n_params; ++i) {
        if (!slots[i] || PyObject_Hash(param_name(sig, i)) != hash) continue;
        const int eq = keyword_equals(key, param_name(sig, i));
        if (eq != 0) return eq;
    }
    return 0;
}

// Finds the first key of `kwargs` that filled no slot and refuses it.
void refuse_unused_key(const Signature& sig, PyObject* kwargs, Py_ssize_t nargs, const Ref* slots) noexcept {
    // A snapshot of the keys: comparing a string subclass may run code that changes the dict.
    Ref keys = Ref::steal(PyDict_Keys(kwargs));
    if (!keys) return;
    const Py_ssize_t count = PyList_GET_SIZE(keys.get());
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject* key = PyList_GET_ITEM(keys.get(), k);
        const int filled = key_filled_a_slot(sig, key, nargs, slots);
        if (filled < 0) return;
        if (!filled) {
            refuse_keyword(sig, key, nargs);
            return;
        }
    }
    // Every key named a slot after all (the dict changed under us): refuse the first one.
    if (count > 0)
        refuse_keyword(sig, PyList_GET_ITEM(keys.get(), 0), nargs);
    else
        PyErr_SetString(PyExc_RuntimeError, "keyword arguments changed during binding");
}

int bind_keyword_dict(const Signature& sig, Py_ssize_t nargs, PyObject* kwargs, Ref* slots) noexcept {
    if (!PyArg_ValidateKeywordArguments(kwargs)) return -1;
    Py_ssize_t used = 0;
    for (Py_ssize_t i = nargs; i < sig.n_params; ++i) {
        PyObject* value = nullptr;
        const int found = PyDict_GetItemRef(kwargs, param_name(sig, i), &value);
        if (found < 0) return -1;
        if (found) {
            slots[i] = Ref::steal(value);
            ++used;
        }
    }
    if (used < PyDict_GET_SIZE(kwargs)) {
        refuse_unused_key(sig, kwargs, nargs, slots);
        return -1;
    }
    return 0;
}

// The end of both binding forms: required parameters must be filled; a failure empties the slots.
int finish_binding(const Signature& sig, Py_ssize_t nargs, Ref* slots, bool keywords_bound) noexcept {
    if (keywords_bound && check_required(sig, nargs, slots) == 0) return 0;
    clear_slots(sig, slots);
    return -1;
}

}  // namespace

int bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   Ref* slots) noexcept {
    if (bind_positional(sig, args, nargs, slots) < 0) return -1;
    const bool keywords_bound = !kwnames || PyTuple_GET_SIZE(kwnames) == 0 ||
                                bind_keyword_tuple(sig, args, nargs, kwnames, slots) == 0;
    return finish_binding(sig, nargs, slots, keywords_bound);
}

int bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, Ref* slots) noexcept {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (bind_positional(sig, &PyTuple_GET_ITEM(args, 0), nargs, slots) < 0) return -1;
    const bool keywords_bound = !kwargs || PyDict_GET_SIZE(kwargs) == 0 ||
                                bind_keyword_dict(sig, nargs, kwargs, slots) == 0;
    return finish_binding(sig, nargs, slots, keywords_bound);
}

int as_double(PyObject* obj, double* out) noexcept {
    const double value = PyFloat_CheckExact(obj) ? PyFloat_AS_DOUBLE(obj) : PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) return -1;
    *out = value;
    return 0;
}

namespace {

int int_to_int32(PyObject* integer, int32_t* out) noexcept {
    const int value = PyLong_AsInt(integer);
    if (value == -1 && PyErr_Occurred()) return -1;
    *out = value;
    return 0;
}

}  // namespace

int as_long(PyObject* obj, int32_t* out) noexcept {
    if (PyLong_Check(obj)) return int_to_int32(obj, out);
    PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
    if (!number || !number->nb_int) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return -1;
    }
    Ref result = Ref::steal(number->nb_int(obj));
    if (!result) return -1;
    if (!PyLong_CheckExact(result.get())) {
        if (!PyLong_Check(result.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(result.get())->tp_name);
            return -1;
        }
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an "
                             "instance of a strict subclass of int is deprecated, and may be "
                             "removed in a future version of Python.",
                             Py_TYPE(result.get())->tp_name) < 0) {
            return -1;
        }
    }
    return int_to_int32(result.get(), out);
}

namespace {

constexpr const char* recursion_context = " while calling into tesk.servon";

// The lowest frame address at which an entry point still starts, for this thread: its stack's
// end plus a reserve for one level of re-entry (the law, NumPy and the interpreter's frames
// between two entries). 0 when the bounds are unknown.
std::uintptr_t compute_stack_floor() noexcept {
    std::uintptr_t low = 0;
    std::size_t size = 0;
#if defined(_WIN32)
    ULONG_PTR lowest = 0, highest = 0;
    GetCurrentThreadStackLimits(&lowest, &highest);
    low = lowest;
    size = highest - lowest;
#elif defined(__APPLE__)
    // macOS reports the stack's top (it grows down) and its size.
    const pthread_t self = pthread_self();
    size = pthread_get_stacksize_np(self);
    low = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self)) - size;
#else
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    void* bottom = nullptr;
    const int failed = pthread_attr_getstack(&attributes, &bottom, &size);
    pthread_attr_destroy(&attributes);
    if (failed) return 0;
    low = reinterpret_cast<std::uintptr_t>(bottom);
#endif
    if (!low || !size) return 0;
    constexpr std::size_t reserve = 256 * 1024;
    return low + std::min(reserve, size / 4);
}

// Where this frame is on the stack: the compiler's frame address, or (without it) a local's.
inline std::uintptr_t current_frame_address() noexcept {
#if defined(__GNUC__) || defined(__clang__)
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#else
    volatile char here = 0;
    return reinterpret_cast<std::uintptr_t>(&here);
#endif
}

// The interpreter counts nested calls, not bytes: its limit assumes frames of its own size, and
// the recursion limit may be raised far beyond what the stack holds. So the stack itself is
// checked too.
bool stack_nearly_exhausted() noexcept {
    thread_local const std::uintptr_t floor = compute_stack_floor();
    return floor && current_frame_address() < floor;
}

}  // namespace

bool enter_recursive_call() noexcept {
    if (stack_nearly_exhausted()) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", recursion_context);
        return false;
    }
    return Py_EnterRecursiveCall(recursion_context) == 0;
}

namespace {

// The classic call slot, for callables without vectorcall: positional tuple and keyword dict.
PyObject* call_through_tp_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    ternaryfunc call = Py_TYPE(callable)->tp_call;
    if (!call) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not callable", Py_TYPE(callable)->tp_name);
        return nullptr;
    }
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Ref positional = Ref::steal(PyTuple_New(nargs));
    if (!positional) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(positional.get(), i, Py_NewRef(args[i]));
    Ref keywords;
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        keywords = Ref::steal(PyDict_New());
        if (!keywords) return nullptr;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) {
                return nullptr;
            }
        }
    }
    return call(callable, positional.get(), keywords.get());
}

// Replaces the pending exception with a SystemError that has it as its cause.
void raise_system_error_from_pending(PyObject* callable) noexcept {
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_SystemError, "%R returned a result with an exception set", callable);
    PyObject* raised = PyErr_GetRaisedException();
    PyException_SetCause(raised, Py_NewRef(cause));
    PyException_SetContext(raised, cause);
    PyErr_SetRaisedException(raised);
}

// The callable's result is judged here rather than by the interpreter's own check (which the
// direct slot calls skip), so that a failure without an exception gets the module's message.
PyObject* checked_result(PyObject* callable, PyObject* result) noexcept {
    if (!result) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
        }
        return nullptr;
    }
    if (PyErr_Occurred()) {
        Py_DECREF(result);
        raise_system_error_from_pending(callable);
        return nullptr;
    }
    return result;
}

}  // namespace

PyObject* call_object(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    const vectorcallfunc vectorcall = PyVectorcall_Function(callable);
    PyObject* result = vectorcall ? vectorcall(callable, args, nargsf, kwnames)
                                  : call_through_tp_call(callable, args, nargsf, kwnames);
    Py_LeaveRecursiveCall();
    return checked_result(callable, result);
}

PyObject* call_method_no_args(PyObject* obj, PyObject* name) noexcept {
    Ref method = Ref::steal(PyObject_GetAttr(obj, name));
    if (!method) return nullptr;
    return call_object(method.get(), nullptr, 0, nullptr);
}

namespace {

const char* base_name(const char* path) noexcept {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// One code object per qualified name, kept for the life of the process.
PyObject* traceback_code(const char* qualified_name, int line, const char* file) noexcept {
    if (!state.traceback_codes) {
        state.traceback_codes = PyDict_New();
        if (!state.traceback_codes) return nullptr;
    }
    Ref key = Ref::steal(PyUnicode_FromString(qualified_name));
    if (!key) return nullptr;
    PyObject* code = nullptr;
    if (PyDict_GetItemRef(state.traceback_codes, key.get(), &code) != 0) return code;
    code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(base_name(file), qualified_name, line));
    if (!code || PyDict_SetItem(state.traceback_codes, key.get(), code) < 0) {
        Py_XDECREF(code);
        return nullptr;
    }
    return code;
}

}  // namespace

void add_traceback_entry(const char* qualified_name, int line, const char* file) noexcept {
    PyObject* exception = PyErr_GetRaisedException();
    if (!exception) return;
    // Building the entry must not disturb the pending exception; if it fails, the entry is dropped.
    Ref code = Ref::steal(traceback_code(qualified_name, line, file));
    Ref frame;
    if (code && state.namespace_dict) {
        frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), state.namespace_dict, nullptr)));
    }
    PyErr_Clear();
    PyErr_SetRaisedException(exception);
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

namespace {

void raise_instance(PyObject* instance) noexcept {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance)), instance);
}

Ref exception_arguments(PyObject* value) noexcept {
    if (!value || value == Py_None) return Ref::borrow(state.empty_tuple);
    if (PyTuple_Check(value)) return Ref::borrow(value);
    return Ref::steal(PyTuple_Pack(1, value));
}

}  // namespace

void raise_with_value(PyObject* type, PyObject* value) noexcept {
    if (PyExceptionInstance_Check(type)) {
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return;
        }
        raise_instance(type);
        return;
    }
    if (!PyExceptionClass_Check(type)) {
        PyErr_SetString(PyExc_TypeError, "raise: exception class must be a subclass of BaseException");
        return;
    }
    // A metaclass's __instancecheck__ may claim any object: only an exception instance can be
    // raised as it is.
    if (value && PyExceptionInstance_Check(value)) {
        const int is_instance = PyObject_IsInstance(value, type);
        if (is_instance < 0) return;
        if (is_instance) {
            raise_instance(value);
            return;
        }
    }
    Ref arguments = exception_arguments(value);
    if (!arguments) return;
    Ref instance = Ref::steal(call_object(type, &PyTuple_GET_ITEM(arguments.get(), 0),
                                          static_cast<size_t>(PyTuple_GET_SIZE(arguments.get())), nullptr));
    if (!instance) return;
    if (!PyExceptionInstance_Check(instance.get())) {
        PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R", type,
                     reinterpret_cast<PyObject*>(Py_TYPE(instance.get())));
        return;
    }
    raise_instance(instance.get());
}

}  // namespace tesk
