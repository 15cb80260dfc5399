// Buffer format strings at the interpreter boundary: a refused format becomes its ValueError.
#include "servon.hpp"

#include "core/buffer_format.hpp"

#include <cstddef>
#include <cstdint>

namespace tesk {

namespace {

// raise_filled casts an offset to Py_ssize_t for %zd. Equal size and equal maximum make that cast
// lossless for a ptrdiff_t, so a platform where they differ stops the build instead of printing a
// wrong offset.
static_assert(sizeof(Py_ssize_t) == sizeof(std::ptrdiff_t) && PY_SSIZE_T_MAX == PTRDIFF_MAX,
              "verdict numbers are passed to %zd unchanged");

// %c wants a non-negative code point; a plain char above 0x7f is negative here.
int as_code_point(char c) noexcept { return static_cast<unsigned char>(c); }

// The quote goes on both sides of the expected text: "'" sets off a type name, while "" leaves a
// bare word, as in "expected end but got ...". All three strings are formatted with %s, so none
// may be null.
void raise_mismatch(const char* expected, const char* quote, const char* description) noexcept {
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", quote, expected, quote,
                 description);
}

// Refusals that carry a value in their message.
void raise_filled(const FormatVerdict& verdict) noexcept {
    const int code_point = as_code_point(verdict.character);
    // The named cases must stay the outcomes, other than ok, for which fixed_message returns null.
    switch (verdict.outcome) {
    case FormatOutcome::shape_dimensions:
        // The element is a scalar, so the expected count is the constant 0: a verdict number of 2
        // reads "Expected 0 dimension(s), got 2".
        PyErr_Format(PyExc_ValueError, "Expected %d dimension(s), got %d", 0, static_cast<int>(verdict.number));
        return;
    case FormatOutcome::comma_expected:
        PyErr_Format(PyExc_ValueError, "Expected a comma in format string, got '%c'", code_point);
        return;
    case FormatOutcome::not_understood:
        PyErr_Format(PyExc_ValueError, "Does not understand character buffer dtype format string ('%c')", code_point);
        return;
    case FormatOutcome::complex_code_expected:
        PyErr_Format(PyExc_ValueError, "Unexpected format string character: '%c'", code_point);
        return;
    case FormatOutcome::zero_count:
        PyErr_Format(PyExc_ValueError, "Zero repeat count in format string before '%c'", code_point);
        return;
    case FormatOutcome::mismatch: raise_mismatch(float64_element_name, "'", verdict.description); return;
    case FormatOutcome::extra_element:
        // The one element has matched already: whatever follows was expected to be the end.
        raise_mismatch("end", "", verdict.description);
        return;
    case FormatOutcome::misplaced_element:
        // A lone element can only start at offset 0. With a verdict number of 8 the message says
        // offset 8 but 0 expected.
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch; next field is at offset %zd but %zd expected",
                     static_cast<Py_ssize_t>(verdict.number), static_cast<Py_ssize_t>(0));
        return;
    // An outcome handled by neither function ends here, so the caller's -1 still comes with an
    // exception set.
    default: PyErr_SetString(PyExc_SystemError, "unknown buffer format verdict"); return;
    }
}

// The message of a refusal whose text is fixed; null for the ones filled with a value.
const char* fixed_message(FormatOutcome outcome) noexcept {
    switch (outcome) {
    case FormatOutcome::big_endian: return "Big-endian buffer not supported on little-endian compiler";
    case FormatOutcome::brace_expected: return "Buffer acquisition: Expected '{' after 'T'";
    case FormatOutcome::name_unterminated: return "Unexpected end of format string, expected ':'";
    case FormatOutcome::struct_unterminated: return "Unexpected end of format string, expected '}'";
    case FormatOutcome::shape_unterminated: return "Unexpected end of format string, expected ')'";
    case FormatOutcome::repeated_shape: return "Cannot handle repeated arrays in format string";
    case FormatOutcome::dangling_count: return "Repeat count in format string is not followed by an item";
    case FormatOutcome::no_standard_long_double:
        return "Python does not define a standard format string size for long double ('g')..";
    case FormatOutcome::repeats_too_deep: return "Buffer format string nests repeated structs too deeply";
    // The caller returns before asking about ok; it is listed so that the switch names it without
    // a default, which lets compilers warn about an enumerator added later.
    case FormatOutcome::ok:
    case FormatOutcome::shape_dimensions:
    case FormatOutcome::comma_expected:
    case FormatOutcome::not_understood:
    case FormatOutcome::complex_code_expected:
    case FormatOutcome::zero_count:
    case FormatOutcome::mismatch:
    case FormatOutcome::extra_element:
    case FormatOutcome::misplaced_element: return nullptr;
    }
    return nullptr;
}

}  // namespace

// Returns 0 when the format is accepted, or -1 with a Python exception set.
int check_float64_format(const char* format) noexcept {
    const FormatVerdict verdict = parse_float64_format(format);
    if (verdict.outcome == FormatOutcome::ok) return 0;
    // Null is no error here: it routes the verdict to raise_filled, which needs its character,
    // number or description.
    if (const char* message = fixed_message(verdict.outcome)) {
        PyErr_SetString(PyExc_ValueError, message);
    } else {
        raise_filled(verdict);
    }
    return -1;
}

}  // namespace tesk
