// The fused element loop of tesk.control's PID. Built with -ffp-contract=off: every product and sum
// is rounded on its own, in the order written, so a NumPy transcription of the law gives the same
// bits.
#include "control_kernel.hpp"

#include <cmath>
#include <limits>

namespace tesk::kernels {

namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

inline double clamp(double x, double low, double high) noexcept {
    return x < low ? low : (high < x ? high : x);
}

inline bool finite_sample(const PidStep& s, std::ptrdiff_t i) noexcept {
    if (!std::isfinite(s.setpoint.at(i)) || !std::isfinite(s.measurement.at(i))) return false;
    if (s.feedforward.data && !std::isfinite(s.feedforward.at(i))) return false;
    if (s.track.data && !std::isfinite(s.track.at(i))) return false;
    return true;
}

inline double tracking_time_at(const PidStep& s, std::ptrdiff_t i) noexcept {
    if (s.tracking_time.data) return s.tracking_time.at(i);
    return default_tracking_time(s.kp.at(i), s.ki.at(i), s.kd.at(i));
}

inline PidCoefficients coefficients_at(const PidStep& s, std::ptrdiff_t i) noexcept {
    return pid_coefficients(s.integrator, s.dt.at(i), s.ki.at(i), s.kd.at(i), s.filter_time.at(i),
                            tracking_time_at(s, i));
}

// The coefficients are the same for every loop when everything they are made of is uniform.
bool uniform_coefficients(const PidStep& s) noexcept {
    const bool tracking = !s.tracking_time.data || s.tracking_time.uniform();
    const bool tracking_gains = s.tracking_time.data || (s.kp.uniform() && s.kd.uniform());
    return s.dt.uniform() && s.ki.uniform() && s.kd.uniform() && s.filter_time.uniform() &&
           tracking && tracking_gains;
}

template <Integrator integrator, AntiWindup anti_windup, bool uniform>
void run_loops(const PidStep& s) noexcept {
    const PidCoefficients shared = uniform && s.count > 0 ? coefficients_at(s, 0) : PidCoefficients{};
    const bool from_zero = s.first_derivative == FirstDerivative::from_zero;
    for (std::ptrdiff_t i = 0; i < s.count; ++i) {
        if (!finite_sample(s, i)) {
            s.out[i] = not_a_number;  // the loop's state waits for the next clean sample
            continue;
        }
        const PidCoefficients k = uniform ? shared : coefficients_at(s, i);
        const double r = s.setpoint.at(i);
        const double y = s.measurement.at(i);
        const double c = s.derivative_weight.at(i);
        const double previous_r = s.last_setpoint[i];
        const double previous_y = s.last_measurement[i];
        const bool has_previous = !std::isnan(previous_r) && !std::isnan(previous_y);

        const double e = r - y;
        const double p = s.kp.at(i) * (s.setpoint_weight.at(i) * r - y);

        const double w = c * r - y;
        const double change = has_previous ? w - (c * previous_r - previous_y) : (from_zero ? w : 0.0);
        const double d = k.filter_memory * s.derivative[i] + k.derivative_gain * change;

        double increment;
        if constexpr (integrator == Integrator::trapezoidal) {
            const double previous_e = has_previous ? previous_r - previous_y : e;
            increment = k.integral_gain * (e + previous_e);
        } else {
            increment = k.integral_gain * e;
        }

        const double i_low = s.integral_low.at(i);
        const double i_high = s.integral_high.at(i);
        const double u_low = s.output_low.at(i);
        const double u_high = s.output_high.at(i);
        const double integral = s.integral[i];

        if constexpr (anti_windup == AntiWindup::clamping) {
            // Integration stops while the output before this sample's increment is driven past
            // the applied value and the increment would drive it further.
            double before = (p + integral) + d;
            if (s.feedforward.data) before = before + s.feedforward.at(i);
            const double applied = s.track.data ? s.track.at(i) : clamp(before, u_low, u_high);
            if ((before > applied && increment > 0.0) || (before < applied && increment < 0.0)) {
                increment = 0.0;
            }
        }

        const double advanced = integral + increment;
        const double in_output =
            integrator == Integrator::forward ? integral : clamp(advanced, i_low, i_high);
        double v = (p + in_output) + d;
        if (s.feedforward.data) v = v + s.feedforward.at(i);
        const double u = clamp(v, u_low, u_high);

        double next = advanced;
        if constexpr (anti_windup == AntiWindup::back_calculation) {
            const double applied = s.track.data ? s.track.at(i) : u;
            next = advanced + k.tracking_gain * (applied - v);
        }

        s.out[i] = u;
        s.integral[i] = clamp(next, i_low, i_high);
        s.derivative[i] = d;
        s.last_setpoint[i] = r;
        s.last_measurement[i] = y;
    }
}

template <Integrator integrator, AntiWindup anti_windup>
void run_with(const PidStep& s) noexcept {
    if (uniform_coefficients(s)) {
        run_loops<integrator, anti_windup, true>(s);
    } else {
        run_loops<integrator, anti_windup, false>(s);
    }
}

template <Integrator integrator>
void run_with(const PidStep& s) noexcept {
    switch (s.anti_windup) {
        case AntiWindup::back_calculation: return run_with<integrator, AntiWindup::back_calculation>(s);
        case AntiWindup::clamping: return run_with<integrator, AntiWindup::clamping>(s);
        case AntiWindup::none: return run_with<integrator, AntiWindup::none>(s);
    }
}

}  // namespace

double default_tracking_time(double kp, double ki, double kd) noexcept {
    if (ki == 0.0) return infinity;
    if (kp == 0.0) return 0.0;
    const double ti = std::fabs(kp / ki);
    if (kd == 0.0) return ti;
    return std::sqrt(ti * std::fabs(kd / kp));
}

PidCoefficients pid_coefficients(Integrator integrator, double h, double ki, double kd,
                                 double filter_time, double tracking_time) noexcept {
    PidCoefficients k;
    k.integral_gain = integrator == Integrator::trapezoidal ? (ki * h) * 0.5 : ki * h;
    const double span = filter_time + h;
    k.filter_memory = filter_time / span;
    k.derivative_gain = kd / span;
    const double rate = h / tracking_time;  // h/0 = inf and h/inf = 0 are both meant
    k.tracking_gain = rate < 1.0 ? rate : 1.0;
    return k;
}

void run_pid_step(const PidStep& s) noexcept {
    switch (s.integrator) {
        case Integrator::forward: return run_with<Integrator::forward>(s);
        case Integrator::backward: return run_with<Integrator::backward>(s);
        case Integrator::trapezoidal: return run_with<Integrator::trapezoidal>(s);
    }
}

}  // namespace tesk::kernels
