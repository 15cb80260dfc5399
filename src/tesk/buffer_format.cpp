// Buffer format strings: decides whether an exported format describes exactly one float64 element.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <climits>
#include <cstring>

namespace tesk {

// Decides whether a format string describes one real 8-byte element at offset 0 by walking it once
// from left to right. A lone 'd', with or without a native or little-endian mode, is accepted up
// front; other strings go through a FormatParser, whose run loop hands each item to a step method.
// The steps share the cursor, the mode, a pending repeat count, the running offset and the element
// matched so far. A result of 0 means accepted, while -1 means a ValueError is set, so the caller
// must be able to raise Python exceptions at that point.
int check_float64_format(const char* format) noexcept;

namespace {

constexpr const char* float64_name = "float64_t";
constexpr Py_ssize_t float64_size = 8;

// Only structs with a repeat count above 1 need state back at their closing brace, so plain
// nesting is unbounded and only repeated nesting is capped (keeps the parser off the heap).
constexpr int max_repeated_structs = 64;

// The size alone can't identify a float64: "Zf" is 2 * 4 = 8 bytes and a standard 'q' is 8 bytes
// too. add_element therefore asks for Kind::real as well.
enum class Kind : unsigned char { real, complex, signed_integer, unsigned_integer, character, object, pointer };

struct TypeCode {
    char code;
    Kind kind;
    Py_ssize_t native_size;
    Py_ssize_t native_alignment;
    Py_ssize_t standard_size;  // 0: the format defines no standard size
    const char* description;
    const char* complex_description;  // null where the code has no complex form
};

// Most frequent codes first: the lookup is a short linear scan.
constexpr TypeCode type_codes[] = {
    {'d', Kind::real, sizeof(double), alignof(double), 8, "'double'", "'complex double'"},
    {'f', Kind::real, sizeof(float), alignof(float), 4, "'float'", "'complex float'"},
    {'g', Kind::real, sizeof(long double), alignof(long double), 0, "'long double'",
     "'complex long double'"},
    {'l', Kind::signed_integer, sizeof(long), alignof(long), 4, "'long'", nullptr},
    {'q', Kind::signed_integer, sizeof(long long), alignof(long long), 8, "'long long'", nullptr},
    {'i', Kind::signed_integer, sizeof(int), alignof(int), 4, "'int'", nullptr},
    {'?', Kind::unsigned_integer, sizeof(bool), alignof(bool), 1, "'bool'", nullptr},
    {'B', Kind::unsigned_integer, sizeof(unsigned char), alignof(unsigned char), 1, "'unsigned char'",
     nullptr},
    {'b', Kind::signed_integer, sizeof(signed char), alignof(signed char), 1, "'signed char'", nullptr},
    {'c', Kind::character, sizeof(char), alignof(char), 1, "'char'", nullptr},
    {'h', Kind::signed_integer, sizeof(short), alignof(short), 2, "'short'", nullptr},
    {'H', Kind::unsigned_integer, sizeof(unsigned short), alignof(unsigned short), 2,
     "'unsigned short'", nullptr},
    {'I', Kind::unsigned_integer, sizeof(unsigned int), alignof(unsigned int), 4, "'unsigned int'",
     nullptr},
    {'L', Kind::unsigned_integer, sizeof(unsigned long), alignof(unsigned long), 4, "'unsigned long'",
     nullptr},
    {'Q', Kind::unsigned_integer, sizeof(unsigned long long), alignof(unsigned long long), 8,
     "'unsigned long long'", nullptr},
    {'O', Kind::object, sizeof(PyObject*), alignof(PyObject*), 8, "Python object", nullptr},
    {'P', Kind::pointer, sizeof(void*), alignof(void*), 8, "a pointer", nullptr},
    {'s', Kind::signed_integer, sizeof(char), alignof(char), 1, "a string", nullptr},
    {'p', Kind::signed_integer, sizeof(char), alignof(char), 1, "a string", nullptr},
};

// The result points into the static table and stays valid; null means no element has this code.
const TypeCode* find_type_code(char code) noexcept {
    for (const TypeCode& type : type_codes) {
        if (type.code == code) return &type;
    }
    return nullptr;
}

struct Element {
    const char* description;
    Py_ssize_t size;
    Py_ssize_t alignment;
    Kind kind;
};

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
// A tab is not a blank here, so it is refused like an unknown character; run skips the same three
// characters.
bool is_blank(char c) noexcept { return c == ' ' || c == '\n' || c == '\r'; }

// %c wants a non-negative code point; a plain char above 0x7f is negative here.
int as_code_point(char c) noexcept { return static_cast<unsigned char>(c); }

// Offsets and counts come from untrusted text: they saturate instead of wrapping.
Py_ssize_t saturating_add(Py_ssize_t a, Py_ssize_t b) noexcept {
    // Both operands must be non-negative, or the subtraction could itself overflow. Testing before
    // adding matters because signed overflow is undefined.
    return a > PY_SSIZE_T_MAX - b ? PY_SSIZE_T_MAX : a + b;
}

Py_ssize_t saturating_mul(Py_ssize_t a, Py_ssize_t b) noexcept {
    // Returning early for zero also keeps the division below from dividing by zero.
    if (a == 0 || b == 0) return 0;
    return a > PY_SSIZE_T_MAX / b ? PY_SSIZE_T_MAX : a * b;
}

// Offset 9 with alignment 8 leaves a rest of 1 and becomes 9 + 7 = 16. A saturated offset stays at
// the maximum instead of wrapping round to a value that could pass for a valid start.
Py_ssize_t round_up(Py_ssize_t offset, Py_ssize_t alignment) noexcept {
    const Py_ssize_t rest = offset % alignment;
    return rest == 0 ? offset : saturating_add(offset, alignment - rest);
}

// Returning the failure status lets a caller set the exception and leave in a single statement.
int raise_value_error(const char* message) noexcept {
    PyErr_SetString(PyExc_ValueError, message);
    return -1;
}

int raise_mismatch(const char* description) noexcept {
    // The quotes are arguments of their own because raise_extra_element fills the same template
    // with an unquoted "end".
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                 float64_name, "'", description);
    return -1;
}

// The one element has matched already: whatever follows was expected to be the end.
int raise_extra_element(const char* description) noexcept {
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "", "end", "",
                 description);
    return -1;
}

int raise_not_understood(char c) noexcept {
    PyErr_Format(PyExc_ValueError, "Does not understand character buffer dtype format string ('%c')",
                 as_code_point(c));
    return -1;
}

int raise_zero_count(char code) noexcept {
    PyErr_Format(PyExc_ValueError, "Zero repeat count in format string before '%c'",
                 as_code_point(code));
    return -1;
}

// Fills element from the table row for the current mode, or sets an exception and leaves it
// unfilled. With complex set, the row must have a complex description; add_complex ensures this by
// letting through just 'f', 'd' and 'g'.
int resolve_element(const TypeCode& type, bool complex, char mode, Element& element) noexcept {
    // '@' and '^' both use the platform's sizes; they differ in alignment, which add_element
    // applies for '@' alone.
    const bool native = mode == '@' || mode == '^';
    const Py_ssize_t size = native ? type.native_size : type.standard_size;
    if (size == 0) {
        return raise_value_error(
            "Python does not define a standard format string size for long double ('g')..");
    }
    element.size = complex ? 2 * size : size;
    // A complex value is aligned like one of its two parts, so its alignment is not doubled along
    // with its size.
    element.alignment = type.native_alignment;
    element.kind = complex ? Kind::complex : type.kind;
    element.description = complex ? type.complex_description : type.description;
    return 0;
}

// What close_struct needs to settle a struct with a count above 1: where its first pass began,
// which brace ends it, and whether the element had been found before it opened.
struct RepeatedStruct {
    Py_ssize_t count;
    Py_ssize_t offset_at_open;
    size_t depth;
    bool matched_at_open;
};

// Good for one run over one string: the text is borrowed and must outlive the parser, and after a
// failure the state is left wherever the error struck.
class FormatParser {
public:
    explicit FormatParser(const char* format) noexcept : cursor_(format) {}
    int run() noexcept;

private:
    Py_ssize_t take_count() noexcept;
    void read_count() noexcept;
    int skip_name() noexcept;
    int open_struct() noexcept;
    int close_struct() noexcept;
    int read_subarray() noexcept;
    void add_pad() noexcept;
    int add_complex() noexcept;
    int add_element(char code, bool complex) noexcept;
    int finish() noexcept;
    int raise_dangling_count() noexcept;

    const char* cursor_;
    // Without a mode character a format is native and aligned. A mode stays in force until the
    // next one, also across struct braces.
    char mode_ = '@';
    Py_ssize_t count_ = 1;
    // Kept apart from count_ because an explicit "1" is also a count that needs an item: "T{1}" is
    // refused although count_ has its default value.
    bool count_pending_ = false;
    Py_ssize_t offset_ = 0;
    const char* matched_ = nullptr;  // description of the one element found so far
    size_t depth_ = 0;               // open struct braces, repeated or not
    int repeated_depth_ = 0;
    RepeatedStruct repeated_[max_repeated_structs];  // left uninitialised: the happy path never touches it
};

// Each step moves the cursor past what it has read, so the loop always advances. Blanks, modes and
// names leave a pending count alone, which is why "2 d" still means two doubles.
int FormatParser::run() noexcept {
    for (;;) {
        const char c = *cursor_;
        int status = 0;
        switch (c) {
        case '\0':
            return finish();
        case ' ':
        case '\n':
        case '\r':
            ++cursor_;
            continue;
        case ':':
            status = skip_name();
            break;
        case '@':
        case '^':
        case '=':
        case '<':
            mode_ = c;
            ++cursor_;
            continue;
        case '>':
        case '!':
            // Refused as soon as it is reached, even after a match, so "d>" fails; an error
            // further left is reported first.
            return raise_value_error("Big-endian buffer not supported on little-endian compiler");
        case 'T':
            status = open_struct();
            break;
        case '}':
            status = close_struct();
            break;
        case '(':
            status = read_subarray();
            break;
        case 'x':
            add_pad();
            continue;
        case 'Z':
            status = add_complex();
            break;
        default:
            if (is_digit(c)) {
                read_count();
                continue;
            }
            status = add_element(c, false);
            break;
        }
        if (status < 0) return -1;
    }
}

// Resets the count while handing it out, so that it applies to one item and does not leak into the
// next.
Py_ssize_t FormatParser::take_count() noexcept {
    const Py_ssize_t count = count_;
    count_ = 1;
    count_pending_ = false;
    return count;
}

void FormatParser::read_count() noexcept {
    Py_ssize_t value = 0;
    for (; is_digit(*cursor_); ++cursor_) {
        const int digit = *cursor_ - '0';
        // The bound is tested before multiplying, so the product cannot overflow. Once the value
        // is saturated, further digits keep it there, and the whole run is still consumed.
        value = value > (PY_SSIZE_T_MAX - digit) / 10 ? PY_SSIZE_T_MAX : value * 10 + digit;
    }
    count_ = value;
    count_pending_ = true;
}

int FormatParser::skip_name() noexcept {
    // Searching from behind the opening colon makes "::" an empty name. Everything up to the
    // closing colon is skipped unread, so a name may hold digits, braces or '>'.
    const char* closing = std::strchr(cursor_ + 1, ':');
    if (!closing) return raise_value_error("Unexpected end of format string, expected ':'");
    cursor_ = closing + 1;
    return 0;
}

// The members are read in line, as if the braces were not there; a repeat count is settled at '}'.
int FormatParser::open_struct() noexcept {
    ++cursor_;
    if (*cursor_ != '{') return raise_value_error("Buffer acquisition: Expected '{' after 'T'");
    ++cursor_;
    const Py_ssize_t count = take_count();
    // Refused here because a struct repeated zero times would otherwise have its members read as
    // if they were present once.
    if (count == 0) return raise_zero_count('T');
    ++depth_;
    if (count > 1) {
        // The check must precede the write below, which would otherwise run past the array. It
        // limits structs open at the same time; closed ones have given their slot back.
        if (repeated_depth_ == max_repeated_structs) {
            return raise_value_error("Buffer format string nests repeated structs too deeply");
        }
        // depth_ already counts this brace, so the frame's depth equals depth_ again when the
        // matching '}' arrives.
        repeated_[repeated_depth_++] = RepeatedStruct{count, offset_, depth_, matched_ != nullptr};
    }
    return 0;
}

// Replaying the member list is never needed: a pass that found the element would meet it again
// first on its second pass, and a pass without elements only moved the offset by pad bytes.
int FormatParser::close_struct() noexcept {
    // Tested before the pending count, so "2}" reports the brace rather than the count.
    if (depth_ == 0) return raise_not_understood('}');
    if (count_pending_) return raise_dangling_count();
    ++cursor_;
    // The depth comparison keeps an inner plain brace from settling an outer repeat: in
    // "2T{T{x}x}" the first '}' is at depth 2, the frame at depth 1.
    if (repeated_depth_ > 0 && repeated_[repeated_depth_ - 1].depth == depth_) {
        const RepeatedStruct& frame = repeated_[--repeated_depth_];
        if (matched_ && !frame.matched_at_open) return raise_extra_element(matched_);
        const Py_ssize_t pass = offset_ - frame.offset_at_open;
        // The first pass is already in the offset, so count - 1 passes are added. In "<2T{3T{x}}d"
        // the inner struct gives 1 + 1 * 2 = 3 and the outer one 3 + 3 * 1 = 6, where the element
        // is then found misplaced.
        offset_ = saturating_add(offset_, saturating_mul(pass, frame.count - 1));
    }
    --depth_;
    return 0;
}

// The element has no sub-array dimensions, so every shape is refused; it is still read through
// so that a malformed one reports what is wrong with it.
int FormatParser::read_subarray() noexcept {
    // A count of 0 is refused like one above 1; an explicit 1 is accepted as no repeat.
    if (take_count() != 1) return raise_value_error("Cannot handle repeated arrays in format string");
    ++cursor_;
    int ndim = 0;
    for (;;) {
        while (is_blank(*cursor_)) ++cursor_;
        if (*cursor_ == '\0') break;
        // A number must follow the opening bracket and each comma, so "()" and "(2,)" both stop
        // here at ')'.
        if (!is_digit(*cursor_)) return raise_not_understood(*cursor_);
        while (is_digit(*cursor_)) ++cursor_;
        // Capped because the message prints it as an int.
        if (ndim < INT_MAX) ++ndim;
        while (is_blank(*cursor_)) ++cursor_;
        const char c = *cursor_;
        if (c == ')') {
            PyErr_Format(PyExc_ValueError, "Expected %d dimension(s), got %d", 0, ndim);
            return -1;
        }
        if (c == '\0') break;
        if (c != ',') {
            PyErr_Format(PyExc_ValueError, "Expected a comma in format string, got '%c'",
                         as_code_point(c));
            return -1;
        }
        ++cursor_;
    }
    return raise_value_error("Unexpected end of format string, expected ')'");
}

void FormatParser::add_pad() noexcept {
    // A count of 0 adds nothing, so "0xd" still has its element at offset 0.
    offset_ = saturating_add(offset_, take_count());
    ++cursor_;
}

int FormatParser::add_complex() noexcept {
    ++cursor_;
    const char code = *cursor_;
    // The end of the string fails this test too, so a lone 'Z' is reported before anything reads
    // further.
    if (code != 'f' && code != 'd' && code != 'g') {
        PyErr_Format(PyExc_ValueError, "Unexpected format string character: '%c'", 'Z');
        return -1;
    }
    return add_element(code, true);
}

// The order of the checks decides which error wins: unknown code, missing standard size, zero
// count, second element, wrong type, wrong offset. So "0y" reports the 'y' and "xf" the float, not
// the pad byte.
int FormatParser::add_element(char code, bool complex) noexcept {
    const TypeCode* type = find_type_code(code);
    if (!type) return raise_not_understood(code);
    Element element;
    if (resolve_element(*type, complex, mode_, element) < 0) return -1;
    const Py_ssize_t count = take_count();
    if (count == 0) return raise_zero_count(complex ? 'Z' : code);
    if (matched_) return raise_extra_element(element.description);
    // One pad byte before an aligned 'd' moves it from 1 to the next multiple of its alignment,
    // never back to 0; padding therefore cannot be hidden by rounding.
    if (mode_ == '@') offset_ = round_up(offset_, element.alignment);
    if (element.kind != Kind::real || element.size != float64_size) {
        return raise_mismatch(element.description);
    }
    if (offset_ != 0) {
        PyErr_Format(PyExc_ValueError,
                     "Buffer dtype mismatch; next field is at offset %zd but %zd expected", offset_,
                     static_cast<Py_ssize_t>(0));
        return -1;
    }
    matched_ = element.description;
    // Tested after the type and offset, so "2f" is reported as a float and "2d" as an extra
    // double.
    if (count > 1) return raise_extra_element(element.description);
    offset_ = saturating_add(offset_, element.size);
    ++cursor_;
    return 0;
}

int FormatParser::raise_dangling_count() noexcept {
    return raise_value_error("Repeat count in format string is not followed by an item");
}

int FormatParser::finish() noexcept {
    // A pending count is reported before an open brace, so "T{2" complains about the count.
    if (count_pending_) return raise_dangling_count();
    if (depth_ > 0) return raise_value_error("Unexpected end of format string, expected '}'");
    // Reached by formats with no element at all, such as "", "x" or "T{}"; the message then says
    // that the end was found instead.
    if (!matched_) return raise_mismatch("end");
    return 0;
}

}  // namespace

int check_float64_format(const char* format) noexcept {
    // The buffer protocol reads a missing format as unsigned bytes.
    if (!format) format = "B";
    // What NumPy exports for native float64, with or without an explicit mode.
    if (format[0] == 'd' && format[1] == '\0') return 0;
    // The comparisons run left to right and stop at the first failure, so no character behind the
    // terminating NUL is read, even for "" or "<".
    if ((format[0] == '<' || format[0] == '=' || format[0] == '@' || format[0] == '^') &&
        format[1] == 'd' && format[2] == '\0') {
        return 0;
    }
    return FormatParser(format).run();
}

}  // namespace tesk
