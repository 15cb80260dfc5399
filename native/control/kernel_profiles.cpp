// The control kernel's profiles: the step's common shapes (the forward law with or without limits,
// each anti-windup, gains uniform or per loop) compiled tight, built once per instruction set
// (TESK_ISA_generic or TESK_ISA_avx2 with that target's flags) with the loops' flags. A step that
// fits no profile runs the general loop (kernel_loops.cpp). A profile performs the general loop's
// operations in the general loop's order on every value it keeps, so the bits are the same; it only
// leaves out what cannot change a bit (a clamp to ±inf, a feed-forward that is not given) and forms
// the coefficients of uniform operands once per step, not once per loop.
#include "kernel_profiles.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define TESK_STREAMING_STORES 1
#endif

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
constexpr double infinity = std::numeric_limits<double>::infinity();

// Loops per block: the unit of the optimistic validity check, and the length of a uniform member
// of a per-loop group spread into a run. A block's outputs are still in the first-level cache
// when its last outputs are copied from them.
constexpr std::ptrdiff_t block = 256;

// From this many loops a step's arrays no longer stay in the caches from one step to the next: the
// outputs and the last outputs, which the step only writes, then go out with streaming stores
// (no read for ownership of their lines), through a block buffer in the first-level cache.
constexpr std::ptrdiff_t streaming_loops = std::ptrdiff_t{1} << 17;

// to[0, count) = from[0, count): with streaming stores where the target has them and `to` is
// 16-byte aligned, else a plain copy.
void copy_out(double* to, const double* from, std::ptrdiff_t count, bool streaming) noexcept {
#if defined(TESK_STREAMING_STORES)
    if (streaming && (reinterpret_cast<std::uintptr_t>(to) & 15) == 0) {
        std::ptrdiff_t i = 0;
        for (; i + 2 <= count; i += 2) _mm_stream_pd(to + i, _mm_loadu_pd(from + i));
        for (; i < count; ++i) to[i] = from[i];
        return;
    }
#endif
    std::memcpy(to, from, static_cast<std::size_t>(count) * sizeof(double));
}

// Orders the streaming stores before whatever the caller does next (another thread may read the
// arrays once the step returns).
void end_streaming(bool streaming) noexcept {
#if defined(TESK_STREAMING_STORES)
    if (streaming) _mm_sfence();
#else
    (void)streaming;
#endif
}

// first ? a : b as bit operations (see kernel_loops.cpp: the state is written once, unmasked).
inline double pick(bool first, double a, double b) noexcept {
    const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(first);
    return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & mask) | (std::bit_cast<std::uint64_t>(b) & ~mask));
}

// The uniform operands of a profile's step, and the coefficients formed from them once per step
// by the general loop's own formulas: ki·h, g = 1/(tf + h), tf·g, kd·g and the tracking
// gain min(h/Tt, 1). A per-loop gain forms its coefficient per loop from the uniform factor.
struct Uniforms {
    double h, b, c, filter_memory, g;
    double u_low, u_high, i_low, i_high;
    // Uniform gains only.
    double kp, integral_gain, derivative_gain, tracking_gain;
};

// A block's loops: dense runs (a uniform sample or gain spread into a run of the block's length).
struct Block {
    const double *r, *y;
    const double *kp, *ki, *kd, *tracking_rate;  // gains per loop only
    double *integral, *derivative, *last_r, *last_y, *out;
};

// One block of the forward law without feed-forward, track or the extended options. Returns
// true when every loop's sample was valid (the combined flag of the block).
template <AntiWindup anti_windup, bool gains_per_loop, bool limited>
TESK_NOINLINE bool run_block(std::ptrdiff_t count, bool from_zero, const Block& x, const Uniforms& k) noexcept {
    const double* const __restrict r = x.r;
    const double* const __restrict y = x.y;
    const double* const __restrict kp_of = x.kp;
    const double* const __restrict ki_of = x.ki;
    const double* const __restrict kd_of = x.kd;
    const double* const __restrict rate_of = x.tracking_rate;
    double* const __restrict integral_state = x.integral;
    double* const __restrict derivative_state = x.derivative;
    double* const __restrict last_r = x.last_r;
    double* const __restrict last_y = x.last_y;
    double* const __restrict out = x.out;
    const Uniforms k_ = k;
    std::uint64_t invalid = 0;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC ivdep
#endif
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        const double ri = r[i], yi = y[i];
        const double previous_r = last_r[i], previous_y = last_y[i];
        const double integral = integral_state[i], previous_d = derivative_state[i];
        double kp, integral_gain, derivative_gain;
        if constexpr (gains_per_loop) {
            kp = kp_of[i];
            integral_gain = ki_of[i] * k_.h;
            derivative_gain = kd_of[i] * k_.g;
        } else {
            kp = k_.kp;
            integral_gain = k_.integral_gain;
            derivative_gain = k_.derivative_gain;
        }

        const double spread_samples = (ri - ri) + (yi - yi);
        const bool has_previous = (previous_r == previous_r) & (previous_y == previous_y);
        const double e = ri - yi;
        const double p = proportional(kp, k_.b, ri, yi);
        const double w = k_.c * ri - yi;
        const double first = pick(from_zero, w, 0.0);
        const double since = w - (k_.c * previous_r - previous_y);
        const double change = has_previous ? since : first;
        const double d = k_.filter_memory * previous_d + derivative_gain * change;
        double increment = integral_gain * e;

        const auto limit = [&](double value) noexcept { return limited ? clamp(value, k_.u_low, k_.u_high) : value; };
        if constexpr (anti_windup == AntiWindup::clamping) {
            const double before = (p + integral) + d;
            const double applied = limit(before);
            const bool stop = ((before > applied) & (increment > 0.0)) | ((before < applied) & (increment < 0.0));
            increment = stop ? 0.0 : increment;
        }
        const double advanced = integral + increment;
        const double v = (p + integral) + d;
        const double u = limit(v);
        double next = advanced;
        if constexpr (anti_windup == AntiWindup::back_calculation) {
            double tracking_gain = k_.tracking_gain;
            if constexpr (gains_per_loop) {
                const double rate = k_.h * rate_of[i];
                tracking_gain = rate < 1.0 ? rate : 1.0;
            }
            next = advanced + tracking_gain * (u - v);
        }

        // +0 when the sample and its terms are finite (x − x is +0 for every finite x), else NaN: its
        // bits are the block's combined flag.
        const double spread = spread_samples + ((v - v) + (next - next));
        const bool clean = spread == 0.0;
        invalid |= std::bit_cast<std::uint64_t>(spread);
        out[i] = pick(clean, u, not_a_number);
        integral_state[i] = pick(clean, limited ? clamp(next, k_.i_low, k_.i_high) : next, integral);
        derivative_state[i] = pick(clean, d, previous_d);
        last_r[i] = pick(clean, ri, previous_r);
        last_y[i] = pick(clean, yi, not_a_number);
    }
    return invalid == 0;
}

// A block's last outputs. Valid throughout (the common case): its outputs, copied while they are
// in the cache, and the old last outputs are never read. Otherwise per loop: a loop stepped on a
// valid sample, and only such a loop, now has a measurement (a valid sample's is finite; an
// invalid one's is forgotten as NaN).
void record_last_outputs(std::ptrdiff_t count, bool valid, bool streaming, const double* out, const double* last_y,
                         double* last_output) noexcept {
    if (valid) {
        copy_out(last_output, out, count, streaming);
        return;
    }
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        if (last_y[i] == last_y[i]) last_output[i] = out[i];
    }
}

// A dense operand's run from `start`, or its uniform value spread into `filled` (done once).
class Run {
public:
    void bind(const Operand& operand, std::ptrdiff_t fill) noexcept {
        operand_ = operand;
        if (operand.uniform()) {
            for (std::ptrdiff_t i = 0; i < fill; ++i) filled_[i] = operand.data[0];
        }
    }
    const double* at(std::ptrdiff_t start) const noexcept {
        return operand_.uniform() ? filled_ : operand_.data + start;
    }

private:
    Operand operand_;
    double filled_[block];
};

struct Workspace {
    Run r, y, kp, ki, kd, tracking_rate;
};

template <AntiWindup anti_windup, bool gains_per_loop, bool limited>
TESK_NOINLINE void run_profile_blocks(const PidStep& s, const Uniforms& k) noexcept {
    const std::ptrdiff_t fill = s.count < block ? s.count : block;
    const bool from_zero = s.first_derivative == FirstDerivative::from_zero;
    const bool streaming = s.count >= streaming_loops;
    alignas(64) double outputs[block];
    Workspace w;
    w.r.bind(s.setpoint, fill);
    w.y.bind(s.measurement, fill);
    if constexpr (gains_per_loop) {
        w.kp.bind(s.kp, fill);
        w.ki.bind(s.ki, fill);
        w.kd.bind(s.kd, fill);
        if (anti_windup == AntiWindup::back_calculation) w.tracking_rate.bind(s.tracking_rate, fill);
    }
    for (std::ptrdiff_t start = 0; start < s.count; start += block) {
        const std::ptrdiff_t count = s.count - start < block ? s.count - start : block;
        Block x{w.r.at(start),
                w.y.at(start),
                nullptr,
                nullptr,
                nullptr,
                nullptr,
                s.integral + start,
                s.derivative + start,
                s.last_setpoint + start,
                s.last_measurement + start,
                streaming ? outputs : s.out + start};
        if constexpr (gains_per_loop) {
            x.kp = w.kp.at(start);
            x.ki = w.ki.at(start);
            x.kd = w.kd.at(start);
            if (anti_windup == AntiWindup::back_calculation) x.tracking_rate = w.tracking_rate.at(start);
        }
        const bool valid = run_block<anti_windup, gains_per_loop, limited>(count, from_zero, x, k);
        if (streaming) copy_out(s.out + start, outputs, count, true);
        record_last_outputs(count, valid, streaming, x.out, x.last_y, s.last_output + start);
    }
    end_streaming(streaming);
}

template <AntiWindup anti_windup, bool gains_per_loop>
void pick_limited(const PidStep& s, const Uniforms& k) noexcept {
    const bool unlimited = k.u_low == -infinity && k.u_high == infinity && k.i_low == -infinity && k.i_high == infinity;
    if (unlimited) return run_profile_blocks<anti_windup, gains_per_loop, false>(s, k);
    return run_profile_blocks<anti_windup, gains_per_loop, true>(s, k);
}

template <AntiWindup anti_windup>
void pick_gains(const PidStep& s, const Uniforms& k) noexcept {
    const bool gains_uniform = s.kp.uniform() && s.ki.uniform() && s.kd.uniform() &&
                               (anti_windup != AntiWindup::back_calculation || s.tracking_rate.uniform());
    if (gains_uniform) return pick_limited<anti_windup, false>(s, k);
    return pick_limited<anti_windup, true>(s, k);
}

// The uniform values of the step and their coefficients, by the general loop's formulas.
Uniforms uniforms_of(const PidStep& s) noexcept {
    Uniforms k{};
    k.h = s.dt.data[0];
    k.b = s.setpoint_weight.data[0];
    k.c = s.derivative_weight.data[0];
    const double tf = s.filter_time.data[0];
    k.g = 1.0 / (tf + k.h);
    k.filter_memory = tf * k.g;
    k.u_low = s.output_low.data[0];
    k.u_high = s.output_high.data[0];
    k.i_low = s.integral_low.data[0];
    k.i_high = s.integral_high.data[0];
    if (s.kp.uniform() && s.ki.uniform() && s.kd.uniform()) {
        k.kp = s.kp.data[0];
        k.integral_gain = s.ki.data[0] * k.h;
        k.derivative_gain = s.kd.data[0] * k.g;
    }
    if (s.tracking_rate.uniform()) {
        const double rate = k.h * s.tracking_rate.data[0];
        k.tracking_gain = rate < 1.0 ? rate : 1.0;
    }
    return k;
}

// A profile takes the forward law with every setting uniform and no feed-forward, track, mode or
// extended option; the gains may be uniform or per loop, each on its own.
bool fits_a_profile(const PidStep& s) noexcept {
    return !s.needs_general_loop() && !s.where && s.integrator == Integrator::forward && !s.feedforward.data &&
           !s.track.data && s.dt.uniform() && s.setpoint_weight.uniform() && s.derivative_weight.uniform() &&
           s.filter_time.uniform() && s.output_low.uniform() && s.output_high.uniform() && s.integral_low.uniform() &&
           s.integral_high.uniform();
}

}  // namespace

bool run_profile(const PidStep& s) noexcept {
    if (!fits_a_profile(s)) return false;
    if (s.count <= 0) return true;
    const Uniforms k = uniforms_of(s);
    switch (s.anti_windup) {
    case AntiWindup::back_calculation: pick_gains<AntiWindup::back_calculation>(s, k); break;
    case AntiWindup::clamping: pick_gains<AntiWindup::clamping>(s, k); break;
    case AntiWindup::none: pick_gains<AntiWindup::none>(s, k); break;
    }
    return true;
}

}  // namespace tesk::control::kernel::TESK_ISA_NAMESPACE
