// The open-loop fit's passes over a record, each per loop with no temporaries of the record's
// size: the block means of the output, the normal equations of the first-order model over the
// blocks, and the misfit of a fitted model against every sample. Loops are shared out in tiles to
// worker threads with the interpreter's lock released; a loop's arithmetic is the same whichever
// thread runs it, so the results do not depend on the thread count.
#include "fit_kernel.hpp"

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

// ---------------------------------------------------------------------------------------------
// Operands: what the Python side lays out, checked before any raw access.

// A float64 matrix read in place with any strides (a multiple of the element size).
struct Matrix {
    const double* data = nullptr;
    npy_intp rows = 0, cols = 0;
    npy_intp row_stride = 0, col_stride = 0;  // in elements
    double at(npy_intp r, npy_intp c) const noexcept { return data[r * row_stride + c * col_stride]; }
};

bool is_float64_array(PyObject* obj) noexcept {
    if (Py_TYPE(obj) != &PyArray_Type) return false;
    const PyArray_Descr* descr = PyArray_DESCR(fused::as_array(obj));
    return descr->type_num == NPY_DOUBLE && PyArray_ISNBO(descr->byteorder) &&
           (PyArray_FLAGS(fused::as_array(obj)) & NPY_ARRAY_ALIGNED) != 0;
}

// y: a 2-D float64 ndarray, aligned, of `rows` rows (any when -1).
int load_matrix(const char* function, PyObject* obj, const char* name, npy_intp rows, Matrix& out) noexcept {
    PyArrayObject* array = fused::as_array(obj);
    constexpr auto size = static_cast<npy_intp>(sizeof(double));
    if (!is_float64_array(obj) || PyArray_NDIM(array) != 2 || (rows >= 0 && PyArray_DIM(array, 0) != rows) ||
        PyArray_STRIDE(array, 0) % size != 0 || PyArray_STRIDE(array, 1) % size != 0) {
        if (rows < 0) {
            PyErr_Format(PyExc_ValueError, "%s: %s is not an aligned 2-D float64 array", function, name);
        } else {
            PyErr_Format(PyExc_ValueError, "%s: %s is not an aligned 2-D float64 array with %zd rows", function, name,
                         rows);
        }
        return -1;
    }
    out.data = fused::data_of(obj);
    out.rows = PyArray_DIM(array, 0);
    out.cols = PyArray_DIM(array, 1);
    out.row_stride = PyArray_STRIDE(array, 0) / size;
    out.col_stride = PyArray_STRIDE(array, 1) / size;
    return 0;
}

// A C-contiguous float64 ndarray of `count` elements (any number of dimensions).
int load_dense(const char* function, PyObject* obj, const char* name, npy_intp count, const double*& out) noexcept {
    if (!is_float64_array(obj) || !PyArray_IS_C_CONTIGUOUS(fused::as_array(obj)) ||
        fused::element_count(obj) != count) {
        PyErr_Format(PyExc_ValueError, "%s: %s is not a dense float64 array of %zd values", function, name, count);
        return -1;
    }
    out = fused::data_of(obj);
    return 0;
}

// A 1-D C-contiguous int64 ndarray; its length in `count`.
int load_indices(const char* function, PyObject* obj, const char* name, const std::int64_t*& out,
                 npy_intp& count) noexcept {
    PyArrayObject* array = fused::as_array(obj);
    if (Py_TYPE(obj) != &PyArray_Type || PyArray_TYPE(array) != NPY_INT64 ||
        !PyArray_ISNBO(PyArray_DESCR(array)->byteorder) || PyArray_NDIM(array) != 1 ||
        !PyArray_IS_C_CONTIGUOUS(array) || (PyArray_FLAGS(array) & NPY_ARRAY_ALIGNED) == 0) {
        PyErr_Format(PyExc_ValueError, "%s: %s is not a dense 1-D int64 array", function, name);
        return -1;
    }
    out = static_cast<const std::int64_t*>(PyArray_DATA(array));
    count = PyArray_DIM(array, 0);
    return 0;
}

int load_double(const char* function, PyObject* obj, const char* name, double& out) noexcept {
    out = PyFloat_AsDouble(obj);
    if (out == -1.0 && PyErr_Occurred()) return -1;
    if (!std::isfinite(out)) {
        PyErr_Format(PyExc_ValueError, "%s: %s must be finite", function, name);
        return -1;
    }
    return 0;
}

int load_threads(PyObject* obj, npy_intp& out) noexcept {
    const Py_ssize_t value = PyNumber_AsSsize_t(obj, PyExc_OverflowError);
    if (value == -1 && PyErr_Occurred()) return -1;
    out = std::max<npy_intp>(1, std::min<npy_intp>(value, 1024));
    return 0;
}

int check_arity(const char* function, Py_ssize_t nargs, Py_ssize_t expected) noexcept {
    if (nargs == expected) return 0;
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments (%zd given)", function, expected, nargs);
    return -1;
}

// A new C-contiguous float64 array of the given shape, or NULL with MemoryError set.
Ref new_array(int ndim, const npy_intp* dims) noexcept {
    return Ref::steal(PyArray_SimpleNew(ndim, const_cast<npy_intp*>(dims), NPY_DOUBLE));
}

// A tuple of the arrays, taking them over.
PyObject* tuple_of(Ref* items, int count) noexcept {
    PyObject* tuple = PyTuple_New(count);
    if (!tuple) return nullptr;
    for (int i = 0; i < count; ++i) PyTuple_SET_ITEM(tuple, i, items[i].release());
    return tuple;
}

// ---------------------------------------------------------------------------------------------
// Workers

// Runs work(begin, end, buffer) over tiles of `span` loops, on up to `workers` threads, each with
// its own buffer made by `make` (which may throw std::bad_alloc). Returns -1 with MemoryError set
// if the buffers cannot be had; otherwise the lock is released for the run.
template <class Make, class Work>
int run_tiles(npy_intp loops, npy_intp span, npy_intp workers, Make&& make, Work&& work) noexcept {
    using Buffer = decltype(make());
    const npy_intp tiles = (loops + span - 1) / span;
    workers = std::max<npy_intp>(1, std::min(workers, tiles));
    std::vector<Buffer> buffers;
    try {
        buffers.reserve(static_cast<std::size_t>(workers));
        for (npy_intp w = 0; w < workers; ++w) buffers.push_back(make());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    } catch (const std::length_error&) {
        PyErr_NoMemory();
        return -1;
    }
    if (tiles == 0) return 0;
    // The caller's arguments hold every array the workers read; the outputs are new and private.
    fused::LockRelease unlocked(true);
    std::atomic<npy_intp> next{0};
    auto worker = [&](Buffer& buffer) noexcept {
        for (npy_intp k; (k = next.fetch_add(1, std::memory_order_relaxed)) < tiles;) {
            const npy_intp begin = k * span;
            work(begin, std::min(loops, begin + span), buffer);
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t w = 1; w < buffers.size(); ++w) {
        try {
            threads.emplace_back(worker, std::ref(buffers[w]));
        } catch (...) {
            break;  // fewer threads: the same result, later
        }
    }
    worker(buffers[0]);
    for (std::thread& thread : threads) thread.join();
    return 0;
}

std::vector<double> doubles(std::size_t count) { return std::vector<double>(std::max<std::size_t>(count, 1)); }

// Loops per tile of the block means: a tile's row is a few cache lines of y.
constexpr npy_intp block_means_width = 1024;
// Loops per tile of the block pass: a loop's blocks are few, the tile only spreads the work.
constexpr npy_intp block_tile = 256;

// ---------------------------------------------------------------------------------------------
// Block means, with each loop's largest and smallest sample (NaN is passed over there: a loop
// holding one has a NaN mean and is masked by the caller).

// Sums of one block's rows over the tile's loops, with their extremes: `stride` is y's between
// loops (1 for a C-contiguous y, which the compiler vectorises).
template <npy_intp Stride>
void add_rows(const Matrix& y, npy_intp first, npy_intp last, npy_intp begin, npy_intp width, double* sums, double* top,
              double* low) noexcept {
    const npy_intp step = Stride ? Stride : y.col_stride;
    for (npy_intp k = first; k < last; ++k) {
        const double* row = y.data + k * y.row_stride + begin * step;
        for (npy_intp j = 0; j < width; ++j) {
            const double v = row[j * step];
            sums[j] += v;
            top[j] = v > top[j] ? v : top[j];
            low[j] = v < low[j] ? v : low[j];
        }
    }
}

void block_means_tile(const Matrix& y, const std::int64_t* edges, npy_intp blocks, npy_intp begin, npy_intp end,
                      double* mean, double* top, double* low, double* work) noexcept {
    const npy_intp width = end - begin;
    double *sums = work, *high = work + block_means_width, *least = work + 2 * block_means_width;
    std::fill(high, high + width, -INFINITY);
    std::fill(least, least + width, INFINITY);
    for (npy_intp b = 0; b < blocks; ++b) {
        std::fill(sums, sums + width, 0.0);
        if (y.col_stride == 1) {
            add_rows<1>(y, edges[b], edges[b + 1], begin, width, sums, high, least);
        } else {
            add_rows<0>(y, edges[b], edges[b + 1], begin, width, sums, high, least);
        }
        const double count = static_cast<double>(edges[b + 1] - edges[b]);
        for (npy_intp j = 0; j < width; ++j) mean[b * y.cols + begin + j] = sums[j] / count;
    }
    std::copy(high, high + width, top + begin);
    std::copy(least, least + width, low + begin);
}

}  // namespace

PyObject* fit_block_means(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    constexpr const char* function = "_fit_block_means";
    Matrix y;
    const std::int64_t* edges = nullptr;
    npy_intp bounds = 0, threads = 1;
    if (check_arity(function, nargs, 3) < 0 || load_matrix(function, args[0], "y", -1, y) < 0 ||
        load_indices(function, args[1], "edges", edges, bounds) < 0 || load_threads(args[2], threads) < 0) {
        return nullptr;
    }
    // Blocks [edges[b], edges[b + 1]) that cover the samples, none empty.
    bool valid = bounds >= 2 && edges[0] == 0 && edges[bounds - 1] == y.rows;
    for (npy_intp b = 1; valid && b < bounds; ++b) valid = edges[b] > edges[b - 1];
    if (!valid) {
        PyErr_Format(PyExc_ValueError, "%s: edges must rise strictly from 0 to the %zd samples", function, y.rows);
        return nullptr;
    }
    const npy_intp blocks = bounds - 1;
    const npy_intp mean_dims[2] = {blocks, y.cols};
    Ref out[3] = {new_array(2, mean_dims), new_array(1, &y.cols), new_array(1, &y.cols)};
    if (!out[0] || !out[1] || !out[2]) return nullptr;
    double *mean = fused::data_of(out[0].get()), *top = fused::data_of(out[1].get()),
           *low = fused::data_of(out[2].get());
    if (run_tiles(
            y.cols, block_means_width, threads, [] { return doubles(3 * block_means_width); },
            [&](npy_intp begin, npy_intp end, std::vector<double>& sums) noexcept {
                block_means_tile(y, edges, blocks, begin, end, mean, top, low, sums.data());
            }) < 0) {
        return nullptr;
    }
    return tuple_of(out, 3);
}

// ---------------------------------------------------------------------------------------------
// The first-order model's normal equations over the blocks of a uniform grid. The model's block
// means are geometric sums in closed form: with k_j the first sample at or after the delayed
// change and F_b = e^(−(t(max(k_b, k_j)) − t_j − L)/T) at block boundary k_b, a block's sum of
// decays is (F_b − F_(b+1))/(1 − e^(−h/T)). The offset and the gain are projected out (variable
// projection: the Jacobian is that of the projected residual without its second-order term).

namespace {

struct Blocks {
    Matrix mean;                    // (B, M)
    const double* count = nullptr;  // (B,)
    Matrix change_time, change;     // (J, M)
    npy_intp blocks = 0, loops = 0, changes = 0;
    double origin = 0.0, h = 1.0;
};

struct Normal {
    double cost, jtj[3], grad[2];  // jtj: (0,0), (0,1), (1,1)
    double gain, offset;           // the projection: y ≈ offset + gain·unit
};

// The loop's unit response and the derivatives of its block means (sign flipped) in log T and L,
// in `unit`, `d_log_t`, `d_delay` (B each).
void unit_response(const Blocks& data, npy_intp loop, double tau, double delay, double* unit, double* d_log_t,
                   double* d_delay) noexcept {
    const npy_intp B = data.blocks;
    std::fill(unit, unit + B, 0.0);
    std::fill(d_log_t, d_log_t + B, 0.0);
    std::fill(d_delay, d_delay + B, 0.0);
    const double h = data.h, rate = -1.0 / tau;
    const double gap = -std::expm1(-h / tau);
    const double by_rate = (h / tau) * (1 - gap) / gap;
    double bound = 0.0;  // the first boundary, sample 0
    for (npy_intp j = 0; j < data.changes; ++j) {
        const double size = data.change.at(j, loop);
        if (size == 0.0) continue;  // padding, or no change: it adds nothing
        const double start = data.change_time.at(j, loop) + delay;
        const double first_after = std::max(std::ceil((start - data.origin) / h - 1e-9), 0.0);
        const double lead = data.origin - start;
        double index0 = std::max(bound, first_after);
        double lag0 = lead + index0 * h;
        double decay0 = std::exp(lag0 * rate);
        double edge = 0.0;
        for (npy_intp b = 0; b < B; ++b) {
            edge += data.count[b];
            const double index1 = std::max(edge, first_after);
            const double lag1 = lead + index1 * h;
            // Boundaries before the delayed change all clip to it: one exponential serves them.
            const double decay1 = index1 == index0 ? decay0 : std::exp(lag1 * rate);
            const double sums = (decay0 - decay1) / gap;
            const double by_lag = (lag0 * decay0 - lag1 * decay1) / (tau * gap) + sums * by_rate;
            const double after = (index1 - index0) - sums;
            unit[b] += after * size;
            d_log_t[b] += by_lag * size;
            d_delay[b] += sums * (size / tau);
            index0 = index1;
            lag0 = lag1;
            decay0 = decay1;
        }
    }
    for (npy_intp b = 0; b < B; ++b) {
        unit[b] /= data.count[b];
        d_log_t[b] /= data.count[b];
        d_delay[b] /= data.count[b];
    }
}

Normal normal_equations(const Blocks& data, npy_intp loop, double log_tau, double delay, double* buffer) noexcept {
    const npy_intp B = data.blocks;
    double *unit = buffer, *d_log_t = buffer + B, *d_delay = buffer + 2 * B;
    const double tau = std::exp(log_tau);
    unit_response(data, loop, tau, delay, unit, d_log_t, d_delay);
    double sw = 0.0, sv = 0.0, svv = 0.0, sy = 0.0, svy = 0.0, sd[2] = {0.0, 0.0}, svd[2] = {0.0, 0.0};
    for (npy_intp b = 0; b < B; ++b) {
        const double w = data.count[b], v = unit[b], y = data.mean.at(b, loop);
        sw += w;
        sv += w * v;
        svv += (w * v) * v;
        sy += w * y;
        svy += (w * v) * y;
        sd[0] += w * d_log_t[b];
        svd[0] += (w * v) * d_log_t[b];
        sd[1] += w * d_delay[b];
        svd[1] += (w * v) * d_delay[b];
    }
    const double det = sw * svv - sv * sv;
    const bool ok = det > 1e-300 * std::max(sw * svv, 1e-300);
    const double safe = ok ? det : 1.0;
    const double gain = ok ? (sw * svy - sv * sy) / safe : 0.0;
    const double offset = (sy - gain * sv) / sw;
    double beta[2], alpha[2];
    for (int k = 0; k < 2; ++k) {
        beta[k] = ok ? (sw * svd[k] - sv * sd[k]) / safe : 0.0;
        alpha[k] = (sd[k] - beta[k] * sv) / sw;
    }
    Normal out{0.0, {0.0, 0.0, 0.0}, {0.0, 0.0}, gain, offset};
    for (npy_intp b = 0; b < B; ++b) {
        const double root = std::sqrt(data.count[b]);
        const double r = (data.mean.at(b, loop) - offset - gain * unit[b]) * root;
        const double weight = root * gain;
        const double j0 = (d_log_t[b] - alpha[0] - beta[0] * unit[b]) * weight;
        const double j1 = (d_delay[b] - alpha[1] - beta[1] * unit[b]) * weight;
        out.cost += r * r;
        out.jtj[0] += j0 * j0;
        out.jtj[1] += j0 * j1;
        out.jtj[2] += j1 * j1;
        out.grad[0] += j0 * r;
        out.grad[1] += j1 * r;
    }
    return out;
}

}  // namespace

PyObject* fit_fopdt_normal(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    constexpr const char* function = "_fit_fopdt_normal";
    Matrix theta;
    const std::int64_t* index = nullptr;
    npy_intp selected = 0, threads = 1;
    Blocks data;
    if (check_arity(function, nargs, 9) < 0 || load_matrix(function, args[0], "theta", 2, theta) < 0 ||
        load_indices(function, args[1], "index", index, selected) < 0 ||
        load_matrix(function, args[2], "mean", -1, data.mean) < 0 ||
        load_dense(function, args[3], "count", data.mean.rows, data.count) < 0 ||
        load_matrix(function, args[4], "change_time", -1, data.change_time) < 0 ||
        load_matrix(function, args[5], "change", data.change_time.rows, data.change) < 0 ||
        load_double(function, args[6], "origin", data.origin) < 0 || load_double(function, args[7], "h", data.h) < 0 ||
        load_threads(args[8], threads) < 0) {
        return nullptr;
    }
    const Matrix& mean = data.mean;
    if (data.change_time.cols != mean.cols || data.change.cols != mean.cols) {
        PyErr_Format(PyExc_ValueError, "%s: the changes must have a column per loop", function);
        return nullptr;
    }
    data.blocks = mean.rows;
    data.loops = mean.cols;
    data.changes = data.change_time.rows;
    if (theta.cols != selected || data.blocks < 1 || !(data.h > 0.0)) {
        PyErr_Format(PyExc_ValueError, "%s: theta must have one column per index, mean a block and h be > 0", function);
        return nullptr;
    }
    for (npy_intp i = 0; i < selected; ++i) {
        if (index[i] < 0 || index[i] >= data.loops) {
            PyErr_Format(PyExc_IndexError, "%s: index %lld is out of range for %zd loops", function,
                         static_cast<long long>(index[i]), data.loops);
            return nullptr;
        }
    }
    for (npy_intp b = 0; b < data.blocks; ++b) {
        if (!(data.count[b] >= 1.0)) {
            PyErr_Format(PyExc_ValueError, "%s: every block must count a sample", function);
            return nullptr;
        }
    }
    const npy_intp jtj_dims[3] = {selected, 2, 2}, grad_dims[2] = {selected, 2}, projection_dims[2] = {2, selected};
    Ref out[4] = {new_array(1, &selected), new_array(3, jtj_dims), new_array(2, grad_dims),
                  new_array(2, projection_dims)};
    if (!out[0] || !out[1] || !out[2] || !out[3]) return nullptr;
    double *cost = fused::data_of(out[0].get()), *jtj = fused::data_of(out[1].get()),
           *grad = fused::data_of(out[2].get()), *projection = fused::data_of(out[3].get());
    const auto buffer = static_cast<std::size_t>(3 * data.blocks);
    if (run_tiles(
            selected, block_tile, threads, [&] { return doubles(buffer); },
            [&](npy_intp begin, npy_intp end, std::vector<double>& work) noexcept {
                for (npy_intp i = begin; i < end; ++i) {
                    const Normal n = normal_equations(data, static_cast<npy_intp>(index[i]), theta.at(0, i),
                                                      theta.at(1, i), work.data());
                    cost[i] = n.cost;
                    jtj[4 * i] = n.jtj[0];
                    jtj[4 * i + 1] = jtj[4 * i + 2] = n.jtj[1];
                    jtj[4 * i + 3] = n.jtj[2];
                    grad[2 * i] = n.grad[0];
                    grad[2 * i + 1] = n.grad[1];
                    projection[i] = n.gain;
                    projection[selected + i] = n.offset;
                }
            }) < 0) {
        return nullptr;
    }
    return tuple_of(out, 4);
}

// ---------------------------------------------------------------------------------------------
// The misfit of fitted models against every sample: per loop Σr², Σ(Δr)² of the residual
// r = y − y0 − K·unit, the fitted transient's energy K²·Σ(Σ_j c_j·D_j)² (its distance to the
// delayed steps) and the response's peak K·max|unit|, where D_j is what the unit step response
// to change j still lacks of 1 after the delayed change. A tile of loops goes through the samples
// in segments: the model over a segment, loop by loop, then the residual's sums row by row of y
// (the loops side by side, as y holds them). On a uniform grid each exponential is taken once a
// segment and scaled by the powers e^(−i·h/T) within it, so every decay is within a few rounding
// errors of its own exponential.

namespace {

constexpr npy_intp segment = 32;
constexpr npy_intp misfit_width = 128;  // loops per tile
// Rows of y fetched ahead: each row of a tile is a jump of a whole row of y, which the hardware
// does not foresee.
constexpr npy_intp ahead = 8;

inline void prefetch_row(const double* row, npy_intp width, npy_intp step) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    const char* first = reinterpret_cast<const char*>(row);
    const char* last = reinterpret_cast<const char*>(row + (width - 1) * step);
    if (step == 1) {
        for (const char* p = first; p <= last; p += 64) __builtin_prefetch(p);
    }
#else
    (void)row;
    (void)width;
    (void)step;
#endif
}

struct Fitted {
    const double* t = nullptr;
    Matrix y, taus, change_time, change;
    const double *gain = nullptr, *offset = nullptr, *delay = nullptr;
    npy_intp samples = 0, loops = 0, changes = 0;
    int order = 1;
    double h = 0.0;  // > 0: the grid is uniform
};

// One change of one loop: its size, the delayed change's time and the first sample after it.
struct Onset {
    double size, time;
    npy_intp first;
};

// A worker's working memory for one tile, loop-minor (index [row * misfit_width + loop]) where rows
// of samples are kept.
struct MisfitBuffer {
    std::vector<double> unit, tail;  // (segment, width): the model over the current segment
    std::vector<double> powers;      // (2, segment, width): e^(−i·h/T) of each lag
    std::vector<double> change_row;  // (4, width): one change's anchors, first sample and size across the tile
    std::vector<double> lags;        // (width, 2, 2): T and its weight in D, of each exponential
    std::vector<Onset> onsets;       // (width, changes)
    std::vector<double> squares, differences, energy, peak, last;  // (width,)
};

MisfitBuffer misfit_buffer(npy_intp changes) {
    const auto w = static_cast<std::size_t>(misfit_width), s = static_cast<std::size_t>(segment);
    return MisfitBuffer{std::vector<double>(s * w),     std::vector<double>(s * w),
                        std::vector<double>(2 * s * w), std::vector<double>(4 * w),
                        std::vector<double>(4 * w),     std::vector<Onset>(w * static_cast<std::size_t>(changes)),
                        std::vector<double>(w),         std::vector<double>(w),
                        std::vector<double>(w),         std::vector<double>(w),
                        std::vector<double>(w)};
}

// The loop's lags and the weights of their exponentials in D: e^(−lag/T), or
// (T1·e^(−lag/T1) − T2·e^(−lag/T2))/(T1 − T2); with their powers on a uniform grid.
void prepare_loop(const Fitted& f, npy_intp loop, npy_intp i, MisfitBuffer& work) noexcept {
    double* lag = work.lags.data() + 4 * i;  // T1, weight1, T2, weight2
    const double t1 = f.taus.at(0, loop);
    lag[0] = t1;
    lag[1] = 1.0;
    if (f.order == 2) {
        double t2 = f.taus.at(1, loop);
        // The two-pole response is singular at T1 = T2; a relative gap of 1e-4 changes it by less than that.
        if (std::fabs(t1 - t2) < 1e-4 * t1) t2 = t1 * (1.0 - 1e-4);
        lag[1] = t1 / (t1 - t2);
        lag[2] = t2;
        lag[3] = -t2 / (t1 - t2);
    }
    if (f.h > 0.0) {
        for (int p = 0; p < f.order; ++p) {
            double* powers = work.powers.data() + p * segment * misfit_width + i;
            for (npy_intp k = 0; k < segment; ++k) {
                powers[k * misfit_width] = std::exp(static_cast<double>(k) * f.h * (-1.0 / lag[2 * p]));
            }
        }
    }
    for (npy_intp j = 0; j < f.changes; ++j) {
        Onset& o = work.onsets[static_cast<std::size_t>(i * f.changes + j)];
        o.size = f.change.at(j, loop);
        o.time = f.change_time.at(j, loop) + f.delay[loop];
        o.first = std::upper_bound(f.t, f.t + f.samples, o.time) - f.t;
    }
}

// Loop i's unit response and tail over the samples [a, e), into column i of the segment's rows,
// from an exponential per sample: on an uneven grid, or for a tile with a lag too short for the
// powers of a segment (below 1/20 of a sample interval: they would vanish, their anchors overflow).
void model_segment(const Fitted& f, npy_intp i, npy_intp a, npy_intp e, MisfitBuffer& work) noexcept {
    const double* lag = work.lags.data() + 4 * i;
    double* unit = work.unit.data() + i;
    double* tail = work.tail.data() + i;
    for (npy_intp j = 0; j < f.changes; ++j) {
        const Onset& o = work.onsets[static_cast<std::size_t>(i * f.changes + j)];
        if (o.size == 0.0 || o.first >= e) continue;  // padding, no change, or not yet
        for (npy_intp k = std::max(a, o.first); k < e; ++k) {
            double decay = 0.0;
            for (int p = 0; p < f.order; ++p)
                decay += lag[2 * p + 1] * std::exp((f.t[k] - o.time) * (-1.0 / lag[2 * p]));
            unit[(k - a) * misfit_width] += o.size * (1.0 - decay);
            tail[(k - a) * misfit_width] += o.size * decay;
        }
    }
}

template <int Lags>
void add_decays(double at, const double* __restrict first_anchor, const double* __restrict first_powers,
                const double* __restrict second_anchor, const double* __restrict second_powers,
                const double* __restrict first, const double* __restrict size, npy_intp width, double* __restrict unit,
                double* __restrict tail) noexcept {
    for (npy_intp i = 0; i < width; ++i) {
        double decay = first_anchor[i] * first_powers[i];
        if constexpr (Lags == 2) decay += second_anchor[i] * second_powers[i];
        // Before the change its share is nought (its decay there is finite: the powers hold).
        const double share = size[i] * static_cast<double>(at >= first[i]);
        unit[i] += share * (1.0 - decay);
        tail[i] += share * decay;
    }
}

// True when every lag of the tile's loops keeps its powers over a segment and the anchors of a
// segment that starts before the delayed change finite: segment·h/T ≤ 600.
bool powers_hold(const Fitted& f, npy_intp width, const MisfitBuffer& work) noexcept {
    if (!(f.h > 0.0)) return false;
    for (npy_intp i = 0; i < width; ++i) {
        for (int p = 0; p < f.order; ++p) {
            const double tau = work.lags[static_cast<std::size_t>(4 * i + 2 * p)];
            if (!(static_cast<double>(segment) * f.h <= 600.0 * tau)) return false;
        }
    }
    return true;
}

// The tile's unit responses and tails over the samples [a, e) on a uniform grid, row by row with
// the loops side by side: a change's decay at sample k is its anchor at the segment's first sample
// times the power e^(−(k − a)·h/T), where the change has begun (before it, the anchor exceeds 1).
// Change j's anchors at sample a, first samples and sizes across the tile (in work.change_row);
// false when it has not begun by sample e in any of the tile's loops.
bool change_anchors(const Fitted& f, npy_intp width, npy_intp j, npy_intp a, npy_intp e, MisfitBuffer& work) noexcept {
    const npy_intp W = misfit_width;
    double *first_anchor = work.change_row.data(), *second_anchor = first_anchor + W, *first = first_anchor + 2 * W,
           *size = first_anchor + 3 * W;
    bool any = false;
    for (npy_intp i = 0; i < width; ++i) {
        const Onset& o = work.onsets[static_cast<std::size_t>(i * f.changes + j)];
        const double* lag = work.lags.data() + 4 * i;
        const bool begun = o.size != 0.0 && o.first < e;
        any |= begun;
        size[i] = begun ? o.size : 0.0;
        first[i] = static_cast<double>(o.first);
        first_anchor[i] = begun ? lag[1] * std::exp((f.t[a] - o.time) * (-1.0 / lag[0])) : 0.0;
        second_anchor[i] = begun && f.order == 2 ? lag[3] * std::exp((f.t[a] - o.time) * (-1.0 / lag[2])) : 0.0;
    }
    return any;
}

void model_rows(const Fitted& f, npy_intp width, npy_intp a, npy_intp e, MisfitBuffer& work) noexcept {
    const npy_intp W = misfit_width;
    const double *first_anchor = work.change_row.data(), *second_anchor = first_anchor + W,
                 *first = first_anchor + 2 * W, *size = first_anchor + 3 * W;
    for (npy_intp j = 0; j < f.changes; ++j) {
        if (!change_anchors(f, width, j, a, e, work)) continue;
        for (npy_intp k = a; k < e; ++k) {
            const double* first_powers = work.powers.data() + (k - a) * W;
            const double* second_powers = first_powers + segment * W;
            double* unit = work.unit.data() + (k - a) * W;
            double* tail = work.tail.data() + (k - a) * W;
            const double at = static_cast<double>(k);
            if (f.order == 1) {
                add_decays<1>(at, first_anchor, first_powers, second_anchor, second_powers, first, size, width, unit,
                              tail);
            } else {
                add_decays<2>(at, first_anchor, first_powers, second_anchor, second_powers, first, size, width, unit,
                              tail);
            }
        }
    }
}

// One change (a bump test) on a uniform grid: the model and the residual's sums of a row in one
// loop over the tile's loops, the model never stored.
template <int Lags, npy_intp Stride>
void bump_row(double at, const double* __restrict row, npy_intp step, const double* __restrict gain,
              const double* __restrict offset, const double* __restrict first_anchor,
              const double* __restrict first_powers, const double* __restrict second_anchor,
              const double* __restrict second_powers, const double* __restrict first, const double* __restrict size,
              npy_intp width, double* __restrict squares, double* __restrict differences, double* __restrict energy,
              double* __restrict peak, double* __restrict last) noexcept {
    if constexpr (Stride != 0) step = Stride;
    for (npy_intp i = 0; i < width; ++i) {
        double decay = first_anchor[i] * first_powers[i];
        if constexpr (Lags == 2) decay += second_anchor[i] * second_powers[i];
        const double share = size[i] * static_cast<double>(at >= first[i]);
        const double unit = share * (1.0 - decay), tail = share * decay;
        const double r = row[i * step] - offset[i] - gain[i] * unit;
        const double change = r - last[i];
        squares[i] += r * r;
        differences[i] += change * change;
        last[i] = r;
        energy[i] += tail * tail;
        peak[i] = std::max(peak[i], std::fabs(unit));
    }
}

template <npy_intp Stride>
void bump_segment(const Fitted& f, npy_intp begin, npy_intp width, npy_intp a, npy_intp e,
                  MisfitBuffer& work) noexcept {
    const npy_intp W = misfit_width, step = f.y.col_stride;
    change_anchors(f, width, 0, a, e, work);
    const double *first_anchor = work.change_row.data(), *second_anchor = first_anchor + W,
                 *first = first_anchor + 2 * W, *size = first_anchor + 3 * W;
    const double *gain = f.gain + begin, *offset = f.offset + begin;
    for (npy_intp k = a; k < e; ++k) {
        const double* row = f.y.data + k * f.y.row_stride + begin * step;
        if (k + ahead < f.samples) prefetch_row(row + ahead * f.y.row_stride, width, step);
        const double* first_powers = work.powers.data() + (k - a) * W;
        const double* second_powers = first_powers + segment * W;
        // The first sample has no difference: its "last" residual is itself.
        if (k == 0) {
            for (npy_intp i = 0; i < width; ++i) {
                double decay = first_anchor[i] * first_powers[i];
                if (f.order == 2) decay += second_anchor[i] * second_powers[i];
                const double share = 0.0 >= first[i] ? size[i] : 0.0;
                work.last[i] = row[i * step] - offset[i] - gain[i] * (share * (1.0 - decay));
            }
        }
        const double at = static_cast<double>(k);
        auto* rows = f.order == 1 ? bump_row<1, Stride> : bump_row<2, Stride>;
        rows(at, row, step, gain, offset, first_anchor, first_powers, second_anchor, second_powers, first, size, width,
             work.squares.data(), work.differences.data(), work.energy.data(), work.peak.data(), work.last.data());
    }
}

// One row's residuals added to the sums, the loops side by side (a loop the compiler vectorises).
template <npy_intp Stride>
void sum_row(const double* __restrict row, npy_intp step, const double* __restrict gain,
             const double* __restrict offset, const double* __restrict unit, const double* __restrict tail,
             npy_intp width, double* __restrict squares, double* __restrict differences, double* __restrict energy,
             double* __restrict peak, double* __restrict last) noexcept {
    if constexpr (Stride != 0) step = Stride;
    for (npy_intp i = 0; i < width; ++i) {
        const double r = row[i * step] - offset[i] - gain[i] * unit[i];
        const double change = r - last[i];
        squares[i] += r * r;
        differences[i] += change * change;
        last[i] = r;
        energy[i] += tail[i] * tail[i];
        peak[i] = std::max(peak[i], std::fabs(unit[i]));
    }
}

// The residual's sums over the rows [a, e) of the segment.
template <npy_intp Stride>
void sum_segment(const Fitted& f, npy_intp begin, npy_intp width, npy_intp a, npy_intp e, MisfitBuffer& work) noexcept {
    const npy_intp step = f.y.col_stride;
    const double *gain = f.gain + begin, *offset = f.offset + begin;
    for (npy_intp k = a; k < e; ++k) {
        const double* row = f.y.data + k * f.y.row_stride + begin * step;
        if (k + ahead < f.samples) prefetch_row(row + ahead * f.y.row_stride, width, step);
        const double* unit = work.unit.data() + (k - a) * misfit_width;
        const double* tail = work.tail.data() + (k - a) * misfit_width;
        // The first sample has no difference: its "last" residual is itself.
        if (k == 0) {
            for (npy_intp i = 0; i < width; ++i) work.last[i] = row[i * step] - offset[i] - gain[i] * unit[i];
        }
        sum_row<Stride>(row, step, gain, offset, unit, tail, width, work.squares.data(), work.differences.data(),
                        work.energy.data(), work.peak.data(), work.last.data());
    }
}

void misfit_tile(const Fitted& f, npy_intp begin, npy_intp end, MisfitBuffer& work, double* const* results) noexcept {
    const npy_intp width = end - begin;
    for (npy_intp i = 0; i < width; ++i) prepare_loop(f, begin + i, i, work);
    const bool fast = powers_hold(f, width, work);
    for (std::vector<double>* sums : {&work.squares, &work.differences, &work.energy, &work.peak, &work.last}) {
        std::fill(sums->begin(), sums->end(), 0.0);
    }
    for (npy_intp a = 0; a < f.samples; a += segment) {
        const npy_intp e = std::min(f.samples, a + segment);
        if (fast && f.changes == 1) {
            if (f.y.col_stride == 1) {
                bump_segment<1>(f, begin, width, a, e, work);
            } else {
                bump_segment<0>(f, begin, width, a, e, work);
            }
            continue;
        }
        std::fill(work.unit.begin(), work.unit.end(), 0.0);
        std::fill(work.tail.begin(), work.tail.end(), 0.0);
        if (fast) {
            model_rows(f, width, a, e, work);
        } else {
            for (npy_intp i = 0; i < width; ++i) model_segment(f, i, a, e, work);
        }
        if (f.y.col_stride == 1) {
            sum_segment<1>(f, begin, width, a, e, work);
        } else {
            sum_segment<0>(f, begin, width, a, e, work);
        }
    }
    for (npy_intp i = 0; i < width; ++i) {
        const double gain = f.gain[begin + i];
        results[0][begin + i] = work.squares[i];
        results[1][begin + i] = work.differences[i];
        results[2][begin + i] = gain * gain * work.energy[i];
        results[3][begin + i] = std::fabs(gain) * work.peak[i];
    }
}

}  // namespace

PyObject* fit_misfit(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    constexpr const char* function = "_fit_misfit";
    Fitted f;
    npy_intp threads = 1;
    if (check_arity(function, nargs, 10) < 0) return nullptr;
    if (!is_float64_array(args[0]) || PyArray_NDIM(fused::as_array(args[0])) != 1) {
        PyErr_Format(PyExc_ValueError, "%s: t is not a 1-D float64 array", function);
        return nullptr;
    }
    f.samples = PyArray_DIM(fused::as_array(args[0]), 0);
    if (load_dense(function, args[0], "t", f.samples, f.t) < 0 ||
        load_matrix(function, args[1], "y", f.samples, f.y) < 0) {
        return nullptr;
    }
    f.loops = f.y.cols;
    if (load_dense(function, args[2], "gain", f.loops, f.gain) < 0 ||
        load_dense(function, args[3], "offset", f.loops, f.offset) < 0 ||
        load_matrix(function, args[4], "taus", -1, f.taus) < 0 ||
        load_dense(function, args[5], "delay", f.loops, f.delay) < 0 ||
        load_matrix(function, args[6], "change_time", -1, f.change_time) < 0 ||
        load_matrix(function, args[7], "change", f.change_time.rows, f.change) < 0 ||
        load_double(function, args[8], "h", f.h) < 0 || load_threads(args[9], threads) < 0) {
        return nullptr;
    }
    if ((f.taus.rows != 1 && f.taus.rows != 2) || f.taus.cols != f.loops || f.change_time.cols != f.loops ||
        f.change.cols != f.loops) {
        PyErr_Format(PyExc_ValueError, "%s: taus must hold one or two lags per loop, the changes a column per loop",
                     function);
        return nullptr;
    }
    f.order = static_cast<int>(f.taus.rows);
    f.changes = f.change_time.rows;
    Ref out[4] = {new_array(1, &f.loops), new_array(1, &f.loops), new_array(1, &f.loops), new_array(1, &f.loops)};
    if (!out[0] || !out[1] || !out[2] || !out[3]) return nullptr;
    double* results[4];
    for (int k = 0; k < 4; ++k) results[k] = fused::data_of(out[k].get());
    const npy_intp changes = f.changes;
    if (run_tiles(
            f.loops, misfit_width, threads, [changes] { return misfit_buffer(changes); },
            [&](npy_intp begin, npy_intp end, MisfitBuffer& work) noexcept {
                misfit_tile(f, begin, end, work, results);
            }) < 0) {
        return nullptr;
    }
    return tuple_of(out, 4);
}

}  // namespace tesk::control
