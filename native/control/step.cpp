// tesk.control.PID.step: binding, the sample's operands, masks and out=, and one kernel pass; and
// the PidStep built from a Controller and a sample (the simulation runs the same code from its
// own loop).
#include "control.hpp"
#include "core/fused.hpp"

#include <iterator>

namespace tesk::control {

namespace {

// The order matters: these positions index values[] in pid_step and step_keys, and the first five
// match its inputs[] array, which is how check_out_inputs names the operand that overlaps. A new
// name in the middle shifts all three.
const char* const step_names[] = {"setpoint", "measurement", "dt", "feedforward", "track", "out", "where"};
constexpr int step_arity = static_cast<int>(std::size(step_names));
PyObject* step_keys[step_arity] = {};  // interned by the exec step, kept for the process

// The array's own number of dimensions goes into the layout test, so a wrong rank is left to the
// shape comparison below and reported as a ValueError with both shapes. PyArray_NDIM reads array
// fields, hence the PyArray_Check in front of it.
int check_out(PyObject* out, const Shape& shape) noexcept {
    if (!fused::is_dense_float64(out, &PyArray_Type, PyArray_Check(out) ? PyArray_NDIM(fused::as_array(out)) : 0)) {
        PyErr_Format(PyExc_TypeError, "out must be a C-contiguous, aligned float64 numpy.ndarray, not %.200s",
                     Py_TYPE(out)->tp_name);
        return -1;
    }
    Shape given;
    given.ndim = PyArray_NDIM(fused::as_array(out));
    for (int i = 0; i < given.ndim; ++i) given.dims[i] = PyArray_DIM(fused::as_array(out), i);
    if (!same_dims(given, shape)) {
        // The %R fields need real tuples, so the message is formatted only when both were built;
        // the call fails either way.
        Ref a = shape_tuple(given), b = shape_tuple(shape);
        if (a && b) {
            PyErr_Format(PyExc_ValueError, "out has shape %R; the controller's shape is %R", a.get(), b.get());
        }
        return -1;
    }
    if (!fused::is_writeable(out)) {
        PyErr_SetString(PyExc_ValueError, "out is read-only");
        return -1;
    }
    return 0;
}

// pid_step passes all five inputs, given or not. Testing keep first means shares_memory never gets
// a null object, and an operand that is uniform is passed over.
bool overlaps(PyObject* out, const Input& input) noexcept {
    return input.keep && !input.operand.uniform() && fused::shares_memory(out, input.keep.get());
}

// Every array the controller holds, options included: `out=` must overlap none of them.
template <class Visit>
void for_each_held_array(const Controller& c, Visit visit) noexcept {
    for (const StateSlot& slot : state_slots) visit((c.*slot.member).get());
    const Options& o = c.options;
    for (const Param* param :
         {&o.kp, &o.ki, &o.kd, &o.setpoint_weight, &o.derivative_weight, &o.derivative_filter, &o.tracking_time,
          &o.tracking_rate, &o.output_low, &o.output_high, &o.integral_low, &o.integral_high, &o.dt}) {
        if (param->array) visit(param->array.get());
    }
}

int check_out_inputs(PyObject* out, const Input* const* inputs, int count) noexcept {
    for (int i = 0; i < count; ++i) {
        if (overlaps(out, *inputs[i])) {
            PyErr_Format(PyExc_ValueError, "out overlaps %s; pass an array of its own", step_names[i]);
            return -1;
        }
    }
    return 0;
}

// This reads the controller's array references, so pid_step calls it only once the lock is held.
// The visitor cannot stop the walk; after the first hit, `shared ||` skips the remaining memory
// tests.
int check_out_held(PyObject* out, const Controller& c) noexcept {
    bool shared = false;
    for_each_held_array(c, [&](PyObject* held) { shared = shared || fused::shares_memory(out, held); });
    if (shared) {
        PyErr_SetString(PyExc_ValueError, "out overlaps an array the controller holds");
        return -1;
    }
    return 0;
}

}  // namespace

// A boolean array-like that broadcasts to the loop shape, as a dense array of one byte per loop.
Ref load_mask(PyObject* obj, const Shape& shape, const char* name) noexcept {
    // An exact dense bool array of the loop shape is read in place (the caller's, for the call).
    if (Py_TYPE(obj) == &PyArray_Type) {
        PyArrayObject* given_array = fused::as_array(obj);
        constexpr int layout = NPY_ARRAY_ALIGNED | NPY_ARRAY_C_CONTIGUOUS;
        bool dense = PyArray_DESCR(given_array)->type_num == NPY_BOOL && PyArray_NDIM(given_array) == shape.ndim &&
                     (PyArray_FLAGS(given_array) & layout) == layout;
        // A mask that merely broadcasts, such as (4,) for a controller of shape (3, 4), fails this
        // test and takes the copying path below.
        for (int i = 0; dense && i < shape.ndim; ++i) dense = PyArray_DIM(given_array, i) == shape.dims[i];
        if (dense) return Ref::borrow(obj);
    }
    // No dtype is requested, so the array keeps its natural type and the check below can refuse
    // integers or floats instead of silently casting them to bool.
    Ref natural = Ref::steal(PyArray_FromAny(obj, nullptr, 0, 0, 0, nullptr));
    if (!natural) {
        // Running out of memory is reported as it is; any other conversion failure becomes a
        // TypeError that names the argument.
        if (!PyErr_ExceptionMatches(PyExc_MemoryError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be a boolean array-like, not %.200s", name, Py_TYPE(obj)->tp_name);
        }
        return Ref();
    }
    PyArrayObject* array = fused::as_array(natural.get());
    if (PyArray_DESCR(array)->type_num != NPY_BOOL) {
        PyErr_Format(PyExc_TypeError, "%s must be a boolean array-like, not an array of %s", name,
                     PyArray_DESCR(array)->typeobj->tp_name);
        return Ref();
    }
    Shape from;
    from.ndim = PyArray_NDIM(array);
    for (int i = 0; i < from.ndim; ++i) from.dims[i] = PyArray_DIM(array, i);
    // Dimensions are compared from the last one backwards. Against (3, 4), a mask of (4,) or (3,
    // 1) fits, while (3,) fails because 3 meets 4. A mask with more dimensions than the controller
    // is refused even if the extra ones are 1, which also keeps the index into shape.dims from
    // going negative.
    bool fits = from.ndim <= shape.ndim;
    for (int i = 1; fits && i <= from.ndim; ++i) {
        const npy_intp f = from.dims[from.ndim - i];
        fits = f == 1 || f == shape.dims[shape.ndim - i];
    }
    if (!fits) {
        Ref a = shape_tuple(from), b = shape_tuple(shape);
        if (a && b) {
            PyErr_Format(PyExc_ValueError, "%s has shape %R, which does not broadcast to the controller's shape %R",
                         name, a.get(), b.get());
        }
        return Ref();
    }
    // The copy does the broadcasting: a single True fills every element, so the kernel can read
    // the mask as one contiguous run.
    Ref dense = Ref::steal(PyArray_SimpleNew(shape.ndim, const_cast<npy_intp*>(shape.dims), NPY_BOOL));
    if (!dense || PyArray_CopyInto(fused::as_array(dense.get()), array) < 0) return Ref();
    return dense;
}

PyObject* pid_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* values[step_arity];
    if (bind_fast("step", step_names, step_arity, 3, 2, args, nargs, kwnames, values, step_keys) < 0) return nullptr;
    // Every conversion (which may run Python code) comes first, without the lock; then the
    // controller is locked and read.
    const Shape shape = as_pid(self)->controller.shape;
    Input setpoint, measurement, dt, feedforward, track;
    const bool call_dt = given(values[2]), has_ff = given(values[3]), has_track = given(values[4]);
    // The && guards leave an argument that was not given as a default Input, and the || chain
    // stops at the first failure with its exception set.
    if (load_input(values[0], shape, "setpoint", setpoint) < 0 ||
        load_input(values[1], shape, "measurement", measurement) < 0 ||
        (call_dt && load_input(values[2], shape, "dt", dt) < 0) ||
        (has_ff && load_input(values[3], shape, "feedforward", feedforward) < 0) ||
        (has_track && load_input(values[4], shape, "track", track) < 0)) {
        return nullptr;
    }
    // Only a dt passed to this call is tested here, before the lock is taken and before any state
    // can change.
    if (call_dt && check_operand(dt.operand, shape.size, "dt", Check::finite_positive) < 0) return nullptr;
    PyObject* given_out = given(values[5]) ? values[5] : nullptr;
    if (given_out) {
        const Input* inputs[] = {&setpoint, &measurement, &dt, &feedforward, &track};
        if (check_out(given_out, shape) < 0 || check_out_inputs(given_out, inputs, 5) < 0) {
            return nullptr;
        }
    }
    Ref mask;
    if (given(values[6])) {
        mask = load_mask(values[6], shape);
        if (!mask) return nullptr;
        // load_mask may return the caller's own array, and the kernel would then write outputs
        // over mask bytes it still has to read.
        if (given_out && fused::shares_memory(given_out, mask.get())) {
            PyErr_SetString(PyExc_ValueError, "out overlaps where; pass an array of its own");
            return nullptr;
        }
    }
    // Allocation also comes before the lock. A new array is uninitialised, which matters for
    // keep_out below.
    Ref out = given_out ? Ref::borrow(given_out)
                        : Ref::steal(PyArray_SimpleNew(shape.ndim, const_cast<npy_intp*>(shape.dims), NPY_DOUBLE));
    if (!out) return nullptr;

    ControllerGuard guard(self);
    if (!guard.held() || still_shaped(self, shape) < 0) return nullptr;
    Controller& live = as_pid(self)->controller;
    // Whether the constructor supplied a dt can only be asked under the lock, since the options
    // belong to the live controller.
    if (!call_dt && !live.options.has_dt) {
        PyErr_SetString(PyExc_TypeError, "step() needs dt: give it here or to the constructor");
        return nullptr;
    }
    if (given_out && check_out_held(given_out, live) < 0) return nullptr;
    Samples sample;
    sample.setpoint = setpoint.operand;
    sample.measurement = measurement.operand;
    if (call_dt) sample.dt = dt.operand;
    if (has_ff) sample.feedforward = feedforward.operand;
    if (has_track) sample.track = track.operand;
    sample.out = fused::data_of(out.get());
    if (mask) {
        // This must precede make_pid_step, which copies the flag into the kernel's parameters.
        live.extended = true;  // a masked step needs, and from now on keeps, the last outputs
        sample.where = static_cast<const unsigned char*>(PyArray_DATA(fused::as_array(mask.get())));
        // Only a caller's array has earlier contents worth keeping; a new one holds indeterminate
        // values.
        sample.keep_out = given_out != nullptr;
    }
    const kernel::PidStep s = make_pid_step(live, sample);
    {
        // The lock keeps every field of the controller in place while the interpreter's lock is
        // released; the Inputs and `out` hold the call's own arrays.
        fused::LockRelease unlocked(shape.size >= fused::release_lock_threshold);
        kernel::run_pid_step(s);
    }
    // With out= given, the caller gets that same object back, not a copy.
    return out.release();
}

// Py_XSETREF drops the earlier key if this runs again. On failure the keys already stored stay in
// place and -1 is returned.
int intern_step_names() noexcept {
    for (int i = 0; i < step_arity; ++i) {
        PyObject* key = PyUnicode_InternFromString(step_names[i]);
        if (!key) return -1;
        Py_XSETREF(step_keys[i], key);
    }
    return 0;
}

// This only gathers values and raw pointers: it takes no lock, checks nothing and owns nothing.
// The arrays behind both `c` and `x` must outlive the returned PidStep.
kernel::PidStep make_pid_step(const Controller& c, const Samples& x) noexcept {
    const Options& o = c.options;
    kernel::PidStep s;
    s.count = c.shape.size;
    s.setpoint = x.setpoint;
    s.measurement = x.measurement;
    // A dt in the sample wins over the constructor's. With neither, the option's operand is used
    // as it stands, so pid_step checks has_dt beforehand.
    s.dt = x.dt.data ? x.dt : o.dt.operand();
    s.feedforward = x.feedforward;
    s.track = x.track;
    s.kp = o.kp.operand();
    s.ki = o.ki.operand();
    s.kd = o.kd.operand();
    s.setpoint_weight = o.setpoint_weight.operand();
    s.derivative_weight = o.derivative_weight.operand();
    s.filter_time = o.derivative_filter.operand();
    s.tracking_rate = o.tracking_rate.operand();
    s.output_low = o.output_low.operand();
    s.output_high = o.output_high.operand();
    s.integral_low = o.integral_low.operand();
    s.integral_high = o.integral_high.operand();
    s.integrator = o.integrator;
    s.anti_windup = o.anti_windup;
    s.first_derivative = o.first_derivative;
    s.integral = fused::data_of(c.integral.get());
    s.derivative = fused::data_of(c.derivative.get());
    s.last_setpoint = fused::data_of(c.last_setpoint.get());
    s.last_measurement = fused::data_of(c.last_measurement.get());
    s.out = x.out;
    s.deadband = o.deadband.operand();
    s.output_rate_limit = o.output_rate_limit.operand();
    s.setpoint_rate_limit = o.setpoint_rate_limit.operand();
    s.extended = c.extended || x.where;
    s.hold = o.hold;
    s.last_output = fused::data_of(c.last_output.get());
    s.where = x.where;
    s.keep_out = x.keep_out;
    s.direct = o.direct;
    s.velocity = o.velocity;
    // A uniform 0.0 means no loop is manual, and both fields keep their defaults. A uniform 1.0 or
    // any per-loop array sets them, even an array that holds only zeros.
    if (!(o.manual.uniform() && o.manual.value == 0.0)) {
        s.manual = o.manual.operand();
        s.manual_output = o.manual_output.operand();
    }
    // The modes run in the extended loop (the controller turned it on when they were chosen).
    s.extended = s.extended || s.needs_general_loop();
    return s;
}

}  // namespace tesk::control
