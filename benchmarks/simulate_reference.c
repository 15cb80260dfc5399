/* The closed loop at the machine's limit: a hand-written C loop of simulate's arithmetic for the
 * benchmark's fleet (the default PID law with back-calculation, a filtered derivative on the
 * measurement and output limits; a first-order or 2-state plant with shared matrices, no delay).
 * No NaN handling and no metrics: what a careful programmer writes for this one job. Built by
 * bench_simulate.py with -O3 -march=native -ffp-contract=off and called through ctypes.
 *
 * state: (6, n) rows integral, derivative, last measurement, x0, x1, unused; updated in place. */
#include <math.h>
#include <stddef.h>

/* Loops per tile: the tile's state stays in the first-level cache for every step. */
#define TILE 256

static void tile(ptrdiff_t m, ptrdiff_t steps, int nx, const double *kp, const double *ki, const double *kd,
                 double r, double h, double lo, double hi, double tf, const double *a, const double *b,
                 const double *c, double *restrict integral, double *restrict derivative,
                 double *restrict last_y, double *restrict x0, double *restrict x1) {
    double kih[TILE], memory[TILE], dgain[TILE], kt[TILE];
    for (ptrdiff_t i = 0; i < m; ++i) {
        const double g = 1.0 / (tf + h);
        memory[i] = tf * g;
        dgain[i] = kd[i] * g;
        kih[i] = ki[i] * h;
        const double ti = fabs(kp[i] / ki[i]);
        const double rate = h * (1.0 / sqrt(ti * fabs(kd[i] / kp[i])));
        kt[i] = rate < 1.0 ? rate : 1.0;
    }
    const double a00 = a[0], a01 = nx > 1 ? a[1] : 0.0, a10 = nx > 1 ? a[2] : 0.0, a11 = nx > 1 ? a[3] : 0.0;
    const double b0 = b[0], b1 = nx > 1 ? b[1] : 0.0, c0 = c[0], c1 = nx > 1 ? c[1] : 0.0;
    for (ptrdiff_t k = 0; k < steps; ++k) {
        for (ptrdiff_t i = 0; i < m; ++i) {
            const double y = nx > 1 ? c0 * x0[i] + c1 * x1[i] : c0 * x0[i];
            const double e = r - y;
            const double p = kp[i] * (r - y);
            const double previous = last_y[i];
            /* The derivative on the measurement (weight 0): none on the first sample. */
            const double w = 0.0 * r - y;
            const double change = previous == previous ? w - (0.0 * r - previous) : 0.0;
            const double d = memory[i] * derivative[i] + dgain[i] * change;
            const double v = (p + integral[i]) + d;
            const double raised = v < lo ? lo : v;
            const double u = hi < raised ? hi : raised;
            integral[i] = (integral[i] + kih[i] * e) + kt[i] * (u - v);
            derivative[i] = d;
            last_y[i] = y;
            if (nx > 1) {
                const double s0 = x0[i], s1 = x1[i];
                x0[i] = (a00 * s0 + a01 * s1) + b0 * u;
                x1[i] = (a10 * s0 + a11 * s1) + b1 * u;
            } else {
                x0[i] = a00 * x0[i] + b0 * u;
            }
        }
    }
}

void closed_loop(ptrdiff_t n, ptrdiff_t steps, int nx, const double *kp, const double *ki, const double *kd,
                 double r, double h, double lo, double hi, double tf, const double *a, const double *b,
                 const double *c, double *state) {
    for (ptrdiff_t start = 0; start < n; start += TILE) {
        const ptrdiff_t m = n - start < TILE ? n - start : TILE;
        tile(m, steps, nx, kp + start, ki + start, kd + start, r, h, lo, hi, tf, a, b, c, state + start,
             state + n + start, state + 2 * n + start, state + 3 * n + start, state + 4 * n + start);
    }
}
