// The control kernel's loops of each instruction set, one entry per integrator and anti-windup
// (kernel_loops.cpp, built once per target, integrator and anti-windup). Python-free; internal to the kernel.
#pragma once

#include "kernel.hpp"

namespace tesk::control::kernel {

namespace isa_generic {
void run_forward_back_calculation(const PidStep& s) noexcept;
void run_forward_clamping(const PidStep& s) noexcept;
void run_forward_none(const PidStep& s) noexcept;
void run_backward_back_calculation(const PidStep& s) noexcept;
void run_backward_clamping(const PidStep& s) noexcept;
void run_backward_none(const PidStep& s) noexcept;
void run_trapezoidal_back_calculation(const PidStep& s) noexcept;
void run_trapezoidal_clamping(const PidStep& s) noexcept;
void run_trapezoidal_none(const PidStep& s) noexcept;
}  // namespace isa_generic

#if defined(TESK_HAVE_AVX2)
namespace isa_avx2 {
void run_forward_back_calculation(const PidStep& s) noexcept;
void run_forward_clamping(const PidStep& s) noexcept;
void run_forward_none(const PidStep& s) noexcept;
void run_backward_back_calculation(const PidStep& s) noexcept;
void run_backward_clamping(const PidStep& s) noexcept;
void run_backward_none(const PidStep& s) noexcept;
void run_trapezoidal_back_calculation(const PidStep& s) noexcept;
void run_trapezoidal_clamping(const PidStep& s) noexcept;
void run_trapezoidal_none(const PidStep& s) noexcept;
}  // namespace isa_avx2
#endif

// One target's loops, indexed by Integrator and AntiWindup.
struct LoopTable {
    void (*run[3][3])(const PidStep& s) noexcept;
};

// The loops of `target` (generic where the build lacks it).
const LoopTable& loops_for(dispatch::Target target) noexcept;

}  // namespace tesk::control::kernel
