// The control kernel's loops of each instruction set, one entry per integrator
// (kernel_loops.cpp, built once per target and integrator). Python-free; internal to the kernel.
#pragma once

#include "kernel.hpp"

namespace tesk::control::kernel {

namespace isa_generic {
void run_forward(const PidStep& s) noexcept;
void run_backward(const PidStep& s) noexcept;
void run_trapezoidal(const PidStep& s) noexcept;
}  // namespace isa_generic

#if defined(TESK_HAVE_AVX2)
namespace isa_avx2 {
void run_forward(const PidStep& s) noexcept;
void run_backward(const PidStep& s) noexcept;
void run_trapezoidal(const PidStep& s) noexcept;
}  // namespace isa_avx2
#endif

// One target's loops, indexed by Integrator.
struct LoopTable {
    void (*run[3])(const PidStep& s) noexcept;
};

// The loops of `target` (generic where the build lacks it).
const LoopTable& loops_for(dispatch::Target target) noexcept;

}  // namespace tesk::control::kernel
