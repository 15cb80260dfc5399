// The open-loop fit's compiled passes (fit_kernel.cpp), registered by module.cpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tesk::control {

// _fit_block_means(y, edges, threads) -> (mean, top, low)
PyObject* fit_block_means(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept;
// _fit_fopdt_normal(theta, index, mean, count, change_time, change, origin, h, threads) -> (cost, jtj, grad, projection)
PyObject* fit_fopdt_normal(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept;
// _fit_misfit(t, y, gain, offset, taus, delay, change_time, change, h, threads)
//     -> (squares, differences, transient, peak)
PyObject* fit_misfit(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept;

}  // namespace tesk::control
