// tesk.control's closed-loop simulation: the fused time loop of a PID and a batch of discrete
// linear plants, run block by block of loops on worker threads with the interpreter's lock released.
// The Python front end (tesk/control/simulation.py) validates and lays out every array; this file
// trusts that layout only after checking each array's type, size and flags.
#include "control.hpp"
#include "core/fused.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <new>
#include <thread>
#include <vector>

namespace tesk::control {

namespace {

// Loops per tile: a tile's controller, plant and metrics state (a few dozen doubles per loop)
// stays in the first- and second-level caches for every step of the call.
constexpr npy_intp tile = 256;

// A sample series of the run: absent, one value, one value per loop, or one row per step.
struct Series {
    enum Kind { none = 0, scalar = 1, per_loop = 2, per_step = 3 };
    const double* data = nullptr;
    Kind kind = none;

    bool given() const noexcept { return kind != none; }
    // The operand of step `row` for the loops from `begin`.
    kernels::Operand at(npy_intp row, npy_intp begin, npy_intp loops) const noexcept {
        switch (kind) {
            case scalar: return {data, 0};
            case per_loop: return {data + begin, 1};
            case per_step: return {data + row * loops + begin, 1};
            case none: break;
        }
        return {nullptr, 0};
    }
};

struct PlantData {
    int nx = 0;
    double dt = 0.0;
    const double *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
    bool a_per_loop = false, b_per_loop = false, c_per_loop = false, d_per_loop = false;
    bool has_d = false;  // some loop has D != 0
    const std::int64_t* delay = nullptr;  // per loop
    double* x = nullptr;                  // (loops, nx)
    double* line = nullptr;               // (loops, max_delay), oldest input first
    npy_intp max_delay = 0;
};

// The recorded trajectories, (steps of the call, loops) each, or nullptr.
enum Recorded { rec_y, rec_u, rec_r, rec_p, rec_i, rec_d, recorded_count };

// The rows of the metrics accumulator, one value per loop each.
enum MetricRow {
    m_r0, m_y0, m_rise_low, m_rise_high, m_peak, m_last_outside, m_iae, m_ise, m_itae, m_peak_u, m_at_limit,
    m_diverged, metric_rows
};

struct Run {
    npy_intp loops = 0;
    npy_intp first = 0;  // the call's first step, counted from the start of the simulation
    npy_intp steps = 0;
    Series setpoint, disturbance, noise;
    PlantData plant;
    double* records[recorded_count] = {};
    double* metrics = nullptr;  // (metric_rows, loops), or nullptr
    double band = 0.02, divergence = 1e9;
};

// One PID sample of the loops [begin, end) of `c`: the options offset to that range, the state
// pointers likewise. The sample operands are set per step by the caller.
kernels::PidStep make_pid_step(const Controller& c, npy_intp begin, npy_intp end, const double* dt) noexcept {
    auto offset = [begin](const Param& p) {
        kernels::Operand op = p.operand();
        if (!op.uniform()) op.data += begin;
        return op;
    };
    const Options& o = c.options;
    kernels::PidStep s;
    s.count = end - begin;
    s.dt = {dt, 0};
    s.kp = offset(o.kp);
    s.ki = offset(o.ki);
    s.kd = offset(o.kd);
    s.setpoint_weight = offset(o.setpoint_weight);
    s.derivative_weight = offset(o.derivative_weight);
    s.filter_time = offset(o.derivative_filter);
    s.tracking_rate = offset(o.tracking_rate);
    s.output_low = offset(o.output_low);
    s.output_high = offset(o.output_high);
    s.integral_low = offset(o.integral_low);
    s.integral_high = offset(o.integral_high);
    s.integrator = o.integrator;
    s.anti_windup = o.anti_windup;
    s.first_derivative = o.first_derivative;
    s.integral = fused::data_of(c.integral.get()) + begin;
    s.derivative = fused::data_of(c.derivative.get()) + begin;
    s.last_setpoint = fused::data_of(c.last_setpoint.get()) + begin;
    s.last_measurement = fused::data_of(c.last_measurement.get()) + begin;
    return s;
}

// A worker's buffers for one tile, structure of arrays (component j of loop i at [j * tile + i]).
struct TileBuffers {
    std::vector<double> x, next, a, b, c, d, y, u, applied, w;
    std::vector<std::int64_t> position;

    explicit TileBuffers(int nx)
        : x(nx * tile), next(nx * tile), a(nx * nx * tile), b(nx * tile), c(nx * tile), d(tile), y(tile), u(tile),
          applied(tile), w(tile), position(tile) {}
};

// Component j of loop i of a plant array with `per_row` values per loop, shared or per loop.
inline double plant_value(const double* data, bool per_loop, npy_intp loop, int per_row, int j) noexcept {
    return per_loop ? data[loop * per_row + j] : data[j];
}

void load_tile(const PlantData& p, npy_intp begin, npy_intp m, TileBuffers& t) noexcept {
    const int nx = p.nx;
    for (npy_intp i = 0; i < m; ++i) {
        const npy_intp loop = begin + i;
        for (int j = 0; j < nx; ++j) {
            t.x[j * tile + i] = p.x[loop * nx + j];
            t.b[j * tile + i] = plant_value(p.b, p.b_per_loop, loop, nx, j);
            t.c[j * tile + i] = plant_value(p.c, p.c_per_loop, loop, nx, j);
        }
        for (int j = 0; j < nx * nx; ++j) t.a[j * tile + i] = plant_value(p.a, p.a_per_loop, loop, nx * nx, j);
        t.d[i] = plant_value(p.d, p.d_per_loop, loop, 1, 0);
        t.position[i] = 0;
    }
}

// Writes the tile's state back, the delay line rotated to put the oldest input first again.
void store_tile(const PlantData& p, npy_intp begin, npy_intp m, npy_intp steps, TileBuffers& t) noexcept {
    const int nx = p.nx;
    for (npy_intp i = 0; i < m; ++i) {
        const npy_intp loop = begin + i;
        for (int j = 0; j < nx; ++j) p.x[loop * nx + j] = t.x[j * tile + i];
        const npy_intp delay = p.delay[loop];
        if (delay <= 1) continue;
        const npy_intp shift = steps % delay;
        if (shift == 0) continue;
        double* row = p.line + loop * p.max_delay;
        std::rotate(row, row + shift, row + delay);
    }
}

// y = ((C0·x0 + C1·x1) + …) [+ (D ≠ 0 ? D·w : 0)] [+ noise], per loop of the tile.
template <int NX>
inline void measure(int nx_runtime, npy_intp m, bool has_d, const TileBuffers& t, const double* applied_input,
                    kernels::Operand noise, double* y) noexcept {
    const int nx = NX > 0 ? NX : nx_runtime;
    for (npy_intp i = 0; i < m; ++i) {
        double acc = t.c[i] * t.x[i];
        for (int j = 1; j < nx; ++j) acc = acc + t.c[j * tile + i] * t.x[j * tile + i];
        if (has_d) {
            const double di = t.d[i];
            acc = acc + (di != 0.0 ? di * applied_input[i] : 0.0);
        }
        if (noise.data) acc = acc + noise.at(i);
        y[i] = acc;
    }
}

// x ← ((A_r0·x0 + A_r1·x1) + …) + B_r·w, per loop of the tile.
template <int NX>
inline void advance(int nx_runtime, npy_intp m, TileBuffers& t) noexcept {
    const int nx = NX > 0 ? NX : nx_runtime;
    for (int r = 0; r < nx; ++r) {
        const double* ar = t.a.data() + (r * nx) * tile;
        const double* br = t.b.data() + r * tile;
        double* out = t.next.data() + r * tile;
        for (npy_intp i = 0; i < m; ++i) {
            double acc = ar[i] * t.x[i];
            for (int j = 1; j < nx; ++j) acc = acc + ar[j * tile + i] * t.x[j * tile + i];
            out[i] = acc + br[i] * t.w[i];
        }
    }
    std::copy(t.next.begin(), t.next.begin() + nx * tile, t.x.begin());
}

void update_metrics(const Run& run, const Controller& c, npy_intp begin, npy_intp m, npy_intp step,
                    kernels::Operand r, const double* y, const double* u) noexcept {
    double* mt = run.metrics;
    const npy_intp n = run.loops;
    const double dt = run.plant.dt;
    const double k = static_cast<double>(step);
    const double t = k * dt;
    for (npy_intp i = 0; i < m; ++i) {
        const npy_intp loop = begin + i;
        double* row = mt + loop;
        const double ri = r.at(i), yi = y[i], ui = u[i];
        if (step == 0) {
            row[m_r0 * n] = ri;
            row[m_y0 * n] = yi;
        }
        const double r0 = row[m_r0 * n], y0 = row[m_y0 * n];
        const double span = r0 - y0;
        const double fraction = (yi - y0) / span;
        if (std::isnan(row[m_rise_low * n]) && fraction >= 0.1) row[m_rise_low * n] = k;
        if (std::isnan(row[m_rise_high * n]) && fraction >= 0.9) row[m_rise_high * n] = k;
        if (fraction > row[m_peak * n] || std::isnan(row[m_peak * n])) row[m_peak * n] = fraction;
        // Outside the band when |y − r0| ≥ band·|r0 − y0| (on the band's edge counts as outside).
        if (!(std::fabs(yi - r0) < run.band * std::fabs(span))) row[m_last_outside * n] = k;
        const double e = ri - yi;
        if (std::isfinite(ri)) {
            const double abs_e = std::fabs(e);
            row[m_iae * n] = row[m_iae * n] + abs_e * dt;
            row[m_ise * n] = row[m_ise * n] + (e * e) * dt;
            row[m_itae * n] = row[m_itae * n] + (t * abs_e) * dt;
            if (!(abs_e <= run.divergence)) row[m_diverged * n] = 1.0;
        }
        if (!std::isfinite(yi)) row[m_diverged * n] = 1.0;
        const double abs_u = std::fabs(ui);
        if (abs_u > row[m_peak_u * n]) row[m_peak_u * n] = abs_u;
        const double low = c.options.output_low.at(loop), high = c.options.output_high.at(loop);
        if ((std::isfinite(low) && ui == low) || (std::isfinite(high) && ui == high)) {
            row[m_at_limit * n] = row[m_at_limit * n] + dt;
        }
    }
}

void record_terms(const Run& run, const Controller& c, const kernels::PidStep& s, npy_intp begin, npy_intp m,
                  npy_intp row) noexcept {
    const npy_intp base = row * run.loops + begin;
    if (double* p = run.records[rec_p]) {
        for (npy_intp i = 0; i < m; ++i) {
            const npy_intp loop = begin + i;
            p[base + i] = c.options.kp.at(loop) *
                          (c.options.setpoint_weight.at(loop) * s.last_setpoint[i] - s.last_measurement[i]);
        }
    }
    if (double* in = run.records[rec_i]) std::copy(s.integral, s.integral + m, in + base);
    if (double* d = run.records[rec_d]) std::copy(s.derivative, s.derivative + m, d + base);
}

template <int NX>
void run_tile(const Run& run, const Controller& c, npy_intp begin, npy_intp m, TileBuffers& t) noexcept {
    const PlantData& p = run.plant;
    load_tile(p, begin, m, t);
    kernels::PidStep s = make_pid_step(c, begin, begin + m, &p.dt);
    s.measurement = {t.y.data(), 1};
    s.out = t.u.data();
    const std::int64_t* delay = p.delay + begin;
    double* line = p.line + begin * p.max_delay;
    const npy_intp stride = p.max_delay;
    for (npy_intp k = 0; k < run.steps; ++k) {
        const npy_intp step = run.first + k;
        // The input the plant sees at this sample, from the line (loops with a delay).
        for (npy_intp i = 0; i < m; ++i) {
            t.applied[i] = delay[i] > 0 ? line[i * stride + t.position[i]] : 0.0;
        }
        const kernels::Operand dist = run.disturbance.at(step, begin, run.loops);
        if (p.has_d) {
            for (npy_intp i = 0; i < m; ++i) t.w[i] = dist.data ? t.applied[i] + dist.at(i) : t.applied[i];
        }
        measure<NX>(p.nx, m, p.has_d, t, t.w.data(), run.noise.at(step, begin, run.loops), t.y.data());
        s.setpoint = run.setpoint.at(step, begin, run.loops);
        kernels::run_pid_step(s);
        for (npy_intp i = 0; i < m; ++i) {
            const double ui = t.u[i];
            if (delay[i] > 0) {
                line[i * stride + t.position[i]] = ui;
                const std::int64_t next = t.position[i] + 1;
                t.position[i] = next == delay[i] ? 0 : next;
            } else {
                t.applied[i] = ui;
            }
            t.w[i] = dist.data ? t.applied[i] + dist.at(i) : t.applied[i];
        }
        const npy_intp row = step * run.loops + begin;
        if (double* y = run.records[rec_y]) std::copy(t.y.begin(), t.y.begin() + m, y + row);
        if (double* u = run.records[rec_u]) std::copy(t.u.begin(), t.u.begin() + m, u + row);
        if (double* r = run.records[rec_r]) {
            for (npy_intp i = 0; i < m; ++i) r[row + i] = s.setpoint.at(i);
        }
        record_terms(run, c, s, begin, m, step);
        if (run.metrics) update_metrics(run, c, begin, m, step, s.setpoint, t.y.data(), t.u.data());
        advance<NX>(p.nx, m, t);
    }
    store_tile(p, begin, m, run.steps, t);
}

void run_tile_any(const Run& run, const Controller& c, npy_intp begin, npy_intp m, TileBuffers& t) noexcept {
    switch (run.plant.nx) {
        case 1: return run_tile<1>(run, c, begin, m, t);
        case 2: return run_tile<2>(run, c, begin, m, t);
        case 3: return run_tile<3>(run, c, begin, m, t);
        case 4: return run_tile<4>(run, c, begin, m, t);
        default: return run_tile<0>(run, c, begin, m, t);
    }
}

// Runs every tile, `workers` threads taking the next tile in turn. Each loop's arithmetic does not
// depend on which thread runs it, so the result is the same for every thread count.
void run_tiles(const Run& run, const Controller& c, std::vector<TileBuffers>& buffers) noexcept {
    const npy_intp tiles = (run.loops + tile - 1) / tile;
    std::atomic<npy_intp> next{0};
    auto work = [&](TileBuffers& t) noexcept {
        for (npy_intp k; (k = next.fetch_add(1, std::memory_order_relaxed)) < tiles;) {
            const npy_intp begin = k * tile;
            run_tile_any(run, c, begin, std::min(tile, run.loops - begin), t);
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t w = 1; w < buffers.size(); ++w) {
        try {
            threads.emplace_back(work, std::ref(buffers[w]));
        } catch (...) {
            break;  // fewer threads: the same result, later
        }
    }
    work(buffers[0]);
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

int load_series(PyObject* obj, const char* name, npy_intp loops, npy_intp total_steps, Series& out) noexcept {
    if (obj == Py_None) return 0;
    if (!PyArray_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "_simulate: %s must be an array or None", name);
        return -1;
    }
    const int ndim = PyArray_NDIM(fused::as_array(obj));
    const npy_intp count = ndim == 0 ? 1 : (ndim == 1 ? loops : loops * total_steps);
    if (ndim > 2 || dense(obj, name, count) < 0) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "_simulate: %s has too many dimensions", name);
        return -1;
    }
    out.data = fused::data_of(obj);
    out.kind = ndim == 0 ? Series::scalar : (ndim == 1 ? Series::per_loop : Series::per_step);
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
    if (dense(a, "A", p.a_per_loop ? loops * n2 : n2) < 0 || dense(b, "B", p.b_per_loop ? loops * nx : nx) < 0 ||
        dense(c, "C", p.c_per_loop ? loops * nx : nx) < 0 || dense(d, "D", p.d_per_loop ? loops : 1) < 0 ||
        dense(x, "x", loops * nx, true) < 0) {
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
        dense(line, "delay line", loops * PyArray_DIM(fused::as_array(line), 1), true) < 0) {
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
    static const char* const names[] = {"y", "u", "r", "p", "i", "d"};
    if (!PyTuple_Check(tuple) || PyTuple_GET_SIZE(tuple) != recorded_count) {
        PyErr_SetString(PyExc_TypeError, "_simulate: records must be a tuple of six arrays or None");
        return -1;
    }
    for (int k = 0; k < recorded_count; ++k) {
        PyObject* obj = PyTuple_GET_ITEM(tuple, k);
        if (obj == Py_None) continue;
        if (dense(obj, names[k], loops * total_steps, true) < 0) return -1;
        run.records[k] = fused::data_of(obj);
    }
    return 0;
}

}  // namespace

// _simulate(pid, plant, setpoint, disturbance, noise, first, steps, total_steps, records, metrics,
//           band, divergence, threads): runs the steps [first, first + steps) of a simulation of
// `total_steps`, in place on the controller, the plant arrays, the records and the metrics.
PyObject* simulate_block(PyObject*, PyObject* args) noexcept {
    PyObject *pid, *plant, *setpoint, *disturbance, *noise, *records, *metrics;
    Py_ssize_t first, steps, total_steps;
    double band, divergence;
    int threads;
    if (!PyArg_ParseTuple(args, "O!O!OOOnnnO!Oddi:_simulate", &pid_type, &pid, &PyTuple_Type, &plant, &setpoint,
                          &disturbance, &noise, &first, &steps, &total_steps, &PyTuple_Type, &records, &metrics,
                          &band, &divergence, &threads)) {
        return nullptr;
    }
    // The controller's arrays are held by the snapshot for the run; its state is written in place.
    const Controller c = as_pid(pid)->controller.snapshot();
    Run run;
    run.loops = c.shape.size;
    run.first = first;
    run.steps = steps;
    run.band = band;
    run.divergence = divergence;
    if (first < 0 || steps < 0 || first + steps > total_steps) {
        PyErr_SetString(PyExc_ValueError, "_simulate: steps out of range");
        return nullptr;
    }
    if (load_plant(plant, run.loops, run.plant) < 0 ||
        load_series(setpoint, "setpoint", run.loops, total_steps, run.setpoint) < 0 ||
        load_series(disturbance, "disturbance", run.loops, total_steps, run.disturbance) < 0 ||
        load_series(noise, "noise", run.loops, total_steps, run.noise) < 0 ||
        load_records(records, run.loops, total_steps, run) < 0) {
        return nullptr;
    }
    if (!run.setpoint.given()) {
        PyErr_SetString(PyExc_TypeError, "_simulate: setpoint is required");
        return nullptr;
    }
    if (metrics != Py_None) {
        if (dense(metrics, "metrics", metric_rows * run.loops, true) < 0) return nullptr;
        run.metrics = fused::data_of(metrics);
    }
    const npy_intp tiles = (run.loops + tile - 1) / tile;
    const npy_intp workers = std::max<npy_intp>(1, std::min<npy_intp>(threads, tiles));
    std::vector<TileBuffers> buffers;
    try {
        buffers.reserve(workers);
        for (npy_intp w = 0; w < workers; ++w) buffers.emplace_back(run.plant.nx);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    if (run.loops > 0 && steps > 0) {
        // The caller's tuple and arrays and the snapshot hold every array the workers touch.
        fused::LockRelease unlocked(true);
        run_tiles(run, c, buffers);
    }
    Py_RETURN_NONE;
}

}  // namespace tesk::control
