// Pickle support: the reduce and setstate operations, the per-type state setting, the module-level
// reconstruction functions with their checksum test, and the pickling set-up of each type.
//
// The pickled form (reconstruction-function names, checksums, alphabetical state order) is what
// stored pickles contain; it must not change.
#include "servon.hpp"

#include <cstddef>

namespace tesk {

namespace {

// ---------------------------------------------------------------------------------------------
// Layouts of the pickled state

template <typename Object, size_t N>
struct StateLayout {
    PyObject* Object::* fields[N];  // in state order: alphabetical by field name
};

// Position is the only link between a stored item and its field, so this order differs on purpose
// from PidObject's own, which starts with kp. In the state (0.0, 0.1, 0.2, 1.5, None), index 3
// holds 1.5 and therefore fills kp. Both PID kinds use this table.
constexpr StateLayout<PidObject, 5> pid_layout{{
    &PidObject::integral,
    &PidObject::kd,
    &PidObject::ki,
    &PidObject::kp,
    &PidObject::previous_error,
}};

// Eight fields occupy indices 0 to 7, so an instance dictionary, when one is stored, sits at index
// 8; for the PID layout it sits at index 5.
constexpr StateLayout<AdaptiveObject, 8> adaptive_layout{{
    &AdaptiveObject::error_history,
    &AdaptiveObject::integral,
    &AdaptiveObject::kd,
    &AdaptiveObject::ki,
    &AdaptiveObject::kp,
    &AdaptiveObject::learning_rate,
    &AdaptiveObject::max_adjustment,
    &AdaptiveObject::previous_error,
}};

// What distinguishes one controller type's pickling from another's.
struct PickleKind {
    // The type whose __new__ makes the bare object. The class recorded in a pickle may be a
    // subclass of it.
    PyTypeObject* type;
    // This and the next three members hold addresses inside `state`, not the objects themselves:
    // the kinds are set up before the exec step fills `state`, so the objects are read through the
    // pointer at each use.
    PyObject* const* reconstruction_name;
    PyObject* const* written_checksum;
    PyObject* const* accepted_checksums;
    PyObject* const* mismatch_format;
    const char* reduce_entry;  // traceback names
    const char* setstate_entry;
    const char* set_state_entry;
    const char* reconstruction_entry;
    const char* reconstruction_message_name;  // the bare name, for binding messages
};

const PickleKind pid_kind{
    &PIDController_Type,
    &state.names.unpickle_pid,
    &state.checksum_pid,
    &state.accepted_pid,
    &state.mismatch_pid,
    "tesk.servon.PIDController.__reduce_servon__",
    "tesk.servon.PIDController.__setstate_servon__",
    "tesk.servon.__pyx_unpickle_PIDController__set_state",
    "tesk.servon.__pyx_unpickle_PIDController",
    "__pyx_unpickle_PIDController",
};

// Shares checksums, refusal message and field layout with pid_kind; the type, the reconstruction
// function and the names used in messages differ. A change to the PID state therefore affects both
// types.
const PickleKind pid_xd_kind{
    &PIDControllerXd_Type,
    &state.names.unpickle_pid_xd,
    &state.checksum_pid,
    &state.accepted_pid,
    &state.mismatch_pid,
    "tesk.servon.PIDControllerXd.__reduce_servon__",
    "tesk.servon.PIDControllerXd.__setstate_servon__",
    "tesk.servon.__pyx_unpickle_PIDControllerXd__set_state",
    "tesk.servon.__pyx_unpickle_PIDControllerXd",
    "__pyx_unpickle_PIDControllerXd",
};

const PickleKind adaptive_kind{
    &AdaptiveController_Type,
    &state.names.unpickle_adaptive,
    &state.checksum_adaptive,
    &state.accepted_adaptive,
    &state.mismatch_adaptive,
    "tesk.servon.AdaptiveController.__reduce_servon__",
    "tesk.servon.AdaptiveController.__setstate_servon__",
    "tesk.servon.__pyx_unpickle_AdaptiveController__set_state",
    "tesk.servon.__pyx_unpickle_AdaptiveController",
    "__pyx_unpickle_AdaptiveController",
};

PyObject** const setstate_params[] = {&state.names.pyx_state};
PyObject** const unpickle_params[] = {&state.names.pyx_type, &state.names.pyx_checksum, &state.names.pyx_state};
// With no parameters there are no slots to fill, which is why reduce_entry can pass a null slot
// array to bind_arguments.
const Signature reduce_signature{"__reduce_servon__", nullptr, 0, 0};
const Signature setstate_signature{"__setstate_servon__", setstate_params, 1, 1};

// ---------------------------------------------------------------------------------------------
// __reduce__

template <typename Object, size_t N>
PyObject* state_tuple(PyObject* self, const StateLayout<Object, N>& layout) noexcept {
    // An unchecked cast: the caller must pass an object whose struct matches the layout.
    Object* object = reinterpret_cast<Object*>(self);
    PyObject* tuple = PyTuple_New(N);
    if (!tuple) return nullptr;
    // PyTuple_SET_ITEM takes over a reference, so each field is given a new one and the object
    // keeps its own. Fields hold None rather than null from allocation on, so Py_NewRef always has
    // an object to work on.
    for (size_t i = 0; i < N; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(object->*layout.fields[i]));
    return tuple;
}

// Compares by identity with None, so 0.0 counts as set. For a PID controller with only kp given,
// (None, None, None, 1.5, None) gives true at index 3.
bool any_field_set(PyObject* tuple) noexcept {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
        if (PyTuple_GET_ITEM(tuple, i) != Py_None) return true;
    }
    return false;
}

template <typename Object, size_t N>
PyObject* reduce_body(PyObject* self, const PickleKind& kind, const StateLayout<Object, N>& layout) noexcept {
    Ref state_items = Ref::steal(state_tuple(self, layout));
    if (!state_items) return nullptr;
    PyObject* dict = nullptr;
    // A negative result is a real error; an object without __dict__ gives 0 and leaves `dict`
    // null, which makes `instance_dict` empty below.
    if (PyObject_GetOptionalAttr(self, state.names.dict, &dict) < 0) return nullptr;
    Ref instance_dict = Ref::steal(dict);
    bool use_setstate;
    if (instance_dict && instance_dict.get() != Py_None) {
        // The dictionary travels as one extra item after the fields: five PID fields plus the
        // dictionary make a tuple of six. set_state_body recognises it by that extra length alone.
        Ref extended = Ref::steal(PyTuple_Pack(1, instance_dict.get()));
        if (!extended) return nullptr;
        state_items = Ref::steal(PySequence_Concat(state_items.get(), extended.get()));
        if (!state_items) return nullptr;
        // Even an empty instance dictionary selects the __setstate__ form, whether or not a field
        // is set.
        use_setstate = true;
    } else {
        use_setstate = any_field_set(state_items.get());
    }
    // Looked up afresh by name because pickle stores a function by its name and refuses one that
    // is not the object currently found there.
    Ref reconstruct = Ref::steal(get_module_global(*kind.reconstruction_name));
    if (!reconstruct) return nullptr;
    // The object's actual class, so that a subclass instance comes back as the subclass and not as
    // kind.type.
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
    if (use_setstate) {
        // Gives (function, (class, checksum, None), state). The None makes the reconstruction
        // function return a bare object, and pickle then passes the state to __setstate__. Pickle
        // records the object before it writes the state, so a field or dictionary entry that
        // refers back to the controller can be restored.
        return Py_BuildValue("O(OOO)O", reconstruct.get(), cls, *kind.written_checksum, Py_None, state_items.get());
    }
    // Every item is None here, so the state goes straight into the function's arguments and no
    // __setstate__ call follows.
    return Py_BuildValue("O(OOO)", reconstruct.get(), cls, *kind.written_checksum, state_items.get());
}

template <typename Object, size_t N>
PyObject* reduce_entry(const PickleKind& kind, const StateLayout<Object, N>& layout, PyObject* self,
                       PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    RecursionGuard guard;
    PyObject* result = nullptr;
    // The recursion check comes first; when it fails, RecursionError is already set and neither
    // the arguments nor the object are touched.
    if (guard.entered() && bind_arguments(reduce_signature, args, nargs, kwnames, nullptr) == 0) {
        result = reduce_body(self, kind, layout);
    }
    if (!result) add_traceback_entry(kind.reduce_entry);
    return result;
}

// ---------------------------------------------------------------------------------------------
// State setting

int refuse_non_tuple(PyObject* value) noexcept {
    // Always returns -1, so that a caller can set the error and fail in one statement.
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "tuple", Py_TYPE(value)->tp_name);
    return -1;
}

// Items after the fields go to the instance dictionary, when the object has one.
int update_instance_dict(PyObject* self, PyObject* extra) noexcept {
    PyObject* dict = nullptr;
    const int found = PyObject_GetOptionalAttr(self, state.names.dict, &dict);
    // Zero means the object has no __dict__: the extra item is dropped and the call still
    // succeeds. A negative value passes the error on.
    if (found <= 0) return found;
    Ref instance_dict = Ref::steal(dict);
    // Calls the dictionary's own `update` attribute instead of a dict function of the C API, so
    // __dict__ need not be an exact dict, and `extra` may be whatever that method accepts.
    Ref update = Ref::steal(PyObject_GetAttr(dict, state.names.update));
    if (!update) return -1;
    PyObject* args[] = {extra};
    Ref result = Ref::steal(call_object(update.get(), args, 1, nullptr));
    return result ? 0 : -1;
}

template <typename Object, size_t N>
int set_state_body(PyObject* self, PyObject* items, const StateLayout<Object, N>& layout) noexcept {
    // Reached when __setstate__ is called with None; the reconstruction function skips state
    // setting for None and never comes here with it.
    if (items == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return -1;
    }
    Object* object = reinterpret_cast<Object*>(self);
    const Py_ssize_t size = PyTuple_GET_SIZE(items);
    for (size_t i = 0; i < N; ++i) {
        // The length is tested item by item, so a short tuple is refused only after its items are
        // stored. A PID state of three items sets integral, kd and ki, then raises IndexError with
        // kp and previous_error unchanged.
        if (static_cast<Py_ssize_t>(i) >= size) {
            PyErr_SetString(PyExc_IndexError, "tuple index out of range");
            return -1;
        }
        store_field(object->*layout.fields[i], PyTuple_GET_ITEM(items, i));
    }
    // Only the item at index N is used; later ones are ignored. For a PID controller, a tuple of
    // seven hands index 5 to the dictionary and leaves index 6 unread.
    if (size > static_cast<Py_ssize_t>(N)) {
        return update_instance_dict(self, PyTuple_GET_ITEM(items, N));
    }
    return 0;
}

// The state-setting routine, shared by __setstate__ and the reconstruction function; `items` is
// exactly a tuple or None.
template <typename Object, size_t N>
int set_state(const PickleKind& kind, const StateLayout<Object, N>& layout, PyObject* self, PyObject* items) noexcept {
    Ref held = Ref::borrow(items);  // storing a field may release the caller's last reference
    if (set_state_body(self, items, layout) < 0) {
        add_traceback_entry(kind.set_state_entry);
        return -1;
    }
    return 0;
}

template <typename Object, size_t N>
int setstate_body(const PickleKind& kind, const StateLayout<Object, N>& layout, PyObject* self,
                  PyObject* items) noexcept {
    // The unchecked tuple macros in set_state_body depend on this test. It is exact, so a tuple
    // subclass such as a named tuple is refused too.
    if (items != Py_None && !PyTuple_CheckExact(items)) return refuse_non_tuple(items);
    return set_state(kind, layout, self, items);
}

template <typename Object, size_t N>
PyObject* setstate_entry(const PickleKind& kind, const StateLayout<Object, N>& layout, PyObject* self,
                         PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    RecursionGuard guard;
    // Declared after the guard and so destroyed before it: code run by releasing the argument
    // still counts against the recursion level. The slot is read only once binding has succeeded,
    // and its parameter is required, so it is filled by then.
    Ref slots[1];
    if (guard.entered() && bind_arguments(setstate_signature, args, nargs, kwnames, slots) == 0 &&
        setstate_body(kind, layout, self, slots[0].get()) == 0) {
        Py_RETURN_NONE;
    }
    add_traceback_entry(kind.setstate_entry);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Reconstruction functions

// Takes PickleError from the pickle module, as `from pickle import PickleError` would.
PyObject* import_pickle_error() noexcept {
    // Level 0 asks for an absolute import. The import happens only when a checksum is refused, so
    // ordinary unpickling does not pay for it here.
    Ref module = Ref::steal(PyImport_ImportModuleLevelObject(state.names.pickle, state.namespace_dict, nullptr,
                                                             state.fromlist_pickle_error, 0));
    if (!module) return nullptr;
    PyObject* error_class = nullptr;
    // Nonzero covers two outcomes: 1 returns the class found, and -1 returns the null left in
    // `error_class` with the exception still set.
    if (PyObject_GetOptionalAttr(module.get(), state.names.PickleError, &error_class) != 0) {
        return error_class;
    }
    // The name is the module's own attribute, which Python code may have set to anything.
    Ref module_name = Ref::steal(PyObject_GetAttr(module.get(), state.names.name));
    if (module_name && PyUnicode_Check(module_name.get())) {
        Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), state.names.PickleError));
        if (!full_name) return nullptr;
        // Falls back to sys.modules under the dotted name, as a from-import does for a submodule
        // not yet bound on its package. An error here also returns null with the exception set.
        if (PyDict_GetItemRef(PyImport_GetModuleDict(), full_name.get(), &error_class) != 0) {
            return error_class;
        }
    }
    // Drops the error of a failed __name__ lookup, so that the ImportError is raised on its own.
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name %S", state.names.PickleError);
    return nullptr;
}

void refuse_checksum(const PickleKind& kind, PyObject* checksum) noexcept {
    Ref error_class = Ref::steal(import_pickle_error());
    if (!error_class) return;
    // The checksum is an int, not a tuple, so the % formatting takes it as the single argument.
    Ref message = Ref::steal(PyUnicode_Format(*kind.mismatch_format, checksum));
    if (!message) return;
    raise_with_value(error_class.get(), message.get());
}

// Tests the checksum, makes a bare object of the requested class and fills it from the state.
template <typename Object, size_t N>
PyObject* reconstruct(const PickleKind& kind, const StateLayout<Object, N>& layout, PyObject* cls,
                      int32_t checksum_value, PyObject* items) noexcept {
    Ref checksum = Ref::steal(PyLong_FromLong(checksum_value));
    if (!checksum) return nullptr;
    // The value was narrowed to 32 bits and made an int again, so the search compares plain ints
    // by value. A negative result is an error in the comparison, not a refusal.
    const int accepted = PySequence_Contains(*kind.accepted_checksums, checksum.get());
    if (accepted < 0) return nullptr;
    if (!accepted) {
        refuse_checksum(kind, checksum.get());
        return nullptr;
    }
    // Calls __new__ alone, without __init__, so the constructor's arguments are not needed and the
    // fields start as None. Taking it from kind.type while passing `cls` lets a subclass be built
    // without running its own __new__ override.
    Ref new_method = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(kind.type), state.names.new_));
    if (!new_method) return nullptr;
    PyObject* args[] = {cls};
    Ref result = Ref::steal(call_object(new_method.get(), args, 1, nullptr));
    if (!result) return nullptr;
    // None is what the three-part form of reduce_body passes: the object is returned bare, and its
    // state arrives later through __setstate__.
    if (items != Py_None) {
        if (!PyTuple_CheckExact(items)) {
            refuse_non_tuple(items);
            return nullptr;
        }
        // On failure `result` releases the partly filled object, so the caller never receives it.
        if (set_state(kind, layout, result.get(), items) < 0) return nullptr;
    }
    return result.release();
}

template <typename Object, size_t N>
PyObject* reconstruction_entry(const PickleKind& kind, const StateLayout<Object, N>& layout, PyObject* const* args,
                               Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // Built on each call because the name in binding messages depends on the kind; the three
    // parameters are the same for all and all required.
    const Signature signature{kind.reconstruction_message_name, unpickle_params, 3, 3};
    RecursionGuard guard;
    Ref slots[3];
    int32_t checksum = 0;
    PyObject* result = nullptr;
    // The checksum is converted before reconstruct runs, so a value that is not a suitable integer
    // fails before any object is made.
    if (guard.entered() && bind_arguments(signature, args, nargs, kwnames, slots) == 0 &&
        as_long(slots[1].get(), &checksum) == 0) {
        result = reconstruct(kind, layout, slots[0].get(), checksum, slots[2].get());
    }
    if (!result) add_traceback_entry(kind.reconstruction_entry);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Set-up

// Looks `name` up along the type's method resolution order without raising.
Ref type_lookup(PyTypeObject* type, PyObject* name) noexcept {
    PyObject* mro = type->tp_mro;
    if (!mro) return Ref();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        // Built-in static types keep their dictionary outside tp_dict.
        Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))));
        PyObject* value = nullptr;
        // Returns the raw dictionary entry, without descriptor binding or metaclass lookup. The
        // first class in resolution order that has the name wins, as in ordinary inheritance.
        if (dict && PyDict_GetItemRef(dict.get(), name, &value) > 0) return Ref::steal(value);
        PyErr_Clear();
    }
    return Ref();
}

// True when obj.__name__ == name; a missing name or a failing comparison counts as different.
bool has_name(PyObject* obj, PyObject* name) noexcept {
    Ref own_name = Ref::steal(PyObject_GetAttr(obj, state.names.name));
    const int equal = own_name ? PyObject_RichCompareBool(own_name.get(), name, Py_EQ) : 0;
    if (equal <= 0) PyErr_Clear();
    return equal > 0;
}

Ref optional_attribute(PyObject* obj, PyObject* name) noexcept {
    PyObject* value = nullptr;
    // Empty means either a missing attribute or a failed lookup; in the second case the exception
    // stays pending, and the callers have to tell the two apart.
    PyObject_GetOptionalAttr(obj, name, &value);
    return Ref::steal(value);
}

// Moves the entry under `internal` to `public_name` in the type's dictionary.
int move_entry(PyTypeObject* type, PyObject* value, PyObject* public_name, PyObject* internal) noexcept {
    // Stored under the public name before the internal one is removed. The removal looks only in
    // this type's own dictionary, so an internal entry that is merely inherited ends in KeyError.
    if (store_in_type(type, public_name, value) < 0) return -1;
    if (PyDict_DelItem(type->tp_dict, internal) < 0) return -1;
    // The deletion edits the dictionary directly, so the attribute cache must be invalidated or
    // the internal name could still be found.
    PyType_Modified(type);
    return 0;
}

// 1: finished, 0: go on with __setstate__, -1: failed.
int setup_reduce(PyTypeObject* type, PyObject* cls) noexcept {
    const Names& n = state.names;
    PyTypeObject* object_type = &PyBaseObject_Type;
    Ref getstate = type_lookup(type, n.getstate);
    // A __getstate__ other than the one from `object` means the type customises its pickling, and
    // nothing is installed. Where neither has one, both lookups are empty and compare equal.
    if (getstate && getstate.get() != type_lookup(object_type, n.getstate).get()) return 1;

    Ref object_reduce_ex = type_lookup(object_type, n.reduce_ex);
    if (!object_reduce_ex) return -1;
    Ref reduce_ex = Ref::steal(PyObject_GetAttr(cls, n.reduce_ex));
    if (!reduce_ex) return -1;
    // Reading an inherited method through the class yields the same descriptor object that
    // `object` stores, so identity shows whether __reduce_ex__ was overridden. An override ends
    // the set-up.
    if (reduce_ex.get() != object_reduce_ex.get()) return 1;

    Ref object_reduce = type_lookup(object_type, n.reduce);
    if (!object_reduce) return -1;
    Ref reduce = Ref::steal(PyObject_GetAttr(cls, n.reduce));
    if (!reduce) return -1;
    const bool inherited = reduce.get() == object_reduce.get();
    // Three cases follow: __reduce__ inherited from `object` is to be replaced, one that bears the
    // internal name is this module's operation, and any other is the type's own and is left alone.
    if (!inherited && !has_name(reduce.get(), n.internal_reduce)) return 1;
    Ref internal = optional_attribute(cls, n.internal_reduce);
    if (internal) return move_entry(type, internal.get(), n.reduce, n.internal_reduce) < 0 ? -1 : 0;
    // Without an internal entry, an inherited __reduce__ is a failure, as there is nothing to
    // replace it with. One already bearing the internal name is in place, so the set-up goes on
    // unless the lookup raised.
    return inherited || PyErr_Occurred() ? -1 : 0;
}

int setup_setstate(PyTypeObject* type, PyObject* cls) noexcept {
    const Names& n = state.names;
    Ref setstate = optional_attribute(cls, n.setstate);
    if (!setstate) PyErr_Clear();
    // A __setstate__ under any other name is the type's own and stays; this still counts as
    // success.
    if (setstate && !has_name(setstate.get(), n.internal_setstate)) {
        PyType_Modified(type);
        return 0;
    }
    Ref internal = optional_attribute(cls, n.internal_setstate);
    if (internal) return move_entry(type, internal.get(), n.setstate, n.internal_setstate);
    // With no internal entry to move, success requires that the __setstate__ found above already
    // bears the internal name.
    if (!setstate || PyErr_Occurred()) return -1;
    PyType_Modified(type);
    return 0;
}

}  // namespace

int setup_pickling(PyTypeObject* type) noexcept {
    PyObject* cls = reinterpret_cast<PyObject*>(type);
    const int reduce = setup_reduce(type, cls);
    // The type has its own pickling, so __setstate__ is left untouched as well.
    if (reduce == 1) return 0;
    if (reduce == 0 && setup_setstate(type, cls) == 0) return 0;
    // Some failing paths set no exception, for instance an internal entry that is simply absent.
    // The RuntimeError covers those, while an exception already pending is kept because it says
    // more.
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s", type->tp_name);
    }
    return -1;
}

// `self` is cast without a check further down, so this must be reached through a function object
// that has an owner type, which checks its first argument.
PyObject* pid_reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return reduce_entry(pid_kind, pid_layout, self, args, nargs, kwnames);
}

// Uses pid_layout, so PIDControllerXd instances must keep the PidObject struct.
PyObject* pid_xd_reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return reduce_entry(pid_xd_kind, pid_layout, self, args, nargs, kwnames);
}

PyObject* adaptive_reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return reduce_entry(adaptive_kind, adaptive_layout, self, args, nargs, kwnames);
}

PyObject* pid_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return setstate_entry(pid_kind, pid_layout, self, args, nargs, kwnames);
}

PyObject* pid_xd_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return setstate_entry(pid_xd_kind, pid_layout, self, args, nargs, kwnames);
}

PyObject* adaptive_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return setstate_entry(adaptive_kind, adaptive_layout, self, args, nargs, kwnames);
}

// A module-level function: the first parameter is unused, and the class to build comes from the
// arguments.
PyObject* unpickle_pid(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return reconstruction_entry(pid_kind, pid_layout, args, nargs, kwnames);
}

PyObject* unpickle_pid_xd(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return reconstruction_entry(pid_xd_kind, pid_layout, args, nargs, kwnames);
}

PyObject* unpickle_adaptive(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return reconstruction_entry(adaptive_kind, adaptive_layout, args, nargs, kwnames);
}

}  // namespace tesk
