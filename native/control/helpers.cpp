// tesk.control's Python helpers as the compiled part holds them: handed over once at import by
// tesk.control (_set_helpers), read by the methods that forward to them.
#include "control.hpp"

#include <iterator>

namespace tesk::control {

namespace {

const char* const helper_names[] = {"from_standard", "to_control", "loop_positions"};
constexpr int helper_count = static_cast<int>(std::size(helper_names));
// The module lives until the process ends (one interpreter): so do these references.
PyObject* helpers[helper_count] = {};

}  // namespace

Ref helper(Helper which) noexcept {
    const int index = static_cast<int>(which);
    if (!helpers[index]) {
        // tesk._control imported on its own: tesk.control hands the helpers over as it imports.
        Ref package = Ref::steal(PyImport_ImportModule("tesk.control"));
        if (!package) return Ref();
    }
    if (!helpers[index]) {
        PyErr_Format(PyExc_RuntimeError, "tesk.control has not handed over its helper %s", helper_names[index]);
        return Ref();
    }
    return Ref::borrow(helpers[index]);
}

PyObject* set_helpers(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* values[helper_count];
    if (bind_fast("_set_helpers", helper_names, helper_count, 0, helper_count, args, nargs, kwnames, values) < 0) {
        return nullptr;
    }
    for (int i = 0; i < helper_count; ++i) {
        if (!PyCallable_Check(values[i])) {
            PyErr_Format(PyExc_TypeError, "_set_helpers(): %s must be callable", helper_names[i]);
            return nullptr;
        }
    }
    // All are checked before any is replaced; the old ones are released last.
    PyObject* old[helper_count];
    for (int i = 0; i < helper_count; ++i) {
        old[i] = helpers[i];
        helpers[i] = Py_NewRef(values[i]);
    }
    for (PyObject* previous : old) Py_XDECREF(previous);
    Py_RETURN_NONE;
}

}  // namespace tesk::control
