/* The zero-overhead reference of bench_compute.py: the laws of tesk.servon as one plain C loop each,
 * with the controllers' contract and nothing else (a new control signal and a new error array per
 * call, the error kept as the previous error, kp and the integral updated in place, a new rolled
 * history per adaptive call, the same bits) and none of the module's argument binding, checks,
 * fallbacks or floating-point status tests. Built by the benchmark itself into a temporary
 * directory; never part of the package.
 *
 *   PID(kp, ki, kd).compute_control(target, current, dt)
 *   Adaptive(kp, ki, kd, learning_rate, max_adjustment).compute_control(target, current, dt)
 *
 * The benchmark passes dense float64 arrays of one size; nothing here checks that.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <string.h>

#define RELEASE_LOCK_THRESHOLD (1 << 14)

typedef struct {
    PyObject_HEAD
    PyObject *kp, *ki, *kd, *integral, *previous_error, *history;
    double rate, bound;
} Loop;

static double* data(PyObject* array) { return (double*)PyArray_DATA((PyArrayObject*)array); }

static PyObject* new_like(PyObject* array) {
    PyArrayObject* a = (PyArrayObject*)array;
    return PyArray_SimpleNew(PyArray_NDIM(a), PyArray_DIMS(a), NPY_DOUBLE);
}

static PyObject* zeros(int ndim, npy_intp* dims) { return PyArray_ZEROS(ndim, dims, NPY_DOUBLE, 0); }

static void loop_dealloc(Loop* self) {
    Py_XDECREF(self->kp);
    Py_XDECREF(self->ki);
    Py_XDECREF(self->kd);
    Py_XDECREF(self->integral);
    Py_XDECREF(self->previous_error);
    Py_XDECREF(self->history);
    Py_TYPE(self)->tp_free((PyObject*)self);
}

static PyObject* loop_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static char* keywords[] = {"kp", "ki", "kd", "learning_rate", "max_adjustment", NULL};
    PyObject *kp, *ki, *kd;
    double rate = 0.0, bound = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|dd", keywords, &kp, &ki, &kd, &rate, &bound)) return NULL;
    Loop* self = (Loop*)type->tp_alloc(type, 0);
    if (!self) return NULL;
    PyArrayObject* k = (PyArrayObject*)kp;
    self->kp = PyArray_NewCopy(k, NPY_CORDER);
    self->ki = Py_NewRef(ki);
    self->kd = Py_NewRef(kd);
    self->integral = zeros(PyArray_NDIM(k), PyArray_DIMS(k));
    self->previous_error = zeros(PyArray_NDIM(k), PyArray_DIMS(k));
    npy_intp history_dims[2] = {10, PyArray_SIZE(k)};
    self->history = zeros(2, history_dims);
    self->rate = rate;
    self->bound = bound;
    if (!self->kp || !self->integral || !self->previous_error || !self->history) {
        Py_DECREF(self);
        return NULL;
    }
    return (PyObject*)self;
}

static PyObject* pid_compute(Loop* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) return PyErr_Format(PyExc_TypeError, "compute_control takes 3 arguments");
    const double dt = PyFloat_AsDouble(args[2]);
    PyObject* control = new_like(args[0]);
    if (!control) return NULL;
    PyObject* error = new_like(args[0]);
    if (!error) {
        Py_DECREF(control);
        return NULL;
    }
    const npy_intp n = PyArray_SIZE((PyArrayObject*)args[0]);
    const double *t = data(args[0]), *c = data(args[1]), *kp = data(self->kp), *ki = data(self->ki),
                 *kd = data(self->kd), *prev = data(self->previous_error);
    double *s = data(self->integral), *u = data(control), *e_out = data(error);
    /* Long loops run without the interpreter's lock, as the module's do. */
    PyThreadState* saved = n >= RELEASE_LOCK_THRESHOLD ? PyEval_SaveThread() : NULL;
    if (dt > 0) {
        for (npy_intp i = 0; i < n; ++i) {
            const double e = t[i] - c[i];
            e_out[i] = e;
            const double integral = s[i] + e * dt;
            s[i] = integral;
            u[i] = (kp[i] * e + ki[i] * integral) + kd[i] * ((e - prev[i]) / dt);
        }
    } else {
        for (npy_intp i = 0; i < n; ++i) {
            const double e = t[i] - c[i];
            e_out[i] = e;
            const double integral = s[i] + e * dt;
            s[i] = integral;
            u[i] = (kp[i] * e + ki[i] * integral) + kd[i] * 0.0;
        }
    }
    if (saved) PyEval_RestoreThread(saved);
    Py_SETREF(self->previous_error, error);
    return control;
}

/* The mean's sum of one column: from +0.0, row by row for n >= 2; for n == 1 the library sums the
 * single column of ten pairwise with eight accumulators. */
static double column_sum(const double* h, npy_intp rows, npy_intp n, npy_intp i) {
    if (n == 1 && rows >= 8) {
        double r[8];
        for (int k = 0; k < 8; ++k) r[k] = h[k];
        double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (npy_intp k = 8; k < rows; ++k) sum += h[k];
        return 0.0 + sum;
    }
    double total = 0.0;
    for (npy_intp r = 0; r < rows; ++r) total += h[r * n + i];
    return total;
}

static PyObject* adaptive_compute(Loop* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) return PyErr_Format(PyExc_TypeError, "compute_control takes 3 arguments");
    const double dt = PyFloat_AsDouble(args[2]);
    PyObject* control = new_like(args[0]);
    PyObject* error = control ? new_like(args[0]) : NULL;
    PyObject* history = error ? new_like(self->history) : NULL;
    if (!history) {
        Py_XDECREF(control);
        Py_XDECREF(error);
        return NULL;
    }
    const npy_intp n = PyArray_SIZE((PyArrayObject*)args[0]);
    const npy_intp rows = PyArray_DIM((PyArrayObject*)self->history, 0);
    const double upper = self->bound, lower = -self->bound, rate = self->rate;
    const double *t = data(args[0]), *c = data(args[1]), *ki = data(self->ki), *kd = data(self->kd),
                 *prev = data(self->previous_error);
    double *kp = data(self->kp), *s = data(self->integral), *u = data(control), *e_out = data(error),
           *h = data(history);
    PyThreadState* saved = rows * n >= RELEASE_LOCK_THRESHOLD ? PyEval_SaveThread() : NULL;
    memcpy(h + n, data(self->history), (size_t)((rows - 1) * n) * sizeof(double));
    for (npy_intp i = 0; i < n; ++i) {
        const double e = t[i] - c[i];
        e_out[i] = e;
        h[i] = e;
        double step = rate * (column_sum(h, rows, n, i) / (double)rows) * e;
        step = step < lower ? lower : step;
        step = step > upper ? upper : step;
        const double gain = kp[i] + step;
        kp[i] = gain;
        const double integral = s[i] + e * dt;
        s[i] = integral;
        const double d = dt > 0 ? (e - prev[i]) / dt : 0.0;
        u[i] = (gain * e + ki[i] * integral) + kd[i] * d;
    }
    if (saved) PyEval_RestoreThread(saved);
    Py_SETREF(self->history, history);
    Py_SETREF(self->previous_error, error);
    return control;
}

static PyMethodDef pid_methods[] = {
    {"compute_control", (PyCFunction)(void (*)(void))pid_compute, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};
static PyMethodDef adaptive_methods[] = {
    {"compute_control", (PyCFunction)(void (*)(void))adaptive_compute, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject pid_type = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "tesk_reference_loop.PID",
    .tp_basicsize = sizeof(Loop),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_new = loop_new,
    .tp_dealloc = (destructor)loop_dealloc,
    .tp_methods = pid_methods,
};
static PyTypeObject adaptive_type = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "tesk_reference_loop.Adaptive",
    .tp_basicsize = sizeof(Loop),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_new = loop_new,
    .tp_dealloc = (destructor)loop_dealloc,
    .tp_methods = adaptive_methods,
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "tesk_reference_loop", NULL, -1, NULL};

PyMODINIT_FUNC PyInit_tesk_reference_loop(void) {
    import_array();
    if (PyType_Ready(&pid_type) < 0 || PyType_Ready(&adaptive_type) < 0) return NULL;
    PyObject* m = PyModule_Create(&module);
    if (!m) return NULL;
    if (PyModule_AddObjectRef(m, "PID", (PyObject*)&pid_type) < 0 ||
        PyModule_AddObjectRef(m, "Adaptive", (PyObject*)&adaptive_type) < 0) {
        Py_DECREF(m);
        return NULL;
    }
    return m;
}
