// The controller type objects: lifecycle routines, method tables, readying and publishing, the
// code objects and the function objects that the exec step attaches.
#include "servon.hpp"

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <type_traits>

namespace tesk {

namespace {

// ---------------------------------------------------------------------------------------------
// Lifecycle, one set per layout

template <typename Object>
constexpr Py_ssize_t field_count = static_cast<Py_ssize_t>((sizeof(Object) - offsetof(Object, kp)) / sizeof(PyObject*));

// Everything from kp to the end of the object is treated as one array of PyObject pointers, and
// the count comes from the layout. A member added or removed there without its constant being
// updated stops the build here. A member of another type must not go after kp, because the
// lifecycle routines below would handle it as an object reference.
static_assert(field_count<PidObject> == pid_field_count);
static_assert(field_count<AdaptiveObject> == adaptive_field_count);

template <typename Object>
PyObject** fields_of(PyObject* obj) noexcept {
    return object_fields(reinterpret_cast<Object*>(obj));
}

// Allocates a controller with each field set to None, so that code running before or without
// tp_init finds a real object in every field. The constructor arguments are ignored here; tp_init
// receives them separately.
template <typename Object>
PyObject* controller_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    // An abstract subclass is sent through object's own tp_new, which raises the usual TypeError
    // naming the abstract methods. Other types go straight to their allocator.
    PyObject* obj = (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT)
                        ? PyBaseObject_Type.tp_new(type, state.empty_tuple, nullptr)
                        : type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    PyObject** fields = fields_of<Object>(obj);
    for (Py_ssize_t i = 0; i < field_count<Object>; ++i) fields[i] = Py_NewRef(Py_None);
    return obj;
}

// Frees a controller in a fixed order: finalizer, leaving the collector, dropping the fields,
// freeing the memory. If the trashcan defers an object, this routine is later called again from
// the top, so the steps before the trashcan must tolerate a second run. The finalized check and
// the untrack call both do.
template <typename Object>
void controller_dealloc(PyObject* obj) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    // For a subclass written in Python, tp_dealloc is the interpreter's own routine, which has
    // already dealt with finalizers before it calls this one. The comparison therefore limits this
    // call to types that use this deallocator directly. The finalizer has to run while the fields
    // are still intact, since it may use them or revive the object.
    if (type->tp_finalize && !PyObject_GC_IsFinalized(obj) && type->tp_dealloc == controller_dealloc<Object>) {
        if (PyObject_CallFinalizerFromDealloc(obj) < 0) return;  // resurrected
    }
    // The collector must stop seeing the object before its fields are taken apart, otherwise a
    // collection set off by a decref below could traverse it halfway through. The trashcan also
    // needs the object to be untracked first.
    PyObject_GC_UnTrack(obj);
    if constexpr (std::is_same_v<Object, AdaptiveObject>) forget_spare_histories(reinterpret_cast<Object*>(obj));
    // The trashcan keeps long chains of controllers (one held in another's field) off the C stack.
    Py_TRASHCAN_BEGIN(obj, controller_dealloc<Object>)
    PyObject** fields = fields_of<Object>(obj);
    // Each slot is emptied before its reference is dropped, because the decref can run arbitrary
    // Python code and must not leave a dangling pointer behind in the object.
    for (Py_ssize_t i = 0; i < field_count<Object>; ++i) {
        PyObject* value = fields[i];
        fields[i] = nullptr;
        Py_XDECREF(value);
    }
    // Uses the free routine of the object's actual type, so an instance of a subclass is released
    // the way that subclass requires.
    type->tp_free(obj);
    Py_TRASHCAN_END
}

// Reports each field to the collector. Py_VISIT skips null pointers, so an object whose fields are
// not filled yet is acceptable, and it returns early from this function when the visitor gives a
// nonzero result.
template <typename Object>
int controller_traverse(PyObject* obj, visitproc visit, void* arg) noexcept {
    PyObject** fields = fields_of<Object>(obj);
    for (Py_ssize_t i = 0; i < field_count<Object>; ++i) Py_VISIT(fields[i]);
    return 0;
}

// Breaks reference cycles by replacing each field with None instead of null. The object can still
// be reached by other code while a cycle is being cleared, and a method called then finds None
// where it expects an object.
template <typename Object>
int controller_clear(PyObject* obj) noexcept {
    if constexpr (std::is_same_v<Object, AdaptiveObject>) forget_spare_histories(reinterpret_cast<Object*>(obj));
    PyObject** fields = fields_of<Object>(obj);
    for (Py_ssize_t i = 0; i < field_count<Object>; ++i) {
        PyObject* value = fields[i];
        // The replacement goes in before the old value is released, so code run by that release
        // sees a valid field.
        fields[i] = Py_NewRef(Py_None);
        Py_XDECREF(value);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Method tables. The pickling operations stand under internal names until setup_pickling
// moves them to __reduce__ and __setstate__.

constexpr int fast_call = METH_FASTCALL | METH_KEYWORDS;

// Gives each implementation a plain function with the signature that METH_FASTCALL with
// METH_KEYWORDS calls for: a positional argument array, its count, and a tuple of keyword names or
// null.
template <PyObject* (*Impl)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return Impl(self, args, nargs, kwnames);
}

template <PyObject* (*Impl)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept>
PyCFunction as_method() noexcept {
    // The cast passes through void (*)() because a direct cast between unlike function types draws
    // a compiler warning. The interpreter picks the real signature from the flags, so an entry
    // made here has to be registered with fast_call.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_entry<Impl>));
}

// PyType_Ready turns these rows into method descriptors and stops at the all-null row, which must
// stay last. The type keeps a pointer to the table, so it needs static storage.
PyMethodDef pid_methods[] = {
    {"compute_control", as_method<pid_compute_control>(), fast_call, nullptr},
    {"__reduce_servon__", as_method<pid_reduce>(), fast_call, nullptr},
    {"__setstate_servon__", as_method<pid_setstate>(), fast_call, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef pid_xd_methods[] = {
    {"compute_control", as_method<pid_xd_compute_control>(), fast_call, nullptr},
    {"__reduce_servon__", as_method<pid_xd_reduce>(), fast_call, nullptr},
    {"__setstate_servon__", as_method<pid_xd_setstate>(), fast_call, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef adaptive_methods[] = {
    {"compute_control", as_method<adaptive_compute_control>(), fast_call, nullptr},
    {"__reduce_servon__", as_method<adaptive_reduce>(), fast_call, nullptr},
    {"__setstate_servon__", as_method<adaptive_setstate>(), fast_call, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Allows subclassing from Python and puts instances under the garbage collector, which is needed
// because a field can hold any object, including one that refers back to the controller.
constexpr unsigned long controller_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;

// Fills in only the slots the controllers define. The base, metatype, tp_alloc and tp_free stay
// null until PyType_Ready inherits or sets them, so no instance may be created before
// setup_controller_types has run.
template <typename Object>
PyTypeObject make_controller_type(const char* name, initproc init, PyMethodDef* methods) noexcept {
    PyTypeObject type{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);  // a static type is never freed
    type.tp_name = name;
    type.tp_basicsize = sizeof(Object);
    type.tp_dealloc = controller_dealloc<Object>;
    type.tp_flags = controller_flags;
    type.tp_traverse = controller_traverse<Object>;
    type.tp_clear = controller_clear<Object>;
    type.tp_methods = methods;
    type.tp_init = init;
    type.tp_new = controller_new<Object>;
    return type;
}

}  // namespace

// This type and the next share the PidObject layout and so the same lifecycle routines; they
// differ in name, initializer and method table.
PyTypeObject PIDController_Type = make_controller_type<PidObject>("tesk.servon.PIDController", pid_init, pid_methods);
PyTypeObject PIDControllerXd_Type = make_controller_type<PidObject>("tesk.servon.PIDControllerXd", pid_xd_init,
                                                                    pid_xd_methods);
PyTypeObject AdaptiveController_Type = make_controller_type<AdaptiveObject>("tesk.servon.AdaptiveController",
                                                                            adaptive_init, adaptive_methods);

namespace {

struct ControllerType {
    PyTypeObject* type;
    const char* name;
};

// The order matters: attach_function_objects pairs these entries by index with its own table of
// functions.
const ControllerType controller_types[] = {
    {&PIDController_Type, "PIDController"},
    {&PIDControllerXd_Type, "PIDControllerXd"},
    {&AdaptiveController_Type, "AdaptiveController"},
};

// ---------------------------------------------------------------------------------------------
// Code objects

struct CodeSpec {
    // Address of the field in state.code that receives the finished object.
    PyObject** slot;
    const char* name;
    const char* qualname;
    const char* file;
    int argcount;
    // Parameters come first, then locals, as co_varnames requires. With an argcount of 4, the
    // first four names are the parameters. The list doesn't own its strings or array, so a spec
    // should not outlive the scope that builds it.
    std::initializer_list<const char*> varnames;
};

// An empty code object (its body only raises) that carries the names introspection shows.
PyObject* make_code(const CodeSpec& spec) noexcept {
    // PyCode_NewEmpty accepts only a file, a name and a first line, here 1. The remaining
    // attributes are set through the code object's replace method, since code objects are
    // immutable.
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(spec.file, spec.name, 1)));
    if (!code) return nullptr;
    Ref varnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(spec.varnames.size())));
    if (!varnames) return nullptr;
    Py_ssize_t i = 0;
    for (const char* varname : spec.varnames) {
        PyObject* text = PyUnicode_InternFromString(varname);
        if (!text) return nullptr;
        // The tuple takes over the new reference, so text is not released here. If a later name
        // fails, freeing the partly filled tuple releases the ones already stored.
        PyTuple_SET_ITEM(varnames.get(), i++, text);
    }
    Ref qualname = Ref::steal(PyUnicode_FromString(spec.qualname));
    Ref replace = Ref::steal(PyObject_GetAttrString(code.get(), "replace"));
    Ref argcount = Ref::steal(PyLong_FromLong(spec.argcount));
    // Derived from the tuple so that the two always agree. PIDController.compute_control has four
    // shared names and six of its own, giving 10 locals, 4 of them arguments.
    Ref nlocals = Ref::steal(PyLong_FromSsize_t(PyTuple_GET_SIZE(varnames.get())));
    Ref kwargs = Ref::steal(PyDict_New());
    // All the attributes go into a single replace call because the interpreter checks the local
    // count against the names; changing one alone would be rejected. The dictionary takes its own
    // references, so the Ref holders still release theirs.
    if (!qualname || !replace || !argcount || !nlocals || !kwargs ||
        PyDict_SetItemString(kwargs.get(), "co_argcount", argcount.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "co_nlocals", nlocals.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "co_varnames", varnames.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "co_qualname", qualname.get()) < 0) {
        return nullptr;
    }
    return PyObject_Call(replace.get(), state.empty_tuple, kwargs.get());
}

// Names shared by several specs. The whole first list is parameters, matching an argcount of 4; in
// the second, the first three are parameters and the last two are locals.
#define TESK_COMPUTE_VARS "self", "target_position", "current_position", "dt"
#define TESK_UNPICKLE_VARS "__pyx_type", "__pyx_checksum", "__pyx_state", "__pyx_PickleError", "__pyx_result"

}  // namespace

// Builds one code object per spec and stores it in state.code. It must run before
// attach_function_objects and publish_reconstruction_functions, which read those slots.
int create_code_objects() noexcept {
    CodeObjects& c = state.code;
    const CodeSpec specs[] = {
        {&c.pid_compute_control,
         "compute_control",
         "PIDController.compute_control",
         "controllers.cpp",
         4,
         {TESK_COMPUTE_VARS, "error", "p_term", "i_term", "d_term", "derivative", "control_signal"}},
        {&c.pid_xd_compute_control,
         "compute_control",
         "PIDControllerXd.compute_control",
         "controllers.cpp",
         4,
         {TESK_COMPUTE_VARS, "error", "p_term", "i_term", "d_term", "derivative", "control_signal"}},
        {&c.adaptive_compute_control,
         "compute_control",
         "AdaptiveController.compute_control",
         "controllers.cpp",
         4,
         {TESK_COMPUTE_VARS, "error", "derivative", "delta_kp", "control_signal"}},
        {&c.pid_reduce,
         "__reduce_servon__",
         "PIDController.__reduce_servon__",
         "pickling.cpp",
         1,
         {"self", "state", "_dict", "use_setstate"}},
        {&c.pid_setstate,
         "__setstate_servon__",
         "PIDController.__setstate_servon__",
         "pickling.cpp",
         2,
         {"self", "__pyx_state"}},
        {&c.pid_xd_reduce,
         "__reduce_servon__",
         "PIDControllerXd.__reduce_servon__",
         "pickling.cpp",
         1,
         {"self", "state", "_dict", "use_setstate"}},
        {&c.pid_xd_setstate,
         "__setstate_servon__",
         "PIDControllerXd.__setstate_servon__",
         "pickling.cpp",
         2,
         {"self", "__pyx_state"}},
        {&c.adaptive_reduce,
         "__reduce_servon__",
         "AdaptiveController.__reduce_servon__",
         "pickling.cpp",
         1,
         {"self", "state", "_dict", "use_setstate"}},
        {&c.adaptive_setstate,
         "__setstate_servon__",
         "AdaptiveController.__setstate_servon__",
         "pickling.cpp",
         2,
         {"self", "__pyx_state"}},
        {&c.unpickle_pid,
         "__pyx_unpickle_PIDController",
         "__pyx_unpickle_PIDController",
         "pickling.cpp",
         3,
         {TESK_UNPICKLE_VARS}},
        {&c.unpickle_pid_xd,
         "__pyx_unpickle_PIDControllerXd",
         "__pyx_unpickle_PIDControllerXd",
         "pickling.cpp",
         3,
         {TESK_UNPICKLE_VARS}},
        {&c.unpickle_adaptive,
         "__pyx_unpickle_AdaptiveController",
         "__pyx_unpickle_AdaptiveController",
         "pickling.cpp",
         3,
         {TESK_UNPICKLE_VARS}},
    };
    for (const CodeSpec& spec : specs) {
        PyObject* code = make_code(spec);
        if (!code) return -1;
        // Releases whatever the slot held before, so running this again replaces the old objects.
        // After a failure, slots filled earlier in the loop keep their new objects.
        Py_XSETREF(*spec.slot, code);
    }
    return 0;
}

// Stores `value` in the type's dictionary the way a class body would: the attribute cache is
// invalidated and __set_name__, if the object has one, is called.
int store_in_type(PyTypeObject* type, PyObject* name, PyObject* value) noexcept {
    // Writes to the dictionary directly because ordinary attribute assignment is refused on static
    // types. Bypassing it is also why PyType_Modified has to be called by hand: cached lookups
    // could otherwise still return the old attribute.
    if (PyDict_SetItem(type->tp_dict, name, value) < 0) return -1;
    PyType_Modified(type);
    PyObject* set_name = nullptr;
    const int found = PyObject_GetOptionalAttr(value, state.names.set_name, &set_name);
    // The lookup gives 1 when found, 0 when absent and -1 on error. The last two are already the
    // right result for this function: nothing to call, or an exception that is set.
    if (found <= 0) return found;
    Ref held = Ref::steal(set_name);
    // The method was looked up on the value itself, so it is already bound and takes just the
    // owning type and the attribute name.
    PyObject* args[] = {reinterpret_cast<PyObject*>(type), name};
    Ref result = Ref::steal(call_object(set_name, args, 2, nullptr));
    return result ? 0 : -1;
}

// Readies each type, publishes it in the module namespace and then sets up its pickling. Readying
// comes first because it creates the type's dictionary and its method descriptors. A failure
// returns at once and leaves earlier types published.
int setup_controller_types() noexcept {
    for (const ControllerType& entry : controller_types) {
        if (PyType_Ready(entry.type) < 0) return -1;
        if (PyDict_SetItemString(state.namespace_dict, entry.name, reinterpret_cast<PyObject*>(entry.type)) < 0) {
            return -1;
        }
        if (setup_pickling(entry.type) < 0) return -1;
    }
    return 0;
}

namespace {

// Wraps an implementation in a function object and stores it on the type. The qualified name joins
// both parts, so "PIDController" and "compute_control" give "PIDController.compute_control". The
// type's dictionary holds its own reference once the local one is dropped.
int attach_function(PyTypeObject* type, const char* type_name, PyObject* name, FunctionImpl impl,
                    PyObject* code) noexcept {
    Ref qualname = Ref::steal(PyUnicode_FromFormat("%s.%U", type_name, name));
    if (!qualname) return -1;
    Ref function = Ref::steal(new_function(impl, type, name, qualname.get(), code));
    if (!function) return -1;
    return store_in_type(type, name, function.get());
}

struct TypeFunctions {
    FunctionImpl compute_control;
    FunctionImpl reduce;
    FunctionImpl setstate;
    // The code members hold addresses of slots in state.code, not the objects, so each slot is
    // read only when its function is attached.
    PyObject* const* compute_code;
    PyObject* const* reduce_code;
    PyObject* const* setstate_code;
};

// Module-level counterpart of attach_function: there is no owning type, and the plain name serves
// as the qualified name too.
int publish_function(PyObject* name, FunctionImpl impl, PyObject* code) noexcept {
    Ref function = Ref::steal(new_function(impl, nullptr, name, name, code));
    if (!function) return -1;
    return PyDict_SetItem(state.namespace_dict, name, function.get());
}

}  // namespace

// Needs both setup_controller_types, for the type dictionaries it writes to, and
// create_code_objects, for the code it passes on.
int attach_function_objects() noexcept {
    const CodeObjects& c = state.code;
    // Rows must follow the order of controller_types. A new controller type needs a row at the
    // same position in both tables, because the loop bound comes from the other one.
    const TypeFunctions functions[] = {
        {pid_compute_control, pid_reduce, pid_setstate, &c.pid_compute_control, &c.pid_reduce, &c.pid_setstate},
        {pid_xd_compute_control, pid_xd_reduce, pid_xd_setstate, &c.pid_xd_compute_control, &c.pid_xd_reduce,
         &c.pid_xd_setstate},
        {adaptive_compute_control, adaptive_reduce, adaptive_setstate, &c.adaptive_compute_control, &c.adaptive_reduce,
         &c.adaptive_setstate},
    };
    for (size_t i = 0; i < std::size(controller_types); ++i) {
        const ControllerType& entry = controller_types[i];
        const TypeFunctions& f = functions[i];
        if (attach_function(entry.type, entry.name, state.names.compute_control, f.compute_control, *f.compute_code) <
                0 ||
            attach_function(entry.type, entry.name, state.names.internal_reduce, f.reduce, *f.reduce_code) < 0 ||
            attach_function(entry.type, entry.name, state.names.internal_setstate, f.setstate, *f.setstate_code) < 0) {
            return -1;
        }
    }
    return 0;
}

// Puts the three unpickling functions in the module namespace. The chain stops at the first
// failure, with any functions already stored left in place.
int publish_reconstruction_functions() noexcept {
    const Names& n = state.names;
    const CodeObjects& c = state.code;
    if (publish_function(n.unpickle_pid, unpickle_pid, c.unpickle_pid) < 0 ||
        publish_function(n.unpickle_pid_xd, unpickle_pid_xd, c.unpickle_pid_xd) < 0 ||
        publish_function(n.unpickle_adaptive, unpickle_adaptive, c.unpickle_adaptive) < 0) {
        return -1;
    }
    return 0;
}

}  // namespace tesk
