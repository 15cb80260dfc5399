// Operands of the fused element loops, shared by the package's extension modules: which arrays a
// loop may read and write through raw pointers, the floating-point status the loops are judged
// by, and the release of the interpreter's lock around long loops.
//
// Everything here reads array headers through NumPy's inline accessors only, so it needs no
// NumPy API table and serves every module that includes it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <numpy/ndarraytypes.h>

#include <cfenv>
#include <cstdint>

// x86-64 keeps the flags of its double operations in MXCSR, which one instruction reads.
#if defined(__SSE2__) || defined(_M_X64)
#include <xmmintrin.h>
#define TESK_FLAGS_IN_MXCSR 1
#endif

namespace tesk::fused {

inline PyArrayObject* as_array(PyObject* obj) noexcept { return reinterpret_cast<PyArrayObject*>(obj); }

// An exact ndarray (no subclass) of native-order float64 with `ndim` dimensions, aligned and
// C-contiguous: its elements are `size` doubles in a row at its data pointer. `ndarray_type` must
// be NumPy's own array type, taken from the bound C API, never from a Python attribute.
inline bool is_dense_float64(PyObject* obj, PyTypeObject* ndarray_type, int ndim) noexcept {
    if (Py_TYPE(obj) != ndarray_type) return false;
    PyArrayObject* array = as_array(obj);
    const PyArray_Descr* descr = PyArray_DESCR(array);
    constexpr int layout = NPY_ARRAY_ALIGNED | NPY_ARRAY_C_CONTIGUOUS;
    return PyArray_NDIM(array) == ndim && descr->type_num == NPY_DOUBLE && PyArray_ISNBO(descr->byteorder) &&
           (PyArray_FLAGS(array) & layout) == layout;
}

inline bool is_writeable(PyObject* obj) noexcept { return (PyArray_FLAGS(as_array(obj)) & NPY_ARRAY_WRITEABLE) != 0; }

inline bool same_shape(PyObject* a, PyObject* b) noexcept {
    PyArrayObject* x = as_array(a);
    PyArrayObject* y = as_array(b);
    if (PyArray_NDIM(x) != PyArray_NDIM(y)) return false;
    for (int i = 0; i < PyArray_NDIM(x); ++i) {
        if (PyArray_DIM(x, i) != PyArray_DIM(y, i)) return false;
    }
    return true;
}

inline npy_intp element_count(PyObject* obj) noexcept {
    PyArrayObject* array = as_array(obj);
    npy_intp count = 1;
    for (int i = 0; i < PyArray_NDIM(array); ++i) count *= PyArray_DIM(array, i);
    return count;
}

inline double* data_of(PyObject* obj) noexcept { return static_cast<double*>(PyArray_DATA(as_array(obj))); }

// True when the element bytes of two dense arrays intersect. Empty arrays share nothing.
inline bool shares_memory(PyObject* a, PyObject* b) noexcept {
    const npy_intp na = element_count(a);
    const npy_intp nb = element_count(b);
    if (na == 0 || nb == 0) return false;
    const auto start_a = reinterpret_cast<std::uintptr_t>(data_of(a));
    const auto start_b = reinterpret_cast<std::uintptr_t>(data_of(b));
    const auto end_a = start_a + static_cast<std::uintptr_t>(na) * sizeof(double);
    const auto end_b = start_b + static_cast<std::uintptr_t>(nb) * sizeof(double);
    return start_a < end_b && start_b < end_a;
}

// ---------------------------------------------------------------------------------------------
// Floating-point status. NumPy reports these four after each of its loops according to its error
// state; a fused loop that raised any of them must leave the reporting to NumPy's own path.

constexpr int reported_flags = FE_DIVBYZERO | FE_OVERFLOW | FE_INVALID | FE_UNDERFLOW;

// Testing the flags is cheap and clearing them is not (it rewrites the whole x87 environment), so
// they are cleared only when one is raised.
inline void clear_reported_flags() noexcept {
    if (std::fetestexcept(reported_flags)) std::feclearexcept(reported_flags);
}
inline bool reported_flags_raised() noexcept { return std::fetestexcept(reported_flags) != 0; }

// The same for the fused loops, read the cheapest way each architecture has. x86-64 computes
// every double operation in SSE registers, so one read of MXCSR serves instead of the x87 status
// and MXCSR that fetestexcept reads; elsewhere (aarch64's FPSR, for one) fetestexcept reads the
// one register there is.
#if defined(TESK_FLAGS_IN_MXCSR)
constexpr unsigned sse_reported_flags = 0x01 | 0x04 | 0x08 | 0x10;  // invalid, divide, overflow, underflow

inline void clear_reported_loop_flags() noexcept {
    const unsigned csr = _mm_getcsr();
    if (csr & sse_reported_flags) _mm_setcsr(csr & ~sse_reported_flags);
}
inline bool reported_loop_flags_raised() noexcept { return (_mm_getcsr() & sse_reported_flags) != 0; }
#else
inline void clear_reported_loop_flags() noexcept { clear_reported_flags(); }
inline bool reported_loop_flags_raised() noexcept { return reported_flags_raised(); }
#endif
// The names the servon fast path calls them by.
inline void clear_reported_sse_flags() noexcept { clear_reported_loop_flags(); }
inline bool reported_sse_flags_raised() noexcept { return reported_loop_flags_raised(); }

// ---------------------------------------------------------------------------------------------
// The interpreter's lock

// Loops over at least this many elements run with the lock released, so that threads driving
// different controllers overlap; below it the release costs more than the loop.
constexpr npy_intp release_lock_threshold = 1 << 14;

// Releases the interpreter's lock for its lifetime when asked to. No Python object may be touched
// while it is released; the caller holds strong references to every array the loop reads.
class LockRelease {
public:
    explicit LockRelease(bool release) noexcept : saved_(release ? PyEval_SaveThread() : nullptr) {}
    LockRelease(const LockRelease&) = delete;
    LockRelease& operator=(const LockRelease&) = delete;
    ~LockRelease() {
        if (saved_) PyEval_RestoreThread(saved_);
    }

private:
    PyThreadState* saved_;
};

}  // namespace tesk::fused
