// tesk.control: one step of a controller as the loop sees it (the PidStep built from a Controller
// and a sample), and the per-controller lock. The simulation runs the same code from its own loop.
#include "control.hpp"
#include "core/fused.hpp"

#include <pythread.h>

namespace tesk::control {

int lock_controller(PidObject* pid) noexcept {
    const unsigned long me = PyThread_get_thread_ident();
    if (pid->lock.owner.load(std::memory_order_relaxed) == me) {
        PyErr_SetString(PyExc_RuntimeError, "the PID is already in use by this thread (a call re-entered it)");
        return -1;
    }
    PyMutex_Lock(&pid->lock.mutex);
    pid->lock.owner.store(me, std::memory_order_relaxed);
    return 0;
}

void unlock_controller(PidObject* pid) noexcept {
    pid->lock.owner.store(0, std::memory_order_relaxed);
    PyMutex_Unlock(&pid->lock.mutex);
}

kernels::PidStep make_pid_step(const Controller& c, const Samples& x) noexcept {
    const Options& o = c.options;
    kernels::PidStep s;
    s.count = c.shape.size;
    s.setpoint = x.setpoint;
    s.measurement = x.measurement;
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
    return s;
}

}  // namespace tesk::control
