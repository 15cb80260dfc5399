// The fused element loop of tesk.control's PID: plain C++ over double*, no Python.
#pragma once

#include <cstddef>

namespace tesk::kernels {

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
    Operand tracking_time;  // data == nullptr: the default tracking time from the gains
    Operand output_low, output_high, integral_low, integral_high;
    Integrator integrator = Integrator::forward;
    AntiWindup anti_windup = AntiWindup::back_calculation;
    FirstDerivative first_derivative = FirstDerivative::skip;
    // State, dense, read and written; the output, dense, written. No two of them overlap.
    double* integral = nullptr;
    double* derivative = nullptr;
    double* last_setpoint = nullptr;
    double* last_measurement = nullptr;
    double* out = nullptr;
};

// The per-sample coefficients that depend only on the gains, the options and h.
struct PidCoefficients {
    double integral_gain;    // ki·h, or ki·h/2 for the trapezoidal integrator
    double filter_memory;    // Tf/(Tf + h)
    double derivative_gain;  // kd/(Tf + h)
    double tracking_gain;    // min(h/Tt, 1)
};

// Tt when none is given: sqrt(Ti·Td) with a derivative term, Ti without, where Ti = |kp/ki| and
// Td = |kd/kp|; infinite (no tracking) without an integral term, zero (a full reset) without kp.
double default_tracking_time(double kp, double ki, double kd) noexcept;

PidCoefficients pid_coefficients(Integrator integrator, double h, double ki, double kd,
                                 double filter_time, double tracking_time) noexcept;

// Runs one sample of every loop. Cannot fail: every check is the caller's, made beforehand.
void run_pid_step(const PidStep& step) noexcept;

}  // namespace tesk::kernels
