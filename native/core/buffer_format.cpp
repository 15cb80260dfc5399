// Buffer format strings: decides whether an exported format describes exactly one float64 element.
#include "buffer_format.hpp"

#include <climits>
#include <cstdint>
#include <cstring>

namespace tesk {

namespace {

using Size = std::ptrdiff_t;
constexpr Size size_max = PTRDIFF_MAX;
constexpr Size float64_size = 8;

// Only structs with a repeat count above 1 need state back at their closing brace, so plain
// nesting is unbounded and only repeated nesting is capped (keeps the parser off the heap).
constexpr int max_repeated_structs = 64;

enum class Kind : unsigned char { real, complex, signed_integer, unsigned_integer, character, object, pointer };

struct TypeCode {
    char code;
    Kind kind;
    Size native_size;
    Size native_alignment;
    Size standard_size;  // 0: the format defines no standard size
    const char* description;
    const char* complex_description;  // null where the code has no complex form
};

// Most frequent codes first: the lookup is a short linear scan.
constexpr TypeCode type_codes[] = {
    {'d', Kind::real, sizeof(double), alignof(double), 8, "'double'", "'complex double'"},
    {'f', Kind::real, sizeof(float), alignof(float), 4, "'float'", "'complex float'"},
    {'g', Kind::real, sizeof(long double), alignof(long double), 0, "'long double'", "'complex long double'"},
    {'l', Kind::signed_integer, sizeof(long), alignof(long), 4, "'long'", nullptr},
    {'q', Kind::signed_integer, sizeof(long long), alignof(long long), 8, "'long long'", nullptr},
    {'i', Kind::signed_integer, sizeof(int), alignof(int), 4, "'int'", nullptr},
    {'?', Kind::unsigned_integer, sizeof(bool), alignof(bool), 1, "'bool'", nullptr},
    {'B', Kind::unsigned_integer, sizeof(unsigned char), alignof(unsigned char), 1, "'unsigned char'", nullptr},
    {'b', Kind::signed_integer, sizeof(signed char), alignof(signed char), 1, "'signed char'", nullptr},
    {'c', Kind::character, sizeof(char), alignof(char), 1, "'char'", nullptr},
    {'h', Kind::signed_integer, sizeof(short), alignof(short), 2, "'short'", nullptr},
    {'H', Kind::unsigned_integer, sizeof(unsigned short), alignof(unsigned short), 2, "'unsigned short'", nullptr},
    {'I', Kind::unsigned_integer, sizeof(unsigned int), alignof(unsigned int), 4, "'unsigned int'", nullptr},
    {'L', Kind::unsigned_integer, sizeof(unsigned long), alignof(unsigned long), 4, "'unsigned long'", nullptr},
    {'Q', Kind::unsigned_integer, sizeof(unsigned long long), alignof(unsigned long long), 8, "'unsigned long long'",
     nullptr},
    {'O', Kind::object, sizeof(void*), alignof(void*), 8, "Python object", nullptr},
    {'P', Kind::pointer, sizeof(void*), alignof(void*), 8, "a pointer", nullptr},
    {'s', Kind::signed_integer, sizeof(char), alignof(char), 1, "a string", nullptr},
    {'p', Kind::signed_integer, sizeof(char), alignof(char), 1, "a string", nullptr},
};

const TypeCode* find_type_code(char code) noexcept {
    for (const TypeCode& type : type_codes) {
        if (type.code == code) return &type;
    }
    return nullptr;
}

struct Element {
    const char* description;
    Size size;
    Size alignment;
    Kind kind;
};

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_blank(char c) noexcept { return c == ' ' || c == '\n' || c == '\r'; }

// Offsets and counts come from untrusted text: they saturate instead of wrapping.
Size saturating_add(Size a, Size b) noexcept { return a > size_max - b ? size_max : a + b; }

Size saturating_mul(Size a, Size b) noexcept {
    if (a == 0 || b == 0) return 0;
    return a > size_max / b ? size_max : a * b;
}

Size round_up(Size offset, Size alignment) noexcept {
    const Size rest = offset % alignment;
    return rest == 0 ? offset : saturating_add(offset, alignment - rest);
}

// A verdict of `ok` from a step means "go on"; anything else ends the parse.
constexpr FormatVerdict go_on{};

constexpr FormatVerdict refuse(FormatOutcome outcome) noexcept { return {.outcome = outcome}; }

constexpr FormatVerdict refuse_at(FormatOutcome outcome, char c) noexcept {
    return {.outcome = outcome, .character = c};
}

constexpr FormatVerdict refuse_with(FormatOutcome outcome, Size number) noexcept {
    return {.outcome = outcome, .number = number};
}

constexpr FormatVerdict refuse_for(FormatOutcome outcome, const char* description) noexcept {
    return {.outcome = outcome, .description = description};
}

bool resolve_element(const TypeCode& type, bool complex, char mode, Element& element) noexcept {
    const bool native = mode == '@' || mode == '^';
    const Size size = native ? type.native_size : type.standard_size;
    if (size == 0) return false;
    element.size = complex ? 2 * size : size;
    element.alignment = type.native_alignment;
    element.kind = complex ? Kind::complex : type.kind;
    element.description = complex ? type.complex_description : type.description;
    return true;
}

struct RepeatedStruct {
    Size count;
    Size offset_at_open;
    size_t depth;
    bool matched_at_open;
};

class FormatParser {
public:
    explicit FormatParser(const char* format) noexcept : cursor_(format) {}
    FormatVerdict run() noexcept;

private:
    FormatVerdict step(char c) noexcept;
    Size take_count() noexcept;
    void read_count() noexcept;
    FormatVerdict skip_name() noexcept;
    FormatVerdict open_struct() noexcept;
    FormatVerdict close_struct() noexcept;
    FormatVerdict read_subarray() noexcept;
    FormatVerdict read_dimension(int& ndim) noexcept;
    void add_pad() noexcept;
    FormatVerdict add_complex() noexcept;
    FormatVerdict add_element(char code, bool complex) noexcept;
    FormatVerdict place_element(const Element& element, Size count) noexcept;
    FormatVerdict finish() const noexcept;

    const char* cursor_;
    char mode_ = '@';
    Size count_ = 1;
    bool count_pending_ = false;
    Size offset_ = 0;
    const char* matched_ = nullptr;  // description of the one element found so far
    size_t depth_ = 0;               // open struct braces, repeated or not
    int repeated_depth_ = 0;
    RepeatedStruct repeated_[max_repeated_structs];  // left uninitialised: the happy path never touches it
};

FormatVerdict FormatParser::run() noexcept {
    for (;;) {
        const char c = *cursor_;
        if (c == '\0') return finish();
        const FormatVerdict verdict = step(c);
        if (verdict.outcome != FormatOutcome::ok) return verdict;
    }
}

// Reads the item starting at `c` and moves the cursor past it.
FormatVerdict FormatParser::step(char c) noexcept {
    switch (c) {
    case ' ':
    case '\n':
    case '\r': ++cursor_; return go_on;
    case ':': return skip_name();
    case '@':
    case '^':
    case '=':
    case '<':
        mode_ = c;
        ++cursor_;
        return go_on;
    case '>':
    case '!': return refuse(FormatOutcome::big_endian);
    case 'T': return open_struct();
    case '}': return close_struct();
    case '(': return read_subarray();
    case 'x': add_pad(); return go_on;
    case 'Z': return add_complex();
    default:
        if (!is_digit(c)) return add_element(c, false);
        read_count();
        return go_on;
    }
}

Size FormatParser::take_count() noexcept {
    const Size count = count_;
    count_ = 1;
    count_pending_ = false;
    return count;
}

void FormatParser::read_count() noexcept {
    Size value = 0;
    for (; is_digit(*cursor_); ++cursor_) {
        const int digit = *cursor_ - '0';
        value = value > (size_max - digit) / 10 ? size_max : value * 10 + digit;
    }
    count_ = value;
    count_pending_ = true;
}

FormatVerdict FormatParser::skip_name() noexcept {
    const char* closing = std::strchr(cursor_ + 1, ':');
    if (!closing) return refuse(FormatOutcome::name_unterminated);
    cursor_ = closing + 1;
    return go_on;
}

// The members are read in line, as if the braces were not there; a repeat count is settled at '}'.
FormatVerdict FormatParser::open_struct() noexcept {
    ++cursor_;
    if (*cursor_ != '{') return refuse(FormatOutcome::brace_expected);
    ++cursor_;
    const Size count = take_count();
    if (count == 0) return refuse_at(FormatOutcome::zero_count, 'T');
    ++depth_;
    if (count > 1) {
        if (repeated_depth_ == max_repeated_structs) return refuse(FormatOutcome::repeats_too_deep);
        repeated_[repeated_depth_++] = RepeatedStruct{count, offset_, depth_, matched_ != nullptr};
    }
    return go_on;
}

// Replaying the member list is never needed: a pass that found the element would meet it again
// first on its second pass, and a pass without elements only moved the offset by pad bytes.
FormatVerdict FormatParser::close_struct() noexcept {
    if (depth_ == 0) return refuse_at(FormatOutcome::not_understood, '}');
    if (count_pending_) return refuse(FormatOutcome::dangling_count);
    ++cursor_;
    if (repeated_depth_ > 0 && repeated_[repeated_depth_ - 1].depth == depth_) {
        const RepeatedStruct& frame = repeated_[--repeated_depth_];
        if (matched_ && !frame.matched_at_open) return refuse_for(FormatOutcome::extra_element, matched_);
        const Size pass = offset_ - frame.offset_at_open;
        offset_ = saturating_add(offset_, saturating_mul(pass, frame.count - 1));
    }
    --depth_;
    return go_on;
}

// The element has no sub-array dimensions, so every shape is refused; it is still read through
// so that a malformed one reports what is wrong with it.
FormatVerdict FormatParser::read_subarray() noexcept {
    if (take_count() != 1) return refuse(FormatOutcome::repeated_shape);
    ++cursor_;
    int ndim = 0;
    for (;;) {
        while (is_blank(*cursor_)) ++cursor_;
        if (*cursor_ == '\0') break;
        const FormatVerdict verdict = read_dimension(ndim);
        if (verdict.outcome != FormatOutcome::ok) return verdict;
        if (*cursor_ == '\0') break;
        ++cursor_;  // the comma
    }
    return refuse(FormatOutcome::shape_unterminated);
}

// Reads one number of a shape and the blanks after it; stops on a comma or the end.
FormatVerdict FormatParser::read_dimension(int& ndim) noexcept {
    if (!is_digit(*cursor_)) return refuse_at(FormatOutcome::not_understood, *cursor_);
    while (is_digit(*cursor_)) ++cursor_;
    if (ndim < INT_MAX) ++ndim;
    while (is_blank(*cursor_)) ++cursor_;
    const char c = *cursor_;
    if (c == ')') return refuse_with(FormatOutcome::shape_dimensions, ndim);
    if (c != '\0' && c != ',') return refuse_at(FormatOutcome::comma_expected, c);
    return go_on;
}

void FormatParser::add_pad() noexcept {
    offset_ = saturating_add(offset_, take_count());
    ++cursor_;
}

FormatVerdict FormatParser::add_complex() noexcept {
    ++cursor_;
    const char code = *cursor_;
    if (code != 'f' && code != 'd' && code != 'g') {
        return refuse_at(FormatOutcome::complex_code_expected, 'Z');
    }
    return add_element(code, true);
}

FormatVerdict FormatParser::add_element(char code, bool complex) noexcept {
    const TypeCode* type = find_type_code(code);
    if (!type) return refuse_at(FormatOutcome::not_understood, code);
    Element element;
    if (!resolve_element(*type, complex, mode_, element)) {
        return refuse(FormatOutcome::no_standard_long_double);
    }
    const Size count = take_count();
    if (count == 0) return refuse_at(FormatOutcome::zero_count, complex ? 'Z' : code);
    if (matched_) return refuse_for(FormatOutcome::extra_element, element.description);
    const FormatVerdict verdict = place_element(element, count);
    if (verdict.outcome == FormatOutcome::ok) ++cursor_;
    return verdict;
}

// The first element: it must be the float64, at offset 0, and stand alone.
FormatVerdict FormatParser::place_element(const Element& element, Size count) noexcept {
    if (mode_ == '@') offset_ = round_up(offset_, element.alignment);
    if (element.kind != Kind::real || element.size != float64_size) {
        return refuse_for(FormatOutcome::mismatch, element.description);
    }
    if (offset_ != 0) return refuse_with(FormatOutcome::misplaced_element, offset_);
    matched_ = element.description;
    if (count > 1) return refuse_for(FormatOutcome::extra_element, element.description);
    offset_ = saturating_add(offset_, element.size);
    return go_on;
}

FormatVerdict FormatParser::finish() const noexcept {
    if (count_pending_) return refuse(FormatOutcome::dangling_count);
    if (depth_ > 0) return refuse(FormatOutcome::struct_unterminated);
    if (!matched_) return refuse_for(FormatOutcome::mismatch, "end");
    return go_on;
}

bool is_mode(char c) noexcept { return c == '<' || c == '=' || c == '@' || c == '^'; }

}  // namespace

FormatVerdict parse_float64_format(const char* format) noexcept {
    // The buffer protocol reads a missing format as unsigned bytes.
    if (!format) format = "B";
    // What NumPy exports for native float64, with or without an explicit mode.
    if (format[0] == 'd' && format[1] == '\0') return {};
    if (is_mode(format[0]) && format[1] == 'd' && format[2] == '\0') return {};
    return FormatParser(format).run();
}

}  // namespace tesk
