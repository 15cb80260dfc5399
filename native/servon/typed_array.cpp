// Typed arrays: the ndarray type tests and the float64 views held while a call runs.
#include "servon.hpp"

#include <numpy/ndarraytypes.h>

namespace tesk {

namespace {

// 1 when `obj` is None or an ndarray (subclasses included), 0 when not, -1 on error.
int is_array_or_none(PyObject* obj) noexcept {
    if (obj == Py_None) return 1;
    PyTypeObject* ndarray = state.ndarray_type;
    if (!ndarray) {
        PyErr_SetString(PyExc_SystemError, "Missing type object");
        return -1;
    }
    PyTypeObject* type = Py_TYPE(obj);
    return type == ndarray || PyType_IsSubtype(type, ndarray);
}

constexpr int request_flags = PyBUF_FORMAT | PyBUF_STRIDES;  // 28: strided, read-only accepted
static_assert(request_flags == 28);

int validate_buffer(const Py_buffer& buffer, int ndim) noexcept {
    if (buffer.ndim != ndim) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", ndim,
                     buffer.ndim);
        return -1;
    }
    if (check_float64_format(buffer.format) < 0) return -1;
    if (buffer.itemsize != 8) {
        PyErr_Format(PyExc_ValueError, "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)",
                     buffer.itemsize, buffer.itemsize > 1 ? "s" : "", "float64_t", static_cast<Py_ssize_t>(8), "s");
        return -1;
    }
    return 0;
}

// True for an exact ndarray of native float64 with `ndim` dimensions: NumPy exports it as "d"
// with item size 8, so requesting the buffer would only confirm what its header says.
bool is_plain_float64_array(PyObject* obj, int ndim) noexcept {
    if (Py_TYPE(obj) != state.ndarray_type) return false;
    PyArrayObject* array = reinterpret_cast<PyArrayObject*>(obj);
    const PyArray_Descr* descr = PyArray_DESCR(array);
    return PyArray_NDIM(array) == ndim && descr->type_num == NPY_DOUBLE && PyArray_ISNBO(descr->byteorder);
}

// The length of a validated array: its own first dimension. An ndarray subclass may export some
// other object's buffer, so the buffer's shape is the fallback only for arrays without one.
Py_ssize_t first_extent(PyObject* obj, const Py_buffer& buffer) noexcept {
    if (PyObject_TypeCheck(obj, state.ndarray_type)) {
        PyArrayObject* array = reinterpret_cast<PyArrayObject*>(obj);
        if (PyArray_NDIM(array) >= 1) return PyArray_DIM(array, 0);
    }
    if (buffer.ndim == 0) return 0;
    // An exporter may omit the shape of a one-dimensional buffer; its length then says it.
    if (!buffer.shape) return buffer.itemsize ? buffer.len / buffer.itemsize : 0;
    return buffer.shape[0];
}

}  // namespace

namespace {

bool is_one_element(PyArrayObject* array) noexcept {
    for (int i = 0; i < PyArray_NDIM(array); ++i) {
        if (PyArray_DIM(array, i) != 1) return false;
    }
    return true;
}

// A weak reference's callback would run when the temporary is freed; writing into it instead
// would keep it alive as the result.
bool has_weak_references(PyObject* obj) noexcept {
    const Py_ssize_t offset = Py_TYPE(obj)->tp_weaklistoffset;
    return offset > 0 && *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
}

}  // namespace

bool is_reusable_temporary(PyObject* temporary, PyObject* operand) noexcept {
    if (Py_REFCNT(temporary) != 1 || Py_TYPE(temporary) != state.ndarray_type) return false;
    PyArrayObject* array = reinterpret_cast<PyArrayObject*>(temporary);
    constexpr int owned = NPY_ARRAY_OWNDATA | NPY_ARRAY_WRITEABLE | NPY_ARRAY_C_CONTIGUOUS;
    // NumPy runs another inner loop for one-element in-place operations, which keeps the other
    // operand's NaN payload: the bits would differ.
    if (!is_plain_float64_array(temporary, PyArray_NDIM(array)) || (PyArray_FLAGS(array) & owned) != owned ||
        is_one_element(array) || has_weak_references(temporary)) {
        return false;
    }
    if (PyFloat_CheckExact(operand)) return true;
    if (!is_plain_float64_array(operand, PyArray_NDIM(array))) return false;
    const npy_intp* dims = PyArray_DIMS(array);
    const npy_intp* operand_dims = PyArray_DIMS(reinterpret_cast<PyArrayObject*>(operand));
    for (int i = 0; i < PyArray_NDIM(array); ++i) {
        if (dims[i] != operand_dims[i]) return false;
    }
    return true;
}

int check_array_argument(PyObject* obj, const char* name) noexcept {
    const int ok = is_array_or_none(obj);
    if (ok < 0) return -1;
    if (!ok) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                     "numpy.ndarray", Py_TYPE(obj)->tp_name);
        return -1;
    }
    return 0;
}

int check_array_value(PyObject* obj) noexcept {
    const int ok = is_array_or_none(obj);
    if (ok < 0) return -1;
    if (!ok) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj)->tp_name, "numpy.ndarray");
        return -1;
    }
    return 0;
}

Float64View::~Float64View() { release_float64_view(*this); }

int acquire_float64_view(PyObject* obj, int ndim, Float64View& view) noexcept {
    release_float64_view(view);
    if (obj == Py_None) return 0;
    if (is_plain_float64_array(obj, ndim)) {
        view.owner_ = Py_NewRef(obj);
        view.length_ = ndim > 0 ? PyArray_DIM(reinterpret_cast<PyArrayObject*>(obj), 0) : 0;
        return 0;
    }
    auto* buffer = static_cast<Py_buffer*>(PyMem_Calloc(1, sizeof(Py_buffer)));
    if (!buffer) {
        PyErr_NoMemory();
        return -1;
    }
    if (PyObject_GetBuffer(obj, buffer, request_flags) < 0) {
        PyMem_Free(buffer);
        return -1;
    }
    view.buffer_ = buffer;
    view.owner_ = Py_NewRef(obj);
    if (validate_buffer(*buffer, ndim) < 0) {
        release_float64_view(view);
        return -1;
    }
    view.length_ = first_extent(obj, *buffer);
    return 0;
}

void release_float64_view(Float64View& view) noexcept {
    if (view.buffer_) {
        PyBuffer_Release(view.buffer_);
        PyMem_Free(view.buffer_);
        view.buffer_ = nullptr;
    }
    Py_CLEAR(view.owner_);
    view.length_ = 0;
}

}  // namespace tesk
