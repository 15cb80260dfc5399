// The fused fast path of the three laws: which calls it may take, the outputs it allocates, the
// kernel call, the floating-point status test and the commit of the state.
//
// A call is taken only when the law's operands are plain dense float64 arrays of one shape, the
// arrays written in place alias nothing, and every NumPy function the law would call is still
// NumPy's own. The kernel then computes into fresh outputs only; when it raised none of the
// floating-point flags NumPy reports, the arrays changed in place are written and the fields
// rebound. Otherwise the outputs are dropped and the law runs its NumPy steps from the start,
// so NumPy's own warnings, errors and partial state come out exactly as they always do. A NaN in
// the control signal sends the call to the law too: which NaN an operation keeps is NumPy's
// loops' choice there, and the law's NaN bits are the ones a caller sees. So does anything else
// that would let a caller tell the two apart: a trace, profile or monitoring hook, a tool's local
// events on the code NumPy runs for the law, a recursion limit close by, dtype metadata, a
// replaced history whose release would run Python code. "NumPy's own" is what the NumPy modules
// defining each function hold, whatever `np` held when this module was imported.
//
// What only the controller holds (the history, the old previous error) may be reused in place of
// a fresh array, and changed in place only while the interpreter's lock is held throughout.
//
// Allocations are the only points where Python code can run (a collection may run finalizers
// that re-enter the controller), so the fields are read, into strong references, only after
// every output exists; nothing between those reads and the commit can run Python code.
#include "servon.hpp"

#include "core/fused.hpp"
#include "core/kernels.hpp"

// This file keeps its own binding of NumPy's array API (a table per translation unit).
#include <numpy/arrayobject.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>

namespace tesk {

namespace {

using fused::data_of;
using fused::element_count;
using fused::is_dense_float64;
using fused::same_shape;

// The history row count the constructor gives; the mean's summation order is checked for it.
constexpr npy_intp history_rows = 10;

// The functions the laws look up on `np`: their index in NumpyBinding, and as bits of a request.
enum NumpyFunctionIndex : unsigned { roll_index, mean_index, clip_index, zeros_like_index, numpy_function_count };
enum NumpyFunctionBit : unsigned {
    use_roll = 1u << roll_index,
    use_mean = 1u << mean_index,
    use_clip = 1u << clip_index,
    use_zeros_like = 1u << zeros_like_index
};

// The interned names `np` holds them under, by NumpyFunctionIndex.
PyObject* const* numpy_function_names() noexcept {
    static PyObject* names[numpy_function_count];
    names[roll_index] = state.names.roll;
    names[mean_index] = state.names.mean;
    names[clip_index] = state.names.clip;
    names[zeros_like_index] = state.names.zeros_like;
    return names;
}

// The code objects of NumpyBinding::law_code, function after function: those of function i at
// begin[i] up to begin[i + 1]. The tuples keep them alive.
struct LawCode {
    static constexpr unsigned capacity = 64;
    PyCodeObject* codes[capacity];
    unsigned begin[numpy_function_count + 1];
};

// What the fast path compares the law's NumPy lookups against, taken once at import.
struct NumpyBinding {
    PyTypeObject* array_type;  // NumPy's array type from its C API
    PyObject* module;          // the module bound to `np` at import
    // NumPy's own functions, by NumpyFunctionIndex, read from the NumPy modules that define them
    // (not from `np`, which code run before this import may have patched).
    PyObject* functions[numpy_function_count];
    // By NumpyFunctionIndex, a tuple of the code objects the law's call of that function runs:
    // a tool's local events on any of them send the call to the law.
    PyObject* law_code[numpy_function_count];
    LawCode law_code_flat;         // the same code objects in one array, for the look on every call
    PyArray_Descr* float64_descr;  // NumPy's own float64 descriptor
    unsigned verified;             // NumpyFunctionBit of each function that computes what the kernels do
};

NumpyBinding numpy_binding;

// The switch and the count read by the tests and the benchmark through _tesk_runtime.
bool fast_path_enabled = true;
unsigned long long fast_path_taken = 0;

// ---------------------------------------------------------------------------------------------
// Which calls qualify

PyTypeObject* array_type() noexcept { return numpy_binding.array_type; }

// NumPy's results keep an operand's dtype, metadata included, where the kernels' outputs carry the
// plain float64 descriptor: only operands of that descriptor (or one equal to it in every respect
// a result inherits) qualify.
bool has_plain_float64_dtype(PyObject* obj) noexcept {
    PyArray_Descr* descr = PyArray_DESCR(fused::as_array(obj));
    if (descr == numpy_binding.float64_descr) return true;
    return Py_TYPE(descr) == Py_TYPE(numpy_binding.float64_descr) && PyDataType_METADATA(descr) == nullptr;
}

bool is_float64_operand(PyObject* obj, int ndim) noexcept {
    return is_dense_float64(obj, array_type(), ndim) && has_plain_float64_dtype(obj);
}

bool is_operand(PyObject* obj, PyObject* like) noexcept {
    return is_float64_operand(obj, PyArray_NDIM(fused::as_array(like))) && same_shape(obj, like);
}

// The law's NumPy functions are Python functions: a tracing, profiling or monitoring hook sees
// their frames (and may raise from them), and each needs frames below the recursion limit. While
// a hook is set anywhere, or the limit is near, every call runs the law.
constexpr int law_frame_headroom = 64;

// Every event that fires while Python code runs (the local and the exception events); the
// ancillary C events come with CALL.
constexpr std::uint8_t observed_events[] = {
    PY_MONITORING_EVENT_PY_START,       PY_MONITORING_EVENT_PY_RESUME, PY_MONITORING_EVENT_PY_RETURN,
    PY_MONITORING_EVENT_PY_YIELD,       PY_MONITORING_EVENT_CALL,      PY_MONITORING_EVENT_LINE,
    PY_MONITORING_EVENT_INSTRUCTION,    PY_MONITORING_EVENT_JUMP,      PY_MONITORING_EVENT_BRANCH,
    PY_MONITORING_EVENT_STOP_ITERATION, PY_MONITORING_EVENT_RAISE,     PY_MONITORING_EVENT_EXCEPTION_HANDLED,
    PY_MONITORING_EVENT_PY_UNWIND,      PY_MONITORING_EVENT_PY_THROW,  PY_MONITORING_EVENT_RERAISE};
constexpr Py_ssize_t observed_event_count = static_cast<Py_ssize_t>(std::size(observed_events));

// Which tools have each event on, refreshed by the interpreter only when its monitoring version
// moved since the last look (the state is read under the interpreter's lock).
PyMonitoringState monitoring_state[observed_event_count];
std::uint64_t monitoring_version = 0;
bool any_event_monitored = false;  // from the states as of monitoring_version

bool monitored() noexcept {
    const std::uint64_t seen = monitoring_version;
    if (PyMonitoring_EnterScope(monitoring_state, &monitoring_version, observed_events, observed_event_count) < 0) {
        PyErr_Clear();
        return true;
    }
    PyMonitoring_ExitScope();
    if (monitoring_version != seen || seen == 0) {
        any_event_monitored = false;
        for (const PyMonitoringState& event : monitoring_state) any_event_monitored |= event.active != 0;
    }
    return any_event_monitored;
}

bool unobserved() noexcept {
    PyThreadState* thread = PyThreadState_Get();
    if (thread->c_tracefunc || thread->c_profilefunc) return false;
#if PY_VERSION_HEX >= 0x030E0000
    // 3.14 counts no C recursion; it compares the machine stack with its limit, which a probe of
    // the interpreter's own check reads (no error is pending here, so clearing one loses none).
    if (thread->py_recursion_remaining < law_frame_headroom) return false;
    if (Py_EnterRecursiveCall("")) {
        PyErr_Clear();
        return false;
    }
    Py_LeaveRecursiveCall();
#else
    if (thread->py_recursion_remaining < law_frame_headroom || thread->c_recursion_remaining < law_frame_headroom) {
        return false;
    }
#endif
    return !monitored();
}

bool arguments_qualify(PyObject* target, PyObject* current, int ndim) noexcept {
    return fast_path_enabled && array_type() && is_float64_operand(target, ndim) && is_operand(current, target) &&
           unobserved();
}

// The bytes an operand's elements occupy: every operand but the history has the arguments' shape,
// so `count` elements from its data pointer.
struct Span {
    std::uintptr_t begin, end;
};

Span span_of(PyObject* obj, npy_intp count) noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(data_of(obj));
    return {begin, begin + static_cast<std::uintptr_t>(count) * sizeof(double)};
}

bool overlap(Span a, Span b) noexcept { return a.begin < b.end && b.begin < a.end; }

// A written array must be writeable and share no element with any operand read alongside it.
// Empty arrays have no elements to share.
bool is_private_output(PyObject* written, npy_intp count, std::initializer_list<PyObject*> others) noexcept {
    if (!fused::is_writeable(written)) return false;
    if (count == 0) return true;
    const Span span = span_of(written, count);
    for (PyObject* other : others) {
        if (other && overlap(span, span_of(other, count))) return false;
    }
    return true;
}

// `np` in the module namespace is still the NumPy bound at import, a plain module (its attribute
// lookup is a dictionary read), and each function named is still the one taken then. A missing
// or rebound `np` sends the call to the law, which looks it up as it always does.
using NumpyFunction = std::pair<PyObject*, PyObject*>;  // interned name, function taken at import

bool numpy_looked_up_unchanged(const NumpyFunction* functions, std::size_t count) noexcept {
    PyObject* np = nullptr;
    if (PyDict_GetItemRef(state.namespace_dict, state.names.np, &np) <= 0) {
        PyErr_Clear();
        return false;
    }
    Ref held = Ref::steal(np);
    if (np != numpy_binding.module || !PyModule_CheckExact(np)) return false;
    PyObject* dict = PyModule_GetDict(np);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& [name, expected] = functions[i];
        PyObject* found = nullptr;
        const int present = PyDict_GetItemRef(dict, name, &found);
        Py_XDECREF(found);
        if (present <= 0) PyErr_Clear();
        if (present <= 0 || !expected || found != expected) return false;
    }
    return true;
}

// Which of them the lookups above find unchanged, kept while neither the module's namespace nor
// NumPy's dictionary changes: a dictionary watcher on both forgets it at any change (an
// insertion, a deletion, a rebinding, a clear). Read and written under the interpreter's lock.
struct NumpyVerdict {
    int watcher = -1;  // the watcher's id, or -1 when none could be had
    bool known = false;
    unsigned unchanged = 0;  // NumpyFunctionBit of each function found unchanged
};

NumpyVerdict numpy_verdict;

int forget_numpy_verdict(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    numpy_verdict.known = false;
    return 0;
}

// Watches both dictionaries; without a free watcher every call looks the functions up.
void watch_numpy_lookups() noexcept {
    if (numpy_verdict.watcher >= 0 || !numpy_binding.module || !PyModule_CheckExact(numpy_binding.module)) return;
    const int watcher = PyDict_AddWatcher(forget_numpy_verdict);
    if (watcher < 0) {
        PyErr_Clear();
        return;
    }
    if (PyDict_Watch(watcher, state.namespace_dict) < 0 ||
        PyDict_Watch(watcher, PyModule_GetDict(numpy_binding.module)) < 0) {
        PyErr_Clear();
        if (PyDict_ClearWatcher(watcher) < 0) PyErr_Clear();
        return;
    }
    numpy_verdict.watcher = watcher;
}

unsigned numpy_functions_unchanged() noexcept {
    PyObject* const* names = numpy_function_names();
    unsigned unchanged = 0;
    for (unsigned i = 0; i < numpy_function_count; ++i) {
        const NumpyFunction function{names[i], numpy_binding.functions[i]};
        if (numpy_looked_up_unchanged(&function, 1)) unchanged |= 1u << i;
    }
    return unchanged & numpy_binding.verified;
}

// True when a tool has local monitoring events on a code object the law's calls of the requested
// functions run (a breakpoint, a line tracer set on one function). The interpreter keeps no global
// sign of local events, so each code object is looked at.
// Every call looks at each code object, so the tools' bytes of one are read as two overlapping
// words.
bool has_local_events(PyObject* code) noexcept {
    const _PyCoMonitoringData* data = reinterpret_cast<PyCodeObject*>(code)->_co_monitoring;
    if (!data) return false;
    const std::uint8_t* tools = data->local_monitors.tools;
    constexpr std::size_t size = sizeof data->local_monitors.tools;
    static_assert(size >= sizeof(std::uint64_t) && size <= 2 * sizeof(std::uint64_t));
    std::uint64_t low, high;
    std::memcpy(&low, tools, sizeof low);
    std::memcpy(&high, tools + size - sizeof high, sizeof high);
    return (low | high) != 0;
}

// The functions' code objects lie in NumpyFunctionIndex order, so a request's lie in one range
// (the laws' requests name no function without those between). Code objects without monitoring
// data, the usual case, are passed over in one branch-free sweep.
bool law_code_monitored(unsigned request) noexcept {
    if (!request) return false;
    const LawCode& law = numpy_binding.law_code_flat;
    const unsigned begin = law.begin[std::countr_zero(request)];
    const unsigned end = law.begin[std::bit_width(request)];
    std::uintptr_t any_data = 0;
    for (unsigned k = begin; k < end; ++k) any_data |= reinterpret_cast<std::uintptr_t>(law.codes[k]->_co_monitoring);
    if (!any_data) return false;
    for (unsigned k = begin; k < end; ++k) {
        if (has_local_events(reinterpret_cast<PyObject*>(law.codes[k]))) return true;
    }
    return false;
}

// True when every function named in `request` is NumPy's own, computes what the kernels compute,
// and runs no code that a tool watches locally.
bool numpy_unchanged(unsigned request) noexcept {
    // A module's class can change without its dictionary changing, so that is tested each time.
    if (numpy_verdict.watcher < 0 || !numpy_binding.module || !PyModule_CheckExact(numpy_binding.module)) {
        return (numpy_functions_unchanged() & request) == request && !law_code_monitored(request);
    }
    if (!numpy_verdict.known) {
        numpy_verdict.unchanged = numpy_functions_unchanged();
        numpy_verdict.known = true;
    }
    return (numpy_verdict.unchanged & request) == request && !law_code_monitored(request);
}

// A new C-contiguous float64 array of NumPy's own type. Allocation may run a collection; a
// failure is dropped, since the law then runs and reports its own.
Ref new_array(int ndim, const npy_intp* dims) noexcept {
    Ref array = Ref::steal(PyArray_SimpleNew(ndim, const_cast<npy_intp*>(dims), NPY_DOUBLE));
    if (!array) PyErr_Clear();
    return array;
}

Ref new_array_like(PyObject* like) noexcept {
    PyArrayObject* array = fused::as_array(like);
    return new_array(PyArray_NDIM(array), PyArray_DIMS(array));
}

// The kernel's flags decide: the first pass ran clean, so the commit may follow.
struct ReleasedLoop {
    explicit ReleasedLoop(npy_intp work) noexcept : unlocked(work >= fused::release_lock_threshold) {
        fused::clear_reported_sse_flags();
    }
    bool clean() const noexcept { return !fused::reported_sse_flags_raised(); }
    fused::LockRelease unlocked;
};

// Replaces a field and hands back the value it held, to be released once every field is set.
Ref swap_field(PyObject*& field, Ref value) noexcept {
    Ref old = Ref::steal(field);
    field = value.release();
    return old;
}

// ---------------------------------------------------------------------------------------------
// The probe: the kernels' mean and clip against NumPy's, once at import

// Values whose sum changes with any change of order or starting value: mixed signs and
// magnitudes far apart, a column of negative zeros, nothing near overflow or underflow.
void fill_probe(double* values, npy_intp count) noexcept {
    unsigned long long seed = 0x9e3779b97f4a7c15ull;
    for (npy_intp i = 0; i < count; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const double unit = static_cast<double>(seed >> 11) / 9007199254740992.0;  // [0, 1)
        const int exponent = static_cast<int>((seed >> 3) % 41) - 20;
        values[i] = ((seed & 1) ? -1.0 : 1.0) * (0.5 + unit) * std::ldexp(1.0, exponent * 2);
    }
}

bool same_bits_or_both_nan(double a, double b) noexcept {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool matches(PyObject* result, const double* expected, npy_intp count, int ndim) noexcept {
    if (!is_dense_float64(result, array_type(), ndim) || element_count(result) != count) return false;
    const double* got = data_of(result);
    for (npy_intp i = 0; i < count; ++i) {
        if (!same_bits_or_both_nan(got[i], expected[i])) return false;
    }
    return true;
}

// 1 when np.mean(history, axis=0) of a rows x n history gives the kernel's bits, 0 when not.
int probe_mean(npy_intp n, bool negative_zeros) noexcept {
    const npy_intp dims[] = {history_rows, n};
    Ref history = new_array(2, dims);
    if (!history) return 0;
    double* values = data_of(history.get());
    fill_probe(values, history_rows * n);
    if (negative_zeros) {
        for (npy_intp r = 0; r < history_rows; ++r) values[r * n] = -0.0;
    }
    PyObject* args[] = {history.get(), state.int_0};
    Ref mean = Ref::steal(call_object(numpy_binding.functions[mean_index], args, 1, state.kwnames_axis));
    if (!mean) return -1;
    std::unique_ptr<double[]> expected(new (std::nothrow) double[n]);
    if (!expected) return 0;
    kernels::column_means(values, history_rows, static_cast<std::size_t>(n), expected.get());
    return matches(mean.get(), expected.get(), n, 1);
}

// 1 when np.clip with float bounds gives the kernel's bits over signed zeros, infinities, NaN
// and crossed bounds, 0 when not.
int probe_clip() noexcept {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    static constexpr double xs[] = {nan, -0.0, 0.0, 1.0, -1.0, inf, -inf, 0.5, -0.5, 2.5, 4.9e-324};
    static constexpr double bounds[][2] = {{-0.5, 0.5}, {0.5, -0.5}, {-inf, inf},  {nan, 1.0}, {-1.0, nan},
                                           {-0.0, 0.0}, {0.0, -0.0}, {-0.0, -0.0}, {0.0, 0.0}, {inf, -inf}};
    const npy_intp count = static_cast<npy_intp>(std::size(xs));
    Ref x = new_array(1, &count);
    if (!x) return 0;
    std::memcpy(data_of(x.get()), xs, sizeof xs);
    for (const auto& bound : bounds) {
        Ref lo = Ref::steal(PyFloat_FromDouble(bound[0]));
        Ref hi = Ref::steal(PyFloat_FromDouble(bound[1]));
        if (!lo || !hi) return -1;
        PyObject* args[] = {x.get(), lo.get(), hi.get()};
        Ref clipped = Ref::steal(call_object(numpy_binding.functions[clip_index], args, 3, nullptr));
        if (!clipped) return -1;
        double expected[std::size(xs)];
        for (npy_intp i = 0; i < count; ++i) expected[i] = kernels::clip(xs[i], bound[0], bound[1]);
        if (!matches(clipped.get(), expected, count, 1)) return 0;
    }
    return 1;
}

// 1 when np.mean over the rows of a history gives the kernel's bits at every size probed.
int probe_means() noexcept {
    for (const auto& [n, negative_zeros] : {std::pair{1, false}, {1, true}, {2, false}, {3, true}, {1000, true}}) {
        const int verified = probe_mean(n, negative_zeros);
        if (verified != 1) return verified;
    }
    return 1;
}

// 1 when np.roll(history, shift=1, axis=0) gives a new array whose rows moved down by one, the
// last wrapping round to row 0.
int probe_roll() noexcept {
    constexpr npy_intp n = 3;
    const npy_intp dims[] = {history_rows, n};
    Ref history = new_array(2, dims);
    if (!history) return 0;
    const double* values = data_of(history.get());
    fill_probe(data_of(history.get()), history_rows * n);
    PyObject* args[] = {history.get(), state.int_1, state.int_0};
    Ref rolled = Ref::steal(call_object(numpy_binding.functions[roll_index], args, 1, state.kwnames_shift_axis));
    if (!rolled) return -1;
    double expected[history_rows * n];
    for (npy_intp r = 0; r < history_rows; ++r) {
        std::memcpy(expected + r * n, values + ((r + history_rows - 1) % history_rows) * n, n * sizeof(double));
    }
    return rolled.get() != history.get() && matches(rolled.get(), expected, history_rows * n, 2) &&
           PyArray_DIM(fused::as_array(rolled.get()), 0) == history_rows;
}

// 1 when np.zeros_like(error) gives a new array of positive zeros of the error's shape.
int probe_zeros_like() noexcept {
    constexpr npy_intp n = 5;
    Ref error = new_array(1, &n);
    if (!error) return 0;
    fill_probe(data_of(error.get()), n);
    PyObject* args[] = {error.get()};
    Ref zeros = Ref::steal(call_object(numpy_binding.functions[zeros_like_index], args, 1, nullptr));
    if (!zeros) return -1;
    constexpr double expected[n] = {};
    return zeros.get() != error.get() && matches(zeros.get(), expected, n, 1);
}

// Records, into a set, the code object of every Python frame evaluated while it is alive. It
// evaluates frames in place of the interpreter's own loop, which it then calls, rather than
// through a profile function: that would give every code object it saw monitoring data, which
// each call's look for local events would then have to read. It records nothing where another
// frame evaluator is set (it would replace it).
class CodeRecorder {
public:
    explicit CodeRecorder(PyObject* codes) noexcept : interpreter_(PyInterpreterState_Get()) {
        if (_PyInterpreterState_GetEvalFrameFunc(interpreter_) != _PyEval_EvalFrameDefault) return;
        recording_ = codes;
        _PyInterpreterState_SetEvalFrameFunc(interpreter_, record);
    }
    CodeRecorder(const CodeRecorder&) = delete;
    CodeRecorder& operator=(const CodeRecorder&) = delete;
    ~CodeRecorder() {
        if (!recording_) return;
        _PyInterpreterState_SetEvalFrameFunc(interpreter_, _PyEval_EvalFrameDefault);
        recording_ = nullptr;
    }

private:
    static PyObject* record(PyThreadState* thread, _PyInterpreterFrame* frame, int throwing) noexcept {
        if (recording_) {
            PyObject* pending = PyErr_GetRaisedException();  // a frame entered to handle an exception
            PyObject* code = PyUnstable_InterpreterFrame_GetCode(frame);
            if (!code || PySet_Add(recording_, code) < 0) PyErr_Clear();  // one code fewer, no failure
            Py_XDECREF(code);
            PyErr_SetRaisedException(pending);
        }
        return _PyEval_EvalFrameDefault(thread, frame, throwing);
    }

    static inline PyObject* recording_ = nullptr;  // the set, while a recorder is alive
    PyInterpreterState* interpreter_;
};

// The code objects the law's call of `function` runs, found by the probe: the recorded ones, and
// the function's own implementation wherever recording was impossible.
PyObject* law_code_of(PyObject* function, PyObject* recorded) noexcept {
    Ref implementation = Ref::steal(PyObject_GetAttrString(function, "_implementation"));
    if (!implementation) PyErr_Clear();
    Ref code = Ref::steal(PyObject_GetAttrString(implementation ? implementation.get() : function, "__code__"));
    if (!code) PyErr_Clear();
    if (code && PyCode_Check(code.get()) && PySet_Add(recorded, code.get()) < 0) return nullptr;
    return PySequence_Tuple(recorded);
}

// Fills NumpyBinding::law_code_flat. A function whose code objects do not fit is left to the law.
void flatten_law_code() noexcept {
    LawCode& law = numpy_binding.law_code_flat;
    unsigned count = 0;
    for (unsigned i = 0; i < numpy_function_count; ++i) {
        law.begin[i] = count;
        PyObject* codes = numpy_binding.law_code[i];
        const Py_ssize_t size = codes ? PyTuple_GET_SIZE(codes) : 0;
        if (size > static_cast<Py_ssize_t>(LawCode::capacity - count)) {
            numpy_binding.verified &= ~(1u << i);
            continue;
        }
        for (Py_ssize_t k = 0; k < size; ++k) {
            law.codes[count++] = reinterpret_cast<PyCodeObject*>(PyTuple_GET_ITEM(codes, k));
        }
    }
    law.begin[numpy_function_count] = count;
}

// Each probe, run once at import, compares one NumPy function against the kernels over the inputs
// the law gives it; only a function that matches lets the fast path stand in for it. An ordinary
// exception from a probe leaves its law on the NumPy steps; anything else (an interrupt) propagates.
int verify_numpy_functions() noexcept {
    int (*const probes[numpy_function_count])() = {probe_roll, probe_means, probe_clip, probe_zeros_like};
    numpy_binding.verified = 0;
    for (unsigned i = 0; i < numpy_function_count; ++i) {
        if (!numpy_binding.functions[i]) continue;
        Ref recorded = Ref::steal(PySet_New(nullptr));
        if (!recorded) return -1;
        int verified;
        {
            CodeRecorder recorder(recorded.get());
            verified = probes[i]();
        }
        if (verified < 0) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
            PyErr_Clear();
            continue;
        }
        if (verified != 1) continue;
        PyObject* codes = law_code_of(numpy_binding.functions[i], recorded.get());
        if (!codes) return -1;
        Py_XSETREF(numpy_binding.law_code[i], codes);
        numpy_binding.verified |= 1u << i;
    }
    flatten_law_code();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// _tesk_runtime: the switch and the count

PyObject* runtime_set_fast_path(PyObject*, PyObject* enabled) noexcept {
    const int truth = PyObject_IsTrue(enabled);
    if (truth < 0) return nullptr;
    const bool previous = fast_path_enabled;
    fast_path_enabled = truth == 1;
    return PyBool_FromLong(previous);
}

PyObject* runtime_fast_path_calls(PyObject*, PyObject*) noexcept {
    return PyLong_FromUnsignedLongLong(fast_path_taken);
}

PyMethodDef runtime_methods[] = {
    {"set_fast_path", runtime_set_fast_path, METH_O,
     "set_fast_path(enabled) -> bool\n--\n\nTurns the fused fast path of tesk.servon's laws on or "
     "off for the whole process; returns the previous setting."},
    {"fast_path_calls", runtime_fast_path_calls, METH_NOARGS,
     "fast_path_calls() -> int\n--\n\nThe number of compute_control calls the fast path has "
     "taken in this process."},
    {nullptr, nullptr, 0, nullptr},
};

int publish_runtime_functions() noexcept {
    for (PyMethodDef* def = runtime_methods; def->ml_name; ++def) {
        Ref function = Ref::steal(PyCFunction_NewEx(def, nullptr, nullptr));
        if (!function || PyObject_SetAttrString(state.runtime_module, def->ml_name, function.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

// NumPy's array type and its functions as bound now. Without the array API table the fast path
// stays off and the module works as before.
int bind_numpy_functions() noexcept {
    if (_import_array() < 0) {
        PyErr_Clear();
        numpy_binding.array_type = nullptr;
        return 0;
    }
    numpy_binding.array_type = &PyArray_Type;
    // The builtin descriptor is never freed; the reference is kept for the process.
    if (!numpy_binding.float64_descr) numpy_binding.float64_descr = PyArray_DescrFromType(NPY_DOUBLE);
    PyObject* np = nullptr;
    if (PyDict_GetItemRef(state.namespace_dict, state.names.np, &np) < 0) return -1;
    Py_XSETREF(numpy_binding.module, np);
    // Where NumPy defines each function: what `np` should hold for it, whatever it holds now.
    static constexpr const char* defining_modules[numpy_function_count] = {
        "numpy._core.numeric", "numpy._core.fromnumeric", "numpy._core.fromnumeric", "numpy._core.numeric"};
    PyObject* const* names = numpy_function_names();
    for (unsigned i = 0; i < numpy_function_count; ++i) {
        Py_CLEAR(numpy_binding.functions[i]);
        Ref defining = Ref::steal(PyImport_ImportModule(defining_modules[i]));
        if (!defining || !PyModule_Check(defining.get())) {
            // Another NumPy layout: its law never takes the fast path.
            if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) return -1;
            PyErr_Clear();
            continue;
        }
        if (PyDict_GetItemRef(PyModule_GetDict(defining.get()), names[i], &numpy_binding.functions[i]) < 0) {
            return -1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The fields one call reads, held for the whole call

struct PidOperands {
    Ref kp, ki, kd, integral, previous_error;
};

bool pid_operands_qualify(const PidOperands& f, PyObject* target, PyObject* current) noexcept {
    for (const Ref* read : {&f.kp, &f.ki, &f.kd, &f.integral}) {
        if (!is_operand(read->get(), target)) return false;
    }
    if (f.previous_error && !is_operand(f.previous_error.get(), target)) return false;
    return is_private_output(f.integral.get(), element_count(target),
                             {target, current, f.kp.get(), f.ki.get(), f.kd.get(), f.previous_error.get()});
}

kernels::PidInputs pid_inputs(const PidOperands& f, PyObject* target, PyObject* current, double dt) noexcept {
    return {data_of(target),
            data_of(current),
            data_of(f.kp.get()),
            data_of(f.ki.get()),
            data_of(f.kd.get()),
            data_of(f.integral.get()),
            f.previous_error ? data_of(f.previous_error.get()) : nullptr,
            dt};
}

struct AdaptiveOperands {
    PidOperands pid;
    Ref history, learning_rate, max_adjustment;
};

bool adaptive_operands_qualify(const AdaptiveOperands& f, PyObject* target, PyObject* current) noexcept {
    if (!PyFloat_CheckExact(f.learning_rate.get()) || !PyFloat_CheckExact(f.max_adjustment.get())) {
        return false;
    }
    PyObject* history = f.history.get();
    if (!is_float64_operand(history, 2)) return false;
    const npy_intp* dims = PyArray_DIMS(fused::as_array(history));
    if (dims[0] != history_rows || dims[1] != PyArray_DIM(fused::as_array(target), 0)) return false;
    const PidOperands& p = f.pid;
    if (!pid_operands_qualify(p, target, current)) return false;
    const npy_intp count = element_count(target);
    if (!is_private_output(p.kp.get(), count,
                           {target, current, p.ki.get(), p.kd.get(), p.integral.get(), p.previous_error.get()})) {
        return false;
    }
    // The history spans its rows; the arrays written must not reach into it either.
    const Span rows = span_of(history, history_rows * count);
    return count == 0 ||
           (!overlap(rows, span_of(p.kp.get(), count)) && !overlap(rows, span_of(p.integral.get(), count)));
}

// The old history may be rolled in place when nothing but the controller (and the `held`
// references of this call) can reach it: no other reference, no weak reference, no view of it
// (a view holds a reference), and its own writeable data. Nobody can then tell the rolled array
// from a new one, and the call spares a fresh rows x n array and its page faults.
bool history_reusable(PyObject* history, Py_ssize_t held) noexcept {
    if (Py_TYPE(history) != array_type() || Py_REFCNT(history) != 1 + held) return false;
    auto* fields = reinterpret_cast<PyArrayObject_fields*>(history);
    constexpr int owned = NPY_ARRAY_OWNDATA | NPY_ARRAY_WRITEABLE;
    return fields->weakreflist == nullptr && fields->base == nullptr && (fields->flags & owned) == owned;
}

// True when dropping one reference to `obj` (of which `held` more are this call's own) cannot run
// Python code. The law drops the old history right after np.roll, before the gain, the integral
// and the previous error change; the fast path drops it after the commit, so a weak-reference
// callback or a finalizer reached from it would see another state. Only an array that stays
// alive, or whose release frees plain arrays and bytes alone, qualifies.
bool release_runs_no_code(PyObject* obj, Py_ssize_t held) noexcept {
    constexpr int max_chain = 8;
    for (int depth = 0; depth < max_chain; ++depth, held = 0) {
        if (Py_REFCNT(obj) > 1 + held) return true;  // someone else keeps it alive
        if (PyBytes_CheckExact(obj)) return true;
        if (Py_TYPE(obj) != array_type()) return false;
        auto* fields = reinterpret_cast<PyArrayObject_fields*>(obj);
        if (fields->weakreflist != nullptr || (fields->flags & NPY_ARRAY_WRITEBACKIFCOPY) != 0 ||
            !has_plain_float64_dtype(obj)) {
            return false;
        }
        if (fields->base == nullptr) return true;
        obj = fields->base;
    }
    return false;
}

// Spare histories: the fresh rows x n arrays of large calls that backed out to the law, kept for
// the controller's next call (a run of such calls, a NaN held in the state, would otherwise pay
// for a fresh array and its page faults every time) or for another controller of n columns. A
// spare is like a fresh array in every way a caller can observe: no reference, no weak
// reference, no view of it ever existed, and its values are all overwritten before it is seen.
// Each is freed with the controller whose call left it, so nothing outlives what could use it,
// and there are never more than two. Read and written under the interpreter's lock only;
// releasing a plain array runs no Python code.
class HistoryPool {
public:
    // A spare of `n` columns, or an empty Ref.
    Ref take(npy_intp n) noexcept {
        for (Spare& slot : spares_) {
            if (slot.history && PyArray_DIM(fused::as_array(slot.history), 1) == n) {
                PyObject* taken = slot.history;
                slot = Spare{};
                return Ref::steal(taken);
            }
        }
        return Ref();
    }

    // Keeps `history` for `owner` when it qualifies as a spare; otherwise it is released as usual.
    void give(Ref history, const void* owner) noexcept {
        if (!history || !history_reusable(history.get(), 0) || !has_plain_float64_dtype(history.get())) return;
        Spare& slot = spares_[next_];
        next_ = (next_ + 1) % std::size(spares_);
        PyObject* evicted = slot.history;
        slot = Spare{history.release(), owner};
        Py_XDECREF(evicted);
    }

    // Frees the spares `owner` left.
    void forget(const void* owner) noexcept {
        for (Spare& slot : spares_) {
            if (slot.history && slot.owner == owner) {
                PyObject* spare = slot.history;
                slot = Spare{};
                Py_DECREF(spare);
            }
        }
    }

private:
    struct Spare {
        PyObject* history = nullptr;
        const void* owner = nullptr;  // compared only, never followed
    };
    Spare spares_[2];
    std::size_t next_ = 0;
};

HistoryPool history_pool;

// True when the calling thread is the interpreter's only one: no other thread could run while this
// one held the lock. (A thread made later has to take the lock first.)
bool only_thread() noexcept {
    PyThreadState* self = PyThreadState_Get();
    PyThreadState* head = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(self));
    return head == self && PyThreadState_Next(head) == nullptr;
}

// Scratch of the adaptive calls on one thread (the gain step, the saved history row), kept from
// call to call: a fresh block for every large call would cost a page fault per 4 KiB.
class Scratch {
public:
    Scratch() noexcept = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { std::free(data_); }

    // At least `count` doubles, or NULL when they cannot be had.
    double* reserve(std::size_t count) noexcept {
        if (count > capacity_) {
            std::free(data_);  // nothing in it outlives a call
            data_ = static_cast<double*>(std::malloc(count * sizeof(double)));
            capacity_ = data_ ? count : 0;
        }
        return data_;
    }

private:
    double* data_ = nullptr;
    std::size_t capacity_ = 0;
};

thread_local Scratch adaptive_scratch;

}  // namespace

void forget_spare_histories(const AdaptiveObject* owner) noexcept { history_pool.forget(owner); }

int setup_fast_path() noexcept {
    if (bind_numpy_functions() < 0 || publish_runtime_functions() < 0) return -1;
    if (!numpy_binding.array_type) return 0;
    watch_numpy_lookups();
    return verify_numpy_functions();
}

namespace {

// The old previous error can take the new error's values, in place of a fresh array, when nothing
// but the controller (and `held` references of this call) can reach it, by the rule of the history
// rolled in place; and only while the interpreter's lock is held, so that no other thread can take
// it and watch it change. It must be the arguments' shape and share no element with them.
bool previous_error_reusable(PyObject* previous, PyObject* target, PyObject* current, Py_ssize_t held,
                             npy_intp rows = 1) noexcept {
    const npy_intp n = element_count(target);
    return n * rows < fused::release_lock_threshold && history_reusable(previous, held) &&
           is_operand(previous, target) && is_private_output(previous, n, {target, current});
}

}  // namespace

PyObject* pid_fast_path(PidObject* self, PyObject* target, PyObject* current, double dt, int ndim) noexcept {
    if (!arguments_qualify(target, current, ndim)) return nullptr;
    // A first look decides whether a new error array is needed; it is confirmed below.
    Ref error;
    if (!previous_error_reusable(self->previous_error, target, current, 0)) {
        error = new_array_like(target);
        if (!error) return nullptr;
    }
    Ref control = new_array_like(target);
    if (!control) return nullptr;
    const bool positive_dt = dt > 0;
    if (!positive_dt && !numpy_unchanged(use_zeros_like)) return nullptr;
    // From here to the commit no Python code runs.
    const PidOperands f{Ref::borrow(self->kp), Ref::borrow(self->ki), Ref::borrow(self->kd),
                        Ref::borrow(self->integral), positive_dt ? Ref::borrow(self->previous_error) : Ref()};
    if (!pid_operands_qualify(f, target, current)) return nullptr;
    Ref reused;
    if (!error) {
        reused = Ref::borrow(self->previous_error);
        if (!previous_error_reusable(reused.get(), target, current, positive_dt ? 2 : 1) ||
            !is_private_output(reused.get(), element_count(target),
                               {f.kp.get(), f.ki.get(), f.kd.get(), f.integral.get()})) {
            return nullptr;
        }
    }
    const kernels::PidInputs in = pid_inputs(f, target, current, dt);
    const npy_intp n = element_count(target);
    {
        ReleasedLoop loop(n);
        const bool nan_seen = kernels::pid_outputs(in, error ? data_of(error.get()) : nullptr, data_of(control.get()),
                                                   n);
        if (nan_seen || !loop.clean()) return nullptr;
        if (reused) {
            kernels::commit_pid(data_of(f.integral.get()), data_of(reused.get()), data_of(target), data_of(current), dt,
                                n);
        } else {
            kernels::accumulate_integral(data_of(f.integral.get()), data_of(error.get()), dt, n);
        }
    }
    ++fast_path_taken;
    if (reused) return control.release();
    Ref old_error = swap_field(self->previous_error, std::move(error));
    return control.release();
}

PyObject* adaptive_fast_path(AdaptiveObject* self, PyObject* target, PyObject* current, double dt) noexcept {
    constexpr unsigned adaptive_steps = use_roll | use_mean | use_clip;
    if ((numpy_binding.verified & adaptive_steps) != adaptive_steps || !arguments_qualify(target, current, 1)) {
        return nullptr;
    }
    const npy_intp n = PyArray_DIM(fused::as_array(target), 0);
    // A first look decides whether a new error array is needed; it is confirmed below. A reused
    // previous error takes the error from the scratch in the commit.
    Ref error;
    if (!previous_error_reusable(self->previous_error, target, current, 0, history_rows)) {
        error = new_array_like(target);
        if (!error) return nullptr;
    }
    Ref control = new_array_like(target);
    if (!control) return nullptr;
    // A first look decides whether a new history is needed; it is confirmed below. The history is
    // rolled in place only while the interpreter's lock is held throughout: with the lock released,
    // another thread could take the history (through pickling) and watch its rows move, where a
    // history once taken never changes under the law. A large call keeps the lock for an in-place
    // roll only when no other thread exists that it could let run.
    const bool small = history_rows * n < fused::release_lock_threshold;
    Ref fresh_history;
    if (!(small || only_thread()) || !history_reusable(self->error_history, 0)) {
        const npy_intp history_dims[] = {history_rows, n};
        fresh_history = small ? Ref() : history_pool.take(n);
        if (!fresh_history) fresh_history = new_array(2, history_dims);
        if (!fresh_history) return nullptr;
    }
    const bool positive_dt = dt > 0;
    // np.zeros_like last: the law looks it up only when dt > 0 fails.
    if (!numpy_unchanged(adaptive_steps | (positive_dt ? 0u : use_zeros_like))) return nullptr;
    // From here to the commit no Python code runs.
    const AdaptiveOperands f{{Ref::borrow(self->kp), Ref::borrow(self->ki), Ref::borrow(self->kd),
                              Ref::borrow(self->integral), positive_dt ? Ref::borrow(self->previous_error) : Ref()},
                             Ref::borrow(self->error_history),
                             Ref::borrow(self->learning_rate),
                             Ref::borrow(self->max_adjustment)};
    if (!adaptive_operands_qualify(f, target, current)) return nullptr;
    const bool in_place = !fresh_history;
    if (in_place ? !history_reusable(f.history.get(), 1) || !(small || only_thread())
                 : !release_runs_no_code(f.history.get(), 1)) {
        return nullptr;
    }
    Ref reused;
    if (!error) {
        reused = Ref::borrow(self->previous_error);
        const PidOperands& p = f.pid;
        if (!previous_error_reusable(reused.get(), target, current, positive_dt ? 2 : 1, history_rows) ||
            !is_private_output(reused.get(), n, {p.kp.get(), p.ki.get(), p.kd.get(), p.integral.get()}) ||
            (n > 0 && overlap(span_of(f.history.get(), history_rows * n), span_of(reused.get(), n)))) {
            return nullptr;
        }
    }
    // The gain step, the old history's last row when it is rolled in place, the error when the
    // previous error is reused.
    const std::size_t scratch_rows = 1 + (in_place ? 1 : 0) + (reused ? 1 : 0);
    const std::size_t width = static_cast<std::size_t>(n ? n : 1);
    double* scratch = adaptive_scratch.reserve(scratch_rows * width);
    if (!scratch) return nullptr;
    double* saved_row = in_place ? scratch + width : nullptr;
    double* error_out = reused ? scratch + (scratch_rows - 1) * width : data_of(error.get());
    double* history_out = data_of(in_place ? f.history.get() : fresh_history.get());
    const kernels::AdaptiveInputs in{pid_inputs(f.pid, target, current, dt), data_of(f.history.get()),
                                     static_cast<std::size_t>(history_rows), PyFloat_AS_DOUBLE(f.learning_rate.get()),
                                     PyFloat_AS_DOUBLE(f.max_adjustment.get())};
    const kernels::AdaptiveOutputs out{error_out, history_out, data_of(control.get()), scratch, saved_row};
    bool backed_out = false;
    {
        ReleasedLoop loop(in_place ? 0 : history_rows * n);
        const bool nan_seen = kernels::adaptive_outputs(in, out, n);
        backed_out = nan_seen || !loop.clean();
        if (backed_out && in_place) kernels::unroll_history(history_out, out.saved_row, in.rows, n);
    }
    // The pool is touched, and an evicted spare released, only with the lock held again.
    if (backed_out) {
        if (!in_place && !small) history_pool.give(std::move(fresh_history), self);
        return nullptr;
    }
    ++fast_path_taken;
    // The commit shows the law's order of updates to any thread that runs while the lock is
    // released: the history replaced, then kp, then the integral, then the previous error.
    Ref old_history = in_place ? Ref() : swap_field(self->error_history, std::move(fresh_history));
    double* kp = data_of(f.pid.kp.get());
    double* integral = data_of(f.pid.integral.get());
    // A history rolled in place kept the lock, for want of other threads or of size; so does its
    // commit. A reused previous error comes only with small calls.
    if (!in_place && n >= fused::release_lock_threshold) {
        fused::LockRelease unlocked(true);
        kernels::add_in_place(kp, out.delta, static_cast<std::size_t>(n));
        std::atomic_thread_fence(std::memory_order_release);
        kernels::accumulate_integral(integral, out.error, dt, n);
    } else if (reused) {
        kernels::commit_adaptive(kp, integral, out.delta, out.error, dt, data_of(reused.get()), n);
    } else {
        kernels::commit_adaptive(kp, integral, out.delta, out.error, dt, n);
    }
    // Both fields are set before either old value goes, since releasing one may run Python code.
    // The old history is never a spare: this call's operands still hold it.
    Ref old_error = reused ? Ref() : swap_field(self->previous_error, std::move(error));
    return control.release();
}

}  // namespace tesk
