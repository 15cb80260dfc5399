// The simulation's fused tile kernel, built once per instruction set and integrator
// (TESK_ISA_generic or TESK_ISA_avx2; TESK_INTEGRATOR forward, backward or trapezoidal) with
// -ffp-contract=off. A block of loops is loaded once, runs every step of the call in lane arrays
// (the controller's state and coefficients, the plant's state and matrices, the head of the delay
// line, the metric accumulators) and is stored once. Each phase of a step is a loop over the
// block's lanes with no control flow, which the compiler vectorises; the arithmetic is the
// general step's and the plant recurrence's, operation for operation, so the bits are theirs.
#include "simulate_kernel.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#if !defined(TESK_INTEGRATOR)
#error "simulate_kernel.cpp is built with TESK_INTEGRATOR set"
#endif

namespace tesk::control::simulation::TESK_ISA_NAMESPACE {

namespace {

using kernel::AntiWindup;
using kernel::clamp;
using kernel::Integrator;
using kernel::proportional;

constexpr std::ptrdiff_t L = block_lanes;
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// first ? a : b as bit operations: on a flag that is the same for every lane a select the
// vectoriser takes (a plain conditional on it keeps the loop scalar).
inline double pick(bool first, double a, double b) noexcept {
    const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(first);
    return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & mask) | (std::bit_cast<std::uint64_t>(b) & ~mask));
}

// std::fmax as selects (a NaN operand gives the other one), which the vectoriser takes. It only
// feeds a comparison, so which NaN two NaNs give does not matter.
inline double larger(double a, double b) noexcept {
    const double bigger = a < b ? b : a;
    return a == a ? bigger : b;
}

// A block's lanes: NXA is the plant order the arrays are sized for (NX, or fused_order for a
// plant whose order is known at run time only).
template <int NXA>
struct Block {
    // Coefficients, formed once per block by the general step's formulas.
    double kp[L], b[L], c[L], integral_gain[L], filter_memory[L], derivative_gain[L], tracking_gain[L];
    double low[L], high[L], i_low[L], i_high[L];
    double a[NXA * NXA][L], bm[NXA][L], cm[NXA][L], dm[L];
    // State.
    double integral[L], derivative[L], last_r[L], last_y[L], last_u[L], x[NXA][L];
    // This step's samples and results.
    double r[L], dist[L], noise[L], head[L], delayed[L], y[L], clean[L], u[L], w[L];
    double metric[metric_rows][L];
    // The delay line of each lane (lanes past the tile's loops have none).
    std::int64_t delay[L], position[L];
    double* line[L];
};

// Lane j reads loop min(j, m − 1): lanes past the tile's loops repeat its last loop and are never
// stored.
inline std::ptrdiff_t lane_loop(std::ptrdiff_t j, std::ptrdiff_t m) noexcept { return j < m ? j : m - 1; }

inline void load_operand(double* out, kernel::Operand o, std::ptrdiff_t base, std::ptrdiff_t m) noexcept {
    for (std::ptrdiff_t j = 0; j < L; ++j) out[j] = o.at(base + lane_loop(j, m));
}

// The lanes of a series at `step` for the block's loops from `base`.
inline void load_series(double* out, const LaneSeries& s, std::ptrdiff_t step, std::ptrdiff_t base,
                        std::ptrdiff_t m) noexcept {
    const double* row = s.data + step * s.row_stride + base * s.loop_stride;
    if (s.loop_stride == 0) {
        const double value = row[0];
        for (std::ptrdiff_t j = 0; j < L; ++j) out[j] = value;
    } else if (s.loop_stride == 1 && m == L) {
        for (std::ptrdiff_t j = 0; j < L; ++j) out[j] = row[j];
    } else {
        for (std::ptrdiff_t j = 0; j < L; ++j) out[j] = row[lane_loop(j, m) * s.loop_stride];
    }
}

// One value per step and loop (row stride 0: the same at every step, loaded once per block).
inline bool per_step(const LaneSeries& s) noexcept { return s.data && s.row_stride != 0; }

template <int NXA>
void load_block(const FusedTile& t, Block<NXA>& k, std::ptrdiff_t base, std::ptrdiff_t m) noexcept {
    const double h = t.dt;
    double ki[L], kd[L], tf[L], rate[L];
    load_operand(k.kp, t.kp, base, m);
    load_operand(ki, t.ki, base, m);
    load_operand(kd, t.kd, base, m);
    load_operand(k.b, t.setpoint_weight, base, m);
    load_operand(k.c, t.derivative_weight, base, m);
    load_operand(tf, t.filter_time, base, m);
    load_operand(rate, t.tracking_rate, base, m);
    load_operand(k.low, t.output_low, base, m);
    load_operand(k.high, t.output_high, base, m);
    load_operand(k.i_low, t.integral_low, base, m);
    load_operand(k.i_high, t.integral_high, base, m);
    for (std::ptrdiff_t j = 0; j < L; ++j) {
        const double ki_h = ki[j] * h;
        k.integral_gain[j] = t.integrator == Integrator::trapezoidal ? ki_h * 0.5 : ki_h;
        const double g = 1.0 / (tf[j] + h);
        k.filter_memory[j] = tf[j] * g;
        k.derivative_gain[j] = kd[j] * g;
        const double tracking = h * rate[j];
        k.tracking_gain[j] = tracking < 1.0 ? tracking : 1.0;
    }
    const std::ptrdiff_t nx = t.nx;
    for (std::ptrdiff_t j = 0; j < L; ++j) {
        const std::ptrdiff_t i = base + lane_loop(j, m);
        k.integral[j] = t.integral[i];
        k.derivative[j] = t.derivative[i];
        k.last_r[j] = t.last_setpoint[i];
        k.last_y[j] = t.last_measurement[i];
        k.last_u[j] = t.last_output[i];
        for (std::ptrdiff_t e = 0; e < nx * nx; ++e) k.a[e][j] = t.a[i * t.a_stride + e];
        for (std::ptrdiff_t e = 0; e < nx; ++e) {
            k.bm[e][j] = t.b[i * t.b_stride + e];
            k.cm[e][j] = t.c[i * t.c_stride + e];
            k.x[e][j] = t.x[i * nx + e];
        }
        k.dm[j] = t.d[i * t.d_stride];
        const bool own = j < m;
        k.delay[j] = own ? t.delay[i] : 0;
        k.delayed[j] = k.delay[j] > 0 ? 1.0 : 0.0;
        k.position[j] = 0;
        k.line[j] = t.line + i * t.line_stride;
        k.head[j] = 0.0;
        k.dist[j] = 0.0;  // read by every step (a select then drops them) when not given
        k.noise[j] = 0.0;
    }
    // Lanes past the tile's loops run without a derivative term: a loop at rest holds its filtered
    // derivative at the smallest subnormal, and a vector with such a lane pays the processor's slow
    // path on every step, for nothing when the lane is never stored.
    for (std::ptrdiff_t j = m; j < L; ++j) {
        k.filter_memory[j] = 0.0;
        k.derivative_gain[j] = 0.0;
        k.derivative[j] = 0.0;
    }
    if (t.metrics) {
        for (int row = 0; row < metric_rows; ++row) {
            for (std::ptrdiff_t j = 0; j < L; ++j) k.metric[row][j] = t.metrics[row * t.loops + base + lane_loop(j, m)];
        }
    }
}

template <int NXA>
void store_block(const FusedTile& t, const Block<NXA>& k, std::ptrdiff_t base, std::ptrdiff_t m) noexcept {
    const std::ptrdiff_t nx = t.nx;
    for (std::ptrdiff_t j = 0; j < m; ++j) {
        const std::ptrdiff_t i = base + j;
        t.integral[i] = k.integral[j];
        t.derivative[i] = k.derivative[j];
        t.last_setpoint[i] = k.last_r[j];
        t.last_measurement[i] = k.last_y[j];
        t.last_output[i] = k.last_u[j];
        for (std::ptrdiff_t e = 0; e < nx; ++e) t.x[i * nx + e] = k.x[e][j];
        // The line rotated to put the oldest input first again.
        const std::int64_t delay = k.delay[j];
        if (delay > 1) {
            const std::ptrdiff_t shift = static_cast<std::ptrdiff_t>(t.steps % delay);
            if (shift != 0) std::rotate(k.line[j], k.line[j] + shift, k.line[j] + delay);
        }
    }
    if (t.metrics) {
        for (int row = 0; row < metric_rows; ++row) {
            for (std::ptrdiff_t j = 0; j < m; ++j) t.metrics[row * t.loops + base + j] = k.metric[row][j];
        }
    }
}

// y = ((C0·x0 + C1·x1) + …) [+ (D ≠ 0 ? D·w : 0)], w the line's head plus the disturbance.
template <int NX, int NXA>
inline void measure(Block<NXA>& k, int nx_runtime, bool has_d, bool disturbed) noexcept {
    const int nx = NX > 0 ? NX : nx_runtime;
    for (std::ptrdiff_t j = 0; j < L; ++j) k.y[j] = k.cm[0][j] * k.x[0][j];
    for (int e = 1; e < nx; ++e) {
        for (std::ptrdiff_t j = 0; j < L; ++j) k.y[j] = k.y[j] + k.cm[e][j] * k.x[e][j];
    }
    if (!has_d) return;
    for (std::ptrdiff_t j = 0; j < L; ++j) {
        const double w = pick(disturbed, k.head[j] + k.dist[j], k.head[j]);
        k.y[j] = k.y[j] + (k.dm[j] != 0.0 ? k.dm[j] * w : 0.0);
    }
}

// x ← ((A_r0·x0 + A_r1·x1) + …) + B_r·w, every row from the old state.
template <int NX, int NXA>
inline void advance(Block<NXA>& k, int nx_runtime) noexcept {
    if constexpr (NX > 0) {
        for (std::ptrdiff_t j = 0; j < L; ++j) {
            double fresh[NX];
            for (int r = 0; r < NX; ++r) {
                double acc = k.a[r * NX][j] * k.x[0][j];
                for (int e = 1; e < NX; ++e) acc = acc + k.a[r * NX + e][j] * k.x[e][j];
                fresh[r] = acc + k.bm[r][j] * k.w[j];
            }
            for (int r = 0; r < NX; ++r) k.x[r][j] = fresh[r];
        }
    } else {
        const int nx = nx_runtime;
        double next[fused_order][L];
        for (int r = 0; r < nx; ++r) {
            for (std::ptrdiff_t j = 0; j < L; ++j) next[r][j] = k.a[r * nx][j] * k.x[0][j];
            for (int e = 1; e < nx; ++e) {
                for (std::ptrdiff_t j = 0; j < L; ++j) next[r][j] = next[r][j] + k.a[r * nx + e][j] * k.x[e][j];
            }
            for (std::ptrdiff_t j = 0; j < L; ++j) next[r][j] = next[r][j] + k.bm[r][j] * k.w[j];
        }
        for (int r = 0; r < nx; ++r) {
            for (std::ptrdiff_t j = 0; j < L; ++j) k.x[r][j] = next[r][j];
        }
    }
}

// One sample of the plain law for lane j of the block: the general step's loop without
// feedforward, tracking or the extended features, in its order of operations. Updates the lane's
// state and returns its output.
template <Integrator integrator, AntiWindup anti_windup, int NXA>
TESK_ALWAYS_INLINE double law(Block<NXA>& k, std::ptrdiff_t j, double ri, double yi, bool from_zero) noexcept {
    const double low = k.low[j], high = k.high[j], i_lo = k.i_low[j], i_hi = k.i_high[j];
    const double previous_r = k.last_r[j], previous_y = k.last_y[j];
    const double integral = k.integral[j], previous_d = k.derivative[j];
    const double ci = k.c[j];
    const double integral_gain = k.integral_gain[j];

    const double spread_samples = (ri - ri) + (yi - yi);
    const bool has_previous = (previous_r == previous_r) & (previous_y == previous_y);
    const double e = ri - yi;
    const double p = proportional(k.kp[j], k.b[j], ri, yi);

    const double w = ci * ri - yi;
    const double first = pick(from_zero, w, 0.0);
    const double since = w - (ci * previous_r - previous_y);
    const double change = has_previous ? since : first;
    const double d = k.filter_memory[j] * previous_d + k.derivative_gain[j] * change;

    double increment;
    if constexpr (integrator == Integrator::trapezoidal) {
        const double previous_e = previous_r - previous_y;
        increment = integral_gain * (e + (has_previous ? previous_e : e));
    } else {
        increment = integral_gain * e;
    }

    if constexpr (anti_windup == AntiWindup::clamping) {
        const double before = (p + integral) + d;
        const double applied = clamp(before, low, high);
        const bool stop = ((before > applied) & (increment > 0.0)) | ((before < applied) & (increment < 0.0));
        increment = stop ? 0.0 : increment;
    }

    const double advanced = integral + increment;
    double in_output = integral;
    if constexpr (integrator != Integrator::forward) in_output = clamp(advanced, i_lo, i_hi);
    const double v = (p + in_output) + d;
    const double u = clamp(v, low, high);

    double next = advanced;
    if constexpr (anti_windup == AntiWindup::back_calculation) next = advanced + k.tracking_gain[j] * (u - v);

    const bool clean = (spread_samples + ((v - v) + (next - next))) == 0.0;
    k.integral[j] = clean ? clamp(next, i_lo, i_hi) : integral;
    k.derivative[j] = clean ? d : previous_d;
    k.last_r[j] = clean ? ri : previous_r;
    k.last_y[j] = clean ? yi : not_a_number;
    k.last_u[j] = clean ? u : k.last_u[j];
    return clean ? u : not_a_number;
}

// The law for every lane, on the block's set-points and measurements.
template <Integrator integrator, AntiWindup anti_windup, int NXA>
inline void control(Block<NXA>& k, bool from_zero) noexcept {
    for (std::ptrdiff_t j = 0; j < L; ++j) k.u[j] = law<integrator, anti_windup>(k, j, k.r[j], k.y[j], from_zero);
}

// A whole step of a plant of NX states in one pass over the lanes: measure, the law, the plant's
// input and the advance, each lane's values in registers from one to the next. The same
// operations as measure, control and advance one after the other; the flags are the block's.
// `plain`: none of them is set (no feedthrough, disturbance, noise or delay), and their selects are
// compiled out.
template <int NX, Integrator integrator, AntiWindup anti_windup, bool plain>
inline void fused_step(Block<NX>& k, bool from_zero, bool has_d, bool disturbed, bool noisy, bool delayed) noexcept {
    for (std::ptrdiff_t j = 0; j < L; ++j) {
        double y = k.cm[0][j] * k.x[0][j];
        for (int e = 1; e < NX; ++e) y = y + k.cm[e][j] * k.x[e][j];
        const double head = k.head[j], dist = k.dist[j];
        if constexpr (!plain) {
            const double fed = pick(disturbed, head + dist, head);
            y = pick(has_d, y + (k.dm[j] != 0.0 ? k.dm[j] * fed : 0.0), y);
            k.clean[j] = y;
            y = pick(noisy, y + k.noise[j], y);
        }
        k.y[j] = y;
        const double u = law<integrator, anti_windup>(k, j, k.r[j], y, from_zero);
        k.u[j] = u;
        double w = u;
        if constexpr (!plain) {
            const double applied = pick(delayed, k.delayed[j] != 0.0 ? head : u, u);
            w = pick(disturbed, applied + dist, applied);
        }
        double fresh[NX];
        for (int r = 0; r < NX; ++r) {
            double acc = k.a[r * NX][j] * k.x[0][j];
            for (int e = 1; e < NX; ++e) acc = acc + k.a[r * NX + e][j] * k.x[e][j];
            fresh[r] = acc + k.bm[r][j] * w;
        }
        for (int r = 0; r < NX; ++r) k.x[r][j] = fresh[r];
    }
}

// One sample's update of the metric accumulators, as the general path's update_metrics; they read
// the measured output, or (metered_clean) the output before the noise.
template <int NXA>
inline void update_metrics(Block<NXA>& k, bool metered_clean, std::ptrdiff_t step, double dt, double band,
                           double divergence) noexcept {
    const double kk = static_cast<double>(step);
    const double t = kk * dt;
    double (&mt)[metric_rows][L] = k.metric;
    if (step == 0) {
        for (std::ptrdiff_t j = 0; j < L; ++j) {
            mt[m_r0][j] = k.r[j];
            mt[m_y0][j] = pick(metered_clean, k.clean[j], k.y[j]);
        }
    }
    for (std::ptrdiff_t j = 0; j < L; ++j) {
        const double yi = pick(metered_clean, k.clean[j], k.y[j]), ri = k.r[j], ui = k.u[j];
        const double r0 = mt[m_r0][j], y0 = mt[m_y0][j];
        const double span = r0 - y0;
        const double fraction = (yi - y0) / span;
        const double low_reached = fraction >= 0.1 ? kk : mt[m_rise_low][j];
        mt[m_rise_low][j] = low_reached < mt[m_rise_low][j] ? low_reached : mt[m_rise_low][j];
        const double high_reached = fraction >= 0.9 ? kk : mt[m_rise_high][j];
        mt[m_rise_high][j] = high_reached < mt[m_rise_high][j] ? high_reached : mt[m_rise_high][j];
        mt[m_peak][j] = fraction > mt[m_peak][j] ? fraction : mt[m_peak][j];
        mt[m_last_outside][j] = std::fabs(yi - r0) < band * std::fabs(span) ? mt[m_last_outside][j] : kk;

        const double e = ri - yi;
        const double finite_r = ri - ri;
        const double counted_e = finite_r == 0.0 ? e : 0.0;
        const double counted_abs = std::fabs(counted_e);
        mt[m_iae][j] = mt[m_iae][j] + counted_abs * dt;
        mt[m_ise][j] = mt[m_ise][j] + (counted_e * counted_e) * dt;
        mt[m_itae][j] = mt[m_itae][j] + (t * counted_abs) * dt;

        const double abs_e = std::fabs(ri - yi);
        const double scale = larger(larger(std::fabs(r0), std::fabs(y0)), std::fabs(r0 - y0));
        const bool grown = (scale > 0.0) & (abs_e > divergence_growth * scale);
        const double beyond = ((abs_e > divergence) | grown) ? 1.0 : mt[m_diverged][j];
        const double judged = finite_r == 0.0 ? beyond : mt[m_diverged][j];
        mt[m_diverged][j] = (yi - yi) == 0.0 ? judged : 1.0;
        mt[m_peak_u][j] = std::fabs(ui) > mt[m_peak_u][j] ? std::fabs(ui) : mt[m_peak_u][j];
        const double at_low = ui == k.low[j] ? mt[m_at_limit][j] + dt : mt[m_at_limit][j];
        mt[m_at_limit][j] = ui == k.high[j] ? mt[m_at_limit][j] + dt : at_low;
    }
}

inline void store_row(double* record, const double* lanes, std::ptrdiff_t m) noexcept {
    for (std::ptrdiff_t j = 0; j < m; ++j) record[j] = lanes[j];
}

template <int NX, Integrator integrator, AntiWindup anti_windup>
void run_block(const FusedTile& t, std::ptrdiff_t base, std::ptrdiff_t m) noexcept {
    constexpr int NXA = NX > 0 ? NX : fused_order;
    Block<NXA> k;
    load_block(t, k, base, m);
    bool delayed = false;
    for (std::ptrdiff_t j = 0; j < m; ++j) delayed |= k.delay[j] > 0;
    const bool disturbed = t.disturbance.data != nullptr, noisy = t.noise.data != nullptr;
    const bool metered_clean = t.metrics_clean && noisy;
    const bool plain = !t.has_d && !disturbed && !noisy && !delayed;
    // Series that do not change from step to step are read once.
    if (!per_step(t.setpoint)) load_series(k.r, t.setpoint, 0, base, m);
    if (disturbed && !per_step(t.disturbance)) load_series(k.dist, t.disturbance, 0, base, m);
    if (noisy && !per_step(t.noise)) load_series(k.noise, t.noise, 0, base, m);
    double* const* records = t.records;
    const bool terms = records[rec_p] || records[rec_i] || records[rec_d];
    const bool any_record = terms || records[rec_y] || records[rec_u] || records[rec_r];

    for (std::ptrdiff_t s = 0; s < t.steps; ++s) {
        const std::ptrdiff_t step = t.first + s;
        if (per_step(t.setpoint)) load_series(k.r, t.setpoint, step, base, m);
        if (disturbed && per_step(t.disturbance)) load_series(k.dist, t.disturbance, step, base, m);
        if (noisy && per_step(t.noise)) load_series(k.noise, t.noise, step, base, m);
        if (delayed) {
            for (std::ptrdiff_t j = 0; j < m; ++j) {
                if (k.delay[j] > 0) k.head[j] = k.line[j][k.position[j]];
            }
        }
        if constexpr (NX > 0) {
            if (plain) {
                fused_step<NX, integrator, anti_windup, true>(k, t.from_zero, false, false, false, false);
            } else {
                fused_step<NX, integrator, anti_windup, false>(k, t.from_zero, t.has_d, disturbed, noisy, delayed);
            }
        } else {
            measure<NX>(k, t.nx, t.has_d, disturbed);
            for (std::ptrdiff_t j = 0; j < L; ++j) k.clean[j] = k.y[j];
            if (noisy) {
                for (std::ptrdiff_t j = 0; j < L; ++j) k.y[j] = k.y[j] + k.noise[j];
            }
            control<integrator, anti_windup>(k, t.from_zero);
            // The plant's input: the line's oldest for a delayed loop, the output at once otherwise.
            for (std::ptrdiff_t j = 0; j < L; ++j) k.w[j] = k.delayed[j] != 0.0 ? k.head[j] : k.u[j];
            if (disturbed) {
                for (std::ptrdiff_t j = 0; j < L; ++j) k.w[j] = k.w[j] + k.dist[j];
            }
        }
        if (delayed) {
            for (std::ptrdiff_t j = 0; j < m; ++j) {
                const std::int64_t delay = k.delay[j];
                if (delay <= 0) continue;
                k.line[j][k.position[j]] = k.u[j];
                const std::int64_t next = k.position[j] + 1;
                k.position[j] = next == delay ? 0 : next;
            }
        }
        if (any_record) {
            const std::ptrdiff_t row = step * t.loops + base;
            if (records[rec_y]) store_row(records[rec_y] + row, k.y, m);
            if (records[rec_u]) store_row(records[rec_u] + row, k.u, m);
            if (records[rec_r]) store_row(records[rec_r] + row, k.r, m);
            if (double* p = records[rec_p]) {
                for (std::ptrdiff_t j = 0; j < m; ++j)
                    p[row + j] = proportional(k.kp[j], k.b[j], k.last_r[j], k.last_y[j]);
            }
            if (records[rec_i]) store_row(records[rec_i] + row, k.integral, m);
            if (records[rec_d]) store_row(records[rec_d] + row, k.derivative, m);
        }
        if (t.metrics) update_metrics(k, metered_clean, step, t.dt, t.band, t.divergence);
        if constexpr (NX == 0) advance<NX>(k, t.nx);
    }
    store_block(t, k, base, m);
}

template <int NX, Integrator integrator, AntiWindup anti_windup>
void run_blocks(const FusedTile& t) noexcept {
    for (std::ptrdiff_t base = 0; base < t.count; base += L) {
        run_block<NX, integrator, anti_windup>(t, base, std::min(L, t.count - base));
    }
}

template <Integrator integrator, AntiWindup anti_windup>
void run_order(const FusedTile& t) noexcept {
    switch (t.nx) {
    case 1: return run_blocks<1, integrator, anti_windup>(t);
    case 2: return run_blocks<2, integrator, anti_windup>(t);
    case 3: return run_blocks<3, integrator, anti_windup>(t);
    case 4: return run_blocks<4, integrator, anti_windup>(t);
    default: return run_blocks<0, integrator, anti_windup>(t);
    }
}

}  // namespace

#define TESK_CONCAT_(a, b) a##b
#define TESK_ENTRY(a, b) TESK_CONCAT_(a, b)

void TESK_ENTRY(run_fused_, TESK_INTEGRATOR)(const FusedTile& t) noexcept {
    switch (t.anti_windup) {
    case AntiWindup::back_calculation: return run_order<Integrator::TESK_INTEGRATOR, AntiWindup::back_calculation>(t);
    case AntiWindup::clamping: return run_order<Integrator::TESK_INTEGRATOR, AntiWindup::clamping>(t);
    case AntiWindup::none: return run_order<Integrator::TESK_INTEGRATOR, AntiWindup::none>(t);
    }
}

}  // namespace tesk::control::simulation::TESK_ISA_NAMESPACE
