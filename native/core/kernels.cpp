// Element kernels of the fused laws: the entry points, each running the kernel of the target
// chosen once for the process (kernels_isa.cpp holds the kernels themselves), and the few that no
// instruction set changes.
#include "kernels.hpp"

#include <cmath>
#include <cstring>

#include "kernels_isa.hpp"

namespace tesk::kernels {

// Tests availability again even though dispatch::selected() already did, so a caller may pass any
// target: avx2 on a processor without it gets the generic table.
const KernelTable& table_for(dispatch::Target target) noexcept {
#if defined(TESK_HAVE_AVX2)
    if (target == dispatch::Target::avx2 && dispatch::available(target)) return isa_avx2::table;
#else
    (void)target;
#endif
    return isa_generic::table;
}

const KernelTable& selected_table() noexcept {
    // Bound on the first call, so later calls only read the reference and the table can't change
    // between the two passes of a law.
    static const KernelTable& table = table_for(dispatch::selected());
    return table;
}

bool pid_outputs(const PidInputs& in, double* error, double* control, std::size_t n) noexcept {
    return selected_table().pid_outputs(in, error, control, n);
}

void accumulate_integral(double* integral, const double* error, double dt, std::size_t n) noexcept {
    selected_table().accumulate_integral(integral, error, dt, n);
}

// Forms the error again, so `target` and `current` must still hold what pid_outputs read.
void commit_pid(double* integral, double* previous_error, const double* target, const double* current, double dt,
                std::size_t n) noexcept {
    selected_table().commit_pid(integral, previous_error, target, current, dt, n);
}

bool adaptive_outputs(const AdaptiveInputs& in, const AdaptiveOutputs& out, std::size_t n) noexcept {
    return selected_table().adaptive_outputs(in, out, n);
}

void unroll_history(double* history, const double* saved_row, std::size_t rows, std::size_t n) noexcept {
    // With no rows, `rows - 1` would wrap to a huge unsigned count.
    if (rows == 0) return;
    // Source and destination overlap from three rows up, hence memmove. The last row is still a
    // source here, so it is restored afterwards: with rows = 3 and n = 2, elements 2..5 move to
    // 0..3, then the saved row fills 4..5.
    std::memmove(history, history + n, (rows - 1) * n * sizeof(double));
    std::memcpy(history + (rows - 1) * n, saved_row, n * sizeof(double));
}

void commit_adaptive(double* kp, double* integral, const double* delta, const double* error, double dt,
                     std::size_t n) noexcept {
    selected_table().commit_adaptive(kp, integral, delta, error, dt, n);
}

void commit_adaptive(double* kp, double* integral, const double* delta, const double* error, double dt,
                     double* previous_error, std::size_t n) noexcept {
    commit_adaptive(kp, integral, delta, error, dt, n);
    // memcpy requires that `error` and `previous_error` do not overlap.
    std::memcpy(previous_error, error, n * sizeof(double));
}

void column_means(const double* history, std::size_t rows, std::size_t n, double* means) noexcept {
    selected_table().column_means(history, rows, n, means);
}

// Runs longer than 128 are split at a multiple of 8: n = 200 becomes 96 + 104.
double pairwise_sum(const double* a, std::size_t n, std::size_t stride) noexcept {
    return selected_table().pairwise_sum(a, n, stride);
}

double clip(double x, double lo, double hi) noexcept {
    // Comparisons with NaN are false, so without these tests clip(5, NaN, 3) would return 3.
    if (std::isnan(lo)) return lo;
    if (std::isnan(hi)) return hi;
    if (std::isnan(x)) return x;
    // Strict comparisons keep an x equal to a bound, so -0.0 with lo = +0.0 stays -0.0.
    const double raised = x < lo ? lo : x;
    return raised > hi ? hi : raised;
}

}  // namespace tesk::kernels
