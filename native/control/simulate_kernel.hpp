// The simulation's fused tile kernel: a tile of loops run block by block, each block's controller,
// plant, delay-line head and metric accumulators held in lane arrays for every step of the call.
// Python-free; built once per instruction set and integrator (simulate_kernel.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel.hpp"

namespace tesk::control::simulation {

// Loops per block: enough independent lanes to hide the latency of one step's chain (measure, law,
// advance) behind the others, few enough that a block's state stays in the first-level cache.
constexpr std::ptrdiff_t block_lanes = 16;

// The widest plant the fused kernel holds in its lane arrays; wider ones take the general path.
constexpr int fused_order = 8;

// The recorded trajectories, (steps of the call, loops) each. In a cascade (simulate.cpp's
// run_cascade_tile, which the fused kernel does not run) y, u, r and the terms are the outer
// loop's; inner_y and inner_u the inner loop's measurement and output.
enum Recorded { rec_y, rec_u, rec_r, rec_p, rec_i, rec_d, rec_inner_y, rec_inner_u, recorded_count };

// The rows of the metrics accumulator, one value per loop each.
enum MetricRow {
    m_r0,
    m_y0,
    m_rise_low,
    m_rise_high,
    m_peak,
    m_last_outside,
    m_iae,
    m_ise,
    m_itae,
    m_peak_u,
    m_at_limit,
    m_diverged,
    metric_rows
};

// How far from its set-point, in units of its own scale, a loop's output may go before it counts as
// diverged: no loop that settles comes near it, a loop growing exponentially passes it in a few
// of its time constants.
constexpr double divergence_growth = 1e4;

// A series as the kernel reads it: element (step, loop i of the tile) at
// data[step * row_stride + i * loop_stride]. data == nullptr: not given.
struct LaneSeries {
    const double* data = nullptr;
    std::ptrdiff_t row_stride = 0, loop_stride = 0;
};

// Everything one tile's run reads and writes, narrowed to the tile: loop i of the tile is loop
// begin + i of the run. Per-loop operands are dense (stride 1) or uniform (stride 0).
struct FusedTile {
    std::ptrdiff_t count = 0;  // loops in the tile
    std::ptrdiff_t loops = 0;  // loops of the run: the row stride of the records
    std::ptrdiff_t first = 0, steps = 0;
    double dt = 0.0;

    // The controller (the plain law: no feedforward, tracking or extended features).
    kernel::Integrator integrator = kernel::Integrator::forward;
    kernel::AntiWindup anti_windup = kernel::AntiWindup::back_calculation;
    bool from_zero = false;
    kernel::Operand kp, ki, kd, setpoint_weight, derivative_weight, filter_time, tracking_rate;
    kernel::Operand output_low, output_high, integral_low, integral_high;
    double *integral = nullptr, *derivative = nullptr, *last_setpoint = nullptr, *last_measurement = nullptr,
           *last_output = nullptr;

    // The plant: matrices shared (stride 0) or per loop (stride nx·nx, nx, nx, 1), state (count, nx).
    int nx = 1;
    const double *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
    std::ptrdiff_t a_stride = 0, b_stride = 0, c_stride = 0, d_stride = 0;
    bool has_d = false;  // some loop of the run has D != 0
    double* x = nullptr;
    const std::int64_t* delay = nullptr;
    double* line = nullptr;  // (count, line_stride), oldest input first
    std::ptrdiff_t line_stride = 0;

    LaneSeries setpoint, disturbance, noise;

    // The recorded rows y, u, r, p, i, d (nullptr: not recorded), each at [step * loops + i].
    double* records[recorded_count] = {};
    // The metric rows (nullptr: none), row k of loop i at [k * loops + i].
    double* metrics = nullptr;
    double band = 0.02, divergence = 1e9;
    bool metrics_clean = false;
};

namespace isa_generic {
void run_fused_forward(const FusedTile& t) noexcept;
void run_fused_backward(const FusedTile& t) noexcept;
void run_fused_trapezoidal(const FusedTile& t) noexcept;
}  // namespace isa_generic

#if defined(TESK_HAVE_AVX2)
namespace isa_avx2 {
void run_fused_forward(const FusedTile& t) noexcept;
void run_fused_backward(const FusedTile& t) noexcept;
void run_fused_trapezoidal(const FusedTile& t) noexcept;
}  // namespace isa_avx2
#endif

}  // namespace tesk::control::simulation
