// The choice of kernels: the processor's features, read once, and the TESK_DISPATCH override.
#include "dispatch.hpp"

#include <cstdlib>
#include <cstring>

#if defined(_MSC_VER) && !defined(__clang__) && (defined(_M_X64) || defined(_M_IX86))
#include <immintrin.h>
#include <intrin.h>
#endif

namespace tesk::dispatch {

namespace {

#if defined(TESK_HAVE_AVX2)
// AVX2 needs the instructions and an operating system that saves the 256-bit registers.
bool processor_has_avx2() noexcept {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();  // a static initialiser may run before the one that fills the model
    return __builtin_cpu_supports("avx2");
#elif defined(_MSC_VER) && defined(_M_X64)
    int info[4];
    __cpuid(info, 0);
    if (info[0] < 7) return false;
    __cpuid(info, 1);
    const bool osxsave = (info[2] & (1 << 27)) != 0, avx = (info[2] & (1 << 28)) != 0;
    if (!osxsave || !avx || (_xgetbv(0) & 0x6) != 0x6) return false;
    __cpuidex(info, 7, 0);
    return (info[1] & (1 << 5)) != 0;
#else
    return false;
#endif
}
#endif

Target choose() noexcept {
    Target best = available(Target::avx2) ? Target::avx2 : Target::generic;
    const char* asked = std::getenv("TESK_DISPATCH");
    if (!asked || !*asked || std::strcmp(asked, "best") == 0) return best;
    for (int t = 0; t < target_count; ++t) {
        const auto target = static_cast<Target>(t);
        if (std::strcmp(asked, target_name(target)) == 0) return available(target) ? target : Target::generic;
    }
    return Target::generic;
}

}  // namespace

const char* target_name(Target target) noexcept {
    switch (target) {
    case Target::generic: return "generic";
    case Target::avx2: return "avx2";
    }
    return "generic";
}

bool available(Target target) noexcept {
    switch (target) {
    case Target::generic: return true;
    case Target::avx2:
#if defined(TESK_HAVE_AVX2)
        return processor_has_avx2();
#else
        return false;
#endif
    }
    return false;
}

Target selected() noexcept {
    // A function-local static: initialised once, thread-safely, on first use, whichever module
    // or static initialiser comes first.
    static const Target target = choose();
    return target;
}

}  // namespace tesk::dispatch
