// Element kernels of the fused laws: plain C++ over contiguous doubles, no interpreter. Each does
// the law's element-wise operations in the law's own order, so built without contraction of
// multiply-adds and without reassociation it gives the bits the whole-array operations give.
#pragma once

#include <cstddef>

namespace tesk::kernels {

// What one PID call reads. `previous_error` is read only when dt > 0.
struct PidInputs {
    const double* target;
    const double* current;
    const double* kp;
    const double* ki;
    const double* kd;
    const double* integral;
    const double* previous_error;
    double dt;
};

// The first pass of a PID call: the error and the control signal, with the updated integral
// formed on the fly. Nothing the inputs point at is written. True when a control element is NaN:
// a NaN comes only from a NaN operand (any other source raises the invalid flag) and always
// reaches the control signal, but which operand's NaN bits survive an operation is the
// compiler's choice here and NumPy's loop's choice in the law, so such a call belongs to the law.
// `error` may be NULL: the error is then not written (commit_pid forms it again).
bool pid_outputs(const PidInputs& in, double* error, double* control, std::size_t n) noexcept;

// The second pass: integral[i] + error[i] * dt written back, the same operations as on the fly.
void accumulate_integral(double* integral, const double* error, double dt, std::size_t n) noexcept;

// kp[i] + delta[i] written back: the adaptive gain step alone, for a commit that must finish the
// gain before it starts on the integral.
void add_in_place(double* kp, const double* delta, std::size_t n) noexcept;

// The second pass when the old previous error becomes the new one: the error is formed again
// (the same bits) and written over it, and the integral accumulated. `previous_error` may not
// alias any other operand.
void commit_pid(double* integral, double* previous_error, const double* target, const double* current, double dt,
                std::size_t n) noexcept;

// What one adaptive call reads: the PID operands, the gain's step bounds and the history of
// `rows` rows of n.
struct AdaptiveInputs {
    PidInputs pid;
    const double* history;
    std::size_t rows;
    double learning_rate;
    double max_adjustment;
};

// Where the first pass of an adaptive call writes: the error, the rolled history with the error
// in row 0, the control signal and the clipped gain step that the second pass applies. The
// history may be rolled in place (`history` equal to the input's): its last row is then kept in
// `saved_row`, so that unroll_history can put the input back.
struct AdaptiveOutputs {
    double* error;
    double* history;
    double* control;
    double* delta;
    double* saved_row;
};

// True when a control element is NaN, as for pid_outputs.
bool adaptive_outputs(const AdaptiveInputs& in, const AdaptiveOutputs& out, std::size_t n) noexcept;

// Undoes a roll in place: rows move back up and the saved row becomes the last again.
void unroll_history(double* history, const double* saved_row, std::size_t rows, std::size_t n) noexcept;

// The second pass: kp[i] + delta[i] and integral[i] + error[i] * dt written back.
void commit_adaptive(double* kp, double* integral, const double* delta, const double* error, double dt,
                     std::size_t n) noexcept;

// The same, and the error copied over the old previous error, which then becomes the new one.
void commit_adaptive(double* kp, double* integral, const double* delta, const double* error, double dt,
                     double* previous_error, std::size_t n) noexcept;

// The mean over the rows of a C-contiguous rows x n history, summed as the array library sums
// that reduction: from +0.0, row by row for n >= 2, pairwise down the one column for n == 1;
// then divided by the row count.
void column_means(const double* history, std::size_t rows, std::size_t n, double* means) noexcept;

// The pairwise sum of n doubles `stride` apart, in the array library's blocking.
double pairwise_sum(const double* a, std::size_t n, std::size_t stride) noexcept;

// Clip as the array library clips: a NaN x stays, a NaN bound gives NaN, lo > hi gives hi.
double clip(double x, double lo, double hi) noexcept;

}  // namespace tesk::kernels
