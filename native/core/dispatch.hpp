// Which instruction set's kernels run: chosen once, when the library is loaded, from the
// processor's features and the TESK_DISPATCH environment variable. Python-free.
#pragma once

namespace tesk::dispatch {

// Every target the kernels are built for. `generic` is the baseline every compiler builds for
// every architecture (SSE2 on x86-64, NEON on aarch64, plain C++ elsewhere); `avx2` exists only
// in x86-64 builds with TESK_HAVE_AVX2 defined.
enum class Target : int { generic = 0, avx2 = 1 };
constexpr int target_count = 2;

// The target's name as TESK_DISPATCH spells it.
const char* target_name(Target target) noexcept;

// True when this build has the target's kernels and this processor runs them.
bool available(Target target) noexcept;

// The target every kernel table of the process uses: the best available one, or the one
// TESK_DISPATCH names ("generic", "avx2"; unset, empty or "best": the best). A name that is not
// available falls back to generic, so a forced run never executes an instruction the processor
// lacks. Read once; the value never changes while the process runs.
Target selected() noexcept;

}  // namespace tesk::dispatch

// Each target's translation units put what they export into a namespace of that target
// (TESK_ISA_NAMESPACE), and the functions that a header defines for the kernels into an inline
// namespace of that target (TESK_INLINE_NAMESPACE): an inline function built with AVX2 in one
// translation unit must never be the copy the linker keeps for the generic ones.
#if defined(TESK_ISA_avx2)
#define TESK_ISA_NAMESPACE isa_avx2
#define TESK_INLINE_NAMESPACE built_for_avx2
#else
#define TESK_ISA_NAMESPACE isa_generic
#define TESK_INLINE_NAMESPACE built_for_generic
#endif

// Forced inlining, where the compiler has a way to say it.
#if defined(__GNUC__) || defined(__clang__)
#define TESK_ALWAYS_INLINE [[gnu::always_inline]] inline
#elif defined(_MSC_VER)
#define TESK_ALWAYS_INLINE __forceinline
#else
#define TESK_ALWAYS_INLINE inline
#endif
