// The control kernel's profiles of each instruction set (kernel_profiles.cpp, built once per
// target): the step's common shapes compiled tight. Python-free; internal to the kernel.
#pragma once

#include "kernel.hpp"

namespace tesk::control::kernel {

// Runs the step and returns true when it fits one of the profiles; false, with nothing touched,
// when the general loop must run it.
using ProfileRun = bool (*)(const PidStep& s) noexcept;

namespace isa_generic {
bool run_profile(const PidStep& s) noexcept;
}  // namespace isa_generic

#if defined(TESK_HAVE_AVX2)
namespace isa_avx2 {
bool run_profile(const PidStep& s) noexcept;
}  // namespace isa_avx2
#endif

// The profiles of `target` (generic where the build lacks it).
ProfileRun profiles_for(dispatch::Target target) noexcept;

}  // namespace tesk::control::kernel
