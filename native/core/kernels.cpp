// Element kernels of the fused laws. Built with -ffp-contract=off and without -ffast-math: every
// operation below is one rounded IEEE operation, in the order the law performs its array steps.
#include "kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

namespace tesk::kernels {

namespace {

// Columns of the history handled together: the rows of one block stay in the first-level cache
// between the roll, the mean and the rest of the law.
constexpr std::size_t column_block = 512;

// Blocks of up to this many elements are summed with eight accumulators, longer ones are halved.
constexpr std::size_t pairwise_block = 128;

// Clip between ordered bounds: raised to lo, then lowered to hi; x equal to a bound stays x.
inline double clamp(double x, double lo, double hi) noexcept {
    const double raised = x < lo ? lo : x;
    return raised > hi ? hi : raised;
}

// The derivative: (e - previous) / dt for dt > 0; otherwise the zeros the law makes for it.
template <bool PositiveDt>
inline double derivative(double e, const double* previous, std::size_t i, double dt) noexcept {
    if constexpr (PositiveDt) {
        return (e - previous[i]) / dt;
    } else {
        return 0.0;
    }
}

// ---------------------------------------------------------------------------------------------
// The PID pass, written on the compiler's vector types so that the NaN test of the control signal
// is an OR of compare masks inside the law's own loop. One body serves two widths: four lanes in
// the clone for AVX2 processors, two (SSE2) in the default one, picked once at load time. Lane
// operations are the same IEEE operations as the scalar ones, so both give the same bits.

typedef double Vec2 __attribute__((vector_size(16), aligned(8), may_alias));
typedef double Vec4 __attribute__((vector_size(32), aligned(8), may_alias));
typedef long long Mask2 __attribute__((vector_size(16)));
typedef long long Mask4 __attribute__((vector_size(32)));

template <int Lanes>
struct Lanes_;
template <>
struct Lanes_<2> {
    using V = Vec2;
    using M = Mask2;
};
template <>
struct Lanes_<4> {
    using V = Vec4;
    using M = Mask4;
};

// Fresh outputs of at least this many elements are written with non-temporal stores: they would
// evict the operands from the caches anyway, and streaming them spares the read that a normal
// store of a line not in the cache costs.
constexpr std::size_t stream_threshold = std::size_t{1} << 17;

template <int Lanes>
[[gnu::always_inline]] inline void store(double* p, typename Lanes_<Lanes>::V v, bool stream) noexcept {
    using V2 = Lanes_<2>::V;
    if (!stream) {
        *reinterpret_cast<typename Lanes_<Lanes>::V*>(p) = v;
        return;
    }
    for (int half = 0; half < Lanes; half += 2) {
        V2 pair;
        std::memcpy(&pair, reinterpret_cast<const double*>(&v) + half, sizeof pair);
        __builtin_ia32_movntpd(p + half, pair);
    }
}

template <int Lanes, bool PositiveDt, bool WriteError>
[[gnu::always_inline]] inline bool pid_pass(const PidInputs& in, double* __restrict error,
                                            double* __restrict control, std::size_t n) noexcept {
    using V = typename Lanes_<Lanes>::V;
    using M = typename Lanes_<Lanes>::M;
    const double dt = in.dt;
    // Streaming needs 16-byte aligned outputs; NumPy's allocations are.
    const bool stream = n >= stream_threshold &&
                        ((reinterpret_cast<std::uintptr_t>(WriteError ? error : control) |
                          reinterpret_cast<std::uintptr_t>(control)) & 15) == 0;
    // Filled lane by lane: a broadcast written as V{} + dt would turn dt = -0.0 into +0.0.
    V dt_v;
    for (int k = 0; k < Lanes; ++k) dt_v[k] = dt;
    M seen = M{};
    std::size_t i = 0;
    for (; i + Lanes <= n; i += Lanes) {
        const auto at = [i](const double* p) noexcept { return *reinterpret_cast<const V*>(p + i); };
        const V e = at(in.target) - at(in.current);
        const V integral = at(in.integral) + e * dt_v;
        V d = V{};
        if constexpr (PositiveDt) d = (e - at(in.previous_error)) / dt_v;
        const V u = (at(in.kp) * e + at(in.ki) * integral) + at(in.kd) * d;
        if constexpr (WriteError) store<Lanes>(error + i, e, stream);
        store<Lanes>(control + i, u, stream);
        seen |= (u != u);
    }
    bool nan_seen = false;
    for (int k = 0; k < Lanes; ++k) nan_seen |= seen[k] != 0;
    for (; i < n; ++i) {
        const double e = in.target[i] - in.current[i];
        if constexpr (WriteError) error[i] = e;
        const double integral = in.integral[i] + e * dt;
        const double d = derivative<PositiveDt>(e, in.previous_error, i, dt);
        const double u = (in.kp[i] * e + in.ki[i] * integral) + in.kd[i] * d;
        control[i] = u;
        nan_seen |= u != u;
    }
    if (stream) __builtin_ia32_sfence();
    return nan_seen;
}

template <int Lanes>
[[gnu::always_inline]] inline bool pid_pass_any_dt(const PidInputs& in, double* error, double* control,
                                                   std::size_t n) noexcept {
    // Without an error output the error is formed again by the commit.
    if (!error) {
        return in.dt > 0 ? pid_pass<Lanes, true, false>(in, error, control, n)
                         : pid_pass<Lanes, false, false>(in, error, control, n);
    }
    return in.dt > 0 ? pid_pass<Lanes, true, true>(in, error, control, n)
                     : pid_pass<Lanes, false, true>(in, error, control, n);
}

[[gnu::target("avx2")]] bool pid_pass_avx2(const PidInputs& in, double* error, double* control,
                                           std::size_t n) noexcept {
    return pid_pass_any_dt<4>(in, error, control, n);
}

bool pid_pass_sse2(const PidInputs& in, double* error, double* control, std::size_t n) noexcept {
    return pid_pass_any_dt<2>(in, error, control, n);
}

using PidPass = bool (*)(const PidInputs&, double*, double*, std::size_t) noexcept;
const PidPass pid_pass_for_this_processor = [] {
    __builtin_cpu_init();  // this initialiser may run before the one that fills the processor model
    return __builtin_cpu_supports("avx2") ? pid_pass_avx2 : pid_pass_sse2;
}();

// True when any of the n values is NaN. The comparison is the quiet one, so it raises no flag for
// a quiet NaN; an or-reduction of the compare masks keeps the loop-carried chain one operation
// long (a select or a flag inside the law's own loop slowed it by a third).
bool any_nan(const double* values, std::size_t n) noexcept {
    __m128d seen_a = _mm_setzero_pd();
    __m128d seen_b = _mm_setzero_pd();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128d a = _mm_loadu_pd(values + i);
        const __m128d b = _mm_loadu_pd(values + i + 2);
        seen_a = _mm_or_pd(seen_a, _mm_cmpunord_pd(a, a));
        seen_b = _mm_or_pd(seen_b, _mm_cmpunord_pd(b, b));
    }
    bool seen = _mm_movemask_pd(_mm_or_pd(seen_a, seen_b)) != 0;
    for (; i < n; ++i) seen |= std::isnan(values[i]);
    return seen;
}

// Copies `count` doubles with non-temporal stores (a large new history is not read again in this
// call: its means come from the old rows, still in the caches), so the copy does not first read
// the lines it overwrites.
[[gnu::always_inline]] inline void stream_copy(double* __restrict to, const double* from, std::size_t count) noexcept {
    std::size_t j = 0;
    if ((reinterpret_cast<std::uintptr_t>(to) & 15) != 0 && count > 0) {
        to[0] = from[0];
        j = 1;
    }
    for (; j + 2 <= count; j += 2) _mm_stream_pd(to + j, _mm_loadu_pd(from + j));
    for (; j < count; ++j) to[j] = from[j];
}

// Row 0 of the new history is the error; rows 1.. are rows 0.. of the old one. In place, the rows
// move down from the last, which is saved first.
[[gnu::always_inline]] inline void roll_block(const AdaptiveInputs& in, const AdaptiveOutputs& out, std::size_t n, std::size_t begin,
                std::size_t end) noexcept {
    const std::size_t bytes = (end - begin) * sizeof(double);
    if (out.history == in.history) {
        std::memcpy(out.saved_row + begin, out.history + (in.rows - 1) * n + begin, bytes);
        for (std::size_t r = in.rows - 1; r >= 1; --r) {
            std::memcpy(out.history + r * n + begin, out.history + (r - 1) * n + begin, bytes);
        }
    } else if (n >= stream_threshold / 8) {
        for (std::size_t r = 1; r < in.rows; ++r) {
            stream_copy(out.history + r * n + begin, in.history + (r - 1) * n + begin, end - begin);
        }
    } else {
        for (std::size_t r = 1; r < in.rows; ++r) {
            std::memcpy(out.history + r * n + begin, in.history + (r - 1) * n + begin, bytes);
        }
    }
    const double* target = in.pid.target;
    const double* current = in.pid.current;
    double* __restrict error = out.error;
    double* __restrict row0 = out.history;
    for (std::size_t j = begin; j < end; ++j) {
        const double e = target[j] - current[j];
        error[j] = e;
        row0[j] = e;
    }
}

// Sums the rows of the new history over one block of columns, into `means`, and divides. Eight
// columns at a time are summed down all rows in registers; each column still adds its rows in
// order from +0.0.
[[gnu::always_inline]] inline void row_means_block(const double* history, std::size_t rows, std::size_t n, double* __restrict means,
                     std::size_t begin, std::size_t end) noexcept {
    constexpr std::size_t lanes = 8;
    const double count = static_cast<double>(rows);
    std::size_t j = begin;
    for (; j + lanes <= end; j += lanes) {
        double sum[lanes];
        for (std::size_t k = 0; k < lanes; ++k) sum[k] = 0.0;
        for (std::size_t r = 0; r < rows; ++r) {
            const double* row = history + r * n + j;
            for (std::size_t k = 0; k < lanes; ++k) sum[k] += row[k];
        }
        for (std::size_t k = 0; k < lanes; ++k) means[j + k] = sum[k] / count;
    }
    for (; j < end; ++j) {
        double sum = 0.0;
        for (std::size_t r = 0; r < rows; ++r) sum += history[r * n + j];
        means[j] = sum / count;
    }
}

// The same means, read from the error and the old history's rows 0 .. rows-2, which are the new
// history's rows in order: the same sums in the same order, without reading the new rows back.
[[gnu::always_inline]] inline void row_means_from_old_block(const double* error, const double* old_history,
                                                            std::size_t rows, std::size_t n,
                                                            double* __restrict means, std::size_t begin,
                                                            std::size_t end) noexcept {
    constexpr std::size_t lanes = 8;
    const double count = static_cast<double>(rows);
    std::size_t j = begin;
    for (; j + lanes <= end; j += lanes) {
        double sum[lanes];
        for (std::size_t k = 0; k < lanes; ++k) sum[k] = 0.0 + error[j + k];
        for (std::size_t r = 0; r + 1 < rows; ++r) {
            const double* row = old_history + r * n + j;
            for (std::size_t k = 0; k < lanes; ++k) sum[k] += row[k];
        }
        for (std::size_t k = 0; k < lanes; ++k) means[j + k] = sum[k] / count;
    }
    for (; j < end; ++j) {
        double sum = 0.0 + error[j];
        for (std::size_t r = 0; r + 1 < rows; ++r) sum += old_history[r * n + j];
        means[j] = sum / count;
    }
}

// The gain step and the control signal of one block; `control` holds the means on entry.
template <bool PositiveDt>
[[gnu::always_inline]] inline void adaptive_block(const AdaptiveInputs& in, const AdaptiveOutputs& out, std::size_t begin,
                    std::size_t end) noexcept {
    const PidInputs& pid = in.pid;
    const double dt = pid.dt;
    const double rate = in.learning_rate;
    const double upper = in.max_adjustment;
    const double lower = -upper;
    // A NaN bound makes every step NaN; with ordered bounds the clip is a max and a min, which
    // vectorise. (A NaN step then raises the invalid flag, and the call goes to the law.)
    const bool nan_bound = std::isnan(lower) || std::isnan(upper);
    const double nan_step = std::isnan(lower) ? lower : upper;
    double* __restrict control = out.control;
    double* __restrict delta = out.delta;
    const double* error = out.error;
    for (std::size_t j = begin; j < end; ++j) {
        const double e = error[j];
        const double step = nan_bound ? nan_step : clamp(rate * control[j] * e, lower, upper);
        delta[j] = step;
        const double kp = pid.kp[j] + step;
        const double integral = pid.integral[j] + e * dt;
        const double d = derivative<PositiveDt>(e, pid.previous_error, j, dt);
        control[j] = (kp * e + pid.ki[j] * integral) + pid.kd[j] * d;
    }
}

template <bool PositiveDt>
[[gnu::always_inline]] inline void adaptive_outputs_for(const AdaptiveInputs& in, const AdaptiveOutputs& out, std::size_t n) noexcept {
    if (n == 1) {
        roll_block(in, out, n, 0, 1);
        column_means(out.history, in.rows, 1, out.control);
        adaptive_block<PositiveDt>(in, out, 0, 1);
        return;
    }
    const bool streamed = out.history != in.history && n >= stream_threshold / 8;
    for (std::size_t begin = 0; begin < n; begin += column_block) {
        const std::size_t end = std::min(n, begin + column_block);
        roll_block(in, out, n, begin, end);
        if (streamed) {
            row_means_from_old_block(out.error, in.history, in.rows, n, out.control, begin, end);
        } else {
            row_means_block(out.history, in.rows, n, out.control, begin, end);
        }
        adaptive_block<PositiveDt>(in, out, begin, end);
    }
    if (streamed) _mm_sfence();
}

}  // namespace

bool pid_outputs(const PidInputs& in, double* error, double* control, std::size_t n) noexcept {
    return pid_pass_for_this_processor(in, error, control, n);
}

[[gnu::target_clones("avx2", "default")]] void accumulate_integral(double* __restrict integral, const double* error,
                                                                     double dt, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) integral[i] = integral[i] + error[i] * dt;
}

[[gnu::target_clones("avx2", "default")]] void add_in_place(double* __restrict kp, const double* delta,
                                                              std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) kp[i] = kp[i] + delta[i];
}

[[gnu::target_clones("avx2", "default")]] void commit_pid(double* __restrict integral,
                                                            double* __restrict previous_error,
                                                            const double* target, const double* current,
                                                            double dt, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double e = target[i] - current[i];
        integral[i] = integral[i] + e * dt;
        previous_error[i] = e;
    }
}

// The adaptive pass, cloned for AVX2 processors and picked at load time like the PID pass.
[[gnu::target_clones("avx2", "default")]] void adaptive_pass(const AdaptiveInputs& in, const AdaptiveOutputs& out,
                                                               std::size_t n) noexcept {
    if (in.pid.dt > 0) {
        adaptive_outputs_for<true>(in, out, n);
    } else {
        adaptive_outputs_for<false>(in, out, n);
    }
}

bool adaptive_outputs(const AdaptiveInputs& in, const AdaptiveOutputs& out, std::size_t n) noexcept {
    adaptive_pass(in, out, n);
    return any_nan(out.control, n);
}

void unroll_history(double* history, const double* saved_row, std::size_t rows, std::size_t n) noexcept {
    if (rows == 0) return;
    std::memmove(history, history + n, (rows - 1) * n * sizeof(double));
    std::memcpy(history + (rows - 1) * n, saved_row, n * sizeof(double));
}

[[gnu::target_clones("avx2", "default")]] void commit_adaptive(double* __restrict kp, double* __restrict integral,
                                                                 const double* delta, const double* error, double dt,
                                                                 std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        kp[i] = kp[i] + delta[i];
        integral[i] = integral[i] + error[i] * dt;
    }
}

void commit_adaptive(double* kp, double* integral, const double* delta, const double* error, double dt,
                     double* previous_error, std::size_t n) noexcept {
    commit_adaptive(kp, integral, delta, error, dt, n);
    std::memcpy(previous_error, error, n * sizeof(double));
}

void column_means(const double* history, std::size_t rows, std::size_t n, double* means) noexcept {
    if (n == 1) {
        means[0] = (0.0 + pairwise_sum(history, rows, 1)) / static_cast<double>(rows);
        return;
    }
    row_means_block(history, rows, n, means, 0, n);
}

double pairwise_sum(const double* a, std::size_t n, std::size_t stride) noexcept {
    if (n < 8) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += a[i * stride];
        return sum;
    }
    if (n <= pairwise_block) {
        double r[8];
        for (std::size_t k = 0; k < 8; ++k) r[k] = a[k * stride];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            for (std::size_t k = 0; k < 8; ++k) r[k] += a[(i + k) * stride];
        }
        double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) sum += a[i * stride];
        return sum;
    }
    std::size_t half = n / 2;
    half -= half % 8;
    return pairwise_sum(a, half, stride) + pairwise_sum(a + half * stride, n - half, stride);
}

double clip(double x, double lo, double hi) noexcept {
    if (std::isnan(lo)) return lo;
    if (std::isnan(hi)) return hi;
    if (std::isnan(x)) return x;
    return clamp(x, lo, hi);
}

}  // namespace tesk::kernels
