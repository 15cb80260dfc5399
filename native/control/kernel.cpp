// The control kernel's entry points: the tracking rates, a step narrowed to a range of loops, and
// the step itself, run by the profiles or the loops of the target chosen once for the process
// (kernel_profiles.cpp and kernel_loops.cpp hold them).
#include "kernel.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>

#include "kernel_loops.hpp"
#include "kernel_profiles.hpp"

namespace tesk::control::kernel {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// Derives the tracking time from the gains when none is given: with kp = 2, ki = 0.5, kd = 1, ti
// is 4 and the result is sqrt(4 * 0.5), about 1.41. With kd = 0 it is ti itself.
inline double tracking_time_from(double kp, double ki, double kd) noexcept {
    const double ti = std::fabs(kp / ki);
    const double with_derivative = std::sqrt(ti * std::fabs(kd / kp));
    // The quotients above are computed even for zero gains, and the inf or NaN they may give is
    // dropped here. The order of the tests matters: ki == 0 wins over kp == 0, so a loop with
    // neither gain gets infinity, not 0.
    return ki == 0.0 ? infinity : (kp == 0.0 ? 0.0 : (kd == 0.0 ? ti : with_derivative));
}

// Moves an operand to start at loop begin: with a stride of 2 and begin = 3, data advances 6
// doubles. An absent or uniform operand stays as it is.
Operand offset(const Operand& operand, std::ptrdiff_t begin) noexcept {
    if (!operand.data || operand.uniform()) return operand;
    return {operand.data + begin * operand.stride, operand.stride};
}

// Each target's entries, in the order of Integrator, then AntiWindup.
#define TESK_LOOPS_OF(isa)                                                                                      \
    LoopTable {                                                                                                 \
        {                                                                                                       \
            {isa::run_forward_back_calculation, isa::run_forward_clamping, isa::run_forward_none},              \
                {isa::run_backward_back_calculation, isa::run_backward_clamping, isa::run_backward_none}, {     \
                isa::run_trapezoidal_back_calculation, isa::run_trapezoidal_clamping, isa::run_trapezoidal_none \
            }                                                                                                   \
        }                                                                                                       \
    }
constexpr LoopTable generic_loops = TESK_LOOPS_OF(isa_generic);
#if defined(TESK_HAVE_AVX2)
constexpr LoopTable avx2_loops = TESK_LOOPS_OF(isa_avx2);
#endif
#undef TESK_LOOPS_OF

// The local static is set on the first call, so the target is looked up once and later steps reuse
// the same table.
const LoopTable& selected_loops() noexcept {
    static const LoopTable& loops = loops_for(dispatch::selected());
    return loops;
}

ProfileRun selected_profiles() noexcept {
    static const ProfileRun profiles = profiles_for(dispatch::selected());
    return profiles;
}

}  // namespace

// AVX2 must be both asked for and available here; any other case falls back to the generic table.
// profiles_for applies the same test, so both agree on a target.
const LoopTable& loops_for(dispatch::Target target) noexcept {
#if defined(TESK_HAVE_AVX2)
    if (target == dispatch::Target::avx2 && dispatch::available(target)) return avx2_loops;
#else
    (void)target;
#endif
    return generic_loops;
}

ProfileRun profiles_for(dispatch::Target target) noexcept {
#if defined(TESK_HAVE_AVX2)
    if (target == dispatch::Target::avx2 && dispatch::available(target)) return isa_avx2::run_profile;
#else
    (void)target;
#endif
    return isa_generic::run_profile;
}

void tracking_rates(std::ptrdiff_t count, Operand kp, Operand ki, Operand kd, Operand tracking_time,
                    double* out) noexcept {
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        // A given tracking time takes precedence, and the gains are then not read.
        const double tt = tracking_time.data ? tracking_time.at(i) : tracking_time_from(kp.at(i), ki.at(i), kd.at(i));
        out[i] = 1.0 / tt;  // 1/inf = 0: no tracking; 1/0 = inf: a full reset (the gain is capped at 1)
    }
}

// Narrows a step to the loops [begin, end). The copy shares the caller's arrays, so results land
// in place, and fields not listed below carry over unchanged. A new per-loop field must be added
// here, or a narrowed step would read it from loop 0.
PidStep step_range(const PidStep& step, std::ptrdiff_t begin, std::ptrdiff_t end) noexcept {
    PidStep s = step;
    s.count = end - begin;
    for (Operand PidStep::* member :
         {&PidStep::setpoint, &PidStep::measurement, &PidStep::dt, &PidStep::feedforward, &PidStep::track, &PidStep::kp,
          &PidStep::ki, &PidStep::kd, &PidStep::setpoint_weight, &PidStep::derivative_weight, &PidStep::filter_time,
          &PidStep::tracking_rate, &PidStep::output_low, &PidStep::output_high, &PidStep::integral_low,
          &PidStep::integral_high, &PidStep::deadband, &PidStep::output_rate_limit, &PidStep::setpoint_rate_limit}) {
        s.*member = offset(step.*member, begin);
    }
    s.manual = offset(step.manual, begin);
    s.manual_output = offset(step.manual_output, begin);
    for (double* PidStep::* member : {&PidStep::integral, &PidStep::derivative, &PidStep::last_setpoint,
                                      &PidStep::last_measurement, &PidStep::out, &PidStep::last_output}) {
        // These arrays hold one double per loop, so begin is added without a stride; a null one
        // stays null from the copy.
        if (step.*member) s.*member = step.*member + begin;
    }
    if (step.where) s.where = step.where + begin;
    return s;
}

void run_pid_step(const PidStep& s) noexcept {
    // A step of a common shape runs its profile; every other one the general loop.
    if (selected_profiles()(s)) return;
    // The enumerators' values index the table, integrator first, so their order must match the
    // rows and columns of TESK_LOOPS_OF.
    selected_loops().run[static_cast<int>(s.integrator)][static_cast<int>(s.anti_windup)](s);
}

}  // namespace tesk::control::kernel
