// The table of the fused laws' element kernels that one instruction set's translation unit
// (kernels_isa.cpp, built once per target) provides. Python-free; internal to the core.
#pragma once

#include "dispatch.hpp"
#include "kernels.hpp"

namespace tesk::kernels {

struct KernelTable {
    bool (*pid_outputs)(const PidInputs& in, double* error, double* control, std::size_t n) noexcept;
    void (*accumulate_integral)(double* integral, const double* error, double dt, std::size_t n) noexcept;
    void (*add_in_place)(double* kp, const double* delta, std::size_t n) noexcept;
    void (*commit_pid)(double* integral, double* previous_error, const double* target, const double* current, double dt,
                       std::size_t n) noexcept;
    // The adaptive first pass and its NaN test of the control signal.
    bool (*adaptive_outputs)(const AdaptiveInputs& in, const AdaptiveOutputs& out, std::size_t n) noexcept;
    void (*commit_adaptive)(double* kp, double* integral, const double* delta, const double* error, double dt,
                            std::size_t n) noexcept;
    void (*column_means)(const double* history, std::size_t rows, std::size_t n, double* means) noexcept;
    double (*pairwise_sum)(const double* a, std::size_t n, std::size_t stride) noexcept;
};

namespace isa_generic {
extern const KernelTable table;
}
#if defined(TESK_HAVE_AVX2)
namespace isa_avx2 {
extern const KernelTable table;
}
#endif

// The table of `target` (generic where the build lacks it); `selected_table()` is the one the
// process runs, from dispatch::selected().
const KernelTable& table_for(dispatch::Target target) noexcept;
const KernelTable& selected_table() noexcept;

}  // namespace tesk::kernels
