// The fused element loop of tesk.control's PID, built once per instruction set, integrator and
// anti-windup (TESK_ISA_generic or TESK_ISA_avx2 with that target's flags; TESK_INTEGRATOR
// forward, backward or trapezoidal; TESK_ANTI_WINDUP back_calculation, clamping or none): each
// build holds a ninth of one target's variants of the loop, so the builds run in parallel and an
// edit of the law recompiles in a fraction of the time one file took. Built with
// -ffp-contract=off: every product and sum is rounded on its own, in the order written, so a NumPy
// transcription of the law gives the same bits on every target.
#include "kernel_loops.hpp"

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <utility>

#if !defined(TESK_INTEGRATOR) || !defined(TESK_ANTI_WINDUP)
#error "kernel_loops.cpp is built with TESK_INTEGRATOR and TESK_ANTI_WINDUP set"
#endif

// The compiler's way to keep a function out of line.
#if defined(__GNUC__) || defined(__clang__)
#define TESK_NOINLINE [[gnu::noinline]]
#elif defined(_MSC_VER)
#define TESK_NOINLINE __declspec(noinline)
#else
#define TESK_NOINLINE
#endif

namespace tesk::control::kernel::TESK_ISA_NAMESPACE {

namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Operands come in groups (the gains, the other options, the samples). A group whose members are
// all uniform is read as values held in registers; in a group read per loop, a uniform member is
// spread once per step into a run of this many loops, and the step then goes chunk by chunk. The
// inner loop is free of strides and branches either way, so the compiler vectorises it.
constexpr std::ptrdiff_t chunk = 128;

// first ? a : b as bit operations. The state arrays are then written once, not first with the old
// value and again with the new one where the compiler turns a select into a masked store; on a
// flag that is the same for every loop it costs one operation and no second copy of the loop.
inline double pick(bool first, double a, double b) noexcept {
    const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(first);
    return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & mask) | (std::bit_cast<std::uint64_t>(b) & ~mask));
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

// One value per loop (a dense run) or one value for all loops, which then stays in a register.
template <bool per_loop>
struct Source;

template <>
struct Source<true> {
    const double* __restrict data;
    double operator[](std::ptrdiff_t i) const noexcept { return data[i]; }
};

template <>
struct Source<false> {
    double value;
    double operator[](std::ptrdiff_t) const noexcept { return value; }
};

// The gains and the tracking rate (derived from the gains unless given): per loop as a group.
template <bool per_loop>
struct Gains {
    Source<per_loop> kp, ki, kd, tracking_rate;
};

// The other options and the sample time: per loop as a group.
template <bool per_loop>
struct Settings {
    Source<per_loop> h, b, c, tf, u_low, u_high, i_low, i_high, deadband, output_rate, setpoint_rate;
    Source<per_loop> manual, manual_output;  // extended only
};

struct Samples {
    const double *r, *y, *ff, *track;
    double *integral, *derivative, *last_r, *last_y, *out;
    double* last_output;
    // Extended only: the mask as 1.0 or 0.0 per loop (a run of ones without one). Doubles, not
    // bytes: a byte operand would make the vectoriser take 32 loops per iteration and spill.
    const double* active;
};

// Kept out of line: its pointers are then plainly distinct to the vectoriser. The choices that
// change which operations run are template parameters. Every coefficient is
// formed per loop from its operands; for a uniform group that is loop-invariant and computed once.
// `modes` (which implies `extended`) adds direct action, the velocity form and manual mode, as
// runtime flags of that loop: the extended loop without them runs none of their operations.
template <Integrator integrator, AntiWindup anti_windup, bool has_ff, bool has_track, bool gains_per_loop,
          bool settings_per_loop, bool extended, bool modes>
TESK_NOINLINE void run_loops(std::ptrdiff_t count, bool from_zero, bool hold, bool keep_out, bool direct, bool velocity,
                             const Samples& x, const Gains<gains_per_loop>& gains,
                             const Settings<settings_per_loop>& settings) noexcept {
    const double* const __restrict r = x.r;
    const double* const __restrict y = x.y;
    const double* const __restrict ff = x.ff;
    const double* const __restrict track = x.track;
    double* const __restrict integral_state = x.integral;
    double* const __restrict derivative_state = x.derivative;
    double* const __restrict last_r = x.last_r;
    double* const __restrict last_y = x.last_y;
    double* const __restrict out = x.out;
    double* const __restrict last_output = x.last_output;
    const double* const __restrict active_mask = x.active;
    const Gains<gains_per_loop> k = gains;
    const Settings<settings_per_loop> o = settings;
    // Direct action negates the error; the law is linear in it through kp, ki and kd, and
    // multiplying by -1 is exact, so the reverse law with negated gains gives its bits.
    const double sign = direct ? -1.0 : 1.0;
    // Every load is unconditional and every choice a select, so the loop has no control flow.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC ivdep
#endif
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        const double given_r = r[i], yi = y[i];
        const double fi = has_ff ? ff[i] : 0.0;
        const double ti = has_track ? track[i] : 0.0;
        const double low = o.u_low[i], high = o.u_high[i], i_lo = o.i_low[i], i_hi = o.i_high[i];
        const double previous_r = last_r[i], previous_y = last_y[i];
        const double integral = integral_state[i], previous_d = derivative_state[i];
        const double ci = o.c[i];
        const double h = o.h[i];

        double kp = k.kp[i], ki = k.ki[i], kd = k.kd[i];
        if constexpr (modes) {
            kp *= sign;
            ki *= sign;
            kd *= sign;
        }
        const double ki_h = ki * h;
        const double integral_gain = integrator == Integrator::trapezoidal ? ki_h * 0.5 : ki_h;
        const double g = 1.0 / (o.tf[i] + h);
        const double filter_memory = o.tf[i] * g;
        const double derivative_gain = kd * g;

        // A sample with a non-finite value leaves the loop's state as it was and outputs NaN.
        // x − x is 0 for a finite x and NaN otherwise, so one comparison tests all the samples.
        const double spread_r_y = (given_r - given_r) + (yi - yi);
        const double spread_ff = has_ff ? spread_r_y + (fi - fi) : spread_r_y;
        const double spread_samples = has_track ? spread_ff + (ti - ti) : spread_ff;
        const bool has_previous = (previous_r == previous_r) & (previous_y == previous_y);

        // The set-point ramp: the set-point used moves from the last one by at most its rate
        // times h (no last one: NaN bounds leave it as given).
        double ri = given_r;
        if constexpr (extended) {
            const double step = o.setpoint_rate[i] * h;
            ri = clamp(given_r, previous_r - step, previous_r + step);
        }

        const double e = ri - yi;
        double p, e_integrated;
        if constexpr (extended) {
            const double band = o.deadband[i];
            const double inside = inside_band(e, band);
            e_integrated = e - inside;
            p = proportional(kp, o.b[i], ri, yi, inside);
        } else {
            e_integrated = e;
            p = proportional(kp, o.b[i], ri, yi);
        }

        const double w = ci * ri - yi;
        const double first = pick(from_zero, w, 0.0);
        const double since = w - (ci * previous_r - previous_y);
        const double change = has_previous ? since : first;
        const double d = filter_memory * previous_d + derivative_gain * change;

        double increment;
        if constexpr (integrator == Integrator::trapezoidal) {
            double previous_e = previous_r - previous_y;
            if constexpr (extended) previous_e = outside_band(previous_e, o.deadband[i]);
            increment = integral_gain * (e_integrated + (has_previous ? previous_e : e_integrated));
        } else {
            increment = integral_gain * e_integrated;
        }

        // Every loop keeps its last valid output, so that a rate limit, 'hold' or a mask switched
        // on between two steps acts on the very next one.
        const double previous_u = last_output[i];
        double rate_step = 0.0;
        if constexpr (extended) rate_step = o.output_rate[i] * h;
        // The output limits after the rate limit (NaN bounds without a last output: none).
        const auto limit = [&](double value) noexcept {
            if constexpr (extended) value = clamp(value, previous_u - rate_step, previous_u + rate_step);
            return clamp(value, low, high);
        };

        if constexpr (anti_windup == AntiWindup::clamping) {
            // Integration stops while the output before this sample's increment is driven past
            // the applied value and the increment would drive it further.
            const double sum = (p + integral) + d;
            const double before = has_ff ? sum + fi : sum;
            const double applied = has_track ? ti : limit(before);
            bool stop = ((before > applied) & (increment > 0.0)) | ((before < applied) & (increment < 0.0));
            if constexpr (modes) stop = stop & !velocity;  // the velocity form winds up by no means
            increment = stop ? 0.0 : increment;
        }

        const double advanced = integral + increment;
        double in_output = integral;
        if constexpr (integrator != Integrator::forward) in_output = clamp(advanced, i_lo, i_hi);
        const double sum = (p + in_output) + d;
        const double v = has_ff ? sum + fi : sum;
        const double u = limit(v);

        [[maybe_unused]] const double applied = has_track ? ti : u;
        double next = advanced;
        if constexpr (anti_windup == AntiWindup::back_calculation) {
            const double rate = h * k.tracking_rate[i];
            const double tracking_gain = rate < 1.0 ? rate : 1.0;
            next = advanced + tracking_gain * (applied - v);
        }
        // The part of the applied output that is neither P, D nor the feed-forward: the integral
        // that gives the applied output at this sample.
        [[maybe_unused]] const auto integral_behind = [&](double output) noexcept {
            return ((has_ff ? output - fi : output) - d) - p;
        };
        if constexpr (modes) {
            // The velocity form's state is the applied output (less P, D and feed-forward), so the
            // next output is this one plus the next increment, whatever the limits did: no windup.
            // 'forward' carries this sample's increment into the next output, as the position form.
            const double behind = integral_behind(applied);
            const double accumulated = integrator == Integrator::forward ? behind + increment : behind;
            next = pick(velocity, accumulated, next);
        }

        // A finite sample whose terms overflow is as invalid as a non-finite one. v sums P, the
        // integral and D (a non-finite one makes v inf or NaN), and the new integral follows v.
        const bool clean = (spread_samples + ((v - v) + (next - next))) == 0.0;
        // After an invalid sample the last measurement is forgotten: the next clean sample is a
        // first sample for the derivative and the trapezoidal rule, not a difference over two.
        if constexpr (modes) {
            // A loop in manual outputs its manual value (NaN: its last output) through the rate
            // and output limits, whatever its sample, and its integral tracks what is applied, so
            // that the first automatic sample continues from it. Its state follows the sample's
            // validity as in automatic.
            const bool manual = o.manual[i] != 0.0;
            const double given_u = o.manual_output[i];
            const double u_manual = limit(given_u == given_u ? given_u : previous_u);
            const double tracked = integral_behind(has_track ? ti : u_manual);
            const bool clean_manual = (spread_samples + (tracked - tracked)) == 0.0;
            const bool valid = (manual & clean_manual) | (!manual & clean);
            const bool active = active_mask[i] != 0.0;
            const bool stepped = active & valid;
            const double invalid_output = pick(hold, previous_u, not_a_number);
            const double kept_output = pick(keep_out, out[i], previous_u);
            const double output = pick(manual, u_manual, pick(clean, u, invalid_output));
            out[i] = pick(active, output, kept_output);
            integral_state[i] = pick(stepped, clamp(pick(manual, tracked, next), i_lo, i_hi), integral);
            derivative_state[i] = pick(stepped, d, previous_d);
            last_r[i] = pick(stepped, ri, previous_r);
            last_y[i] = pick(active, pick(valid, yi, not_a_number), previous_y);
            const bool output_given = (manual & (u_manual == u_manual)) | (!manual & clean);
            last_output[i] = pick(active & output_given, pick(manual, u_manual, u), previous_u);
        } else if constexpr (extended) {
            const bool active = active_mask[i] != 0.0;
            const bool stepped = active & clean;
            const double invalid_output = pick(hold, previous_u, not_a_number);
            const double kept_output = pick(keep_out, out[i], previous_u);
            out[i] = pick(active, pick(clean, u, invalid_output), kept_output);
            integral_state[i] = pick(stepped, clamp(next, i_lo, i_hi), integral);
            derivative_state[i] = pick(stepped, d, previous_d);
            last_r[i] = pick(stepped, ri, previous_r);
            last_y[i] = pick(active, pick(clean, yi, not_a_number), previous_y);
            last_output[i] = pick(stepped, u, previous_u);
        } else {
            out[i] = pick(clean, u, not_a_number);
            integral_state[i] = pick(clean, clamp(next, i_lo, i_hi), integral);
            derivative_state[i] = pick(clean, d, previous_d);
            last_r[i] = pick(clean, ri, previous_r);
            last_y[i] = pick(clean, yi, not_a_number);
            last_output[i] = pick(clean, u, previous_u);
        }
    }
}

// Runs of one step: a uniform operand read per loop is spread into its run once per step.
struct Workspace {
    Run r, y, ff, track;
    Run kp, ki, kd, tracking_rate;
    Run h, b, c, tf, u_low, u_high, i_low, i_high, deadband, output_rate, setpoint_rate, manual, manual_output;
    double active[chunk];
};

bool all_uniform(std::initializer_list<const Operand*> operands) noexcept {
    for (const Operand* operand : operands) {
        if (!operand->uniform()) return false;
    }
    return true;
}

template <bool per_loop>
Source<per_loop> source(const Run& run, const Operand& operand, std::ptrdiff_t start) noexcept {
    if constexpr (per_loop) {
        return {run.at(start)};
    } else {
        return {operand.data ? operand.data[0] : 0.0};  // an operand not given (manual: none) reads 0
    }
}

template <bool per_loop>
Gains<per_loop> gains_at(const PidStep& s, const Workspace& w, std::ptrdiff_t start) noexcept {
    return {source<per_loop>(w.kp, s.kp, start), source<per_loop>(w.ki, s.ki, start),
            source<per_loop>(w.kd, s.kd, start), source<per_loop>(w.tracking_rate, s.tracking_rate, start)};
}

// Without the modes their two sources are never read, and are not formed.
template <bool per_loop, bool modes>
Settings<per_loop> settings_at(const PidStep& s, const Workspace& w, std::ptrdiff_t start) noexcept {
    const auto mode_source = [&](const Run& run, const Operand& operand) noexcept {
        if constexpr (modes) return source<per_loop>(run, operand, start);
        return Source<per_loop>{};
    };
    return {source<per_loop>(w.h, s.dt, start),
            source<per_loop>(w.b, s.setpoint_weight, start),
            source<per_loop>(w.c, s.derivative_weight, start),
            source<per_loop>(w.tf, s.filter_time, start),
            source<per_loop>(w.u_low, s.output_low, start),
            source<per_loop>(w.u_high, s.output_high, start),
            source<per_loop>(w.i_low, s.integral_low, start),
            source<per_loop>(w.i_high, s.integral_high, start),
            source<per_loop>(w.deadband, s.deadband, start),
            source<per_loop>(w.output_rate, s.output_rate_limit, start),
            source<per_loop>(w.setpoint_rate, s.setpoint_rate_limit, start),
            mode_source(w.manual, s.manual),
            mode_source(w.manual_output, s.manual_output)};
}

// The step runs the extended loop with the modes (the manual operands: none when no loop is in manual).
bool runs_modes(const PidStep& s) noexcept { return s.direct || s.velocity || s.manual.data; }

// Binds the runs a loop of this layout reads per loop; true when any of them is a spread value,
// so that the loop must go chunk by chunk.
template <bool gains_per_loop, bool settings_per_loop>
bool bind_runs(const PidStep& s, Workspace& w, std::ptrdiff_t fill) noexcept {
    const Operand zeros{nullptr, 0};
    w.r.bind(s.setpoint, fill);
    w.y.bind(s.measurement, fill);
    w.ff.bind(s.feedforward.data ? s.feedforward : zeros, fill);
    w.track.bind(s.track.data ? s.track : zeros, fill);
    bool spread = w.r.uniform() || w.y.uniform() || (s.feedforward.data && w.ff.uniform()) ||
                  (s.track.data && w.track.uniform());
    if constexpr (gains_per_loop) {
        for (auto [run, operand] :
             {std::pair{&w.kp, &s.kp}, {&w.ki, &s.ki}, {&w.kd, &s.kd}, {&w.tracking_rate, &s.tracking_rate}}) {
            run->bind(*operand, fill);
            spread |= run->uniform();
        }
    }
    if constexpr (settings_per_loop) {
        for (auto [run, operand] : {std::pair{&w.h, &s.dt},
                                    {&w.b, &s.setpoint_weight},
                                    {&w.c, &s.derivative_weight},
                                    {&w.tf, &s.filter_time},
                                    {&w.u_low, &s.output_low},
                                    {&w.u_high, &s.output_high},
                                    {&w.i_low, &s.integral_low},
                                    {&w.i_high, &s.integral_high},
                                    {&w.deadband, &s.deadband},
                                    {&w.output_rate, &s.output_rate_limit},
                                    {&w.setpoint_rate, &s.setpoint_rate_limit}}) {
            run->bind(*operand, fill);
            spread |= run->uniform();
        }
        if (runs_modes(s)) {
            for (auto [run, operand] : {std::pair{&w.manual, &s.manual}, {&w.manual_output, &s.manual_output}}) {
                run->bind(*operand, fill);
                spread |= run->uniform();
            }
        }
    }
    return spread;
}

template <Integrator integrator, AntiWindup anti_windup, bool has_ff, bool has_track, bool gains_per_loop,
          bool settings_per_loop, bool extended, bool modes>
// Out of line: it runs once per step, and inlined into the entry it only multiplies the code to
// compile.
TESK_NOINLINE void run_layout(const PidStep& s, Workspace& w) noexcept {
    const std::ptrdiff_t fill = s.count < chunk ? s.count : chunk;
    const bool from_zero = s.first_derivative == FirstDerivative::from_zero;
    bool spread = bind_runs<gains_per_loop, settings_per_loop>(s, w, fill);
    // The extended loop goes chunk by chunk, reading the mask spread into doubles (without a
    // mask, a run of ones).
    const bool masked = extended && s.where;
    if (extended) {
        for (std::ptrdiff_t i = 0; i < fill; ++i) w.active[i] = 1.0;
        spread = true;
    }
    // Without a spread value one pass covers every loop.
    const std::ptrdiff_t step = spread ? chunk : (s.count > 0 ? s.count : 1);
    for (std::ptrdiff_t start = 0; start < s.count; start += step) {
        const std::ptrdiff_t count = s.count - start < step ? s.count - start : step;
        if (masked) {
            for (std::ptrdiff_t i = 0; i < count; ++i) w.active[i] = s.where[start + i] ? 1.0 : 0.0;
        }
        const Samples x{w.r.at(start),
                        w.y.at(start),
                        w.ff.at(start),
                        w.track.at(start),
                        s.integral + start,
                        s.derivative + start,
                        s.last_setpoint + start,
                        s.last_measurement + start,
                        s.out + start,
                        s.last_output + start,
                        w.active};
        run_loops<integrator, anti_windup, has_ff, has_track, gains_per_loop, settings_per_loop, extended, modes>(
            count, from_zero, s.hold, masked && s.keep_out, s.direct, s.velocity, x,
            gains_at<gains_per_loop>(s, w, start), settings_at<settings_per_loop, modes>(s, w, start));
    }
}

// One layout's loops at each level: plain, extended, extended with the modes.
template <Integrator integrator, AntiWindup anti_windup, bool has_ff, bool has_track, bool gains_per_loop,
          bool settings_per_loop>
struct Levels {
    template <bool extended, bool modes>
    static void run(const PidStep& s, Workspace& w) noexcept {
        run_layout<integrator, anti_windup, has_ff, has_track, gains_per_loop, settings_per_loop, extended, modes>(s,
                                                                                                                   w);
    }
};

template <Integrator integrator, AntiWindup anti_windup, bool has_ff, bool has_track, bool gains_per_loop,
          bool settings_per_loop>
void pick_extended(const PidStep& s, Workspace& w) noexcept {
    using Level = Levels<integrator, anti_windup, has_ff, has_track, gains_per_loop, settings_per_loop>;
    // The extended loop without the modes runs none of their operations.
    if (runs_modes(s)) return Level::template run<true, true>(s, w);
    if (s.extended) return Level::template run<true, false>(s, w);
    return Level::template run<false, false>(s, w);
}

template <Integrator integrator, AntiWindup anti_windup, bool has_ff, bool has_track>
void pick_layout(const PidStep& s, Workspace& w) noexcept {
    const bool gains_per_loop = !all_uniform({&s.kp, &s.ki, &s.kd, &s.tracking_rate});
    const bool settings_per_loop = !all_uniform({&s.dt, &s.setpoint_weight, &s.derivative_weight, &s.filter_time,
                                                 &s.output_low, &s.output_high, &s.integral_low, &s.integral_high}) ||
                                   (s.extended && !all_uniform({&s.deadband, &s.output_rate_limit,
                                                                &s.setpoint_rate_limit, &s.manual, &s.manual_output}));
    if (gains_per_loop) {
        if (settings_per_loop) return pick_extended<integrator, anti_windup, has_ff, has_track, true, true>(s, w);
        return pick_extended<integrator, anti_windup, has_ff, has_track, true, false>(s, w);
    }
    if (settings_per_loop) return pick_extended<integrator, anti_windup, has_ff, has_track, false, true>(s, w);
    return pick_extended<integrator, anti_windup, has_ff, has_track, false, false>(s, w);
}

template <Integrator integrator, AntiWindup anti_windup, bool has_ff>
void pick_track(const PidStep& s, Workspace& w) noexcept {
    if (s.track.data) return pick_layout<integrator, anti_windup, has_ff, true>(s, w);
    return pick_layout<integrator, anti_windup, has_ff, false>(s, w);
}

template <Integrator integrator, AntiWindup anti_windup>
void run_all(const PidStep& s, Workspace& w) noexcept {
    if (s.feedforward.data) return pick_track<integrator, anti_windup, true>(s, w);
    return pick_track<integrator, anti_windup, false>(s, w);
}

}  // namespace

#define TESK_CONCAT_(a, b, c) a##b##_##c
#define TESK_ENTRY(a, b, c) TESK_CONCAT_(a, b, c)

void TESK_ENTRY(run_, TESK_INTEGRATOR, TESK_ANTI_WINDUP)(const PidStep& s) noexcept {
    // On the stack (some 16 KiB, written only where a uniform value is spread): each call has its
    // own, with or without the interpreter's lock.
    Workspace workspace;
    run_all<Integrator::TESK_INTEGRATOR, AntiWindup::TESK_ANTI_WINDUP>(s, workspace);
}

}  // namespace tesk::control::kernel::TESK_ISA_NAMESPACE
