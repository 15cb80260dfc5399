// Buffer format strings, interpreter-free: the verdict on whether a format is exactly one float64.
#pragma once

#include <cstddef>

namespace tesk {

// How a format was judged. Every outcome but `ok` is a refusal; the comment names the fields of
// FormatVerdict that the refusal fills in.
enum class FormatOutcome : unsigned char {
    ok,
    big_endian,               // '>' or '!'
    brace_expected,           // 'T' not followed by '{'
    name_unterminated,        // ':' without its closing ':'
    struct_unterminated,      // the end inside T{...}
    shape_unterminated,       // the end inside (...)
    repeated_shape,           // a repeat count other than 1 before '('
    shape_dimensions,         // a well-formed shape; number: dimensions written (expected: 0)
    comma_expected,           // character: what followed a number in a shape
    not_understood,           // character: the one not understood
    complex_code_expected,    // 'Z' not followed by f, d or g; character: 'Z'
    zero_count,               // character: the item after the zero count ('Z' for a complex one)
    dangling_count,           // a repeat count followed by '}' or the end
    no_standard_long_double,  // 'g' in '=' or '<' mode
    mismatch,                 // description: the element found, or "end"
    extra_element,            // description: the element found after the match
    misplaced_element,        // number: the float64's offset (expected: 0)
    repeats_too_deep,         // repeated structs nested deeper than the parser keeps track of
};

struct FormatVerdict {
    FormatOutcome outcome = FormatOutcome::ok;
    char character = '\0';
    std::ptrdiff_t number = 0;          // saturates at PTRDIFF_MAX
    const char* description = nullptr;  // static storage
};

// The name of the one expected element, as messages spell it.
inline constexpr const char* float64_element_name = "float64_t";

// Judges `format` (null reads as "B", the buffer protocol's default). Reads nothing past the
// terminating NUL and allocates nothing.
FormatVerdict parse_float64_format(const char* format) noexcept;

}  // namespace tesk
