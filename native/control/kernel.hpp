// The fused element loop of tesk.control's PID: plain C++ over double*, no Python. Its own
// namespace, tesk::control::kernel, keeps it apart from the core's element kernels of the servon
// laws (tesk::kernels).
#pragma once

#include <cstddef>

#include "core/dispatch.hpp"

namespace tesk::control::kernel {

// ---------------------------------------------------------------------------------------------
// The law's formulas that more than one place computes: the loop, reset(), the setters and the
// simulation's records all call these, so each is written once. (In a namespace of the target
// they are compiled for: see core/dispatch.hpp.)
inline namespace TESK_INLINE_NAMESPACE {

// x < low: low; high < x: high; else x (NaN stays NaN). Two plain selects, as low <= high; a NaN
// bound is no bound.
inline double clamp(double x, double low, double high) noexcept {
    const double raised = x < low ? low : x;
    return high < raised ? high : raised;
}

// The part of the error e inside the deadband [−band, band].
inline double inside_band(double e, double band) noexcept { return clamp(e, -band, band); }

// x minus its part inside [−band, band]: zero inside the band, continuous at its edges.
inline double outside_band(double x, double band) noexcept { return x - inside_band(x, band); }

// The proportional term kp·(b·r − y): the set-point weighted by b, the measurement not.
inline double proportional(double kp, double b, double r, double y) noexcept { return kp * (b * r - y); }

// The same with a deadband (the extended loop): the error's part inside the band taken out.
inline double proportional(double kp, double b, double r, double y, double inside) noexcept {
    return kp * ((b * r - y) - inside);
}

}  // namespace TESK_INLINE_NAMESPACE

// One operand of the loop: element i is data[i * stride]. Stride 0 reads one uniform value (a
// scalar, or a size-1 array) for every loop; stride 1 reads a dense array of the loop's size.
struct Operand {
    const double* data = nullptr;
    std::ptrdiff_t stride = 0;
    double at(std::ptrdiff_t i) const noexcept { return data[i * stride]; }
    bool uniform() const noexcept { return stride == 0; }
};

enum class Integrator : int { forward = 0, backward = 1, trapezoidal = 2 };
enum class AntiWindup : int { back_calculation = 0, clamping = 1, none = 2 };
// What the derivative sees on a loop's first sample (no previous sample stored): no change at all,
// or the change from a previous derivative input of zero.
enum class FirstDerivative : int { skip = 0, from_zero = 1 };

struct PidStep {
    std::ptrdiff_t count = 0;
    // The sample.
    Operand setpoint, measurement, dt;
    Operand feedforward, track;  // data == nullptr: not given
    // Gains and options.
    Operand kp, ki, kd, setpoint_weight, derivative_weight, filter_time;
    Operand tracking_rate;  // 1/Tt, from tracking_rates
    Operand output_low, output_high, integral_low, integral_high;
    // Read only by the extended loop: the error's deadband, the output's and the set-point's rate
    // limits (per second; inf: none).
    Operand deadband, output_rate_limit, setpoint_rate_limit;
    Integrator integrator = Integrator::forward;
    AntiWindup anti_windup = AntiWindup::back_calculation;
    FirstDerivative first_derivative = FirstDerivative::skip;
    // State, dense, read and written; the output, dense, written. No two of them overlap.
    double* integral = nullptr;
    double* derivative = nullptr;
    double* last_setpoint = nullptr;
    double* last_measurement = nullptr;
    double* out = nullptr;
    // Each loop's last valid output (dense, read and written), kept by every loop.
    double* last_output = nullptr;
    // The extended loop (deadband, rate limits, masks, holding the output) runs when `extended`.
    bool extended = false;
    bool hold = false;  // an invalid sample outputs the last valid output, not NaN
    // Extended only. where == nullptr: every loop steps; else a dense mask, and a loop outside it
    // keeps its state and leaves out[i] as it is (keep_out: the caller's out=) or outputs its
    // last output.
    const unsigned char* where = nullptr;
    bool keep_out = false;
    // The modes, run by the extended loop only. direct: the error is y − r (the reverse law's
    // negated, which negating kp, ki and kd gives bit for bit). velocity: the output accumulates
    // its increments, the integral being re-derived from the applied output every sample.
    // manual: 1.0 for a loop in manual (data == nullptr: none is), which outputs manual_output
    // (NaN: its last output) through the rate and output limits while its integral tracks it.
    bool direct = false;
    bool velocity = false;
    Operand manual, manual_output;

    // True when only the general (extended) loop runs this step: a loop specialised for fewer
    // features must not take it.
    bool needs_general_loop() const noexcept { return extended || direct || velocity || manual.data != nullptr; }
};

// The law, per loop, with h = dt: see the README's section on tesk.control for the equations. The
// default tracking time is sqrt(Ti·Td) with a derivative term and Ti without one (Ti = |kp/ki|,
// Td = |kd/kp|); infinite (no tracking) without an integral term, zero (a full reset) without kp.

// 1/Tt of `count` loops, from the given tracking times or (data == nullptr) the default one of
// their gains; written to `out`, dense.
void tracking_rates(std::ptrdiff_t count, Operand kp, Operand ki, Operand kd, Operand tracking_time,
                    double* out) noexcept;

// Runs one sample of every loop. Cannot fail: every check is the caller's, made beforehand.
void run_pid_step(const PidStep& step) noexcept;

// The same step narrowed to loops [begin, end): every per-loop operand and state pointer is
// offset, uniform operands stay as they are.
PidStep step_range(const PidStep& step, std::ptrdiff_t begin, std::ptrdiff_t end) noexcept;

}  // namespace tesk::control::kernel
