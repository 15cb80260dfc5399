// tesk.control.PID's indexing, pid[index]: a controller of a subset of the loops. The Python helper
// loop_positions says which loops the index selects (NumPy's own indexing rules and messages);
// only those loops of every per-loop option and state array are copied.
#include "control.hpp"
#include "core/fused.hpp"

#include <utility>

namespace tesk::control {

namespace {

// The positions as a dense intp array, each inside [0, size), and the shape of the result.
Ref dense_positions(PyObject* given, npy_intp size, Shape& shape) noexcept {
    Ref positions = Ref::steal(PyArray_FromAny(given, PyArray_DescrFromType(NPY_INTP), 0, NPY_MAXDIMS,
                                               NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
    if (!positions) return positions;
    PyArrayObject* array = fused::as_array(positions.get());
    shape.ndim = PyArray_NDIM(array);
    for (int i = 0; i < shape.ndim; ++i) shape.dims[i] = PyArray_DIM(array, i);
    shape.size = PyArray_SIZE(array);
    const auto* data = static_cast<const npy_intp*>(PyArray_DATA(array));
    for (npy_intp i = 0; i < shape.size; ++i) {
        if (data[i] < 0 || data[i] >= size) {
            PyErr_SetString(PyExc_IndexError, "loop_positions gave a position outside the loops");
            return Ref();
        }
    }
    return positions;
}

// Elements `positions` of a dense array of the loops, as a new array of the result's shape.
Ref gather(PyObject* array, const Shape& shape, const npy_intp* positions) noexcept {
    Ref taken = new_state_array(shape, 0.0);
    if (!taken) return taken;
    const double* from = fused::data_of(array);
    double* to = fused::data_of(taken.get());
    for (npy_intp i = 0; i < shape.size; ++i) to[i] = from[positions[i]];
    return taken;
}

int gather_param(Param& param, const Shape& shape, const npy_intp* positions) noexcept {
    if (param.uniform()) return 0;
    Ref taken = gather(param.array.get(), shape, positions);
    if (!taken) return -1;
    param.array = std::move(taken);
    return 0;
}

// The controller of the loops at `positions`: uniform options stay uniform, per-loop ones and
// the state are copied loop by loop. Reads `c` only; runs no Python code.
int take_loops(const Controller& c, const Shape& shape, const npy_intp* positions, Controller& out) noexcept {
    Controller taken;
    taken.shape = shape;
    taken.options = c.options.copy();
    taken.extended = c.extended;
    Options& o = taken.options;
    for (Param* param :
         {&o.kp, &o.ki, &o.kd, &o.setpoint_weight, &o.derivative_weight, &o.derivative_filter, &o.tracking_time,
          &o.tracking_rate, &o.output_low, &o.output_high, &o.integral_low, &o.integral_high, &o.dt, &o.deadband,
          &o.output_rate_limit, &o.setpoint_rate_limit, &o.manual, &o.manual_output}) {
        if (gather_param(*param, shape, positions) < 0) return -1;
    }
    for (const StateSlot& slot : state_slots) {
        if (!(taken.*slot.member = gather((c.*slot.member).get(), shape, positions))) return -1;
    }
    out = std::move(taken);
    return 0;
}

// A subclass instance's attributes come along, as they do through the pickled form.
int copy_instance_dict(PyObject* from, PyObject* to) noexcept {
    Ref dict = instance_dict(from);
    if (!dict) return PyErr_Occurred() ? -1 : 0;
    Ref target = Ref::steal(PyObject_GetAttrString(to, "__dict__"));
    if (!target) return -1;
    return PyDict_Update(target.get(), dict.get());
}

}  // namespace

PyObject* pid_subscript(PyObject* self, PyObject* key) noexcept {
    Ref positions_of = helper(Helper::loop_positions);
    if (!positions_of) return nullptr;
    const Shape shape = as_pid(self)->controller.shape;
    Ref shape_obj = shape_tuple(shape);
    if (!shape_obj) return nullptr;
    Ref given = Ref::steal(PyObject_CallFunctionObjArgs(positions_of.get(), shape_obj.get(), key, nullptr));
    if (!given) return nullptr;
    Shape result;
    Ref positions = dense_positions(given.get(), shape.size, result);
    if (!positions) return nullptr;
    Ref sliced = Ref::steal(pid_allocate(Py_TYPE(self)));
    if (!sliced) return nullptr;
    Controller taken;
    {
        ControllerGuard guard(self);
        if (!guard.held() || still_shaped(self, shape) < 0) return nullptr;
        const auto* at = static_cast<const npy_intp*>(PyArray_DATA(fused::as_array(positions.get())));
        if (take_loops(as_pid(self)->controller, result, at, taken) < 0) return nullptr;
    }
    // The new object is not shared yet: no lock needed. Its fresh arrays leave with `taken`.
    std::swap(as_pid(sliced.get())->controller, taken);
    if (copy_instance_dict(self, sliced.get()) < 0) return nullptr;
    return sliced.release();
}

}  // namespace tesk::control
