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
constexpr double largest = std::numeric_limits<double>::max();

// The loop runs over chunks of this many loops. Each operand of a chunk is a dense run of doubles:
// an array's own elements, or a buffer filled once per step with a uniform value; the inner loops
// are then free of strides and branches, so the compiler vectorises them.
constexpr std::ptrdiff_t chunk = 128;

// x < low: low; high < x: high; else x (NaN stays NaN). Two plain selects, as low <= high.
inline double clamp(double x, double low, double high) noexcept {
    const double raised = x < low ? low : x;
    return high < raised ? high : raised;
}

inline bool finite(double x) noexcept { return std::fabs(x) <= largest; }  // false for NaN and ±inf

inline double tracking_time_from(double kp, double ki, double kd) noexcept {
    const double ti = std::fabs(kp / ki);
    const double with_derivative = std::sqrt(ti * std::fabs(kd / kp));
    return ki == 0.0 ? infinity : (kp == 0.0 ? 0.0 : (kd == 0.0 ? ti : with_derivative));
}

// A uniform operand as a run of `count` equal values, or an array's run from `start`.
class Run {
public:
    void bind(const Operand& operand, std::ptrdiff_t fill) noexcept {
        operand_ = operand;
        if (operand.uniform()) {
            const double value = operand.data ? operand.data[0] : 0.0;
            for (std::ptrdiff_t i = 0; i < fill; ++i) filled_[i] = value;
        }
    }
    const double* at(std::ptrdiff_t start) const noexcept {
        return operand_.uniform() ? filled_ : operand_.data + start;
    }
    bool uniform() const noexcept { return operand_.uniform(); }

private:
    Operand operand_;
    double filled_[chunk];
};

struct Coefficients {
    double integral_gain[chunk];
    double filter_memory[chunk];
    double derivative_gain[chunk];
    double tracking_gain[chunk];
};

// The per-loop coefficients of `count` loops from dense runs of their inputs.
template <bool half, bool tracking>
void fill_coefficients(std::ptrdiff_t count, const double* __restrict h, const double* __restrict ki,
                       const double* __restrict kd, const double* __restrict tf, const double* __restrict tt,
                       const double* __restrict span_inverse, Coefficients& k) noexcept {
    double* const __restrict integral_gain = k.integral_gain;
    double* const __restrict filter_memory = k.filter_memory;
    double* const __restrict derivative_gain = k.derivative_gain;
    double* const __restrict tracking_gain = k.tracking_gain;
#pragma GCC ivdep
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        const double ki_h = ki[i] * h[i];
        integral_gain[i] = half ? ki_h * 0.5 : ki_h;
        const double g = span_inverse[i];
        filter_memory[i] = tf[i] * g;
        derivative_gain[i] = kd[i] * g;
        if constexpr (tracking) {
            const double rate = h[i] * tt[i];
            tracking_gain[i] = rate < 1.0 ? rate : 1.0;
        }
    }
}

// 1/(Tf + h): the one division of the law, per loop only where Tf or h differ between loops.
void fill_span_inverse(std::ptrdiff_t count, const double* __restrict h, const double* __restrict tf,
                       double* __restrict out) noexcept {
#pragma GCC ivdep
    for (std::ptrdiff_t i = 0; i < count; ++i) out[i] = 1.0 / (tf[i] + h[i]);
}

void fill_coefficients(Integrator integrator, AntiWindup anti_windup, std::ptrdiff_t count, const double* h,
                       const double* ki, const double* kd, const double* tf, const double* tt,
                       const double* span_inverse, Coefficients& k) noexcept {
    const bool half = integrator == Integrator::trapezoidal;
    if (anti_windup == AntiWindup::back_calculation) {
        half ? fill_coefficients<true, true>(count, h, ki, kd, tf, tt, span_inverse, k)
             : fill_coefficients<false, true>(count, h, ki, kd, tf, tt, span_inverse, k);
    } else {
        half ? fill_coefficients<true, false>(count, h, ki, kd, tf, tt, span_inverse, k)
             : fill_coefficients<false, false>(count, h, ki, kd, tf, tt, span_inverse, k);
    }
}

struct ChunkRuns {
    const double *r, *y, *ff, *track, *kp, *b, *c, *u_low, *u_high, *i_low, *i_high;
    double *integral, *derivative, *last_r, *last_y, *out;
};

// Kept out of line: its pointers are then plainly distinct to the vectoriser.
// The choices are template parameters: a select on a run-time flag does not vectorise.
template <Integrator integrator, AntiWindup anti_windup, bool has_ff, bool has_track, bool from_zero>
[[gnu::noinline, gnu::target_clones("avx2", "default")]] void run_chunk(std::ptrdiff_t count, const ChunkRuns& x, const Coefficients& k) noexcept {
    const double* const __restrict r = x.r;
    const double* const __restrict y = x.y;
    const double* const __restrict ff = x.ff;
    const double* const __restrict track = x.track;
    const double* const __restrict kp = x.kp;
    const double* const __restrict b = x.b;
    const double* const __restrict c = x.c;
    const double* const __restrict u_low = x.u_low;
    const double* const __restrict u_high = x.u_high;
    const double* const __restrict i_low = x.i_low;
    const double* const __restrict i_high = x.i_high;
    double* const __restrict integral_state = x.integral;
    double* const __restrict derivative_state = x.derivative;
    double* const __restrict last_r = x.last_r;
    double* const __restrict last_y = x.last_y;
    double* const __restrict out = x.out;
    const double* const __restrict integral_gain = k.integral_gain;
    const double* const __restrict filter_memory = k.filter_memory;
    const double* const __restrict derivative_gain = k.derivative_gain;
    const double* const __restrict tracking_gain = k.tracking_gain;
    // Every load is unconditional and every choice a select, so the loop has no control flow.
#pragma GCC ivdep
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        const double ri = r[i], yi = y[i], fi = ff[i], ti = track[i];
        const double low = u_low[i], high = u_high[i], i_lo = i_low[i], i_hi = i_high[i];
        const double previous_r = last_r[i], previous_y = last_y[i];
        const double integral = integral_state[i], previous_d = derivative_state[i];
        const double ci = c[i];

        // A sample with a non-finite value leaves the loop's state as it was and outputs NaN.
        const bool clean = finite(ri) & finite(yi) & (!has_ff | finite(fi)) & (!has_track | finite(ti));
        const bool has_previous = (previous_r == previous_r) & (previous_y == previous_y);

        const double e = ri - yi;
        const double p = kp[i] * (b[i] * ri - yi);

        const double w = ci * ri - yi;
        const double first = from_zero ? w : 0.0;
        const double since = w - (ci * previous_r - previous_y);
        const double change = has_previous ? since : first;
        const double d = filter_memory[i] * previous_d + derivative_gain[i] * change;

        double increment;
        if constexpr (integrator == Integrator::trapezoidal) {
            const double previous_e = has_previous ? previous_r - previous_y : e;
            increment = integral_gain[i] * (e + previous_e);
        } else {
            increment = integral_gain[i] * e;
        }

        if constexpr (anti_windup == AntiWindup::clamping) {
            // Integration stops while the output before this sample's increment is driven past
            // the applied value and the increment would drive it further.
            const double sum = (p + integral) + d;
            const double before = has_ff ? sum + fi : sum;
            const double applied = has_track ? ti : clamp(before, low, high);
            const bool stop = ((before > applied) & (increment > 0.0)) | ((before < applied) & (increment < 0.0));
            increment = stop ? 0.0 : increment;
        }

        const double advanced = integral + increment;
        double in_output = integral;
        if constexpr (integrator != Integrator::forward) in_output = clamp(advanced, i_lo, i_hi);
        const double sum = (p + in_output) + d;
        const double v = has_ff ? sum + fi : sum;
        const double u = clamp(v, low, high);

        double next = advanced;
        if constexpr (anti_windup == AntiWindup::back_calculation) {
            const double applied = has_track ? ti : u;
            next = advanced + tracking_gain[i] * (applied - v);
        }

        out[i] = clean ? u : not_a_number;
        integral_state[i] = clean ? clamp(next, i_lo, i_hi) : integral;
        derivative_state[i] = clean ? d : previous_d;
        last_r[i] = clean ? ri : previous_r;
        last_y[i] = clean ? yi : previous_y;
    }
}

using ChunkLoop = void (*)(std::ptrdiff_t, const ChunkRuns&, const Coefficients&) noexcept;

template <Integrator integrator, AntiWindup anti_windup, bool has_ff, bool has_track>
ChunkLoop pick_first_derivative(const PidStep& s) noexcept {
    if (s.first_derivative == FirstDerivative::from_zero) return run_chunk<integrator, anti_windup, has_ff, has_track, true>;
    return run_chunk<integrator, anti_windup, has_ff, has_track, false>;
}

template <Integrator integrator, AntiWindup anti_windup, bool has_ff>
ChunkLoop pick_track(const PidStep& s) noexcept {
    if (s.track.data) return pick_first_derivative<integrator, anti_windup, has_ff, true>(s);
    return pick_first_derivative<integrator, anti_windup, has_ff, false>(s);
}

template <Integrator integrator, AntiWindup anti_windup>
ChunkLoop pick_chunk_loop(const PidStep& s) noexcept {
    if (s.feedforward.data) return pick_track<integrator, anti_windup, true>(s);
    return pick_track<integrator, anti_windup, false>(s);
}

// Runs and coefficient buffers of one step.
struct Workspace {
    Run r, y, dt, ff, track, kp, ki, kd, b, c, tf, tt, u_low, u_high, i_low, i_high;
    Coefficients shared;
    Coefficients per_chunk;
    double span_inverse[chunk];
};

template <Integrator integrator, AntiWindup anti_windup>
void run_all(const PidStep& s, Workspace& w) noexcept {
    const std::ptrdiff_t fill = s.count < chunk ? s.count : chunk;
    const Operand zeros{nullptr, 0};
    w.r.bind(s.setpoint, fill);
    w.y.bind(s.measurement, fill);
    w.dt.bind(s.dt, fill);
    w.ff.bind(s.feedforward.data ? s.feedforward : zeros, fill);
    w.track.bind(s.track.data ? s.track : zeros, fill);
    w.kp.bind(s.kp, fill);
    w.ki.bind(s.ki, fill);
    w.kd.bind(s.kd, fill);
    w.b.bind(s.setpoint_weight, fill);
    w.c.bind(s.derivative_weight, fill);
    w.tf.bind(s.filter_time, fill);
    w.tt.bind(s.tracking_rate, fill);
    w.u_low.bind(s.output_low, fill);
    w.u_high.bind(s.output_high, fill);
    w.i_low.bind(s.integral_low, fill);
    w.i_high.bind(s.integral_high, fill);

    const bool uniform_span = w.dt.uniform() && w.tf.uniform();
    if (uniform_span) fill_span_inverse(fill, w.dt.at(0), w.tf.at(0), w.span_inverse);
    const bool uniform = uniform_span && w.ki.uniform() && w.kd.uniform() && w.tt.uniform();
    if (uniform) {
        fill_coefficients(integrator, anti_windup, fill, w.dt.at(0), w.ki.at(0), w.kd.at(0), w.tf.at(0), w.tt.at(0),
                          w.span_inverse, w.shared);
    }
    const ChunkLoop chunk_loop = pick_chunk_loop<integrator, anti_windup>(s);
    for (std::ptrdiff_t start = 0; start < s.count; start += chunk) {
        const std::ptrdiff_t count = s.count - start < chunk ? s.count - start : chunk;
        if (!uniform) {
            if (!uniform_span) fill_span_inverse(count, w.dt.at(start), w.tf.at(start), w.span_inverse);
            fill_coefficients(integrator, anti_windup, count, w.dt.at(start), w.ki.at(start), w.kd.at(start),
                              w.tf.at(start), w.tt.at(start), w.span_inverse, w.per_chunk);
        }
        const ChunkRuns x{w.r.at(start), w.y.at(start), w.ff.at(start), w.track.at(start), w.kp.at(start),
                          w.b.at(start), w.c.at(start), w.u_low.at(start), w.u_high.at(start),
                          w.i_low.at(start), w.i_high.at(start), s.integral + start, s.derivative + start,
                          s.last_setpoint + start, s.last_measurement + start, s.out + start};
        chunk_loop(count, x, uniform ? w.shared : w.per_chunk);
    }
}

template <Integrator integrator>
void run_with(const PidStep& s, Workspace& w) noexcept {
    switch (s.anti_windup) {
        case AntiWindup::back_calculation: return run_all<integrator, AntiWindup::back_calculation>(s, w);
        case AntiWindup::clamping: return run_all<integrator, AntiWindup::clamping>(s, w);
        case AntiWindup::none: return run_all<integrator, AntiWindup::none>(s, w);
    }
}

}  // namespace

void tracking_rates(std::ptrdiff_t count, Operand kp, Operand ki, Operand kd, Operand tracking_time,
                    double* out) noexcept {
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        const double tt = tracking_time.data ? tracking_time.at(i) : tracking_time_from(kp.at(i), ki.at(i), kd.at(i));
        out[i] = 1.0 / tt;  // 1/inf = 0: no tracking; 1/0 = inf: a full reset (the gain is capped at 1)
    }
}

void run_pid_step(const PidStep& s) noexcept {
    // On the stack (some 25 KiB): each call has its own, with or without the interpreter's lock.
    Workspace workspace;
    switch (s.integrator) {
        case Integrator::forward: return run_with<Integrator::forward>(s, workspace);
        case Integrator::backward: return run_with<Integrator::backward>(s, workspace);
        case Integrator::trapezoidal: return run_with<Integrator::trapezoidal>(s, workspace);
    }
}

}  // namespace tesk::kernels
