// The shared function type: function objects with name, qualified name, module, globals and code,
// called through vectorcall and bound to instances like methods.
#include "servon.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tesk {

namespace {

// Versioned, so that a build with another function layout or other type flags never meets this
// one.
constexpr const char* shared_types_module_name = "_tesk_shared_types_v2";
constexpr const char* metatype_short_name = "tesk_metatype";
constexpr const char* function_short_name = "tesk_function";

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionImpl impl;
    PyObject* owner;  // the type whose instances it binds to, or null for a module function
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* globals;
    PyObject* code;
    PyObject* dict;
    PyObject* annotations;  // made on first use, as for Python functions
};

FunctionObject* as_function(PyObject* obj) noexcept { return reinterpret_cast<FunctionObject*>(obj); }

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    FunctionObject* function = as_function(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!function->owner) return function->impl(nullptr, args, nargs, kwnames);
    // Called unbound (through the class): the first argument is self and must be an instance,
    // since the implementation reads its fields.
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "unbound method %U() needs an argument", function->qualname);
        return nullptr;
    }
    PyObject* self = args[0];
    PyTypeObject* owner = reinterpret_cast<PyTypeObject*>(function->owner);
    if (!PyObject_TypeCheck(self, owner)) {
        PyErr_Format(PyExc_TypeError, "descriptor '%U' for '%.100s' objects doesn't apply to a '%.100s' object",
                     function->name, owner->tp_name, Py_TYPE(self)->tp_name);
        return nullptr;
    }
    return function->impl(self, args + 1, nargs - 1, kwnames);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    FunctionObject* function = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(function->owner);
    Py_VISIT(function->name);
    Py_VISIT(function->qualname);
    Py_VISIT(function->module);
    Py_VISIT(function->globals);
    Py_VISIT(function->code);
    Py_VISIT(function->dict);
    Py_VISIT(function->annotations);
    return 0;
}

int function_clear(PyObject* self) noexcept {
    FunctionObject* function = as_function(self);
    Py_CLEAR(function->owner);
    Py_CLEAR(function->name);
    Py_CLEAR(function->qualname);
    Py_CLEAR(function->module);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->code);
    Py_CLEAR(function->dict);
    Py_CLEAR(function->annotations);
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Pickled by reference: a module function by its qualified name, a method as getattr(type, name).
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
    FunctionObject* function = as_function(self);
    if (!function->owner) return Py_NewRef(function->qualname);
    Ref getattr = Ref::steal(PyObject_GetAttrString(state.builtins, "getattr"));
    if (!getattr) return nullptr;
    return Py_BuildValue("O(OO)", getattr.get(), function->owner, function->name);
}

PyObject* get_string_field(PyObject* self, void* offset) noexcept {
    PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) +
                                                    reinterpret_cast<std::ptrdiff_t>(offset));
    return Py_NewRef(value);
}

int set_string_field(PyObject* self, PyObject* value, void* offset) noexcept {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "the name must be set to a string object");
        return -1;
    }
    PyObject*& field = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) +
                                                     reinterpret_cast<std::ptrdiff_t>(offset));
    store_field(field, value);
    return 0;
}

PyObject* get_doc(PyObject*, void*) noexcept { Py_RETURN_NONE; }

// No parameter has a default: inspect then builds the signature from the code object alone.
PyObject* get_no_defaults(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyObject* get_annotations(PyObject* self, void*) noexcept {
    FunctionObject* function = as_function(self);
    if (!function->annotations) {
        function->annotations = PyDict_New();
        if (!function->annotations) return nullptr;
    }
    return Py_NewRef(function->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    if (value == Py_None) value = nullptr;  // the next read makes a fresh dict
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

void* offset_of(std::size_t offset) noexcept { return reinterpret_cast<void*>(offset); }

PyGetSetDef function_getset[] = {
    {"__name__", get_string_field, set_string_field, nullptr, offset_of(offsetof(FunctionObject, name))},
    {"__qualname__", get_string_field, set_string_field, nullptr, offset_of(offsetof(FunctionObject, qualname))},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_no_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_no_defaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module), 0, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(FunctionObject, globals), Py_READONLY, nullptr},
    {"__code__", Py_T_OBJECT_EX, offsetof(FunctionObject, code), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "_tesk_shared_types_v2.tesk_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// What this module family writes into each type it makes with the shared metatype: C memory
// behind the type object that Python code can neither reach nor fill (a class made from Python
// with this metatype has it zeroed).
struct FamilyMark {
    std::uint64_t magic;
    const PyObject* self;
};

constexpr std::uint64_t family_magic = 0x3176'5f6b'7365'74ULL;  // "tesk_v1"

PyType_Slot metatype_slots[] = {{0, nullptr}};

PyType_Spec metatype_spec = {
    "_tesk_shared_types_v2.tesk_metatype",
    -static_cast<int>(sizeof(FamilyMark)),  // type data of that size after the base's layout
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    metatype_slots,
};

bool has_flags(PyTypeObject* type, unsigned long flags) noexcept { return (type->tp_flags & flags) == flags; }

constexpr Py_ssize_t align_for_type_data(Py_ssize_t size) noexcept {
    constexpr Py_ssize_t alignment = alignof(std::max_align_t);
    return (size + alignment - 1) / alignment * alignment;
}

// The shared dictionary is Python's to change, so a type found there is taken by its identity,
// never by its size alone: a same-size Python class would receive raw C pointers in its slots.
// No class statement makes an immutable type, so this is the metatype our family made.
bool is_family_metatype(PyObject* obj) noexcept {
    if (!PyType_CheckExact(obj)) return false;
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(obj);
    const Py_ssize_t size = align_for_type_data(PyType_Type.tp_basicsize) +
                            align_for_type_data(static_cast<Py_ssize_t>(sizeof(FamilyMark)));
    return has_flags(type, Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_IMMUTABLETYPE) && !has_flags(type, Py_TPFLAGS_BASETYPE) &&
           type->tp_base == &PyType_Type && type->tp_basicsize == size &&
           std::strcmp(type->tp_name, metatype_spec.name) == 0;
}

FamilyMark* family_mark(PyObject* type, PyObject* metatype) noexcept {
    return static_cast<FamilyMark*>(PyObject_GetTypeData(type, reinterpret_cast<PyTypeObject*>(metatype)));
}

// `metatype` has passed is_family_metatype, so a type of it has the mark's memory.
bool is_family_function_type(PyObject* obj, PyObject* metatype) noexcept {
    if (Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(metatype)) return false;
    const FamilyMark* mark = family_mark(obj, metatype);
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(obj);
    return mark && mark->magic == family_magic && mark->self == obj && has_flags(type, function_spec.flags) &&
           type->tp_basicsize == static_cast<Py_ssize_t>(sizeof(FunctionObject)) &&
           std::strcmp(type->tp_name, function_spec.name) == 0;
}

PyObject* make_function_type(PyObject* metatype) noexcept {
    Ref type = Ref::steal(
        PyType_FromMetaclass(reinterpret_cast<PyTypeObject*>(metatype), nullptr, &function_spec, nullptr));
    if (!type) return nullptr;
    FamilyMark* mark = family_mark(type.get(), metatype);
    if (!mark) return nullptr;
    mark->magic = family_magic;
    mark->self = type.get();
    return type.release();
}

// The type published under `short_name`, or `create()`'s type once published if none is there
// yet (insert-if-absent, so concurrent initialisations agree on one type). A type that anyone
// else put there, another initialisation or Python code, must pass `is_ours`.
template <typename Create, typename IsOurs>
Ref shared_type(PyObject* dict, const char* short_name, Create create, IsOurs is_ours) noexcept {
    Ref key = Ref::steal(PyUnicode_InternFromString(short_name));
    if (!key) return Ref();
    PyObject* found = nullptr;
    const int present = PyDict_GetItemRef(dict, key.get(), &found);
    if (present < 0) return Ref();
    Ref shared = Ref::steal(found);
    bool created_here = false;
    if (!present) {
        Ref candidate = Ref::steal(create());
        if (!candidate) return Ref();
        if (PyDict_SetDefaultRef(dict, key.get(), candidate.get(), &found) < 0) return Ref();
        shared = Ref::steal(found);
        created_here = shared.get() == candidate.get();
    }
    if (!created_here && !is_ours(shared.get())) {
        PyErr_Format(PyExc_TypeError,
                     "Shared type %.200s.%.200s is not the type this module creates (found a "
                     "%.200s object), try recompiling",
                     shared_types_module_name, short_name, Py_TYPE(shared.get())->tp_name);
        return Ref();
    }
    return shared;
}

}  // namespace

PyTypeObject* get_shared_function_type() noexcept {
    Ref module = Ref::steal(PyImport_AddModuleRef(shared_types_module_name));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());

    Ref metatype = shared_type(
        dict, metatype_short_name,
        [] { return PyType_FromSpecWithBases(&metatype_spec, reinterpret_cast<PyObject*>(&PyType_Type)); },
        is_family_metatype);
    if (!metatype) return nullptr;
    PyObject* meta = metatype.get();
    Ref function = shared_type(
        dict, function_short_name, [meta] { return make_function_type(meta); },
        [meta](PyObject* obj) { return is_family_function_type(obj, meta); });
    return reinterpret_cast<PyTypeObject*>(function.release());
}

PyObject* new_function(FunctionImpl impl, PyTypeObject* owner, PyObject* name, PyObject* qualname,
                       PyObject* code) noexcept {
    FunctionObject* function = PyObject_GC_New(FunctionObject, state.function_type);
    if (!function) return nullptr;
    function->vectorcall = function_vectorcall;
    function->impl = impl;
    function->owner = Py_XNewRef(reinterpret_cast<PyObject*>(owner));
    function->name = Py_NewRef(name);
    function->qualname = Py_NewRef(qualname);
    function->module = Py_NewRef(state.names.module_name);
    function->globals = Py_NewRef(state.namespace_dict);
    function->code = Py_NewRef(code);
    function->dict = nullptr;
    function->annotations = nullptr;
    PyObject_GC_Track(function);
    return reinterpret_cast<PyObject*>(function);
}

}  // namespace tesk
