// The kernels on a fixed table of inputs: one line per kernel, `name: <hash of its outputs>`,
// which every build, platform and instruction set must print alike. The target runs as
// TESK_DISPATCH chooses it; with --expect FILE the lines must equal the file's, and every other
// target this processor has must give the same lines too.
//
// The hash is FNV-1a over every output's 64 bits, with one exception: a NaN counts as NaN. Which
// operand's NaN an operation keeps is the operand order the compiler picks and the architecture's
// rule, so the kernels promise that a result is NaN, not its payload.
#include "control/kernel.hpp"
#include "core/dispatch.hpp"
#include "core/kernels.hpp"
#include "core/kernels_isa.hpp"
#include "control/kernel_loops.hpp"
#include "control/kernel_profiles.hpp"

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace ck = tesk::control::kernel;
namespace sk = tesk::kernels;
using tesk::dispatch::Target;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double tiny = std::numeric_limits<double>::denorm_min();
constexpr double smallest = std::numeric_limits<double>::min();
constexpr double largest = std::numeric_limits<double>::max();

// Values the laws meet at their edges, then ordinary ones; inputs cycle through them at
// different phases, so each kernel sees each value against many others.
const double edge_values[] = {0.0,  -0.0,     1.0,       -1.0,      0.5,      -2.5,    3.0e-310, -tiny,
                              tiny, smallest, -smallest, 1.0e308,   -1.0e308, largest, -largest, inf,
                              -inf, nan,      -nan,      1.0e-300,  2.0,      0.1,     -0.3,     7.0,
                              1e6,  -1e-6,    0.25,      1.0 / 3.0, -7.5,     100.0,   42.0,     -0.125};
constexpr std::size_t edge_count = sizeof edge_values / sizeof edge_values[0];

// A run of n values from the table, starting at `phase`, with a step `stride` through it; `tame`
// keeps only finite values of moderate size (for operands that would otherwise make every output
// NaN, as gains and limits of inf would).
std::vector<double> values(std::size_t n, std::size_t phase, std::size_t stride, bool tame = false) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        double x = edge_values[(phase + i * stride) % edge_count];
        if (tame && !(std::fabs(x) <= 1e6)) x = 0.5 + 0.01 * static_cast<double>(i % 7);
        v[i] = x;
    }
    return v;
}

class Hash {
public:
    void add(std::uint64_t word) noexcept {
        for (int byte = 0; byte < 8; ++byte) {
            state_ ^= (word >> (8 * byte)) & 0xff;
            state_ *= 0x100000001b3ULL;
        }
    }
    void add(double x) noexcept {
        std::uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        add(std::isnan(x) ? std::uint64_t{0x7ff8000000000000ULL} : bits);
    }
    void add(const std::vector<double>& v) noexcept {
        for (double x : v) add(x);
    }
    void add(bool b) noexcept { add(std::uint64_t{b}); }
    std::string hex() const {
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(state_));
        return text;
    }

private:
    std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

// The four flags the servon fast path judges its first pass by, as the loop left them.
std::uint64_t raised_flags() noexcept {
    const int flags = FE_DIVBYZERO | FE_OVERFLOW | FE_INVALID | FE_UNDERFLOW;
    std::uint64_t raised = 0;
    if (std::fetestexcept(FE_DIVBYZERO)) raised |= 1;
    if (std::fetestexcept(FE_OVERFLOW)) raised |= 2;
    if (std::fetestexcept(FE_INVALID)) raised |= 4;
    if (std::fetestexcept(FE_UNDERFLOW)) raised |= 8;
    std::feclearexcept(flags);
    return raised;
}

// Sizes that cover the vector bodies and their tails, one element, none, and (for the streamed
// stores) one run past the streaming threshold.
const std::size_t sizes[] = {0, 1, 2, 3, 5, 8, 17, 33, 130, 515, 1031, (std::size_t{1} << 17) + 3};
const double sample_times[] = {0.1, 0.0, -0.0, -1.0, 3.0e-310, 1e300, inf, nan};

// servon's PID: both passes, with and without an error output, for every sample time.
std::string servon_pid(const sk::KernelTable& t) {
    Hash h;
    std::feclearexcept(FE_ALL_EXCEPT);
    for (std::size_t n : sizes) {
        for (std::size_t k = 0; k < std::size(sample_times); ++k) {
            const double dt = sample_times[k];
            if (n > 4096 && k > 1) continue;  // the long run once per kind of dt
            std::vector<double> target = values(n, 1 + k, 3), current = values(n, 5, 7), kp = values(n, 2, 5),
                                ki = values(n, 9, 11), kd = values(n, 4, 13), integral = values(n, 7, 1),
                                previous = values(n, 11, 17), error(n), control(n);
            const sk::PidInputs in{target.data(), current.data(),  kp.data(),       ki.data(),
                                   kd.data(),     integral.data(), previous.data(), dt};
            h.add(t.pid_outputs(in, error.data(), control.data(), n));
            h.add(raised_flags());
            h.add(error);
            h.add(control);
            std::vector<double> again(n);
            h.add(t.pid_outputs(in, nullptr, again.data(), n));
            h.add(raised_flags());
            h.add(again);
            std::vector<double> integral2 = integral, previous2 = previous;
            t.commit_pid(integral2.data(), previous2.data(), target.data(), current.data(), dt, n);
            h.add(raised_flags());
            h.add(integral2);
            h.add(previous2);
            t.accumulate_integral(integral.data(), error.data(), dt, n);
            h.add(raised_flags());
            h.add(integral);
        }
    }
    return h.hex();
}

// servon's adaptive law: the first pass into new arrays and in place (then undone), both commits,
// the means and the pairwise sum, for several history depths and step bounds.
std::string servon_adaptive(const sk::KernelTable& t) {
    Hash h;
    std::feclearexcept(FE_ALL_EXCEPT);
    const double rates[] = {0.01, -0.5, nan};
    const double bounds[] = {0.2, inf, nan, -0.0};
    for (std::size_t n : sizes) {
        if (n == 0) continue;
        for (std::size_t rows : {std::size_t{1}, std::size_t{3}, std::size_t{10}}) {
            for (std::size_t k = 0; k < 3; ++k) {
                if (n > 4096 && rows > 3) continue;
                const double dt = sample_times[k];
                const double rate = rates[k], bound = bounds[(k + rows) % 4];
                std::vector<double> target = values(n, 1 + k, 3), current = values(n, 6, 7), kp = values(n, 2, 5),
                                    ki = values(n, 9, 11), kd = values(n, 4, 13), integral = values(n, 7, 1),
                                    previous = values(n, 11, 17), history = values(rows * n, 3 + k, 19);
                const sk::AdaptiveInputs in{{target.data(), current.data(), kp.data(), ki.data(), kd.data(),
                                             integral.data(), previous.data(), dt},
                                            history.data(),
                                            rows,
                                            rate,
                                            bound};
                std::vector<double> error(n), rolled(rows * n), control(n), delta(n), saved(n);
                const sk::AdaptiveOutputs out{error.data(), rolled.data(), control.data(), delta.data(), saved.data()};
                h.add(t.adaptive_outputs(in, out, n));
                h.add(raised_flags());
                for (const auto* v : {&error, &rolled, &control, &delta}) h.add(*v);
                // In place: the same outputs, and the roll undone gives the history back.
                std::vector<double> in_place = history, control2(n), delta2(n), error2(n);
                sk::AdaptiveInputs in2 = in;
                in2.history = in_place.data();
                const sk::AdaptiveOutputs out2{error2.data(), in_place.data(), control2.data(), delta2.data(),
                                               saved.data()};
                h.add(t.adaptive_outputs(in2, out2, n));
                h.add(raised_flags());
                h.add(in_place);
                h.add(control2);
                sk::unroll_history(in_place.data(), saved.data(), rows, n);
                h.add(std::memcmp(in_place.data(), history.data(), rows * n * sizeof(double)) == 0);
                std::vector<double> kp2 = kp, integral2 = integral;
                t.commit_adaptive(kp2.data(), integral2.data(), delta.data(), error.data(), dt, n);
                h.add(raised_flags());
                h.add(kp2);
                h.add(integral2);
                std::vector<double> means(n);
                t.column_means(history.data(), rows, n, means.data());
                h.add(means);
                h.add(t.pairwise_sum(history.data(), rows * n, 1));
                h.add(t.pairwise_sum(history.data(), rows, n));
                h.add(raised_flags());
            }
        }
    }
    return h.hex();
}

// The control kernel over every option: integrator × anti-windup × feed-forward × tracking ×
// gains and settings uniform or per loop × the plain or the extended loop (with a mask, 'hold',
// out= kept) × the first derivative, each run for a few steps with its state carried.
struct Fleet {
    std::size_t n;
    std::vector<double> r, y, ff, track, kp, ki, kd, b, c, tf, rate, lo, hi, ilo, ihi, band, out_rate, r_rate, dt;
    std::vector<double> integral, derivative, last_r, last_y, out, last_u;
    std::vector<unsigned char> where;
};

Fleet fleet(std::size_t n, std::size_t phase) {
    Fleet f;
    f.n = n;
    f.r = values(n, phase, 3);
    f.y = values(n, phase + 5, 7);
    f.ff = values(n, phase + 2, 5);
    f.track = values(n, phase + 9, 11);
    f.kp = values(n, 2, 5, true);
    f.ki = values(n, 9, 11, true);
    f.kd = values(n, 4, 13, true);
    f.b = values(n, 1, 3, true);
    f.c = values(n, 6, 5, true);
    f.tf = values(n, 3, 1, true);
    for (double& x : f.tf) x = std::fabs(x);
    f.rate = values(n, 8, 3, true);
    for (double& x : f.rate) x = std::fabs(x);
    f.lo.assign(n, -1.0);
    f.hi.assign(n, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 5 == 1) f.lo[i] = -inf, f.hi[i] = inf;
        if (i % 5 == 2) f.lo[i] = f.hi[i] = 0.25;
        if (i % 5 == 3) f.lo[i] = nan;
    }
    f.ilo.assign(n, -2.0);
    f.ihi.assign(n, 3.0);
    for (std::size_t i = 0; i < n; i += 4) f.ilo[i] = -inf, f.ihi[i] = inf;
    f.band = values(n, 10, 7, true);
    for (double& x : f.band) x = std::fabs(x) * 0.1;
    f.out_rate = values(n, 12, 5, true);
    for (std::size_t i = 0; i < n; ++i) f.out_rate[i] = i % 3 == 0 ? inf : std::fabs(f.out_rate[i]) * 10.0;
    f.r_rate = f.out_rate;
    f.dt = values(n, 13, 1, true);
    for (double& x : f.dt) x = std::fabs(x) * 0.01 + 0.001;
    f.integral = values(n, 14, 3, true);
    f.derivative.assign(n, 0.0);
    f.last_r.assign(n, nan);
    f.last_y.assign(n, nan);
    f.out = values(n, 15, 1);
    f.last_u.assign(n, nan);
    f.where.resize(n);
    for (std::size_t i = 0; i < n; ++i) f.where[i] = (i % 7) != 3;
    return f;
}

ck::Operand operand(const std::vector<double>& v, bool per_loop) { return {v.data(), per_loop ? 1 : 0}; }

// The control kernel's hash through the general loops alone (profiles nullptr), or through the
// profiles where a step fits one, as run_pid_step runs it: both must be the same.
std::string control_kernel(const ck::LoopTable& loops, ck::ProfileRun profiles = nullptr) {
    Hash h;
    for (std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{130}, std::size_t{300}}) {
        for (int integrator = 0; integrator < 3; ++integrator) {
            for (int anti_windup = 0; anti_windup < 3; ++anti_windup) {
                for (int variant = 0; variant < 64; ++variant) {
                    const bool has_ff = variant & 1, has_track = variant & 2, gains_per_loop = variant & 4,
                               settings_per_loop = variant & 8, extended = variant & 16, from_zero = variant & 32;
                    Fleet f = fleet(n, static_cast<std::size_t>(variant + integrator));
                    std::vector<double> rates(n);
                    ck::tracking_rates(static_cast<std::ptrdiff_t>(n), operand(f.kp, gains_per_loop),
                                       operand(f.ki, gains_per_loop), operand(f.kd, gains_per_loop),
                                       variant % 3 == 0 ? ck::Operand{} : operand(f.rate, gains_per_loop),
                                       rates.data());
                    h.add(rates);
                    ck::PidStep s;
                    s.count = static_cast<std::ptrdiff_t>(n);
                    s.dt = operand(f.dt, settings_per_loop);
                    s.feedforward = has_ff ? operand(f.ff, true) : ck::Operand{};
                    s.track = has_track ? operand(f.track, true) : ck::Operand{};
                    s.kp = operand(f.kp, gains_per_loop);
                    s.ki = operand(f.ki, gains_per_loop);
                    s.kd = operand(f.kd, gains_per_loop);
                    s.tracking_rate = {rates.data(), gains_per_loop ? 1 : 0};
                    s.setpoint_weight = operand(f.b, settings_per_loop);
                    s.derivative_weight = operand(f.c, settings_per_loop);
                    s.filter_time = operand(f.tf, settings_per_loop);
                    s.output_low = operand(f.lo, settings_per_loop);
                    s.output_high = operand(f.hi, settings_per_loop);
                    s.integral_low = operand(f.ilo, settings_per_loop);
                    s.integral_high = operand(f.ihi, settings_per_loop);
                    s.deadband = operand(f.band, settings_per_loop);
                    s.output_rate_limit = operand(f.out_rate, settings_per_loop);
                    s.setpoint_rate_limit = operand(f.r_rate, settings_per_loop);
                    s.integrator = static_cast<ck::Integrator>(integrator);
                    s.anti_windup = static_cast<ck::AntiWindup>(anti_windup);
                    s.first_derivative = from_zero ? ck::FirstDerivative::from_zero : ck::FirstDerivative::skip;
                    s.integral = f.integral.data();
                    s.derivative = f.derivative.data();
                    s.last_setpoint = f.last_r.data();
                    s.last_measurement = f.last_y.data();
                    s.out = f.out.data();
                    s.extended = extended;
                    s.last_output = f.last_u.data();
                    // The samples outlive the steps: the narrowed step below reads the last ones.
                    std::vector<double> r, y;
                    for (int step = 0; step < 4; ++step) {
                        // Each step a new sample: a uniform set-point on even steps, per loop else.
                        r = values(n, static_cast<std::size_t>(step * 3 + variant), 3);
                        y = values(n, static_cast<std::size_t>(step * 5 + 1), 7);
                        s.setpoint = operand(r, step % 2 == 0);
                        s.measurement = operand(y, true);
                        if (extended) {
                            s.where = step == 2 ? f.where.data() : nullptr;
                            s.hold = (variant >> 1) & 1;
                            s.keep_out = step == 2 && (variant & 4);
                        }
                        if (!profiles || !profiles(s)) loops.run[integrator][anti_windup](s);
                        for (const auto* v : {&f.out, &f.integral, &f.derivative, &f.last_r, &f.last_y, &f.last_u}) {
                            h.add(*v);
                        }
                    }
                    // The same fleet narrowed to its second half steps those loops alike.
                    if (n > 2) {
                        const ck::PidStep half = ck::step_range(s, static_cast<std::ptrdiff_t>(n / 2), s.count);
                        if (!profiles || !profiles(half)) loops.run[integrator][anti_windup](half);
                        h.add(f.out);
                        h.add(f.integral);
                    }
                }
            }
        }
    }
    return h.hex();
}

// The modes over every integrator and anti-windup: direct action, the velocity form and loops in
// manual (per loop, with NaN manual outputs among them), alone and together, with feed-forward,
// tracking, the extended features and per-loop settings, over a few carried steps.
std::string control_modes(const ck::LoopTable& loops) {
    Hash h;
    for (std::size_t n : {std::size_t{1}, std::size_t{130}}) {
        for (int integrator = 0; integrator < 3; ++integrator) {
            for (int anti_windup = 0; anti_windup < 3; ++anti_windup) {
                for (int variant = 1; variant < 32; ++variant) {
                    const bool direct = variant & 1, velocity = variant & 2, manual = variant & 4, has_ff = variant & 8,
                               settings_per_loop = variant & 16;
                    Fleet f = fleet(n, static_cast<std::size_t>(variant + 3 * integrator));
                    std::vector<double> manual_flags(n), manual_outputs = values(n, 16, 3, true);
                    for (std::size_t i = 0; i < n; ++i) {
                        manual_flags[i] = i % 3 == 1 ? 1.0 : 0.0;
                        if (i % 4 == 2) manual_outputs[i] = nan;
                    }
                    ck::PidStep s;
                    s.count = static_cast<std::ptrdiff_t>(n);
                    s.dt = operand(f.dt, settings_per_loop);
                    s.feedforward = has_ff ? operand(f.ff, true) : ck::Operand{};
                    s.track = variant % 5 == 0 ? operand(f.track, true) : ck::Operand{};
                    s.kp = operand(f.kp, true);
                    s.ki = operand(f.ki, true);
                    s.kd = operand(f.kd, true);
                    std::vector<double> rates(n);
                    ck::tracking_rates(s.count, s.kp, s.ki, s.kd, ck::Operand{}, rates.data());
                    s.tracking_rate = {rates.data(), 1};
                    s.setpoint_weight = operand(f.b, settings_per_loop);
                    s.derivative_weight = operand(f.c, settings_per_loop);
                    s.filter_time = operand(f.tf, settings_per_loop);
                    s.output_low = operand(f.lo, settings_per_loop);
                    s.output_high = operand(f.hi, settings_per_loop);
                    s.integral_low = operand(f.ilo, settings_per_loop);
                    s.integral_high = operand(f.ihi, settings_per_loop);
                    s.deadband = operand(f.band, settings_per_loop);
                    s.output_rate_limit = operand(f.out_rate, settings_per_loop);
                    s.setpoint_rate_limit = operand(f.r_rate, settings_per_loop);
                    s.integrator = static_cast<ck::Integrator>(integrator);
                    s.anti_windup = static_cast<ck::AntiWindup>(anti_windup);
                    s.integral = f.integral.data();
                    s.derivative = f.derivative.data();
                    s.last_setpoint = f.last_r.data();
                    s.last_measurement = f.last_y.data();
                    s.out = f.out.data();
                    s.last_output = f.last_u.data();
                    s.extended = true;
                    s.hold = variant & 8;
                    s.direct = direct;
                    s.velocity = velocity;
                    if (manual) {
                        s.manual = {manual_flags.data(), 1};
                        s.manual_output = operand(manual_outputs, settings_per_loop);
                    }
                    std::vector<double> r, y;
                    for (int step = 0; step < 4; ++step) {
                        r = values(n, static_cast<std::size_t>(step * 3 + variant), 3);
                        y = values(n, static_cast<std::size_t>(step * 5 + 2), 7);
                        s.setpoint = operand(r, step % 2 == 0);
                        s.measurement = operand(y, true);
                        s.where = step == 2 ? f.where.data() : nullptr;
                        loops.run[integrator][anti_windup](s);
                        for (const auto* v : {&f.out, &f.integral, &f.derivative, &f.last_r, &f.last_y, &f.last_u}) {
                            h.add(*v);
                        }
                    }
                }
            }
        }
    }
    return h.hex();
}

std::vector<std::string> lines_of(Target target) {
    const sk::KernelTable& table = sk::table_for(target);
    const ck::LoopTable& loops = ck::loops_for(target);
    return {"servon_pid: " + servon_pid(table), "servon_adaptive: " + servon_adaptive(table),
            "control_kernel: " + control_kernel(loops), "control_modes: " + control_modes(loops)};
}

std::vector<std::string> read_lines(const char* path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    const char* expect = argc == 3 && std::strcmp(argv[1], "--expect") == 0 ? argv[2] : nullptr;
    if (argc != 1 && !expect) {
        std::fprintf(stderr, "usage: %s [--expect HASHES_FILE]\n", argv[0]);
        return 2;
    }
    const Target selected = tesk::dispatch::selected();
    std::fprintf(stderr, "target: %s\n", tesk::dispatch::target_name(selected));
    // Through the entry points the modules call: the selected target's tables.
    const std::vector<std::string> lines = lines_of(selected);
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    int failures = 0;
    if (expect) {
        const std::vector<std::string> expected = read_lines(expect);
        if (expected != lines) {
            std::fprintf(stderr,
                         "FAIL: the hashes differ from %s (a change of the law on purpose rewrites it "
                         "with this program's output)\n",
                         expect);
            ++failures;
        }
    }
    // The profiles step every case they take as the general loops do, on every target.
    for (int t = 0; t < tesk::dispatch::target_count; ++t) {
        const auto target = static_cast<Target>(t);
        if (!tesk::dispatch::available(target)) continue;
        const ck::LoopTable& loops = ck::loops_for(target);
        if (control_kernel(loops, ck::profiles_for(target)) != control_kernel(loops)) {
            std::fprintf(stderr, "FAIL: the profiles of target %s differ from its general loops\n",
                         tesk::dispatch::target_name(target));
            ++failures;
        }
    }
    // Every other target this processor runs must print the same lines.
    for (int t = 0; t < tesk::dispatch::target_count; ++t) {
        const auto target = static_cast<Target>(t);
        if (target == selected || !tesk::dispatch::available(target)) continue;
        if (lines_of(target) != lines) {
            std::fprintf(stderr, "FAIL: target %s gives other hashes than %s\n", tesk::dispatch::target_name(target),
                         tesk::dispatch::target_name(selected));
            ++failures;
        }
    }
    return failures ? 1 : 0;
}
