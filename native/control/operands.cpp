// tesk.control: Python values into the operands of the fused loop (scalars, dense arrays, one
// conversion and broadcast for anything else), element checks, and fast-call argument binding.
#include "control.hpp"
#include "core/fused.hpp"

#include <cmath>
#include <cstring>

namespace tesk::control {

namespace {

// A function, not a constant: PyArray_Type is looked up in NumPy's API table, which is filled only
// when the module's exec step binds NumPy.
PyTypeObject* ndarray_type() noexcept { return &PyArray_Type; }

// Asks for the exact shape, with no broadcasting: an array of shape (1,) fails for a controller of
// shape (5,) and takes the converting path of load_input.
bool is_dense_of_shape(PyObject* obj, const Shape& shape) noexcept {
    if (!fused::is_dense_float64(obj, ndarray_type(), shape.ndim)) return false;
    PyArrayObject* array = fused::as_array(obj);
    for (int i = 0; i < shape.ndim; ++i) {
        if (PyArray_DIM(array, i) != shape.dims[i]) return false;
    }
    return true;
}

Shape shape_of(PyArrayObject* array) noexcept {
    Shape shape;
    shape.ndim = PyArray_NDIM(array);
    for (int i = 0; i < shape.ndim; ++i) shape.dims[i] = PyArray_DIM(array, i);
    shape.size = PyArray_SIZE(array);
    return shape;
}

// One-way broadcasting, compared from the last dimension backwards: only `from` may stretch. (3,
// 1) fits (2, 3, 4), since 1 stretches to 4, 3 equals 3 and the leading 2 is absent. (5,) does not
// fit (1,), as the controller's shape never grows.
bool broadcasts_into(const Shape& from, const Shape& to) noexcept {
    if (from.ndim > to.ndim) return false;
    for (int i = 1; i <= from.ndim; ++i) {
        const npy_intp f = from.dims[from.ndim - i];
        if (f != 1 && f != to.dims[to.ndim - i]) return false;
    }
    return true;
}

// Returns -1 on both paths, so callers can return its result directly. If a shape tuple cannot be
// built, the exception from that failure stands instead of the ValueError.
int raise_not_broadcasting(const char* name, const Shape& from, const Shape& to) noexcept {
    Ref given = shape_tuple(from);
    Ref wanted = shape_tuple(to);
    if (!given || !wanted) return -1;
    PyErr_Format(PyExc_ValueError, "%s has shape %R, which does not broadcast to the controller's shape %R", name,
                 given.get(), wanted.get());
    return -1;
}

// NaN fails the bare `x > 0.0` cases as well, because comparisons with NaN are false; infinity
// passes those. A new Check needs a case both here and in requirement(), or it rejects every value
// with an empty explanation.
bool passes(double x, Check check) noexcept {
    switch (check) {
    case Check::finite: return std::isfinite(x);
    case Check::non_negative: return std::isfinite(x) && x >= 0.0;
    case Check::positive_or_inf: return x > 0.0;
    case Check::not_infinite: return !std::isinf(x);
    case Check::not_nan: return !std::isnan(x);
    case Check::finite_positive: return std::isfinite(x) && x > 0.0;
    case Check::rate_limit: return x > 0.0;
    }
    return false;
}

const char* requirement(Check check) noexcept {
    switch (check) {
    case Check::finite: return "must be finite";
    case Check::non_negative: return "must be finite and >= 0";
    case Check::positive_or_inf: return "must be > 0 (inf: no tracking)";
    case Check::not_infinite: return "must not be infinite (NaN: no sample yet)";
    case Check::not_nan: return "must not be NaN";
    case Check::finite_positive: return "must be finite and > 0";
    case Check::rate_limit: return "must be > 0 (None or inf: no limit)";
    }
    return "";
}

// Keyword names at call sites are compact ASCII strings: their bytes are compared directly.
bool keyword_is(PyObject* key, const char* name) noexcept {
    // Other string layouts do not keep their characters where the byte comparison below expects
    // them, so CPython does the comparison.
    if (!PyUnicode_IS_COMPACT_ASCII(key)) return PyUnicode_CompareWithASCIIString(key, name) == 0;
    const std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(key));
    const char* text = static_cast<const char*>(PyUnicode_DATA(key));
    // The first character tells most names apart; names are never empty.
    return length > 0 && text[0] == name[0] && std::strlen(name) == length && std::memcmp(text, name, length) == 0;
}

}  // namespace

bool same_dims(const Shape& a, const Shape& b) noexcept {
    if (a.ndim != b.ndim) return false;
    for (int i = 0; i < a.ndim; ++i) {
        if (a.dims[i] != b.dims[i]) return false;
    }
    return true;
}

// Gives an empty Ref with the Python exception set when an allocation fails. SET_ITEM steals
// `dim`, so the loop has nothing to release, and a partly filled tuple may be dropped as it is.
Ref shape_tuple(const Shape& shape) noexcept {
    Ref tuple = Ref::steal(PyTuple_New(shape.ndim));
    if (!tuple) return tuple;
    for (int i = 0; i < shape.ndim; ++i) {
        PyObject* dim = PyLong_FromSsize_t(shape.dims[i]);
        if (!dim) return Ref();
        PyTuple_SET_ITEM(tuple.get(), i, dim);
    }
    return tuple;
}

// The copy refers to the same array object and does not duplicate its elements, so a write through
// one Param would show in the other.
Param Param::copy() const noexcept {
    Param p(value);
    p.array = Ref::borrow(array.get());
    return p;
}

double Param::at(npy_intp i) const noexcept { return array ? fused::data_of(array.get())[i] : value; }

// The second field is the step: 1 walks the array, 0 rereads one value for every loop. The uniform
// case points into this Param itself, so the operand must not outlive it or be used after it is
// moved or reassigned.
kernel::Operand Param::operand() const noexcept {
    if (array) return {fused::data_of(array.get()), 1};
    return {&value, 0};
}

// NumPy leaves the new memory uninitialised, hence the fill. `shape.size` must be the product of
// the dims, since it bounds the writes; an empty shape writes nothing.
Ref new_state_array(const Shape& shape, double fill) noexcept {
    Ref array = Ref::steal(PyArray_SimpleNew(shape.ndim, const_cast<npy_intp*>(shape.dims), NPY_DOUBLE));
    if (!array) return array;
    double* data = fused::data_of(array.get());
    for (npy_intp i = 0; i < shape.size; ++i) data[i] = fill;
    return array;
}

Ref copy_array(PyObject* array) noexcept {
    // Our own arrays are dense float64: a copy of their bytes, made without releasing the lock
    // (NumPy's copy may release it for large arrays) and always of exact type numpy.ndarray.
    PyArrayObject* source = fused::as_array(array);
    Ref copy = Ref::steal(PyArray_SimpleNew(PyArray_NDIM(source), PyArray_DIMS(source), NPY_DOUBLE));
    if (!copy) return copy;
    const npy_intp count = PyArray_SIZE(source);
    if (count > 0) std::memcpy(fused::data_of(copy.get()), fused::data_of(array), count * sizeof(double));
    return copy;
}

// Decides whether a converted array may be kept without a copy. Nobody else may be able to reach
// its memory: it is not the caller's object, has no second reference, no base array that owns the
// data, and no weak reference that could be turned into a strong one. It must also own its buffer
// and be writeable.
bool is_private(PyObject* converted, PyObject* given) noexcept {
    if (converted == given || Py_TYPE(converted) != &PyArray_Type || Py_REFCNT(converted) != 1) return false;
    PyArrayObject* array = fused::as_array(converted);
    const auto* fields = reinterpret_cast<const PyArrayObject_fields*>(array);
    constexpr int owned = NPY_ARRAY_OWNDATA | NPY_ARRAY_WRITEABLE;
    return PyArray_BASE(array) == nullptr && fields->weakreflist == nullptr && (PyArray_FLAGS(array) & owned) == owned;
}

// Hands out a copy of an array, so that Python code changing the result cannot alter the stored
// parameter behind its checks.
Ref param_object(const Param& param) noexcept {
    if (param.array) return copy_array(param.array.get());
    return Ref::steal(PyFloat_FromDouble(param.value));
}

Ref as_real_array(PyObject* obj, const char* name) noexcept {
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || obj == Py_None) {
        PyErr_Format(PyExc_TypeError, "%s must be a real number or an array of real numbers, not %.200s", name,
                     Py_TYPE(obj)->tp_name);
        return Ref();
    }
    // Converted first with the type NumPy infers, so that the kind can be checked before anything
    // is forced to float64.
    Ref natural = Ref::steal(PyArray_FromAny(obj, nullptr, 0, 0, 0, nullptr));
    if (!natural) {
        // Ragged sequences and similar: NumPy's own ValueError says why; other failures become
        // the argument's TypeError.
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) return Ref();
        if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            // Takes the pending exception out of the thread state, so that the new one can be
            // formatted from it; the new one is then fetched in turn to attach the cause, and
            // raised again.
            PyObject* cause = PyErr_GetRaisedException();
            PyErr_Format(PyExc_ValueError, "%s is not a valid array of real numbers: %S", name, cause);
            PyObject* raised = PyErr_GetRaisedException();
            PyException_SetCause(raised, cause);  // steals `cause`
            PyErr_SetRaisedException(raised);
            return Ref();
        }
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s must be a real number or an array of real numbers, not %.200s", name,
                     Py_TYPE(obj)->tp_name);
        return Ref();
    }
    const char kind = PyArray_DESCR(fused::as_array(natural.get()))->kind;
    // Booleans, signed and unsigned integers and floats pass. Complex, object, text and date
    // arrays stop here, because the forced cast below would otherwise accept some of them,
    // dropping imaginary parts for example.
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
        PyErr_Format(PyExc_TypeError, "%s must be a real number or an array of real numbers, not %.200s", name,
                     Py_TYPE(obj)->tp_name);
        return Ref();
    }
    PyArray_Descr* float64 = PyArray_DescrFromType(NPY_DOUBLE);  // stolen below
    // The forced cast allows narrowing: the int64 value 2**53 + 1 becomes 2**53. An array that
    // already meets the requirements comes back as the same object, so callers must not assume
    // that the result is a new one.
    return Ref::steal(PyArray_FromArray(fused::as_array(natural.get()), float64,
                                        NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST));
}

// Two-way broadcasting that grows `into` by one array, missing leading dimensions counting as 1.
// With (3, 1) given and (4,) so far, the last pair 1 and 4 gives 4, the next pair 3 and 1 gives 3:
// the result is (3, 4), size 12. `into` is unchanged on error.
int broadcast_shapes(PyArrayObject* array, const char* name, Shape& into) noexcept {
    const Shape from = shape_of(array);
    const int ndim = from.ndim > into.ndim ? from.ndim : into.ndim;
    Shape result;
    result.ndim = ndim;
    result.size = 1;
    for (int i = 1; i <= ndim; ++i) {
        const npy_intp a = i <= from.ndim ? from.dims[from.ndim - i] : 1;
        const npy_intp b = i <= into.ndim ? into.dims[into.ndim - i] : 1;
        if (a != b && a != 1 && b != 1) {
            Ref given = shape_tuple(from);
            Ref others = shape_tuple(into);
            if (given && others) {
                PyErr_Format(PyExc_ValueError,
                             "%s has shape %R, which does not broadcast with the shape %R of the options before it",
                             name, given.get(), others.get());
            }
            return -1;
        }
        // Not a maximum: a dimension of 1 against 0 must give 0, so that empty arrays stay empty.
        result.dims[ndim - i] = a == 1 ? b : a;
        result.size *= result.dims[ndim - i];
    }
    into = result;
    return 0;
}

// Tries the cheap forms first: exact float, exact int, then a dense array of the right shape, used
// in place. Anything else is converted and broadcast. The uniform operand points at `input.value`,
// so `input` must stay where it is while the operand is used.
int load_input(PyObject* obj, const Shape& shape, const char* name, Input& input) noexcept {
    input.operand = {&input.value, 0};
    if (PyFloat_CheckExact(obj)) {
        input.value = PyFloat_AS_DOUBLE(obj);
        return 0;
    }
    if (PyLong_CheckExact(obj)) {
        input.value = PyLong_AsDouble(obj);
        // -1.0 is also a legitimate value, so only a pending exception, such as the overflow of a
        // huge int, makes it an error.
        return input.value == -1.0 && PyErr_Occurred() ? -1 : 0;
    }
    if (is_dense_of_shape(obj, shape)) {
        // No copy is made: the operand reads the caller's memory and `keep` holds the array alive.
        // `fresh` is false, which makes load_param and load_state copy it before storing.
        input.keep = Ref::borrow(obj);
        input.fresh = false;
        input.operand = {fused::data_of(obj), 1};
        return 0;
    }
    Ref converted = as_real_array(obj, name);
    if (!converted) return -1;
    PyArrayObject* array = fused::as_array(converted.get());
    const Shape from = shape_of(array);
    if (!broadcasts_into(from, shape)) return raise_not_broadcasting(name, from, shape);
    // A single element becomes a uniform value, whatever its number of dimensions. This comes
    // after the broadcast check, so a (1, 1) array is still refused by a controller of shape (5,).
    if (from.size == 1) {
        input.value = fused::data_of(converted.get())[0];
        return 0;
    }
    // The conversion returned the caller's array itself when it was already dense float64; it may
    // also return a view of the caller's memory (a memoryview, an __array__ result kept elsewhere).
    input.fresh = is_private(converted.get(), obj);
    // Fewer or stretched dimensions are written out in full, since the loop steps through an
    // operand by 0 or 1 and cannot repeat part of an array.
    if (!same_dims(from, shape)) {
        Ref spread = Ref::steal(PyArray_SimpleNew(shape.ndim, const_cast<npy_intp*>(shape.dims), NPY_DOUBLE));
        if (!spread || PyArray_CopyInto(fused::as_array(spread.get()), array) < 0) return -1;
        converted = std::move(spread);
        input.fresh = true;
    }
    input.operand = {fused::data_of(converted.get()), 1};
    input.keep = std::move(converted);
    return 0;
}

// A uniform operand has one element to test, and none when `count` is 0. Callers that want it
// tested regardless pass 1 as the count.
int check_operand(const kernel::Operand& operand, npy_intp count, const char* name, Check check) noexcept {
    const npy_intp n = operand.uniform() ? (count > 0 ? 1 : 0) : count;
    for (npy_intp i = 0; i < n; ++i) {
        if (!passes(operand.at(i), check)) {
            PyErr_Format(PyExc_ValueError, "%s %s", name, requirement(check));
            return -1;
        }
    }
    return 0;
}

int load_param(PyObject* obj, const Shape& shape, const char* name, Check check, Param& out) noexcept {
    Input input;
    if (load_input(obj, shape, name, input) < 0) return -1;
    // A uniform value is checked even for an empty controller, so it can be read back.
    if (check_operand(input.operand, input.operand.uniform() ? 1 : shape.size, name, check) < 0) return -1;
    Param param(input.value);
    if (!input.operand.uniform()) {
        // A private array is adopted; any other is copied, so later writes by the caller cannot
        // change values that have been checked. `out` is assigned only after everything has
        // succeeded, so a failed load leaves the old parameter intact.
        param.array = input.fresh ? std::move(input.keep) : copy_array(input.keep.get());
        if (!param.array) return -1;
    }
    out = std::move(param);
    return 0;
}

// Unlike load_param, a uniform value is spread into a whole array, because each loop's state is
// written separately as it steps. The result shares no memory with the caller's object.
Ref load_state(PyObject* obj, const Shape& shape, const char* name, Check check) noexcept {
    Input input;
    if (load_input(obj, shape, name, input) < 0) return Ref();
    if (check_operand(input.operand, input.operand.uniform() ? 1 : shape.size, name, check) < 0) return Ref();
    if (input.operand.uniform()) return new_state_array(shape, input.value);
    return input.fresh ? std::move(input.keep) : copy_array(input.keep.get());
}

int parse_shape(PyObject* obj, Shape& shape) noexcept {
    Shape result;
    // A plain int n is read as (n,) by one recursive call. Python's bool is a subclass of int, so
    // True gives (1,).
    if (PyLong_Check(obj)) {
        Ref tuple = Ref::steal(PyTuple_Pack(1, obj));
        return tuple ? parse_shape(tuple.get(), shape) : -1;
    }
    if (!PyTuple_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "shape must be a tuple of ints, not %.200s", Py_TYPE(obj)->tp_name);
        return -1;
    }
    const Py_ssize_t ndim = PyTuple_GET_SIZE(obj);
    // Checked before the loop, which writes one entry of the fixed-size dims for each item.
    if (ndim > NPY_MAXDIMS) {
        PyErr_Format(PyExc_ValueError, "shape has %zd dimensions; at most %d are supported", ndim, NPY_MAXDIMS);
        return -1;
    }
    result.ndim = static_cast<int>(ndim);
    for (Py_ssize_t i = 0; i < ndim; ++i) {
        PyObject* item = PyTuple_GET_ITEM(obj, i);
        if (!PyLong_Check(item)) {
            PyErr_Format(PyExc_TypeError, "shape must be a tuple of ints, not a tuple holding %.200s",
                         Py_TYPE(item)->tp_name);
            return -1;
        }
        const Py_ssize_t dim = PyLong_AsSsize_t(item);
        if (dim == -1 && PyErr_Occurred()) {
            if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
                PyErr_Clear();
                PyErr_SetString(PyExc_ValueError, "shape is too large");
            }
            return -1;
        }
        if (dim < 0) {
            PyErr_SetString(PyExc_ValueError, "shape must not have negative dimensions");
            return -1;
        }
        // Keeps the size in bytes, at 8 per double, within npy_intp; dividing avoids the overflow
        // that multiplying first could cause. With 64-bit sizes and a product of 2**40 so far, a
        // dimension of 2**30 leaves a limit of 2**30 - 1, so it is refused. Zero skips the
        // division.
        if (dim != 0 && result.size > NPY_MAX_INTP / 8 / dim) {
            PyErr_SetString(PyExc_ValueError, "shape is too large");
            return -1;
        }
        result.dims[i] = dim;
        result.size *= dim;
    }
    shape = result;
    return 0;
}

// Sorts a fast call's arguments into `values` by the order of `names`. `args` holds the positional
// values, then the keyword values in the order of `kwnames`. The results are borrowed references,
// and an omitted optional argument stays null for the caller to default. `positional` and
// `required` must not exceed `count`.
int bind_fast(const char* function, const char* const* names, int count, int positional, int required,
              PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** values,
              PyObject* const* interned) noexcept {
    for (int i = 0; i < count; ++i) values[i] = nullptr;
    if (nargs > positional) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %d positional arguments (%zd given)", function, positional,
                     nargs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int index = -1;
        // Names are usually interned, so comparing pointers finds most keywords cheaply. A miss
        // proves nothing, as an equal string may be another object, so the text comparison
        // follows.
        for (int i = 0; interned && i < count && index < 0; ++i) {
            if (key == interned[i]) index = i;
        }
        for (int i = 0; i < count && index < 0; ++i) {
            if (keyword_is(key, names[i])) index = i;
        }
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
            return -1;
        }
        // Catches a keyword that repeats a positional argument, since those slots are already
        // filled.
        if (values[index]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, names[index]);
            return -1;
        }
        values[index] = args[nargs + k];
    }
    // The required arguments must be the first ones in `names`.
    for (int i = 0; i < required; ++i) {
        if (!values[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function, names[i]);
            return -1;
        }
    }
    return 0;
}

}  // namespace tesk::control
