// The module definition, its create and exec steps, the NumPy binding, the imported-type size
// checks and the module-global lookup.
#include "servon.hpp"
#include "core/dispatch.hpp"

#define NO_IMPORT_UFUNC
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <type_traits>

namespace tesk {

// Brings the extension module up in two phases and serves its name lookups afterwards.
// PyInit_servon hands out the definition, module_create claims the interpreter and builds the
// module object, and module_exec fills `state`, the process-wide set of object references that the
// steps share. The exec steps depend on their order: builtins and constants come first, then
// NumPy's C array API, the shared function type, the controller types, the checked imported types,
// `np` and the function objects. A failing step returns -1 or null with a Python exception set,
// and module_exec decides what is undone.
ModuleState state;

namespace {

constexpr const char* runtime_module_name = "_tesk_runtime";
// The name module_exec gives to add_traceback_entry when initialisation fails from
// create_constants onwards.
constexpr const char* init_entry_name = "init tesk.servon";

// The one module object of the process, and the interpreter that loaded it (-1: none yet).
PyObject* module_object = nullptr;
int64_t loading_interpreter = -1;
// Set once an exec step starts readying the static controller types, which from then on hold
// objects of that step's interpreter: that interpreter keeps the module, even if the step fails.
bool types_touched = false;

// ---------------------------------------------------------------------------------------------
// Create step

// Copies spec.<from> to the module's <to>; a missing attribute is skipped (and None for __path__).
int copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to, bool skip_none) noexcept {
    PyObject* value = nullptr;
    // The result is 1 when found, 0 when missing with no exception set, and -1 on an error, so
    // only the last one fails the create step.
    const int found = PyObject_GetOptionalAttrString(spec, from, &value);
    if (found < 0) return -1;
    // Owns the value before the next test can return early, so a None that is skipped is released
    // too.
    Ref held = Ref::steal(value);
    // A spec for a plain module has None as its submodule_search_locations. Storing that as
    // `__path__` would make the module look like a package, since the mere presence of the
    // attribute marks one.
    if (!found || (skip_none && value == Py_None)) return 0;
    return PyDict_SetItemString(dict, to, value);
}

// Gives the import system a module object to execute. With interpreter 0 first,
// `loading_interpreter` becomes 0, a later call from 0 passes, and a call from interpreter 1 gets
// the ImportError. The result is a new reference in each successful case.
PyObject* module_create(PyObject* spec, PyModuleDef*) noexcept {
    const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    // An ID of -1 means the query failed with an exception set. It must not go further, because -1
    // also stands for "no interpreter yet" in `loading_interpreter`.
    if (current == -1) return nullptr;
    if (loading_interpreter == -1) {
        loading_interpreter = current;
    } else if (current != loading_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // `module_object` is set while an exec step runs and after one has succeeded. Importing again
    // then yields the same object, which module_exec accepts without doing its work twice.
    if (module_object) return Py_NewRef(module_object);

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    // Borrowed from the module, so it is valid only while `module` holds its reference.
    PyObject* dict = PyModule_GetDict(module.get());
    if (copy_spec_attribute(spec, dict, "loader", "__loader__", false) < 0 ||
        copy_spec_attribute(spec, dict, "origin", "__file__", false) < 0 ||
        copy_spec_attribute(spec, dict, "parent", "__package__", false) < 0 ||
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", true) < 0) {
        return nullptr;
    }
    return module.release();
}

// ---------------------------------------------------------------------------------------------
// Exec step helpers

int check_interpreter_version() noexcept {
    // Py_Version is the version of the running interpreter, with the major number in the top byte
    // and the minor in the next. For example 0x030d00f0 gives 3 and 13. The PY_ macros are fixed
    // when the module is compiled.
    const int major = static_cast<int>((Py_Version >> 24) & 0xff);
    const int minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return 0;
    char message[200];
    std::snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d", PY_MAJOR_VERSION,
                  PY_MINOR_VERSION, "tesk.servon", "does not match", major, minor);
    // Returns 0 when the warning is shown or ignored, so a mismatch alone lets the import go on.
    // If the warning filters turn it into an exception, the result is -1 and the import fails.
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

// Fills a ModuleState entry; a retried initialisation replaces what a failed one left there.
bool set_constant(PyObject*& slot, PyObject* value) noexcept {
    // Takes over the reference in `value`. A null from a failed constructor is stored as well,
    // which leaves the slot empty rather than stale, and the false result stops the caller's &&
    // chain with the constructor's exception still set.
    Py_XSETREF(slot, value);
    return value != nullptr;
}

int create_empty_constants() noexcept {
    return set_constant(state.empty_tuple, PyTuple_New(0)) &&
                   set_constant(state.empty_bytes, PyBytes_FromStringAndSize("", 0)) &&
                   set_constant(state.empty_unicode, PyUnicode_FromStringAndSize("", 0))
               ? 0
               : -1;
}

// One row of the table in create_names: the member of state.names to fill and the text of its
// string.
struct NameEntry {
    PyObject** slot;
    const char* text;
};

// Fills state.names and stops at the first failure. Slots filled before that stay filled, so a
// retry in the same interpreter goes on from there. A new member of Names needs a row here, or its
// slot stays null.
int create_names() noexcept {
    Names& n = state.names;
    const NameEntry entries[] = {
        {&n.np, "np"},
        {&n.zeros_like, "zeros_like"},
        {&n.zeros, "zeros"},
        {&n.roll, "roll"},
        {&n.mean, "mean"},
        {&n.clip, "clip"},
        {&n.float64, "float64"},
        {&n.dtype, "dtype"},
        {&n.copy, "copy"},
        {&n.shift, "shift"},
        {&n.axis, "axis"},
        {&n.kp, "kp"},
        {&n.ki, "ki"},
        {&n.kd, "kd"},
        {&n.initial_kp, "initial_kp"},
        {&n.initial_ki, "initial_ki"},
        {&n.initial_kd, "initial_kd"},
        {&n.learning_rate, "learning_rate"},
        {&n.max_adjustment, "max_adjustment"},
        {&n.target_position, "target_position"},
        {&n.current_position, "current_position"},
        {&n.dt, "dt"},
        {&n.pyx_state, "__pyx_state"},
        {&n.pyx_type, "__pyx_type"},
        {&n.pyx_checksum, "__pyx_checksum"},
        {&n.dict, "__dict__"},
        {&n.update, "update"},
        {&n.new_, "__new__"},
        {&n.pickle, "pickle"},
        {&n.PickleError, "PickleError"},
        {&n.getstate, "__getstate__"},
        {&n.reduce_ex, "__reduce_ex__"},
        {&n.reduce, "__reduce__"},
        {&n.setstate, "__setstate__"},
        {&n.name, "__name__"},
        {&n.set_name, "__set_name__"},
        {&n.internal_reduce, "__reduce_servon__"},
        {&n.internal_setstate, "__setstate_servon__"},
        {&n.compute_control, "compute_control"},
        {&n.unpickle_pid, "__pyx_unpickle_PIDController"},
        {&n.unpickle_pid_xd, "__pyx_unpickle_PIDControllerXd"},
        {&n.unpickle_adaptive, "__pyx_unpickle_AdaptiveController"},
        {&n.numpy, "numpy"},
        {&n.builtins, "builtins"},
        {&n.spec, "__spec__"},
        {&n.initializing, "_initializing"},
        {&n.dunder_builtins, "__builtins__"},
        {&n.dunder_test, "__test__"},
        {&n.module_name, "tesk.servon"},
    };
    for (const NameEntry& entry : entries) {
        if (*entry.slot) continue;  // kept from an earlier, failed initialisation
        PyObject* name = PyUnicode_InternFromString(entry.text);
        // Interning makes equal names one object, and hashing stores the hash inside the string,
        // so later dictionary lookups need not compute it. A hash of -1 is Python's error value.
        if (!name || PyObject_Hash(name) == -1) return -1;
        *entry.slot = name;
    }
    return 0;
}

// Builds a new tuple from borrowed names. They must not be null, so create_names has to have
// succeeded before.
PyObject* make_tuple_of_names(std::initializer_list<PyObject*> names) noexcept {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!tuple) return nullptr;
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM steals a reference, while state.names keeps its own, hence the new one for
    // each item.
    for (PyObject* name : names) PyTuple_SET_ITEM(tuple, i++, Py_NewRef(name));
    return tuple;
}

// Names come first because the tuples at the end are built from them. The && chain stops at the
// first failure. The checksum numbers appear both as integers and inside the mismatch texts, so
// they have to be changed together. PyUnicode_FromString does no formatting, so the `0x%x` stays
// in the text as it is.
int create_constants() noexcept {
    if (create_names() < 0) return -1;
    const Names& n = state.names;
    const bool created =
        set_constant(state.int_0, PyLong_FromLong(0)) && set_constant(state.int_1, PyLong_FromLong(1)) &&
        set_constant(state.int_10, PyLong_FromLong(10)) &&
        set_constant(state.checksum_pid, PyLong_FromLong(0x32b920e)) &&
        set_constant(state.checksum_pid_alt1, PyLong_FromLong(0xb0bfbfa)) &&
        set_constant(state.checksum_pid_alt2, PyLong_FromLong(0xa7b7f25)) &&
        set_constant(state.checksum_adaptive, PyLong_FromLong(0xb141bc4)) &&
        set_constant(state.checksum_adaptive_alt1, PyLong_FromLong(0xb4ff99b)) &&
        set_constant(state.checksum_adaptive_alt2, PyLong_FromLong(0x7e19bd2)) &&
        set_constant(state.mismatch_pid,
                     PyUnicode_FromString("Incompatible checksums (0x%x vs (0x32b920e, 0xb0bfbfa, "
                                          "0xa7b7f25) = (integral, kd, ki, kp, previous_error))")) &&
        set_constant(state.mismatch_adaptive,
                     PyUnicode_FromString("Incompatible checksums (0x%x vs (0xb141bc4, 0xb4ff99b, 0x7e19bd2) = "
                                          "(error_history, integral, kd, ki, kp, learning_rate, max_adjustment, "
                                          "previous_error))")) &&
        set_constant(state.kwnames_dtype, make_tuple_of_names({n.dtype})) &&
        set_constant(state.kwnames_shift_axis, make_tuple_of_names({n.shift, n.axis})) &&
        set_constant(state.kwnames_axis, make_tuple_of_names({n.axis})) &&
        set_constant(state.fromlist_pickle_error, make_tuple_of_names({n.PickleError}));
    return created ? 0 : -1;
}

// Packs the integers made by create_constants, which must have run before. PyTuple_Pack takes its
// own references, so the state slots keep theirs.
int create_checksum_tuples() noexcept {
    return set_constant(state.accepted_pid,
                        PyTuple_Pack(3, state.checksum_pid, state.checksum_pid_alt1, state.checksum_pid_alt2)) &&
                   set_constant(state.accepted_adaptive,
                                PyTuple_Pack(3, state.checksum_adaptive, state.checksum_adaptive_alt1,
                                             state.checksum_adaptive_alt2))
               ? 0
               : -1;
}

// "TypeName: text" of an exception, or its type name alone when it has no text to show.
PyObject* describe_exception(PyObject* exception) noexcept {
    const char* type_name = Py_TYPE(exception)->tp_name;
    Ref text = Ref::steal(PyObject_Str(exception));
    if (!text) PyErr_Clear();  // a failing __str__ must not hide the import failure
    // A ValueError raised with "bad" becomes "ValueError: bad", and one raised without arguments
    // becomes "ValueError".
    if (!text || PyUnicode_GET_LENGTH(text.get()) == 0) return PyUnicode_FromString(type_name);
    return PyUnicode_FromFormat("%s: %U", type_name, text.get());
}

// Sets `exception` as the pending one, raised from `cause` (which it steals).
void raise_from(PyObject* exception_type, PyObject* message, PyObject* cause) noexcept {
    PyErr_SetObject(exception_type, message);
    if (!cause) return;
    // Takes the exception back as an instance and clears the error indicator, because a cause and
    // a context can be attached only to an instance.
    PyObject* raised = PyErr_GetRaisedException();
    // Both setters steal a reference. The cause gets a new one here, and the context uses up the
    // one the caller handed over.
    PyException_SetCause(raised, Py_NewRef(cause));
    PyException_SetContext(raised, cause);
    PyErr_SetRaisedException(raised);
}

// The module's ImportError for a failed binding keeps its fixed beginning, names the underlying
// error and chains it as the cause.
void raise_numpy_binding_error() noexcept {
    // Clears the pending error, so that the calls building the message start without one. It is
    // null if the binding failed without setting an exception, and the message then says "no error
    // set".
    PyObject* cause = PyErr_GetRaisedException();
    Ref detail = Ref::steal(cause ? describe_exception(cause) : PyUnicode_FromString("no error set"));
    Ref message = detail ? Ref::steal(PyUnicode_FromFormat(
                               "numpy.core.multiarray failed to import (caused by %U; tesk.servon binds "
                               "NumPy's C array API by itself when it is imported and cannot work "
                               "without it; it cannot be switched off: install a NumPy 2.x that "
                               "imports cleanly)",
                               detail.get()))
                         : Ref();
    if (!message) {
        // raise_from, which would have taken over this reference, is not reached on this path.
        Py_XDECREF(cause);
        return;  // out of memory: that error stands
    }
    raise_from(PyExc_ImportError, message.get(), cause);
}

int bind_numpy_array_api() noexcept {
    // Fills the table of NumPy's C array API for this module. The row for `ndarray` in
    // import_checked_types takes the address of PyArray_Type from that table, so this step must
    // come before it.
    if (_import_array() >= 0) return 0;
    raise_numpy_binding_error();
    return -1;
}

// Stores the type from which new_function allocates, so it has to run before any function object
// is made. The getter returns a new reference, which the slot takes over.
int setup_shared_types() noexcept {
    PyTypeObject* function_type = get_shared_function_type();
    if (!function_type) return -1;
    Py_XSETREF(state.function_type, function_type);
    return 0;
}

int register_in_module_table(PyObject* module) noexcept {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* found = nullptr;
    // Only the presence of an entry counts: one already under this name is left alone, even if it
    // is another object. The returned reference is therefore dropped at once.
    const int present = PyDict_GetItemRef(modules, state.names.module_name, &found);
    Py_XDECREF(found);
    if (present < 0) return -1;
    if (present) return 0;
    return PyDict_SetItem(modules, state.names.module_name, module);
}

// ---------------------------------------------------------------------------------------------
// Imported types with size checks

enum class SizeCheck { warn, ignore };

// Describes one type to fetch from a module and the slot that will own it. A type smaller than
// `expected_size` is refused in both modes; `mode` only decides whether a larger one causes a
// warning.
struct TypeImport {
    PyTypeObject** slot;
    const char* name;
    Py_ssize_t expected_size;
    SizeCheck mode;
    // The type the attribute must be, when the module reads the memory of its instances: a
    // module attribute is Python's to replace, the C API's table is not.
    PyTypeObject* own_type = nullptr;
};

// Returns a new reference to the attribute once it has passed the checks: it is a type, it is
// `own_type` where one is given, and its instances are large enough for the struct this module was
// compiled with.
PyTypeObject* import_type(PyObject* module, const char* module_name, const TypeImport& row) noexcept {
    const char* type_name = row.name;
    const Py_ssize_t expected_size = row.expected_size;
    Ref attribute = Ref::steal(PyObject_GetAttrString(module, type_name));
    if (!attribute) return nullptr;
    if (!PyType_Check(attribute.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, type_name);
        return nullptr;
    }
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(attribute.get());
    if (row.own_type && type != row.own_type) {
        PyErr_Format(PyExc_TypeError,
                     "%.200s.%.200s is not the type of NumPy's C API (found %.200s): it was "
                     "replaced, and the module cannot work with another type",
                     module_name, type_name, type->tp_name);
        return nullptr;
    }
    const Py_ssize_t basic_size = type->tp_basicsize;
    Py_ssize_t item_size = type->tp_itemsize;
    // For a type with variable-size instances, the C struct may already include the first item and
    // its padding, so one item is added, counted as at least the alignment. With an expected size
    // of 32, a basic size of 24 and items of 1 byte, 32 % 8 is 0, the item counts as 8, and 24 + 8
    // passes. An expected size of 36 would give an alignment of 4.
    if (item_size) {
        const Py_ssize_t alignment = expected_size % 8 ? expected_size % 8 : 8;
        if (item_size < alignment) item_size = alignment;
    }
    // With smaller instances, compiled field accesses could reach past the end of the object, so
    // this is an error and not a warning.
    if (basic_size + item_size < expected_size) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd "
                     "from C header, got %zd from PyObject",
                     module_name, type_name, expected_size, basic_size + item_size);
        return nullptr;
    }
    // Extra fields at the end leave the known offsets usable, so growth gets at most a warning.
    // The call returns a negative value only when the warning filters turn it into an exception.
    if (row.mode == SizeCheck::warn && basic_size > expected_size &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 0,
                         "%.200s.%.200s size changed, may indicate binary incompatibility. Expected "
                         "%zd from C header, got %zd from PyObject",
                         module_name, type_name, expected_size, basic_size) < 0) {
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(attribute.release());
}

int import_types_from(const char* module_name, const TypeImport* rows, size_t count) noexcept {
    Ref module = Ref::steal(PyImport_ImportModule(module_name));
    if (!module) return -1;
    for (size_t i = 0; i < count; ++i) {
        PyTypeObject* type = import_type(module.get(), module_name, rows[i]);
        if (!type) return -1;
        // The slot takes over the reference. If a later row fails, the slots filled so far keep
        // their types, and a retry replaces them.
        Py_XSETREF(*rows[i].slot, type);
    }
    return 0;
}

// Converts an unsigned sizeof to the signed type of tp_basicsize, so the size comparisons do not
// mix signedness.
constexpr Py_ssize_t size_of(size_t size) { return static_cast<Py_ssize_t>(size); }

// Fills the type slots of `state` from `builtins` and `numpy`. The abstract scalar types are
// expected to be a bare object header, hence sizeof(PyObject). Only `ndarray` is also checked for
// identity.
int import_checked_types() noexcept {
    const TypeImport builtin_rows[] = {
        {&state.type_type, "type", size_of(sizeof(PyHeapTypeObject)), SizeCheck::warn},
    };
    // Expected sizes come from the NumPy headers the module was built against.
    const TypeImport numpy_rows[] = {
        {&state.dtype_type, "dtype", size_of(sizeof(PyArray_Descr)), SizeCheck::ignore},
        {&state.flatiter_type, "flatiter", size_of(sizeof(PyArrayIterObject)), SizeCheck::ignore},
        {&state.broadcast_type, "broadcast", size_of(sizeof(PyArrayMultiIterObject)), SizeCheck::ignore},
        {&state.ndarray_type, "ndarray", size_of(sizeof(PyArrayObject_fields)), SizeCheck::ignore, &PyArray_Type},
        {&state.generic_type, "generic", size_of(sizeof(PyObject)), SizeCheck::warn},
        {&state.number_type, "number", size_of(sizeof(PyObject)), SizeCheck::warn},
        {&state.integer_type, "integer", size_of(sizeof(PyObject)), SizeCheck::warn},
        {&state.signedinteger_type, "signedinteger", size_of(sizeof(PyObject)), SizeCheck::warn},
        {&state.unsignedinteger_type, "unsignedinteger", size_of(sizeof(PyObject)), SizeCheck::warn},
        {&state.inexact_type, "inexact", size_of(sizeof(PyObject)), SizeCheck::warn},
        {&state.floating_type, "floating", size_of(sizeof(PyObject)), SizeCheck::warn},
        {&state.complexfloating_type, "complexfloating", size_of(sizeof(PyObject)), SizeCheck::warn},
        {&state.flexible_type, "flexible", size_of(sizeof(PyObject)), SizeCheck::warn},
        {&state.character_type, "character", size_of(sizeof(PyObject)), SizeCheck::warn},
        {&state.ufunc_type, "ufunc", size_of(sizeof(PyUFuncObject)), SizeCheck::ignore},
    };
    if (import_types_from("builtins", builtin_rows, std::size(builtin_rows)) < 0) return -1;
    return import_types_from("numpy", numpy_rows, std::size(numpy_rows));
}

// ---------------------------------------------------------------------------------------------
// Binding np

// True when the module in the module table reports that it is still being imported.
bool is_initializing(PyObject* module) noexcept {
    PyObject* spec = nullptr;
    // A missing `__spec__` and a failing lookup are treated alike: the error is dropped and the
    // module counts as fully imported. The same holds for `_initializing` below.
    if (PyObject_GetOptionalAttr(module, state.names.spec, &spec) <= 0) {
        PyErr_Clear();
        return false;
    }
    Ref held_spec = Ref::steal(spec);
    PyObject* initializing = nullptr;
    if (PyObject_GetOptionalAttr(spec, state.names.initializing, &initializing) <= 0) {
        PyErr_Clear();
        return false;
    }
    Ref held = Ref::steal(initializing);
    const int truth = PyObject_IsTrue(initializing);
    if (truth < 0) {
        PyErr_Clear();
        return true;  // cannot tell: a full import settles it
    }
    return truth == 1;
}

int bind_np() noexcept {
    // Looks only in the module table and runs no import. When numpy is absent the result is null.
    Ref numpy = Ref::steal(PyImport_GetModule(state.names.numpy));
    if (!numpy || is_initializing(numpy.get())) {
        PyErr_Clear();
        // Level 0 makes this an absolute import. The import system also waits for an import of
        // numpy still running in another thread, which the table lookup does not.
        numpy = Ref::steal(
            PyImport_ImportModuleLevelObject(state.names.numpy, state.namespace_dict, nullptr, nullptr, 0));
        if (!numpy) return -1;
    }
    // `np` becomes an ordinary entry of the module's namespace, which get_numpy_attribute reads on
    // each call.
    return PyDict_SetItem(state.namespace_dict, state.names.np, numpy.get());
}

// Runs first in the exec step, since get_module_global falls back on state.builtins. References
// left by an earlier failed attempt are reused.
int bind_builtins(PyObject* module) noexcept {
    if (!state.builtins) {
        state.builtins = PyImport_AddModuleRef("builtins");
        if (!state.builtins) return -1;
    }
    if (!state.runtime_module) {
        // Returns the module registered under that name, or registers a new empty one. It never
        // loads anything from disk.
        state.runtime_module = PyImport_AddModuleRef(runtime_module_name);
        if (!state.runtime_module) return -1;
    }
    return PyObject_SetAttrString(module, "__builtins__", state.builtins);
}

// Adds an empty `__test__`, the dictionary in which doctest looks for extra tests. The namespace
// keeps its own reference.
int publish_test_dict() noexcept {
    Ref test = Ref::steal(PyDict_New());
    if (!test) return -1;
    return PyDict_SetItem(state.namespace_dict, state.names.dunder_test, test.get());
}

// Steps after the constants exist; their failures get the module's traceback entry.
int exec_with_constants(PyObject* module) noexcept {
    if (bind_numpy_array_api() < 0) return -1;
    if (setup_shared_types() < 0) return -1;
    if (register_in_module_table(module) < 0) return -1;
    if (create_checksum_tuples() < 0 || create_code_objects() < 0) return -1;
    // Set before the call and not after it, so that a failure halfway through also counts.
    // module_exec then leaves `state` and the interpreter claim in place.
    types_touched = true;
    if (setup_controller_types() < 0) return -1;
    if (import_checked_types() < 0) return -1;
    if (bind_np() < 0) return -1;
    if (setup_fast_path() < 0) return -1;
    if (attach_function_objects() < 0) return -1;
    if (publish_reconstruction_functions() < 0) return -1;
    return publish_test_dict();
}

// ModuleState holds nothing but object references: this returns it to its state before any
// import, releasing what a failed exec step of this interpreter left there.
void drop_module_state() noexcept {
    // The whole struct is handled below as an array of object pointers, so each member must be an
    // owned reference or null. The assertion checks layout and size only: a pointer-sized integer
    // would pass it and then be released as an object.
    static_assert(std::is_standard_layout_v<ModuleState> && sizeof(ModuleState) % sizeof(PyObject*) == 0);
    PyObject* held[sizeof(ModuleState) / sizeof(PyObject*)];
    std::memcpy(held, &state, sizeof state);
    // The slots are emptied before anything is released, because dropping a last reference can run
    // Python code. Such code then finds null in `state` and no pointer to a freed object.
    std::memset(&state, 0, sizeof state);
    for (PyObject* obj : held) Py_XDECREF(obj);
}

// A failed exec step that left the types untouched leaves nothing of its interpreter behind, so
// the first interpreter whose import succeeds may own the module.
void release_interpreter_claim() noexcept {
    drop_module_state();
    // Back to -1, so the next module_create may claim the module for whichever interpreter calls
    // it.
    loading_interpreter = -1;
}

// Runs the whole initialisation once. The same module object executed again is a success with no
// work done, while a second, different object is refused.
int module_exec(PyObject* module) noexcept {
    if (module_object) {
        if (module_object == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'servon' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    // Set before the steps run, so an import of this module from within them gets this same object
    // from module_create and returns at once here.
    module_object = Py_NewRef(module);
    (void)dispatch::selected();  // the kernels' instruction set, chosen here once for the process
    // PyModule_GetDict lends its reference, so `state` needs one of its own. Later steps and
    // get_module_global work through this dictionary.
    Py_XSETREF(state.namespace_dict, Py_NewRef(PyModule_GetDict(module)));
    int result = -1;
    // A failure in this first group is passed on without a traceback entry; from create_constants
    // on, one is added.
    if (bind_builtins(module) == 0 && check_interpreter_version() == 0 && create_empty_constants() == 0) {
        if (create_constants() == 0 && exec_with_constants(module) == 0) {
            result = 0;
        } else {
            add_traceback_entry(init_entry_name);
        }
    }
    if (result < 0) {
        // Without this, module_create would keep handing out the half-initialised module and
        // module_exec would accept it. Once cleared, the next import builds a new module object
        // and runs the steps again.
        Py_CLEAR(module_object);
        if (!types_touched) release_interpreter_claim();
    }
    return result;
}

// The import system calls the create slot to get the object and then the exec slot on it. The zero
// entry ends the table.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "servon",
    nullptr,  // no docstring
    0,        // all state is process-wide
    nullptr,  // functions are function objects made by the exec step
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Looks in the module's namespace and then in builtins, the order Python uses for global names.
// The caller owns the returned reference.
PyObject* get_module_global(PyObject* name) noexcept {
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(state.namespace_dict, name, &value) > 0) return value;
    PyErr_Clear();
    if (PyObject_GetOptionalAttr(state.builtins, name, &value) > 0) return value;
    // Raises NameError only if the name was simply not found; an exception from the builtins
    // lookup itself is kept.
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

// Finds `np` anew on each call, so a rebound `np` in the module's namespace takes effect. If the
// name is gone, the caller gets null with the error from get_module_global.
PyObject* get_numpy_attribute(PyObject* name) noexcept {
    Ref np = Ref::steal(get_module_global(state.names.np));
    if (!np) return nullptr;
    return PyObject_GetAttr(np.get(), name);
}

}  // namespace tesk

// Returns the definition and not a module, which tells the import system to use the create and
// exec slots.
PyMODINIT_FUNC PyInit_servon() { return PyModuleDef_Init(&tesk::module_definition); }
