// Element kernels of the fused laws, built once per instruction set (TESK_ISA_generic or
// TESK_ISA_avx2, with that target's compile flags) into its own table. Built with
// -ffp-contract=off and without -ffast-math: every operation below is one rounded IEEE operation,
// in the order the law performs its array steps, so every target gives the same bits.
#include "kernels_isa.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define TESK_STREAMING_STORES 1
#endif

// The compiler's vector types: GCC and Clang. Elsewhere (or with TESK_NO_VECTOR_TYPES, which
// builds here what MSVC builds) the loops are plain C++ and the compiler's own vectoriser has them.
#if (defined(__GNUC__) || defined(__clang__)) && !defined(TESK_NO_VECTOR_TYPES)
#define TESK_VECTOR_TYPES 1
#endif

namespace tesk::kernels::TESK_ISA_NAMESPACE {

namespace {

// Columns of the history handled together: the rows of one block stay in the first-level cache
// between the roll, the mean and the rest of the law.
constexpr std::size_t column_block = 512;

// Blocks of up to this many elements are summed with eight accumulators, longer ones are halved.
constexpr std::size_t pairwise_block = 128;

// Fresh outputs of at least this many elements are written with non-temporal stores where the
// processor has them: they would evict the operands from the caches anyway, and streaming them
// spares the read that a normal store of a line not in the cache costs.
constexpr std::size_t stream_threshold = std::size_t{1} << 17;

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

// Orders the streamed stores before whatever the caller writes next.
inline void end_streaming() noexcept {
#if defined(TESK_STREAMING_STORES)
    _mm_sfence();
#endif
}

inline bool aligned16(const void* p) noexcept { return (reinterpret_cast<std::uintptr_t>(p) & 15) == 0; }

// ---------------------------------------------------------------------------------------------
// The PID pass, written on the compiler's vector types so that the NaN test of the control signal
// is an OR of compare masks inside the law's own loop: four lanes for AVX2, two for the baseline
// (SSE2, NEON). Lane operations are the same IEEE operations as the scalar ones, so every width
// gives the same bits.

#if defined(TESK_VECTOR_TYPES)
#if defined(TESK_ISA_avx2)
constexpr int lanes = 4;
#else
constexpr int lanes = 2;
#endif
typedef double Vec __attribute__((vector_size(lanes * sizeof(double)), aligned(8), may_alias));
using Mask = decltype(Vec{} != Vec{});

TESK_ALWAYS_INLINE void store(double* p, Vec v, bool stream) noexcept {
#if defined(TESK_STREAMING_STORES)
    if (stream) {
        for (int half = 0; half < lanes; half += 2) {
            __m128d pair;
            std::memcpy(&pair, reinterpret_cast<const double*>(&v) + half, sizeof pair);
            _mm_stream_pd(p + half, pair);
        }
        return;
    }
#else
    (void)stream;
#endif
    *reinterpret_cast<Vec*>(p) = v;
}
#endif

template <bool PositiveDt, bool WriteError>
TESK_ALWAYS_INLINE bool pid_pass(const PidInputs& in, double* __restrict error, double* __restrict control,
                                 std::size_t n) noexcept {
    const double dt = in.dt;
    bool nan_seen = false;
    std::size_t i = 0;
#if defined(TESK_VECTOR_TYPES)
    // Streaming needs 16-byte aligned outputs; NumPy's allocations are.
    const bool stream = n >= stream_threshold && aligned16(WriteError ? error : control) && aligned16(control);
    // Filled lane by lane: a broadcast written as Vec{} + dt would turn dt = -0.0 into +0.0.
    Vec dt_v;
    for (int k = 0; k < lanes; ++k) dt_v[k] = dt;
    Mask seen = Mask{};
    for (; i + lanes <= n; i += lanes) {
        const auto at = [i](const double* p) noexcept { return *reinterpret_cast<const Vec*>(p + i); };
        const Vec e = at(in.target) - at(in.current);
        const Vec integral = at(in.integral) + e * dt_v;
        Vec d = Vec{};
        if constexpr (PositiveDt) d = (e - at(in.previous_error)) / dt_v;
        const Vec u = (at(in.kp) * e + at(in.ki) * integral) + at(in.kd) * d;
        if constexpr (WriteError) store(error + i, e, stream);
        store(control + i, u, stream);
        seen |= (u != u);
    }
    for (int k = 0; k < lanes; ++k) nan_seen |= seen[k] != 0;
#endif
    for (; i < n; ++i) {
        const double e = in.target[i] - in.current[i];
        if constexpr (WriteError) error[i] = e;
        const double integral = in.integral[i] + e * dt;
        const double d = derivative<PositiveDt>(e, in.previous_error, i, dt);
        const double u = (in.kp[i] * e + in.ki[i] * integral) + in.kd[i] * d;
        control[i] = u;
        nan_seen |= u != u;
    }
#if defined(TESK_VECTOR_TYPES)
    if (stream) end_streaming();
#endif
    return nan_seen;
}

bool pid_outputs(const PidInputs& in, double* error, double* control, std::size_t n) noexcept {
    // Without an error output the error is formed again by the commit.
    if (!error) {
        return in.dt > 0 ? pid_pass<true, false>(in, error, control, n) : pid_pass<false, false>(in, error, control, n);
    }
    return in.dt > 0 ? pid_pass<true, true>(in, error, control, n) : pid_pass<false, true>(in, error, control, n);
}

// True when any of the n values is NaN. The comparison is the quiet one, so it raises no flag for
// a quiet NaN; an or-reduction of the compare masks keeps the loop-carried chain one operation
// long (a select or a flag inside the law's own loop slowed it by a third).
bool any_nan(const double* values, std::size_t n) noexcept {
    bool seen = false;
    std::size_t i = 0;
#if defined(TESK_VECTOR_TYPES)
    Mask seen_a = Mask{}, seen_b = Mask{};
    for (; i + 2 * lanes <= n; i += 2 * lanes) {
        const Vec a = *reinterpret_cast<const Vec*>(values + i);
        const Vec b = *reinterpret_cast<const Vec*>(values + i + lanes);
        seen_a |= (a != a);
        seen_b |= (b != b);
    }
    const Mask either = seen_a | seen_b;
    for (int k = 0; k < lanes; ++k) seen |= either[k] != 0;
#endif
    for (; i < n; ++i) seen |= values[i] != values[i];
    return seen;
}

void accumulate_integral(double* __restrict integral, const double* error, double dt, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) integral[i] = integral[i] + error[i] * dt;
}

void add_in_place(double* __restrict kp, const double* delta, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) kp[i] = kp[i] + delta[i];
}

void commit_pid(double* __restrict integral, double* __restrict previous_error, const double* target,
                const double* current, double dt, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double e = target[i] - current[i];
        integral[i] = integral[i] + e * dt;
        previous_error[i] = e;
    }
}

// Copies `count` doubles with non-temporal stores where there are any (a large new history is not
// read again in this call: its means come from the old rows, still in the caches), so the copy
// does not first read the lines it overwrites.
TESK_ALWAYS_INLINE void stream_copy(double* __restrict to, const double* from, std::size_t count) noexcept {
#if defined(TESK_STREAMING_STORES)
    std::size_t j = 0;
    if (!aligned16(to) && count > 0) {
        to[0] = from[0];
        j = 1;
    }
    for (; j + 2 <= count; j += 2) _mm_stream_pd(to + j, _mm_loadu_pd(from + j));
    for (; j < count; ++j) to[j] = from[j];
#else
    std::memcpy(to, from, count * sizeof(double));
#endif
}

// Row 0 of the new history is the error; rows 1.. are rows 0.. of the old one. In place, the rows
// move down from the last, which is saved first.
TESK_ALWAYS_INLINE void roll_block(const AdaptiveInputs& in, const AdaptiveOutputs& out, std::size_t n,
                                   std::size_t begin, std::size_t end) noexcept {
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
TESK_ALWAYS_INLINE void row_means_block(const double* history, std::size_t rows, std::size_t n,
                                        double* __restrict means, std::size_t begin, std::size_t end) noexcept {
    constexpr std::size_t width = 8;
    const double count = static_cast<double>(rows);
    std::size_t j = begin;
    for (; j + width <= end; j += width) {
        double sum[width];
        for (std::size_t k = 0; k < width; ++k) sum[k] = 0.0;
        for (std::size_t r = 0; r < rows; ++r) {
            const double* row = history + r * n + j;
            for (std::size_t k = 0; k < width; ++k) sum[k] += row[k];
        }
        for (std::size_t k = 0; k < width; ++k) means[j + k] = sum[k] / count;
    }
    for (; j < end; ++j) {
        double sum = 0.0;
        for (std::size_t r = 0; r < rows; ++r) sum += history[r * n + j];
        means[j] = sum / count;
    }
}

// The same means, read from the error and the old history's rows 0 .. rows-2, which are the new
// history's rows in order: the same sums in the same order, without reading the new rows back.
TESK_ALWAYS_INLINE void row_means_from_old_block(const double* error, const double* old_history, std::size_t rows,
                                                 std::size_t n, double* __restrict means, std::size_t begin,
                                                 std::size_t end) noexcept {
    constexpr std::size_t width = 8;
    const double count = static_cast<double>(rows);
    std::size_t j = begin;
    for (; j + width <= end; j += width) {
        double sum[width];
        for (std::size_t k = 0; k < width; ++k) sum[k] = 0.0 + error[j + k];
        for (std::size_t r = 0; r + 1 < rows; ++r) {
            const double* row = old_history + r * n + j;
            for (std::size_t k = 0; k < width; ++k) sum[k] += row[k];
        }
        for (std::size_t k = 0; k < width; ++k) means[j + k] = sum[k] / count;
    }
    for (; j < end; ++j) {
        double sum = 0.0 + error[j];
        for (std::size_t r = 0; r + 1 < rows; ++r) sum += old_history[r * n + j];
        means[j] = sum / count;
    }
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

void column_means(const double* history, std::size_t rows, std::size_t n, double* means) noexcept {
    if (n == 1) {
        means[0] = (0.0 + pairwise_sum(history, rows, 1)) / static_cast<double>(rows);
        return;
    }
    row_means_block(history, rows, n, means, 0, n);
}

// The gain step and the control signal of one block; `control` holds the means on entry.
template <bool PositiveDt>
TESK_ALWAYS_INLINE void adaptive_block(const AdaptiveInputs& in, const AdaptiveOutputs& out, std::size_t begin,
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
TESK_ALWAYS_INLINE void adaptive_outputs_for(const AdaptiveInputs& in, const AdaptiveOutputs& out,
                                             std::size_t n) noexcept {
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
    if (streamed) end_streaming();
}

bool adaptive_outputs(const AdaptiveInputs& in, const AdaptiveOutputs& out, std::size_t n) noexcept {
    if (in.pid.dt > 0) {
        adaptive_outputs_for<true>(in, out, n);
    } else {
        adaptive_outputs_for<false>(in, out, n);
    }
    return any_nan(out.control, n);
}

void commit_adaptive(double* __restrict kp, double* __restrict integral, const double* delta, const double* error,
                     double dt, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        kp[i] = kp[i] + delta[i];
        integral[i] = integral[i] + error[i] * dt;
    }
}

}  // namespace

extern const KernelTable table = {pid_outputs,      accumulate_integral, add_in_place, commit_pid,
                                  adaptive_outputs, commit_adaptive,     column_means, pairwise_sum};

}  // namespace tesk::kernels::TESK_ISA_NAMESPACE
