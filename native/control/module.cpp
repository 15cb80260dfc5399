// tesk.control's compiled part, tesk._control: the module definition and its exec step (NumPy
// binding, the PID type, the reconstructor). The tesk.control package re-exports what it holds.
#define TESK_CONTROL_BINDS_NUMPY
#include "control.hpp"
#include "core/dispatch.hpp"
#include "fit_kernel.hpp"

namespace tesk::control {

// Null until module_exec stores its strong reference to the Python-level `_reconstruct` here.
PyObject* reconstruct_function = nullptr;

namespace {

// Fills NumPy's C API table, without which the array calls of this extension would go through null
// pointers. On failure the ImportError set here replaces the one NumPy raised.
int bind_numpy() noexcept {
    if (_import_array() >= 0) return 0;
    PyErr_SetString(PyExc_ImportError,
                    "tesk.control needs NumPy's C array API and could not bind it: install a NumPy 2.x "
                    "that imports cleanly");
    return -1;
}

// The casts go through void (*)() because the functions take more arguments than PyCFunction
// declares; the METH_ flags tell Python the real signature. The entries with METH_FASTCALL alone
// accept positional arguments only.
PyMethodDef module_functions[] = {
    {"_reconstruct", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reconstruct)),
     METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("_reconstruct(cls, version, state)\n--\n\nRebuilds a pickled PID; the state is validated.")},
    {"_set_helpers", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_helpers)),
     METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("_set_helpers(*, from_standard, to_control, loop_positions)\n--\n\nHands over the Python helpers "
               "the compiled PID calls (tesk.control does at import).")},
    {"_simulate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(simulate_block)),
     METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("_simulate(pid, plant, setpoint, disturbance, noise, first, steps, total_steps, records, metrics, "
               "band, divergence, threads)\n--\n\nRuns one block of steps of tesk.control.simulate in place.")},
    {"_fit_block_means", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fit_block_means)), METH_FASTCALL,
     PyDoc_STR("_fit_block_means(y, edges, threads)\n--\n\nThe fit's block means of y and each loop's largest and "
               "smallest sample.")},
    {"_fit_fopdt_normal", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fit_fopdt_normal)), METH_FASTCALL,
     PyDoc_STR("_fit_fopdt_normal(theta, index, mean, count, change_time, change, origin, h, threads)\n--\n\n"
               "The first-order fit's cost and normal equations per loop over the blocks of a uniform grid.")},
    {"_fit_misfit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fit_misfit)), METH_FASTCALL,
     PyDoc_STR("_fit_misfit(t, y, gain, offset, taus, delay, change_time, change, h, threads)\n--\n\n"
               "The fitted models' misfit sums against every sample.")},
    {nullptr, nullptr, 0, nullptr},
};

// Runs once the module object exists. NumPy is bound first, so that later steps may use its API.
// Each failure returns -1 with the exception set, which makes the import fail.
int module_exec(PyObject* module) noexcept {
    if (bind_numpy() < 0 || intern_step_names() < 0 || PyType_Ready(&pid_type) < 0) return -1;
    // AddObjectRef takes its own reference, so the static type's count stays balanced on failure
    // too.
    if (PyModule_AddObjectRef(module, "PID", reinterpret_cast<PyObject*>(&pid_type)) < 0) return -1;
    if (add_simulation_names(module) < 0) return -1;
    // The kernels' instruction set, chosen here once for the process (TESK_DISPATCH=generic forces
    // the baseline), named for tests and bug reports.
    if (PyModule_AddStringConstant(module, "_dispatch", dispatch::target_name(dispatch::selected())) < 0) return -1;
    PyObject* function = PyObject_GetAttrString(module, "_reconstruct");
    if (!function) return -1;
    // Pickles name the reconstructor by the public package, where it is re-exported, so that they
    // do not depend on which file the compiled part lives in.
    PyObject* public_name = PyUnicode_FromString("tesk.control");
    if (!public_name || PyObject_SetAttrString(function, "__module__", public_name) < 0) {
        Py_XDECREF(public_name);
        Py_DECREF(function);
        return -1;
    }
    Py_DECREF(public_name);
    // Hands the reference from GetAttrString over to the global, so there is no decref of
    // `function` on this path. The macro stores the new pointer before it releases an old one.
    Py_XSETREF(reconstruct_function, function);
    return 0;
}

// Subinterpreters are refused: the PID type and reconstruct_function are process-wide globals,
// which a second interpreter would share and overwrite.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

// The size of 0 means no per-module state, as the state lives in C++ globals.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "tesk._control",
    PyDoc_STR("Vectorised PID loops for real actuators: output limits, anti-windup, derivative filter, "
              "set-point weights and bumpless transfer, on one fused pass over float64 arrays."),
    0,
    module_functions,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace tesk::control

// Multi-phase initialisation: only the definition is returned here, and the import machinery then
// creates the module and runs module_exec through its slot.
PyMODINIT_FUNC PyInit__control() { return PyModuleDef_Init(&tesk::control::module_definition); }
