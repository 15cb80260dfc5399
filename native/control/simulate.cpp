// tesk.control's closed-loop simulation: the fused time loop of a PID and a batch of discrete
// linear plants, run block by block of loops on worker threads with the interpreter's lock released.
// The Python front end (tesk/control/simulation.py) validates and lays out every array; this file
// trusts that layout only after checking each array's type, size and flags.
#include "control.hpp"
#include "simulate_kernel.hpp"
#include "core/fused.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tesk::control {

namespace {

using namespace simulation;

// Loops per tile: a tile's controller, plant and metrics state (a few dozen doubles per loop)
// stays in the first- and second-level caches for every step of the call.
constexpr npy_intp tile = 512;
// The stride between the components of a tile's vectors: not a multiple of 4 KiB, so that the
// loads of one component and the stores of another never alias in the processor's store buffer.
constexpr npy_intp lane = tile + 8;

// A sample series of the run: absent, one value, one value per loop, or one row per step. A
// per-step series is read in place with its strides (in elements), so that one broadcast from
// (steps, 1) costs no copy; a loop stride other than 0 or 1 is gathered per step (see gather).
struct Series {
    enum Kind { none = 0, scalar = 1, per_loop = 2, per_step = 3 };
    const double* data = nullptr;
    Kind kind = none;
    std::ptrdiff_t row_stride = 0, loop_stride = 1;

    bool given() const noexcept { return kind != none; }
    // Read through a tile buffer: the fused loops take uniform or dense operands only.
    bool gathered() const noexcept { return kind == per_step && loop_stride != 0 && loop_stride != 1; }
    // The operand of step `row` for the loops from `begin`.
    kernel::Operand at(npy_intp row, npy_intp begin, npy_intp) const noexcept {
        switch (kind) {
        case scalar: return {data, 0};
        case per_loop: return {data + begin, 1};
        case per_step: return {data + row * row_stride + begin * loop_stride, loop_stride};
        case none: break;
        }
        return {nullptr, 0};
    }
};

// A per-step mask of bools (one byte each, nonzero: the loop steps), laid out like a Series with
// its strides in bytes.
struct MaskSeries {
    const unsigned char* data = nullptr;
    Series::Kind kind = Series::none;
    std::ptrdiff_t row_stride = 0, loop_stride = 1;

    bool given() const noexcept { return kind != Series::none; }
    // The mask of step `row` for the `m` loops from `begin` as a dense run: in place where it is
    // one, else copied into `buffer` (of at least `m` bytes).
    const unsigned char* at(npy_intp row, npy_intp begin, npy_intp m, unsigned char* buffer) const noexcept {
        switch (kind) {
        case Series::scalar: std::fill(buffer, buffer + m, data[0]); return buffer;
        case Series::per_loop: return data + begin;
        case Series::per_step: {
            const unsigned char* first = data + row * row_stride + begin * loop_stride;
            if (loop_stride == 1) return first;
            for (npy_intp i = 0; i < m; ++i) buffer[i] = first[i * loop_stride];
            return buffer;
        }
        case Series::none: break;
        }
        return nullptr;
    }
};

// A strided operand of `m` loops as a dense run in `buffer`; others as they are.
inline kernel::Operand gather(kernel::Operand operand, bool strided, npy_intp m, double* buffer) noexcept {
    if (!strided) return operand;
    for (npy_intp i = 0; i < m; ++i) buffer[i] = operand.at(i);
    return {buffer, 1};
}

struct PlantData {
    int nx = 0;
    double dt = 0.0;
    const double *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
    bool a_per_loop = false, b_per_loop = false, c_per_loop = false, d_per_loop = false;
    bool has_d = false;                   // some loop has D != 0
    const std::int64_t* delay = nullptr;  // per loop
    double* x = nullptr;                  // (loops, nx)
    double* line = nullptr;               // (loops, max_delay), oldest input first
    npy_intp max_delay = 0;
};

// The names of both enums in their order, exported to the Python front end (which finds a record
// or a metrics row by name): a value added to an enum without its name here does not compile.
constexpr std::array recorded_names{"y", "u", "r", "p", "i", "d", "inner_y", "inner_u"};
static_assert(recorded_names.size() == recorded_count);
constexpr std::array metric_row_names{"r0",  "y0",  "rise_low", "rise_high", "peak",     "last_outside",
                                      "iae", "ise", "itae",     "peak_u",    "at_limit", "diverged"};
static_assert(metric_row_names.size() == metric_rows);

// A tuple of the given names, new reference.
template <std::size_t N>
PyObject* name_tuple(const std::array<const char*, N>& names) noexcept {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(N));
    if (!tuple) return nullptr;
    for (std::size_t k = 0; k < N; ++k) {
        PyObject* name = PyUnicode_InternFromString(names[k]);
        if (!name) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(k), name);
    }
    return tuple;
}

struct Run {
    npy_intp loops = 0;
    npy_intp first = 0;  // the call's first step, counted from the start of the simulation
    npy_intp steps = 0;
    // manual (1.0 or 0.0 per loop) and manual_output replace the controller's own for the call.
    Series setpoint, disturbance, noise, feedforward, track, manual, manual_output;
    MaskSeries where;
    PlantData plant;
    double* records[recorded_count] = {};
    double* metrics = nullptr;  // (metric_rows, loops), or nullptr
    // A cascade's inner loop: its plant (whose output is the outer plant's input) and its metrics
    // accumulator (the inner loop's set-point is the outer controller's output), or nullptr.
    const PlantData* inner = nullptr;
    double* inner_metrics = nullptr;
    double band = 0.02, divergence = 1e9;
    bool metrics_clean = false;  // the metrics read the output before the noise is added
    bool fused = false;          // the tiles run the fused kernel (see fusable)
};

// One PID sample of the loops [begin, end) of `c`, built by the code step() uses and narrowed to
// that range. The sample operands are set per step by the caller.
kernel::PidStep tile_pid_step(const Controller& c, npy_intp begin, npy_intp end, const double* dt) noexcept {
    Samples sample;
    sample.dt = {dt, 0};
    return kernel::step_range(make_pid_step(c, sample), begin, end);
}

// The widest plant whose per-loop A is copied into a tile (a few hundred KiB per worker): wider
// ones read A where it is, so a worker's buffers grow with nx, never with nx², beyond it.
constexpr std::size_t tiled_order = 16;

// A worker's buffers for one tile, structure of arrays (component j of loop i at [j * lane + i]).
// Sizes are element counts checked by tile_buffer_bytes before any is made.
struct TileBuffers {
    std::vector<double> x, next, a, b, c, d, y, u, applied, w, r, low, high, clean, gathered_r, gathered_d, gathered_n,
        gathered_ff, gathered_track, gathered_manual, gathered_manual_output;
    std::vector<std::int64_t> position;
    std::vector<unsigned char> mask, other_mask;

    // `gathers`: some series is read through a gathered run (see Series::gathered).
    TileBuffers(std::size_t nx, bool per_loop, bool gathers)
        : x(nx * lane), next(nx * lane), a(per_loop && nx <= tiled_order ? nx * nx * lane : 0),
          b(per_loop ? nx * lane : 0), c(per_loop ? nx * lane : 0), d(tile), y(tile), u(tile), applied(tile), w(tile),
          r(tile), low(tile), high(tile), clean(tile), gathered_r(gathers ? tile : 0), gathered_d(gathers ? tile : 0),
          gathered_n(gathers ? tile : 0), gathered_ff(gathers ? tile : 0), gathered_track(gathers ? tile : 0),
          gathered_manual(gathers ? tile : 0), gathered_manual_output(gathers ? tile : 0), position(tile), mask(tile),
          other_mask(tile) {}
};

// The bytes of one worker's TileBuffers, or 0 when they cannot be counted in a size_t.
// (simulation.py's memory check counts them by the same rule.)
std::size_t tile_buffer_bytes(std::size_t nx, bool per_loop, bool gathers) noexcept {
    const std::size_t most = SIZE_MAX / sizeof(double) / static_cast<std::size_t>(lane) / 8;
    if (nx == 0 || nx > most) return 0;
    std::size_t vectors = (per_loop ? 4 : 2) * nx + (per_loop && nx <= tiled_order ? nx * nx : 0);
    std::size_t runs = gathers ? 19 : 12;
    return (vectors * static_cast<std::size_t>(lane) + runs * static_cast<std::size_t>(tile)) * sizeof(double) +
           2 * static_cast<std::size_t>(tile);  // the masks' runs of bytes
}

// Component j of loop i of a plant array with `per_row` values per loop, shared or per loop.
inline double plant_value(const double* data, bool per_loop, npy_intp loop, std::ptrdiff_t per_row,
                          std::ptrdiff_t j) noexcept {
    return per_loop ? data[loop * per_row + j] : data[j];
}

// The plant's matrices as the tile loops read them: the tile's own copies (per loop), or the
// shared values, which then stay in registers. Above tiled_order A is read where it is, `a_loop`
// elements apart from one loop to the next (0 when shared).
template <bool per_loop, bool a_in_place = false>
struct Matrices {
    const double *a, *b, *c;
    std::ptrdiff_t a_loop = 0;
    double a_at(std::ptrdiff_t j, npy_intp i) const noexcept {
        if constexpr (a_in_place) return a[i * a_loop + j];
        return per_loop ? a[j * lane + i] : a[j];
    }
    double b_at(std::ptrdiff_t j, npy_intp i) const noexcept { return per_loop ? b[j * lane + i] : b[j]; }
    double c_at(std::ptrdiff_t j, npy_intp i) const noexcept { return per_loop ? c[j * lane + i] : c[j]; }
};

// Fills the tile's copies of what it reads per loop: the state always, the matrices only when
// some matrix is per loop (A only up to tiled_order).
void load_tile(const PlantData& p, npy_intp begin, npy_intp m, bool per_loop, TileBuffers& t) noexcept {
    const std::ptrdiff_t nx = p.nx;
    const std::ptrdiff_t n2 = nx * nx;
    const bool tiled_a = per_loop && static_cast<std::size_t>(nx) <= tiled_order;
    for (npy_intp i = 0; i < m; ++i) {
        const npy_intp loop = begin + i;
        for (std::ptrdiff_t j = 0; j < nx; ++j) t.x[j * lane + i] = p.x[loop * nx + j];
        if (per_loop) {
            for (std::ptrdiff_t j = 0; j < nx; ++j) {
                t.b[j * lane + i] = plant_value(p.b, p.b_per_loop, loop, nx, j);
                t.c[j * lane + i] = plant_value(p.c, p.c_per_loop, loop, nx, j);
            }
        }
        if (tiled_a) {
            for (std::ptrdiff_t j = 0; j < n2; ++j) t.a[j * lane + i] = plant_value(p.a, p.a_per_loop, loop, n2, j);
        }
        t.d[i] = plant_value(p.d, p.d_per_loop, loop, 1, 0);
        t.position[i] = 0;
    }
}

// Writes the tile's state back, the delay line rotated to put the oldest input first again.
void store_tile(const PlantData& p, npy_intp begin, npy_intp m, npy_intp steps, TileBuffers& t) noexcept {
    const std::ptrdiff_t nx = p.nx;
    for (npy_intp i = 0; i < m; ++i) {
        const npy_intp loop = begin + i;
        for (std::ptrdiff_t j = 0; j < nx; ++j) p.x[loop * nx + j] = t.x[j * lane + i];
        const npy_intp delay = p.delay[loop];
        if (delay <= 1) continue;
        const npy_intp shift = steps % delay;
        if (shift == 0) continue;
        double* row = p.line + loop * p.max_delay;
        std::rotate(row, row + shift, row + delay);
    }
}

// y = ((C0·x0 + C1·x1) + …) [+ (D ≠ 0 ? D·w : 0)] [+ noise], per loop of the tile; `clean`, when
// given, receives y before the noise.
template <int NX, class Mat>
void measure(int nx_runtime, npy_intp m, const Mat& mat, const double* __restrict x, const double* __restrict d,
             const double* __restrict w, kernel::Operand noise, double* __restrict y,
             double* __restrict clean) noexcept {
    const std::ptrdiff_t nx = NX > 0 ? NX : nx_runtime;
    const bool has_d = d != nullptr;
    for (npy_intp i = 0; i < m; ++i) {
        double acc = mat.c_at(0, i) * x[i];
        for (std::ptrdiff_t j = 1; j < nx; ++j) acc = acc + mat.c_at(j, i) * x[j * lane + i];
        if (has_d) acc = acc + (d[i] != 0.0 ? d[i] * w[i] : 0.0);
        y[i] = acc;
    }
    if (clean) std::copy(y, y + m, clean);
    if (!noise.data) return;
    if (noise.uniform()) {
        const double value = noise.data[0];
        for (npy_intp i = 0; i < m; ++i) y[i] = y[i] + value;
    } else {
        const double* __restrict n = noise.data;
        for (npy_intp i = 0; i < m; ++i) y[i] = y[i] + n[i];
    }
}

// x ← ((A_r0·x0 + A_r1·x1) + …) + B_r·w, per loop of the tile.
template <int NX, class Mat>
void advance(int nx_runtime, npy_intp m, const Mat& mat, double* __restrict x, double* __restrict next,
             const double* __restrict w) noexcept {
    if constexpr (NX > 0) {
        // The new state is formed in registers and written over the old one.
        for (npy_intp i = 0; i < m; ++i) {
            double fresh[NX];
            for (int r = 0; r < NX; ++r) {
                double acc = mat.a_at(r * NX, i) * x[i];
                for (int j = 1; j < NX; ++j) acc = acc + mat.a_at(r * NX + j, i) * x[j * lane + i];
                fresh[r] = acc + mat.b_at(r, i) * w[i];
            }
            for (int r = 0; r < NX; ++r) x[r * lane + i] = fresh[r];
        }
    } else {
        const std::ptrdiff_t nx = nx_runtime;
        for (std::ptrdiff_t r = 0; r < nx; ++r) {
            for (npy_intp i = 0; i < m; ++i) {
                double acc = mat.a_at(r * nx, i) * x[i];
                for (std::ptrdiff_t j = 1; j < nx; ++j) acc = acc + mat.a_at(r * nx + j, i) * x[j * lane + i];
                next[r * lane + i] = acc + mat.b_at(r, i) * w[i];
            }
        }
        std::copy(next, next + nx * lane, x);
    }
}

// The rows of the metrics accumulator for the loops of one tile.
struct MetricRows {
    double* __restrict r0, * __restrict y0, * __restrict rise_low, * __restrict rise_high, * __restrict peak, * __restrict last_outside, * __restrict iae, * __restrict ise, * __restrict itae, * __restrict peak_u, * __restrict at_limit, * __restrict diverged;
};

MetricRows metric_rows_of(double* metrics, npy_intp loops, npy_intp begin) noexcept {
    auto row = [&](int k) { return metrics + k * loops + begin; };
    return {row(m_r0),  row(m_y0),  row(m_rise_low), row(m_rise_high), row(m_peak),     row(m_last_outside),
            row(m_iae), row(m_ise), row(m_itae),     row(m_peak_u),    row(m_at_limit), row(m_diverged)};
}

// One sample's update of the metrics; the set-point and the output limits come as dense runs.
void update_metrics(const Run& run, const MetricRows& mr, npy_intp m, npy_intp step, const double* __restrict r,
                    const double* __restrict y, const double* __restrict u, const double* __restrict low,
                    const double* __restrict high) noexcept {
    const double dt = run.plant.dt;
    const double k = static_cast<double>(step);
    const double t = k * dt;
    const double band = run.band, divergence = run.divergence;
    // Plain restrict-qualified locals: the loop below then vectorises without alias checks.
    double* __restrict r0s = mr.r0;
    double* __restrict y0s = mr.y0;
    double* __restrict rise_low = mr.rise_low;
    double* __restrict rise_high = mr.rise_high;
    double* __restrict peak = mr.peak;
    double* __restrict last_outside = mr.last_outside;
    double* __restrict iae = mr.iae;
    double* __restrict ise = mr.ise;
    double* __restrict itae = mr.itae;
    double* __restrict peak_u = mr.peak_u;
    double* __restrict at_limit = mr.at_limit;
    double* __restrict diverged = mr.diverged;
    if (step == 0) {
        for (npy_intp i = 0; i < m; ++i) {
            r0s[i] = r[i];
            y0s[i] = y[i];
        }
    }
    // Every choice is a select on one comparison, so the loops have no control flow and vectorise.
    for (npy_intp i = 0; i < m; ++i) {
        const double yi = y[i];
        const double r0 = r0s[i], y0 = y0s[i];
        const double span = r0 - y0;
        const double fraction = (yi - y0) / span;
        // Not reached yet: +inf (the first sample to reach a level is the smallest k); no peak: −inf.
        const double low_reached = fraction >= 0.1 ? k : rise_low[i];
        rise_low[i] = low_reached < rise_low[i] ? low_reached : rise_low[i];
        const double high_reached = fraction >= 0.9 ? k : rise_high[i];
        rise_high[i] = high_reached < rise_high[i] ? high_reached : rise_high[i];
        peak[i] = fraction > peak[i] ? fraction : peak[i];
    }
    for (npy_intp i = 0; i < m; ++i) {
        const double yi = y[i];
        const double r0 = r0s[i];
        const double span = r0 - y0s[i];
        // Outside the band when |y − r0| ≥ band·|r0 − y0| (on the band's edge counts as outside).
        last_outside[i] = std::fabs(yi - r0) < band * std::fabs(span) ? last_outside[i] : k;
    }
    for (npy_intp i = 0; i < m; ++i) {
        const double ri = r[i], yi = y[i];
        // Samples without a finite set-point have no error and add nothing to the integrals.
        const double e = ri - yi;
        const double finite_r = ri - ri;  // 0 for a finite set-point, NaN otherwise
        // A sample without one adds +0 to each sum (they are never −0), which leaves it as it is.
        const double counted_e = finite_r == 0.0 ? e : 0.0;
        const double counted_abs = std::fabs(counted_e);
        iae[i] = iae[i] + counted_abs * dt;
        ise[i] = ise[i] + (counted_e * counted_e) * dt;
        itae[i] = itae[i] + (t * counted_abs) * dt;
    }
    for (npy_intp i = 0; i < m; ++i) {
        const double ri = r[i], yi = y[i], ui = u[i];
        const double abs_e = std::fabs(ri - yi);
        const double finite_r = ri - ri;
        // The loop's own scale: the larger of |r0|, |y0| and the first step |r0 − y0|. An output
        // that leaves its set-point by `divergence_growth` times that has grown without bound in
        // any loop that settles (a scale of 0, a loop at rest at zero, leaves only the bound).
        const double r0 = r0s[i], y0 = y0s[i];
        const double scale = std::fmax(std::fmax(std::fabs(r0), std::fabs(y0)), std::fabs(r0 - y0));
        const bool grown = scale > 0.0 && abs_e > divergence_growth * scale;
        // |e| beyond the bound or grown beyond the loop's scale with a finite set-point, or a
        // non-finite output.
        const double beyond = abs_e > divergence || grown ? 1.0 : diverged[i];
        const double judged = finite_r == 0.0 ? beyond : diverged[i];
        diverged[i] = (yi - yi) == 0.0 ? judged : 1.0;
        peak_u[i] = std::fabs(ui) > peak_u[i] ? std::fabs(ui) : peak_u[i];
        // An infinite limit is never equal to a finite output, and a NaN output to nothing.
        const double at_low = ui == low[i] ? at_limit[i] + dt : at_limit[i];
        at_limit[i] = ui == high[i] ? at_limit[i] + dt : at_low;
    }
}

void record_terms(const Run& run, const kernel::PidStep& s, npy_intp begin, npy_intp m, npy_intp row) noexcept {
    const npy_intp base = row * run.loops + begin;
    if (double* p = run.records[rec_p]) {
        // The proportional term as the step formed it: with a deadband (extended loop only) the
        // error inside the band is taken out.
        for (npy_intp i = 0; i < m; ++i) {
            const double r = s.last_setpoint[i], y = s.last_measurement[i];
            const double kp = s.direct ? s.kp.at(i) * -1.0 : s.kp.at(i), b = s.setpoint_weight.at(i);
            p[base + i] = s.extended ? kernel::proportional(kp, b, r, y, kernel::inside_band(r - y, s.deadband.at(i)))
                                     : kernel::proportional(kp, b, r, y);
        }
    }
    if (double* in = run.records[rec_i]) std::copy(s.integral, s.integral + m, in + base);
    if (double* d = run.records[rec_d]) std::copy(s.derivative, s.derivative + m, d + base);
}

// The input each loop's plant sees this sample: the oldest in its line (loops with a delay).
void read_line(npy_intp m, const std::int64_t* delay, const double* line, npy_intp stride, const std::int64_t* position,
               double* applied) noexcept {
    for (npy_intp i = 0; i < m; ++i) applied[i] = delay[i] > 0 ? line[i * stride + position[i]] : 0.0;
}

// The controller's output enters the line where the oldest input was; loops without a delay
// apply it at once.
void write_line(npy_intp m, const std::int64_t* delay, double* line, npy_intp stride, std::int64_t* position,
                const double* u, double* applied) noexcept {
    for (npy_intp i = 0; i < m; ++i) {
        if (delay[i] > 0) {
            line[i * stride + position[i]] = u[i];
            const std::int64_t next = position[i] + 1;
            position[i] = next == delay[i] ? 0 : next;
        } else {
            applied[i] = u[i];
        }
    }
}

// w = a + disturbance.
void add_disturbance(npy_intp m, const double* __restrict applied, kernel::Operand dist,
                     double* __restrict w) noexcept {
    if (dist.uniform()) {
        const double value = dist.data[0];
        for (npy_intp i = 0; i < m; ++i) w[i] = applied[i] + value;
    } else {
        const double* __restrict d = dist.data;
        for (npy_intp i = 0; i < m; ++i) w[i] = applied[i] + d[i];
    }
}

// The PID step inside runs the kernels chosen for the processor; the plant and metrics loops are
// built for the baseline.
template <int NX, bool per_loop, bool a_in_place = false>
void run_tile(const Run& run, const Controller& c, npy_intp begin, npy_intp m, TileBuffers& t) noexcept {
    const PlantData& p = run.plant;
    load_tile(p, begin, m, per_loop, t);
    using Mat = Matrices<per_loop, a_in_place>;
    const std::ptrdiff_t a_loop = p.a_per_loop ? static_cast<std::ptrdiff_t>(p.nx) * p.nx : 0;
    const Mat mat = a_in_place ? Mat{p.a + begin * a_loop, t.b.data(), t.c.data(), a_loop}
                               : (per_loop ? Mat{t.a.data(), t.b.data(), t.c.data()} : Mat{p.a, p.b, p.c});
    kernel::PidStep s = tile_pid_step(c, begin, begin + m, &p.dt);
    s.measurement = {t.y.data(), 1};
    s.out = t.u.data();
    // A mask takes the extended loop, as step(where=) does; loops outside it apply their last output.
    // So does a manual series (the controller's own manual mode does).
    if (run.where.given() || run.manual.given() || run.manual_output.given()) s.extended = true;
    const std::int64_t* delay = p.delay + begin;
    bool delayed = false;
    for (npy_intp i = 0; i < m; ++i) delayed |= delay[i] > 0;
    double* line = p.line + begin * p.max_delay;
    const npy_intp stride = p.max_delay;
    const bool disturbed = run.disturbance.given();
    // What the plant's input is read from: the output itself, the line's, or with the disturbance.
    const double* applied = delayed ? t.applied.data() : t.u.data();
    const double* w = disturbed ? t.w.data() : applied;
    // One set-point for every loop and step is handed to the controller as a dense run: the step
    // then goes in one pass over the tile instead of spreading the value chunk by chunk.
    const bool uniform_setpoint = run.setpoint.kind == Series::scalar;
    if (uniform_setpoint) std::fill(t.r.begin(), t.r.begin() + m, run.setpoint.data[0]);
    // So is one set-point per step for every loop (a (steps, 1) series), spread once per step.
    const bool column_setpoint = run.setpoint.kind == Series::per_step && run.setpoint.loop_stride == 0;
    const MetricRows rows = run.metrics ? metric_rows_of(run.metrics, run.loops, begin) : MetricRows{};
    // What the metrics read: the measured output, or the output before the noise.
    double* metered = run.metrics_clean && run.noise.given() ? t.clean.data() : t.y.data();
    if (run.metrics) {
        for (npy_intp i = 0; i < m; ++i) {
            t.low[i] = s.output_low.at(i);
            t.high[i] = s.output_high.at(i);
        }
    }
    for (npy_intp k = 0; k < run.steps; ++k) {
        const npy_intp step = run.first + k;
        const kernel::Operand dist = gather(run.disturbance.at(step, begin, run.loops), run.disturbance.gathered(), m,
                                            t.gathered_d.data());
        if (delayed) read_line(m, delay, line, stride, t.position.data(), t.applied.data());
        if (p.has_d && disturbed) add_disturbance(m, t.applied.data(), dist, t.w.data());
        measure<NX>(p.nx, m, mat, t.x.data(), p.has_d ? t.d.data() : nullptr, disturbed ? t.w.data() : t.applied.data(),
                    gather(run.noise.at(step, begin, run.loops), run.noise.gathered(), m, t.gathered_n.data()),
                    t.y.data(), metered != t.y.data() ? metered : nullptr);
        if (column_setpoint) std::fill(t.r.begin(), t.r.begin() + m, run.setpoint.at(step, begin, run.loops).at(0));
        s.setpoint = uniform_setpoint || column_setpoint ? kernel::Operand{t.r.data(), 1}
                                                         : gather(run.setpoint.at(step, begin, run.loops),
                                                                  run.setpoint.gathered(), m, t.gathered_r.data());
        if (run.feedforward.given()) {
            s.feedforward = gather(run.feedforward.at(step, begin, run.loops), run.feedforward.gathered(), m,
                                   t.gathered_ff.data());
        }
        if (run.track.given()) {
            s.track = gather(run.track.at(step, begin, run.loops), run.track.gathered(), m, t.gathered_track.data());
        }
        if (run.where.given()) s.where = run.where.at(step, begin, m, t.mask.data());
        if (run.manual.given()) {
            s.manual = gather(run.manual.at(step, begin, run.loops), run.manual.gathered(), m,
                              t.gathered_manual.data());
        }
        if (run.manual_output.given()) {
            s.manual_output = gather(run.manual_output.at(step, begin, run.loops), run.manual_output.gathered(), m,
                                     t.gathered_manual_output.data());
        } else if (run.manual.given() && !s.manual_output.data) {
            // Manual loops of the series output the controller's own manual outputs (which the step
            // reads only when some loop of the controller is in manual).
            const kernel::Operand own = c.options.manual_output.operand();
            s.manual_output = {own.data + begin * own.stride, own.stride};
        }
        kernel::run_pid_step(s);
        if (delayed) write_line(m, delay, line, stride, t.position.data(), t.u.data(), t.applied.data());
        if (disturbed) add_disturbance(m, applied, dist, t.w.data());
        const npy_intp row = step * run.loops + begin;
        if (double* y = run.records[rec_y]) std::copy(t.y.begin(), t.y.begin() + m, y + row);
        if (double* u = run.records[rec_u]) std::copy(t.u.begin(), t.u.begin() + m, u + row);
        if (!uniform_setpoint && !column_setpoint && (run.records[rec_r] || run.metrics)) {
            for (npy_intp i = 0; i < m; ++i) t.r[i] = s.setpoint.at(i);
        }
        if (double* r = run.records[rec_r]) std::copy(t.r.begin(), t.r.begin() + m, r + row);
        record_terms(run, s, begin, m, step);
        if (run.metrics) {
            update_metrics(run, rows, m, step, t.r.data(), metered, t.u.data(), t.low.data(), t.high.data());
        }
        advance<NX>(p.nx, m, mat, t.x.data(), t.next.data(), w);
    }
    store_tile(p, begin, m, run.steps, t);
}

// The matrices of `p` for the tile from `begin` as its layout reads them (see run_tile_nx), handed
// to `f`. load_tile has filled the tile's copies.
template <class F>
void with_matrices(const PlantData& p, npy_intp begin, const TileBuffers& t, F&& f) noexcept {
    if (!(p.a_per_loop || p.b_per_loop || p.c_per_loop)) return f(Matrices<false>{p.a, p.b, p.c});
    if (static_cast<std::size_t>(p.nx) > tiled_order) {
        const std::ptrdiff_t a_loop = p.a_per_loop ? static_cast<std::ptrdiff_t>(p.nx) * p.nx : 0;
        return f(Matrices<true, true>{p.a + begin * a_loop, t.b.data(), t.c.data(), a_loop});
    }
    return f(Matrices<true>{t.a.data(), t.b.data(), t.c.data()});
}

// A tile's view of one plant of a cascade: its delay line and what its input is read from.
struct TilePlant {
    const PlantData& p;
    TileBuffers& t;
    const std::int64_t* delay;
    double* line;
    bool delayed = false;

    TilePlant(const PlantData& plant, TileBuffers& buffers, npy_intp begin, npy_intp m) noexcept
        : p(plant), t(buffers), delay(plant.delay + begin), line(plant.line + begin * plant.max_delay) {
        for (npy_intp i = 0; i < m; ++i) delayed |= delay[i] > 0;
    }
    // The head of each loop's line into t.applied (loops with a delay).
    void read(npy_intp m) noexcept {
        if (delayed) read_line(m, delay, line, p.max_delay, t.position.data(), t.applied.data());
    }
    // `input` enters the lines; returns what the plant applies this sample.
    const double* push(npy_intp m, const double* input) noexcept {
        if (!delayed) return input;
        write_line(m, delay, line, p.max_delay, t.position.data(), input, t.applied.data());
        return t.applied.data();
    }
};

// One tile of a cascade. Each sample: the outer plant's output y and the inner plant's output
// inner_y are measured; the outer controller steps on (r, y), and where the inner loop's last
// output sat at one of its limits it tracks inner_y (track=), so that it does not wind up while
// the inner loop cannot follow; its output is the inner loop's set-point; the inner controller
// steps on (that set-point, inner_y) and drives the inner plant, whose output is the outer
// plant's input (behind the outer plant's delay, with the disturbance). The noise is the outer
// measurement's. tests/control/sim_reference.py writes the same loop with pid.step.
template <class OuterMat, class InnerMat>
void run_cascade_steps(const Run& run, const Controller& c, const Controller& inner, npy_intp begin, npy_intp m,
                       TileBuffers& t, TileBuffers& ti, const OuterMat& mo, const InnerMat& mi) noexcept {
    const PlantData &po = run.plant, &pi = *run.inner;
    TilePlant outer_plant(po, t, begin, m), inner_plant(pi, ti, begin, m);
    kernel::PidStep so = tile_pid_step(c, begin, begin + m, &po.dt);
    so.measurement = {t.y.data(), 1};
    so.out = t.u.data();
    kernel::PidStep si = tile_pid_step(inner, begin, begin + m, &pi.dt);
    si.setpoint = {t.u.data(), 1};
    si.measurement = {ti.y.data(), 1};
    si.out = ti.u.data();
    const bool disturbed = run.disturbance.given();
    const MetricRows rows = run.metrics ? metric_rows_of(run.metrics, run.loops, begin) : MetricRows{};
    const MetricRows inner_rows = run.inner_metrics ? metric_rows_of(run.inner_metrics, run.loops, begin)
                                                    : MetricRows{};
    double* metered = run.metrics_clean && run.noise.given() ? t.clean.data() : t.y.data();
    for (npy_intp i = 0; i < m; ++i) {
        t.low[i] = so.output_low.at(i);
        t.high[i] = so.output_high.at(i);
        ti.low[i] = si.output_low.at(i);
        ti.high[i] = si.output_high.at(i);
    }
    for (npy_intp k = 0; k < run.steps; ++k) {
        const npy_intp step = run.first + k;
        const kernel::Operand dist = gather(run.disturbance.at(step, begin, run.loops), run.disturbance.gathered(), m,
                                            t.gathered_d.data());
        outer_plant.read(m);
        if (po.has_d && disturbed) add_disturbance(m, t.applied.data(), dist, t.w.data());
        measure<0>(po.nx, m, mo, t.x.data(), po.has_d ? t.d.data() : nullptr, disturbed ? t.w.data() : t.applied.data(),
                   gather(run.noise.at(step, begin, run.loops), run.noise.gathered(), m, t.gathered_n.data()),
                   t.y.data(), metered != t.y.data() ? metered : nullptr);
        inner_plant.read(m);
        measure<0>(pi.nx, m, mi, ti.x.data(), pi.has_d ? ti.d.data() : nullptr, ti.applied.data(),
                   kernel::Operand{nullptr, 0}, ti.y.data(), nullptr);

        so.setpoint = gather(run.setpoint.at(step, begin, run.loops), run.setpoint.gathered(), m, t.gathered_r.data());
        if (run.feedforward.given()) {
            so.feedforward = gather(run.feedforward.at(step, begin, run.loops), run.feedforward.gathered(), m,
                                    t.gathered_ff.data());
        }
        // The loops whose inner controller sat at a limit after its last step.
        npy_intp saturated = 0;
        for (npy_intp i = 0; i < m; ++i) {
            const double last = si.last_output[i];
            const bool at_limit = last == ti.low[i] || last == ti.high[i];
            t.mask[i] = at_limit;
            t.other_mask[i] = !at_limit;
            saturated += at_limit;
        }
        if (saturated == 0) {
            kernel::run_pid_step(so);
        } else {
            kernel::PidStep free = so, held = so;
            free.extended = held.extended = true;
            free.where = t.other_mask.data();
            held.where = t.mask.data();
            held.track = {ti.y.data(), 1};
            held.keep_out = true;
            kernel::run_pid_step(free);
            kernel::run_pid_step(held);
        }
        kernel::run_pid_step(si);

        const double* inner_input = inner_plant.push(m, ti.u.data());
        const double* outer_input = outer_plant.push(m, ti.y.data());
        if (disturbed) add_disturbance(m, outer_input, dist, t.w.data());
        const npy_intp row = step * run.loops + begin;
        if (double* y = run.records[rec_y]) std::copy(t.y.begin(), t.y.begin() + m, y + row);
        if (double* u = run.records[rec_u]) std::copy(t.u.begin(), t.u.begin() + m, u + row);
        if (double* y = run.records[rec_inner_y]) std::copy(ti.y.begin(), ti.y.begin() + m, y + row);
        if (double* u = run.records[rec_inner_u]) std::copy(ti.u.begin(), ti.u.begin() + m, u + row);
        if (run.records[rec_r] || run.metrics) {
            for (npy_intp i = 0; i < m; ++i) t.r[i] = so.setpoint.at(i);
        }
        if (double* r = run.records[rec_r]) std::copy(t.r.begin(), t.r.begin() + m, r + row);
        record_terms(run, so, begin, m, step);
        if (run.metrics) {
            update_metrics(run, rows, m, step, t.r.data(), metered, t.u.data(), t.low.data(), t.high.data());
        }
        if (run.inner_metrics) {
            update_metrics(run, inner_rows, m, step, t.u.data(), ti.y.data(), ti.u.data(), ti.low.data(),
                           ti.high.data());
        }
        advance<0>(pi.nx, m, mi, ti.x.data(), ti.next.data(), inner_input);
        advance<0>(po.nx, m, mo, t.x.data(), t.next.data(), disturbed ? t.w.data() : outer_input);
    }
}

void run_cascade_tile(const Run& run, const Controller& c, const Controller& inner, npy_intp begin, npy_intp m,
                      TileBuffers& t, TileBuffers& ti) noexcept {
    const PlantData &po = run.plant, &pi = *run.inner;
    load_tile(po, begin, m, po.a_per_loop || po.b_per_loop || po.c_per_loop, t);
    load_tile(pi, begin, m, pi.a_per_loop || pi.b_per_loop || pi.c_per_loop, ti);
    with_matrices(po, begin, t, [&](const auto& mo) noexcept {
        with_matrices(pi, begin, ti,
                      [&](const auto& mi) noexcept { run_cascade_steps(run, c, inner, begin, m, t, ti, mo, mi); });
    });
    store_tile(po, begin, m, run.steps, t);
    store_tile(pi, begin, m, run.steps, ti);
}

template <int NX>
void run_tile_nx(const Run& run, const Controller& c, npy_intp begin, npy_intp m, TileBuffers& t) noexcept {
    const PlantData& p = run.plant;
    if (p.a_per_loop || p.b_per_loop || p.c_per_loop) {
        if constexpr (NX == 0) {
            if (static_cast<std::size_t>(p.nx) > tiled_order) return run_tile<NX, true, true>(run, c, begin, m, t);
        }
        return run_tile<NX, true>(run, c, begin, m, t);
    }
    return run_tile<NX, false>(run, c, begin, m, t);
}

// ---------------------------------------------------------------------------------------------
// The fused tile kernel (simulate_kernel.cpp): the whole time loop of a block of loops in lane
// arrays. It covers the plain law (every integrator and anti-windup, limits, weights, filter) with
// plants up to fused_order states, delays, disturbance, noise, records and metrics; a controller
// with anything more (the extended features, or an option it does not know) takes run_tile.

// A field added to the step is an option the fused kernel may not know: fusable() must then
// learn it (refuse it, or the kernel compute it) before this size is updated.
static_assert(sizeof(kernel::PidStep) == 432, "kernel::PidStep changed: review fusable() in simulate.cpp");

bool fusable(const kernel::PidStep& s, const Run& run) noexcept {
    const bool controller_fits = !s.needs_general_loop() && !s.hold && !s.where && !s.feedforward.data && !s.track.data;
    // The per-sample controller inputs and a cascade's inner loop run on the general tile paths.
    const bool inputs_fit = !run.feedforward.given() && !run.track.given() && !run.where.given() &&
                            !run.manual.given() && !run.manual_output.given() && !run.inner;
    return controller_fits && inputs_fit && run.plant.nx <= fused_order;
}

using FusedEntry = void (*)(const FusedTile&) noexcept;

// The fused kernel of the process's target, by integrator.
const FusedEntry* fused_entries() noexcept {
    static constexpr FusedEntry generic[3] = {isa_generic::run_fused_forward, isa_generic::run_fused_backward,
                                              isa_generic::run_fused_trapezoidal};
#if defined(TESK_HAVE_AVX2)
    static constexpr FusedEntry avx2[3] = {isa_avx2::run_fused_forward, isa_avx2::run_fused_backward,
                                           isa_avx2::run_fused_trapezoidal};
    static const FusedEntry* selected = dispatch::selected() == dispatch::Target::avx2 ? avx2 : generic;
    return selected;
#else
    return generic;
#endif
}

// A series narrowed to the loops from `begin`, as the fused kernel reads it.
LaneSeries lanes_of(const Series& s, npy_intp begin) noexcept {
    switch (s.kind) {
    case Series::scalar: return {s.data, 0, 0};
    case Series::per_loop: return {s.data + begin, 0, 1};
    case Series::per_step: return {s.data + begin * s.loop_stride, s.row_stride, s.loop_stride};
    case Series::none: break;
    }
    return {};
}

void run_fused_tile(const Run& run, const Controller& c, npy_intp begin, npy_intp m) noexcept {
    const PlantData& p = run.plant;
    const kernel::PidStep s = tile_pid_step(c, begin, begin + m, &p.dt);
    FusedTile t;
    t.count = m;
    t.loops = run.loops;
    t.first = run.first;
    t.steps = run.steps;
    t.dt = p.dt;
    t.integrator = s.integrator;
    t.anti_windup = s.anti_windup;
    t.from_zero = s.first_derivative == kernel::FirstDerivative::from_zero;
    t.kp = s.kp;
    t.ki = s.ki;
    t.kd = s.kd;
    t.setpoint_weight = s.setpoint_weight;
    t.derivative_weight = s.derivative_weight;
    t.filter_time = s.filter_time;
    t.tracking_rate = s.tracking_rate;
    t.output_low = s.output_low;
    t.output_high = s.output_high;
    t.integral_low = s.integral_low;
    t.integral_high = s.integral_high;
    t.integral = s.integral;
    t.derivative = s.derivative;
    t.last_setpoint = s.last_setpoint;
    t.last_measurement = s.last_measurement;
    t.last_output = s.last_output;
    const std::ptrdiff_t nx = p.nx;
    t.nx = p.nx;
    t.a_stride = p.a_per_loop ? nx * nx : 0;
    t.b_stride = p.b_per_loop ? nx : 0;
    t.c_stride = p.c_per_loop ? nx : 0;
    t.d_stride = p.d_per_loop ? 1 : 0;
    t.a = p.a + begin * t.a_stride;
    t.b = p.b + begin * t.b_stride;
    t.c = p.c + begin * t.c_stride;
    t.d = p.d + begin * t.d_stride;
    t.has_d = p.has_d;
    t.x = p.x + begin * nx;
    t.delay = p.delay + begin;
    t.line = p.line + begin * p.max_delay;
    t.line_stride = p.max_delay;
    t.setpoint = lanes_of(run.setpoint, begin);
    t.disturbance = lanes_of(run.disturbance, begin);
    t.noise = lanes_of(run.noise, begin);
    for (int k = 0; k < recorded_count; ++k) t.records[k] = run.records[k] ? run.records[k] + begin : nullptr;
    t.metrics = run.metrics ? run.metrics + begin : nullptr;
    t.band = run.band;
    t.divergence = run.divergence;
    t.metrics_clean = run.metrics_clean;
    fused_entries()[static_cast<int>(t.integrator)](t);
}

void run_tile_any(const Run& run, const Controller& c, npy_intp begin, npy_intp m, TileBuffers& t) noexcept {
    if (run.fused) return run_fused_tile(run, c, begin, m);
    switch (run.plant.nx) {
    case 1: return run_tile_nx<1>(run, c, begin, m, t);
    case 2: return run_tile_nx<2>(run, c, begin, m, t);
    case 3: return run_tile_nx<3>(run, c, begin, m, t);
    case 4: return run_tile_nx<4>(run, c, begin, m, t);
    default: return run_tile_nx<0>(run, c, begin, m, t);
    }
}

// Runs every tile, `workers` threads taking the next tile in turn. Each loop's arithmetic does not
// depend on which thread runs it, so the result is the same for every thread count.
void run_tiles(const Run& run, const Controller& c, const Controller* inner, std::vector<TileBuffers>& buffers,
               std::vector<TileBuffers>& inner_buffers) noexcept {
    // Tiles of at most `tile` loops, as many per worker, so that no worker waits for the others'
    // last tile; the buffers keep their stride of `tile`.
    const npy_intp workers = static_cast<npy_intp>(buffers.size());
    const npy_intp rounds = (run.loops + workers * tile - 1) / (workers * tile);
    const npy_intp even = (run.loops + workers * rounds - 1) / (workers * rounds);
    const npy_intp span = std::min(tile, (even + 7) / 8 * 8);
    const npy_intp tiles = (run.loops + span - 1) / span;
    std::atomic<npy_intp> next{0};
    auto work = [&](std::size_t worker) noexcept {
        for (npy_intp k; (k = next.fetch_add(1, std::memory_order_relaxed)) < tiles;) {
            const npy_intp begin = k * span;
            const npy_intp m = std::min(span, run.loops - begin);
            if (inner) {
                run_cascade_tile(run, c, *inner, begin, m, buffers[worker], inner_buffers[worker]);
            } else {
                run_tile_any(run, c, begin, m, buffers[worker]);
            }
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t w = 1; w < buffers.size(); ++w) {
        try {
            threads.emplace_back(work, w);
        } catch (...) {
            break;  // fewer threads: the same result, later
        }
    }
    work(0);
    for (std::thread& thread : threads) thread.join();
}

// ---------------------------------------------------------------------------------------------
// Argument checks: the front end lays the arrays out; these make sure of it before any raw access.

int dense(PyObject* obj, const char* name, npy_intp count, bool writable = false) noexcept {
    if (!fused::is_dense_float64(obj, &PyArray_Type, PyArray_Check(obj) ? PyArray_NDIM(fused::as_array(obj)) : 0) ||
        fused::element_count(obj) != count || (writable && !fused::is_writeable(obj))) {
        PyErr_Format(PyExc_ValueError, "_simulate: %s is not a dense%s float64 array of %zd values", name,
                     writable ? " writable" : "", count);
        return -1;
    }
    return 0;
}

// a·b for counts that must fit npy_intp, or -1 (which no array's element count equals).
npy_intp checked_product(npy_intp a, npy_intp b) noexcept {
    if (a < 0 || b < 0 || (a != 0 && b > NPY_MAX_INTP / a)) return -1;
    return a * b;
}

// A per-step series of shape (total_steps, loops), read in place: an exact float64 ndarray in
// native byte order, aligned, with any strides (a broadcast one has 0). Its rows stay the
// caller's memory, read as the run reaches them.
int load_strided_rows(PyObject* obj, const char* name, npy_intp loops, npy_intp total_steps, Series& out) noexcept {
    PyArrayObject* array = fused::as_array(obj);
    const PyArray_Descr* descr = PyArray_DESCR(array);
    const bool aligned = (PyArray_FLAGS(array) & NPY_ARRAY_ALIGNED) != 0;
    if (Py_TYPE(obj) != &PyArray_Type || descr->type_num != NPY_DOUBLE || !PyArray_ISNBO(descr->byteorder) ||
        !aligned || PyArray_DIM(array, 0) != total_steps || PyArray_DIM(array, 1) != loops ||
        PyArray_STRIDE(array, 0) % static_cast<npy_intp>(sizeof(double)) != 0 ||
        PyArray_STRIDE(array, 1) % static_cast<npy_intp>(sizeof(double)) != 0) {
        PyErr_Format(PyExc_ValueError, "_simulate: %s is not an aligned float64 array of shape (%zd, %zd)", name,
                     total_steps, loops);
        return -1;
    }
    out.data = fused::data_of(obj);
    out.kind = Series::per_step;
    // A dimension of one element has no meaningful stride: it is read at 0.
    out.row_stride = total_steps > 1 ? PyArray_STRIDE(array, 0) / static_cast<npy_intp>(sizeof(double)) : 0;
    out.loop_stride = loops > 1 ? PyArray_STRIDE(array, 1) / static_cast<npy_intp>(sizeof(double)) : 0;
    return 0;
}

int load_series(PyObject* obj, const char* name, npy_intp loops, npy_intp total_steps, Series& out) noexcept {
    if (obj == Py_None) return 0;
    if (!PyArray_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "_simulate: %s must be an array or None", name);
        return -1;
    }
    const int ndim = PyArray_NDIM(fused::as_array(obj));
    if (ndim == 2) return load_strided_rows(obj, name, loops, total_steps, out);
    if (ndim > 2 || dense(obj, name, ndim == 0 ? 1 : loops) < 0) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "_simulate: %s has too many dimensions", name);
        return -1;
    }
    out.data = fused::data_of(obj);
    out.kind = ndim == 0 ? Series::scalar : Series::per_loop;
    return 0;
}

// The mask: None, or a bool ndarray of no dimension (every loop), of the loops (dense), or of
// (total_steps, loops) with any strides (read in place).
int load_mask(PyObject* obj, npy_intp loops, npy_intp total_steps, MaskSeries& out) noexcept {
    if (obj == Py_None) return 0;
    PyArrayObject* array = PyArray_Check(obj) ? fused::as_array(obj) : nullptr;
    const int ndim = array ? PyArray_NDIM(array) : -1;
    const bool fits = array && PyArray_DESCR(array)->type_num == NPY_BOOL &&
                      (PyArray_FLAGS(array) & NPY_ARRAY_ALIGNED) &&
                      (ndim == 0 || (ndim == 1 && PyArray_IS_C_CONTIGUOUS(array) && PyArray_DIM(array, 0) == loops) ||
                       (ndim == 2 && PyArray_DIM(array, 0) == total_steps && PyArray_DIM(array, 1) == loops));
    if (!fits) {
        PyErr_Format(PyExc_ValueError,
                     "_simulate: where is not a bool array of no dimension, of %zd loops or of "
                     "shape (%zd, %zd)",
                     loops, total_steps, loops);
        return -1;
    }
    out.data = static_cast<const unsigned char*>(PyArray_DATA(array));
    out.kind = ndim == 0 ? Series::scalar : (ndim == 1 ? Series::per_loop : Series::per_step);
    if (ndim == 2) {
        out.row_stride = total_steps > 1 ? PyArray_STRIDE(array, 0) : 0;
        out.loop_stride = loops > 1 ? PyArray_STRIDE(array, 1) : 0;
    }
    return 0;
}

int load_plant(PyObject* tuple, npy_intp loops, PlantData& p) noexcept {
    PyObject *a, *b, *c, *d, *delay, *x, *line;
    double dt;
    int nx;
    if (!PyArg_ParseTuple(tuple, "OOOOOOOdi:_simulate plant", &a, &b, &c, &d, &delay, &x, &line, &dt, &nx)) return -1;
    if (nx < 1) {
        PyErr_SetString(PyExc_ValueError, "_simulate: nx must be >= 1");
        return -1;
    }
    const npy_intp n2 = static_cast<npy_intp>(nx) * nx;
    for (PyObject* obj : {a, b, c, d}) {
        if (!PyArray_Check(obj)) {
            PyErr_SetString(PyExc_TypeError, "_simulate: plant matrices must be arrays");
            return -1;
        }
    }
    p.nx = nx;
    p.dt = dt;
    p.a_per_loop = fused::element_count(a) != n2;
    p.b_per_loop = fused::element_count(b) != nx;
    p.c_per_loop = fused::element_count(c) != nx;
    p.d_per_loop = fused::element_count(d) != 1;
    const npy_intp per_loop_a = checked_product(loops, n2), per_loop_v = checked_product(loops, nx);
    if (dense(a, "A", p.a_per_loop ? per_loop_a : n2) < 0 || dense(b, "B", p.b_per_loop ? per_loop_v : nx) < 0 ||
        dense(c, "C", p.c_per_loop ? per_loop_v : nx) < 0 || dense(d, "D", p.d_per_loop ? loops : 1) < 0 ||
        dense(x, "x", per_loop_v, true) < 0) {
        return -1;
    }
    if (!PyArray_Check(delay) || PyArray_TYPE(fused::as_array(delay)) != NPY_INT64 ||
        !PyArray_IS_C_CONTIGUOUS(fused::as_array(delay)) || PyArray_SIZE(fused::as_array(delay)) != loops) {
        PyErr_SetString(PyExc_ValueError, "_simulate: delay is not a dense int64 array of the loops");
        return -1;
    }
    const auto* delays = static_cast<const std::int64_t*>(PyArray_DATA(fused::as_array(delay)));
    std::int64_t longest = 0;
    for (npy_intp i = 0; i < loops; ++i) {
        if (delays[i] < 0) {
            PyErr_SetString(PyExc_ValueError, "_simulate: a delay is negative");
            return -1;
        }
        longest = std::max(longest, delays[i]);
    }
    if (!PyArray_Check(line) || PyArray_NDIM(fused::as_array(line)) != 2 ||
        PyArray_DIM(fused::as_array(line), 1) < longest ||
        dense(line, "delay line", checked_product(loops, PyArray_DIM(fused::as_array(line), 1)), true) < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "_simulate: the delay line is too short");
        return -1;
    }
    p.a = fused::data_of(a);
    p.b = fused::data_of(b);
    p.c = fused::data_of(c);
    p.d = fused::data_of(d);
    p.delay = delays;
    p.x = fused::data_of(x);
    p.line = fused::data_of(line);
    p.max_delay = PyArray_DIM(fused::as_array(line), 1);
    p.has_d = false;
    const npy_intp d_count = p.d_per_loop ? loops : 1;
    for (npy_intp i = 0; i < d_count; ++i) {
        if (p.d[i] != 0.0) p.has_d = true;
    }
    return 0;
}

int load_records(PyObject* tuple, npy_intp loops, npy_intp total_steps, Run& run) noexcept {
    if (!PyTuple_Check(tuple) || PyTuple_GET_SIZE(tuple) != recorded_count) {
        PyErr_Format(PyExc_TypeError, "_simulate: records must be a tuple of %d arrays or None", recorded_count);
        return -1;
    }
    for (int k = 0; k < recorded_count; ++k) {
        PyObject* obj = PyTuple_GET_ITEM(tuple, k);
        if (obj == Py_None) continue;
        if (dense(obj, recorded_names[k], checked_product(loops, total_steps), true) < 0) return -1;
        run.records[k] = fused::data_of(obj);
    }
    return 0;
}

}  // namespace

int add_simulation_names(PyObject* module) noexcept {
    return PyModule_Add(module, "_RECORDABLE", name_tuple(recorded_names)) < 0 ||
                   PyModule_Add(module, "_METRIC_ROWS", name_tuple(metric_row_names)) < 0
               ? -1
               : 0;
}

// _simulate(pid, plant, setpoint, disturbance, noise, first, steps, total_steps, records, metrics,
//           band, divergence, threads[, metrics_clean]): runs the steps [first, first + steps) of a simulation of
// `total_steps`, in place on the controller, the plant arrays, the records and the metrics.
namespace {

// fused=False runs the general tile path whatever the controller (the tests compare the two).
const char* const simulate_names[] = {
    "pid",     "plant",     "setpoint",    "disturbance",   "noise",   "first",         "steps",       "total_steps",
    "records", "metrics",   "band",        "divergence",    "threads", "metrics_clean", "feedforward", "track",
    "where",   "inner_pid", "inner_plant", "inner_metrics", "manual",  "manual_output", "fused"};
constexpr int simulate_arity = static_cast<int>(std::size(simulate_names));
// metrics_clean, the per-sample inputs, a cascade's inner loop and fused are optional
constexpr int simulate_required = simulate_arity - 10;
constexpr int inner_arguments = simulate_required + 4;
constexpr int manual_arguments = inner_arguments + 3;
constexpr int fused_argument = manual_arguments + 2;

int require_type(PyObject* value, PyTypeObject* type, const char* name) noexcept {
    if (PyObject_TypeCheck(value, type)) return 0;
    PyErr_Format(PyExc_TypeError, "_simulate(): %s must be %.200s, not %.200s", name, type->tp_name,
                 Py_TYPE(value)->tp_name);
    return -1;
}

int as_index(PyObject* value, Py_ssize_t& out) noexcept {
    out = PyNumber_AsSsize_t(value, PyExc_OverflowError);
    return out == -1 && PyErr_Occurred() ? -1 : 0;
}

// An optional argument not passed reads as None.
PyObject* optional(PyObject* value) noexcept { return value ? value : Py_None; }

int as_double(PyObject* value, double& out) noexcept {
    out = PyFloat_AsDouble(value);
    return out == -1.0 && PyErr_Occurred() ? -1 : 0;
}

}  // namespace

PyObject* simulate_block(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* values[simulate_arity];
    if (bind_fast("_simulate", simulate_names, simulate_arity, simulate_arity, simulate_required, args, nargs, kwnames,
                  values) < 0) {
        return nullptr;
    }
    PyObject *pid = values[0], *plant = values[1], *setpoint = values[2], *disturbance = values[3], *noise = values[4],
             *records = values[8], *metrics = values[9];
    Py_ssize_t first, steps, total_steps, threads;
    double band, divergence;
    if (require_type(pid, &pid_type, "pid") < 0 || require_type(plant, &PyTuple_Type, "plant") < 0 ||
        require_type(records, &PyTuple_Type, "records") < 0 || as_index(values[5], first) < 0 ||
        as_index(values[6], steps) < 0 || as_index(values[7], total_steps) < 0 || as_double(values[10], band) < 0 ||
        as_double(values[11], divergence) < 0 || as_index(values[12], threads) < 0) {
        return nullptr;
    }
    int metrics_clean = 0;
    if (values[simulate_required] && (metrics_clean = PyObject_IsTrue(values[simulate_required])) < 0) return nullptr;
    int fused = 1;
    if (values[fused_argument] && (fused = PyObject_IsTrue(values[fused_argument])) < 0) return nullptr;
    // The loop count, read under the controller's lock; the loads below may run Python code (a
    // plant tuple's dt converted by __float__), so they run without it.
    npy_intp loops = 0;
    {
        ControllerGuard guard(pid);
        if (!guard.held()) return nullptr;
        loops = as_pid(pid)->controller.shape.size;
    }
    Run run;
    run.loops = loops;
    run.first = first;
    run.steps = steps;
    run.band = band;
    run.divergence = divergence;
    run.metrics_clean = metrics_clean != 0;
    // (steps, loops) arrays must have a size that npy_intp can count.
    if (first < 0 || steps < 0 || total_steps < 0 || first > total_steps - steps ||
        (run.loops > 0 && total_steps > NPY_MAX_INTP / run.loops / metric_rows)) {
        PyErr_SetString(PyExc_ValueError, "_simulate: steps out of range");
        return nullptr;
    }
    if (load_plant(plant, run.loops, run.plant) < 0 ||
        load_series(setpoint, "setpoint", run.loops, total_steps, run.setpoint) < 0 ||
        load_series(disturbance, "disturbance", run.loops, total_steps, run.disturbance) < 0 ||
        load_series(noise, "noise", run.loops, total_steps, run.noise) < 0 ||
        load_series(optional(values[simulate_required + 1]), "feedforward", run.loops, total_steps, run.feedforward) <
            0 ||
        load_series(optional(values[simulate_required + 2]), "track", run.loops, total_steps, run.track) < 0 ||
        load_mask(optional(values[simulate_required + 3]), run.loops, total_steps, run.where) < 0 ||
        load_series(optional(values[manual_arguments]), "manual", run.loops, total_steps, run.manual) < 0 ||
        load_series(optional(values[manual_arguments + 1]), "manual_output", run.loops, total_steps,
                    run.manual_output) < 0 ||
        load_records(records, run.loops, total_steps, run) < 0) {
        return nullptr;
    }
    if (!run.setpoint.given()) {
        PyErr_SetString(PyExc_TypeError, "_simulate: setpoint is required");
        return nullptr;
    }
    if (metrics != Py_None) {
        if (dense(metrics, "metrics", checked_product(metric_rows, run.loops), true) < 0) return nullptr;
        run.metrics = fused::data_of(metrics);
    }
    // A cascade's inner loop: its controller, plant and metrics.
    PyObject* inner_pid = given(values[inner_arguments]) ? values[inner_arguments] : nullptr;
    PlantData inner_plant;
    if (inner_pid) {
        PyObject* inner_tuple = optional(values[inner_arguments + 1]);
        PyObject* inner_metrics = optional(values[inner_arguments + 2]);
        if (require_type(inner_pid, &pid_type, "inner_pid") < 0 ||
            require_type(inner_tuple, &PyTuple_Type, "inner_plant") < 0 ||
            load_plant(inner_tuple, run.loops, inner_plant) < 0) {
            return nullptr;
        }
        if (inner_pid == pid) {
            PyErr_SetString(PyExc_ValueError, "_simulate: the inner controller is the outer one");
            return nullptr;
        }
        if (inner_metrics != Py_None) {
            if (dense(inner_metrics, "inner_metrics", checked_product(metric_rows, run.loops), true) < 0) {
                return nullptr;
            }
            run.inner_metrics = fused::data_of(inner_metrics);
        }
        run.inner = &inner_plant;
    } else if (run.records[rec_inner_y] || run.records[rec_inner_u]) {
        PyErr_SetString(PyExc_ValueError, "_simulate: inner_y and inner_u are recorded by a cascade only");
        return nullptr;
    }
    // A worker for every 64 loops at most: fewer per thread cost more in set-up than they save.
    const npy_intp workers = std::max<npy_intp>(1, std::min<npy_intp>(threads, (run.loops + 63) / 64));
    const bool per_loop = run.plant.a_per_loop || run.plant.b_per_loop || run.plant.c_per_loop;
    const std::size_t nx = static_cast<std::size_t>(run.plant.nx);
    const bool gathers = run.setpoint.gathered() || run.disturbance.gathered() || run.noise.gathered() ||
                         run.feedforward.gathered() || run.track.gathered() || run.manual.gathered() ||
                         run.manual_output.gathered();
    const std::size_t worker_bytes = tile_buffer_bytes(nx, per_loop, gathers);
    if (worker_bytes == 0 || static_cast<std::size_t>(workers) > SIZE_MAX / worker_bytes) {
        PyErr_Format(PyExc_MemoryError, "_simulate: the working memory of %zd workers for nx = %d cannot be counted",
                     workers, run.plant.nx);
        return nullptr;
    }
    const std::size_t inner_nx = static_cast<std::size_t>(inner_plant.nx);
    const bool inner_per_loop = inner_plant.a_per_loop || inner_plant.b_per_loop || inner_plant.c_per_loop;
    const std::size_t inner_bytes = run.inner ? tile_buffer_bytes(inner_nx, inner_per_loop, false) : 0;
    if (run.inner && (inner_bytes == 0 || static_cast<std::size_t>(workers) > SIZE_MAX / inner_bytes)) {
        PyErr_Format(PyExc_MemoryError, "_simulate: the working memory of %zd workers for nx = %d cannot be counted",
                     workers, inner_plant.nx);
        return nullptr;
    }
    std::vector<TileBuffers> buffers, inner_buffers;
    try {
        buffers.reserve(workers);
        for (npy_intp w = 0; w < workers; ++w) buffers.emplace_back(nx, per_loop, gathers);
        if (run.inner) {
            inner_buffers.reserve(workers);
            for (npy_intp w = 0; w < workers; ++w) inner_buffers.emplace_back(inner_nx, inner_per_loop, false);
        }
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::length_error&) {
        return PyErr_NoMemory();
    }
    // The run holds the controller's lock, so no step, reset or setter of another thread changes it
    // meanwhile; the snapshot's references are released after the lock (declared before it).
    // A cascade holds both controllers' locks, taken in the order of their addresses so that two
    // runs of the same pair in opposite roles cannot each wait for the other.
    Controller c, inner;
    PyObject* first_pid = inner_pid && inner_pid < pid ? inner_pid : pid;
    PyObject* second_pid = inner_pid ? (first_pid == pid ? inner_pid : pid) : nullptr;
    ControllerGuard guard(first_pid);
    if (!guard.held()) return nullptr;
    std::optional<ControllerGuard> second_guard;
    if (second_pid) {
        second_guard.emplace(second_pid);
        if (!second_guard->held()) return nullptr;
    }
    // A masked run keeps the last outputs from now on, as a masked step() does; so does the outer
    // controller of a cascade, which steps masked where the inner loop saturates.
    if (run.where.given() || inner_pid || run.manual.given() || run.manual_output.given()) {
        as_pid(pid)->controller.extended = true;
    }
    c = as_pid(pid)->controller.snapshot();
    if (inner_pid) inner = as_pid(inner_pid)->controller.snapshot();
    if (c.shape.size != loops || (inner_pid && inner.shape.size != loops)) {
        if (second_guard) second_guard->unlock();
        guard.unlock();
        PyErr_SetString(PyExc_RuntimeError, "_simulate: the PID was re-initialised with another shape during the call");
        return nullptr;
    }
    {
        Samples sample;
        sample.dt = {&run.plant.dt, 0};
        run.fused = fused != 0 && fusable(make_pid_step(c, sample), run);
    }
    if (run.loops > 0 && steps > 0) {
        // The caller's tuples and arrays and the snapshots hold every array the workers touch.
        fused::LockRelease unlocked(true);
        run_tiles(run, c, inner_pid ? &inner : nullptr, buffers, inner_buffers);
    }
    if (second_guard) second_guard->unlock();
    guard.unlock();
    Py_RETURN_NONE;
}

}  // namespace tesk::control
