// tesk.control.PID.reset, and the proportional term of given samples that it, the bumpless
// setters and `terms` share.
#include "control.hpp"
#include "core/fused.hpp"

#include <cmath>

namespace tesk::control {

// kp·(b·r − y), less kp times the error inside the deadband in the extended loop, of the given
// samples (negated with direct action); NaN where a loop has none. The loop's own operations, in
// its order.
Ref proportional_of(const Options& o, bool extended, const Shape& shape, PyObject* setpoints,
                    PyObject* measurements) noexcept {
    Ref p = new_state_array(shape, 0.0);
    if (!p) return p;
    double* data = fused::data_of(p.get());
    const double* r = fused::data_of(setpoints);
    const double* y = fused::data_of(measurements);
    const double sign = o.direct ? -1.0 : 1.0;  // direct action: the loop's negated gain
    for (npy_intp i = 0; i < shape.size; ++i) {
        const double kp = o.kp.at(i) * sign, b = o.setpoint_weight.at(i);
        data[i] = extended ? kernel::proportional(kp, b, r[i], y[i], kernel::inside_band(r[i] - y[i], o.deadband.at(i)))
                           : kernel::proportional(kp, b, r[i], y[i]);
    }
    return p;
}

Ref last_proportional(const Controller& c) noexcept {
    return proportional_of(c.options, c.extended, c.shape, c.last_setpoint.get(), c.last_measurement.get());
}

namespace {

const char* const reset_names[] = {"output", "setpoint", "measurement", "feedforward", "where"};

// The samples reset() starts from: the given ones, or none (NaN).
int reset_samples(PyObject* setpoint, PyObject* measurement, const Shape& shape, Ref& r, Ref& y) noexcept {
    const bool given_r = given(setpoint);
    const bool given_y = given(measurement);
    if (given_r != given_y) {
        PyErr_SetString(PyExc_TypeError, "reset() takes setpoint and measurement together");
        return -1;
    }
    if (!given_r) {
        r = new_state_array(shape, NAN);
        y = new_state_array(shape, NAN);
    } else {
        r = load_state(setpoint, shape, "setpoint", Check::not_infinite);
        if (r) y = load_state(measurement, shape, "measurement", Check::not_infinite);
    }
    return r && y ? 0 : -1;
}

// The integral that makes the next output u: the requested output clamped to the output limits,
// less the proportional term (of the samples reset() starts from, or none) and the feed-forward,
// clamped to the integral limits.
int preset_integral(const Options& o, const Shape& shape, const kernel::Operand& output,
                    const kernel::Operand& feedforward, PyObject* proportional, PyObject* integral,
                    PyObject* last_output) noexcept {
    const double* base = fused::data_of(proportional);
    double* data = fused::data_of(integral);
    double* outputs = fused::data_of(last_output);
    for (npy_intp i = 0; i < shape.size; ++i) {
        const double u = output.at(i), low = o.output_low.at(i), high = o.output_high.at(i);
        const double reachable = kernel::clamp(u, low, high);
        outputs[i] = reachable;
        const double without_p = std::isnan(base[i]) ? reachable : reachable - base[i];
        const double rest = feedforward.data ? without_p - feedforward.at(i) : without_p;
        if (!std::isfinite(rest)) {
            PyErr_SetString(PyExc_ValueError, "output: the integral that gives it is not finite for these samples");
            return -1;
        }
        const double i_low = o.integral_low.at(i), i_high = o.integral_high.at(i);
        data[i] = kernel::clamp(rest, i_low, i_high);
    }
    return 0;
}

}  // namespace

PyObject* pid_reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* values[5];
    if (bind_fast("reset", reset_names, 5, 0, 0, args, nargs, kwnames, values) < 0) return nullptr;
    const Shape shape = as_pid(self)->controller.shape;
    Input preset, feedforward;
    const bool bumpless = given(values[0]);
    const bool has_ff = given(values[3]);
    if (bumpless && (load_input(values[0], shape, "output", preset) < 0 ||
                     check_operand(preset.operand, shape.size, "output", Check::finite) < 0)) {
        return nullptr;
    }
    if (has_ff && !bumpless) {
        PyErr_SetString(PyExc_TypeError, "reset() takes feedforward only with output");
        return nullptr;
    }
    if (has_ff && (load_input(values[3], shape, "feedforward", feedforward) < 0 ||
                   check_operand(feedforward.operand, shape.size, "feedforward", Check::finite) < 0)) {
        return nullptr;
    }
    Ref last_setpoint, last_measurement;
    if (reset_samples(values[1], values[2], shape, last_setpoint, last_measurement) < 0) return nullptr;
    Ref mask;
    if (given(values[4]) && !(mask = load_mask(values[4], shape))) return nullptr;
    Ref integral = new_state_array(shape, 0.0);
    Ref derivative = new_state_array(shape, 0.0);
    Ref last_output = new_state_array(shape, NAN);
    if (!integral || !derivative || !last_output) return nullptr;

    ControllerGuard guard(self);
    if (!guard.held() || still_shaped(self, shape) < 0) return nullptr;
    Controller& live = as_pid(self)->controller;
    // A masked reset runs the extended loop from now on; the flag changes only once nothing can fail.
    const bool extended = live.extended || mask;
    if (bumpless) {
        const bool samples = given(values[1]);
        Ref p = samples ? proportional_of(live.options, extended, shape, last_setpoint.get(), last_measurement.get())
                        : last_proportional(live);
        if (!p || preset_integral(live.options, shape, preset.operand, has_ff ? feedforward.operand : kernel::Operand{},
                                  p.get(), integral.get(), last_output.get()) < 0) {
            return nullptr;
        }
    }
    if (!bumpless) clamp_to_integral_limits(live.options, shape, fused::data_of(integral.get()));
    Ref* fresh[] = {&integral, &derivative, &last_setpoint, &last_measurement, &last_output};
    if (mask) {
        // Loops outside the mask keep every state value as it was.
        const auto* where = static_cast<const unsigned char*>(PyArray_DATA(fused::as_array(mask.get())));
        for (int k = 0; k < 5; ++k) {
            double* data = fused::data_of(fresh[k]->get());
            const double* old = fused::data_of((live.*state_slots[k].member).get());
            for (npy_intp i = 0; i < shape.size; ++i) data[i] = where[i] ? data[i] : old[i];
        }
    }
    // Swapped in whole; the old arrays leave with the locals, after the lock.
    for (int k = 0; k < 5; ++k) std::swap(live.*state_slots[k].member, *fresh[k]);
    live.extended = extended;
    guard.unlock();
    Py_RETURN_NONE;
}

}  // namespace tesk::control
