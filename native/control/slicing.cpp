// tesk.control.PID's indexing, pid[index]: a controller of a subset of the loops, built by the
// Python helper tesk.control._slicing from the pickled form, so that every option and state the
// pickled form carries is sliced alike.
#include "control.hpp"

namespace tesk::control {

PyObject* pid_subscript(PyObject* self, PyObject* key) noexcept {
    Ref module = Ref::steal(PyImport_ImportModule("tesk.control._slicing"));
    if (!module) return nullptr;
    Ref take = Ref::steal(PyObject_GetAttrString(module.get(), "take_pid"));
    if (!take) return nullptr;
    return PyObject_CallFunctionObjArgs(take.get(), self, key, nullptr);
}

}  // namespace tesk::control
