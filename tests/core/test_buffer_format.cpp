// The float64 buffer format parser on its own: a table of formats with their messages, then a fuzz run.
#include "core/buffer_format.hpp"

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using tesk::FormatOutcome;
using tesk::FormatVerdict;

// Tests tesk::parse_float64_format in two stages: a fixed table of formats with the exact message
// each must give, then random strings checked against properties. Strings reach the parser through
// judge, and describe turns a verdict into the text that is compared. The fuzz stage checks a
// verdict's shape, compares it with a short independent rule where that applies, and parses
// variations of the same string. Both stages report through fail, whose shared counter decides the
// exit status, so one failure does not stop the run. The same seed and number of rounds produce
// the same strings again.
constexpr FormatOutcome last_outcome = FormatOutcome::repeats_too_deep;

// What the interpreter's %c makes of the byte, encoded as UTF-8.
std::string code_point_text(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) return std::string(1, c);
    return {static_cast<char>(0xc0 | (u >> 6)), static_cast<char>(0x80 | (u & 0x3f))};
}

// The ValueError message the module raises for a verdict; empty when the format is accepted.
std::string describe(const FormatVerdict& v) {
    // The three texts are built for every verdict, whether or not its message uses them, so each
    // must cope with an unset field.
    const std::string c = code_point_text(v.character);
    const std::string n = std::to_string(v.number);
    // Building a std::string from a null pointer is undefined, and outcomes without a description
    // leave it null.
    const std::string d = v.description ? v.description : "(null)";
    // There is no default label, so a compiler that checks enum switches can point out an outcome
    // without a message.
    switch (v.outcome) {
    case FormatOutcome::ok: return "";
    case FormatOutcome::big_endian: return "Big-endian buffer not supported on little-endian compiler";
    case FormatOutcome::brace_expected: return "Buffer acquisition: Expected '{' after 'T'";
    case FormatOutcome::name_unterminated: return "Unexpected end of format string, expected ':'";
    case FormatOutcome::struct_unterminated: return "Unexpected end of format string, expected '}'";
    case FormatOutcome::shape_unterminated: return "Unexpected end of format string, expected ')'";
    case FormatOutcome::repeated_shape: return "Cannot handle repeated arrays in format string";
    case FormatOutcome::shape_dimensions: return "Expected 0 dimension(s), got " + n;
    case FormatOutcome::comma_expected: return "Expected a comma in format string, got '" + c + "'";
    case FormatOutcome::not_understood: return "Does not understand character buffer dtype format string ('" + c + "')";
    case FormatOutcome::complex_code_expected: return "Unexpected format string character: '" + c + "'";
    case FormatOutcome::zero_count: return "Zero repeat count in format string before '" + c + "'";
    case FormatOutcome::dangling_count: return "Repeat count in format string is not followed by an item";
    case FormatOutcome::no_standard_long_double:
        return "Python does not define a standard format string size for long double ('g')..";
    case FormatOutcome::mismatch: return "Buffer dtype mismatch, expected 'float64_t' but got " + d;
    case FormatOutcome::extra_element: return "Buffer dtype mismatch, expected end but got " + d;
    case FormatOutcome::misplaced_element:
        return "Buffer dtype mismatch; next field is at offset " + n + " but 0 expected";
    case FormatOutcome::repeats_too_deep: return "Buffer format string nests repeated structs too deeply";
    }
    // Reached for a value that matches no label; the text equals no expected message, so a table
    // case with such a verdict fails.
    return "<invalid verdict>";
}

// Parses a copy in a heap block of exactly the string's size, so a read past the NUL is caught.
FormatVerdict judge(const std::string& format) {
    // One extra byte for the NUL and nothing behind it, so a memory checker sees the very first
    // byte read too far.
    const std::unique_ptr<char[]> copy(new char[format.size() + 1]);
    std::memcpy(copy.get(), format.c_str(), format.size() + 1);
    // The copy is freed on return while the verdict lives on, so a description must not point into
    // the format text.
    return tesk::parse_float64_format(copy.get());
}

// Makes any byte string fit for one line of terminal output.
std::string printable(std::string_view s) {
    std::string out;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        // The backslash is escaped too, so that a literal "\x41" in a format can't be mistaken for
        // an escaped byte.
        if (u >= 0x20 && u < 0x7f && c != '\\') {
            out += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
            out += escaped;
        }
    }
    // The cut counts escaped characters while the size shown is that of the original string; the
    // table holds formats of several hundred thousand bytes.
    return out.size() > 120 ? out.substr(0, 120) + "...(" + std::to_string(s.size()) + " bytes)" : out;
}

// Counts every failure of both stages, including those that are no longer printed.
int failures = 0;

void fail(const std::string& format, const std::string& what) {
    // Only the first 20 are printed, so one broken rule doesn't flood the output of a long fuzz
    // run; the count goes on.
    if (++failures <= 20) std::printf("FAIL [%s]: %s\n", printable(format).c_str(), what.c_str());
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// One row of the table: the whole message must match, not just the kind of outcome.
struct Case {
    std::string format;
    std::string expected;  // empty: accepted
};

std::vector<Case> table() {
    const std::string ok;
    const std::string end = "Buffer dtype mismatch, expected 'float64_t' but got end";
    const std::string big = "Big-endian buffer not supported on little-endian compiler";
    const std::string brace = "Buffer acquisition: Expected '{' after 'T'";
    const std::string name_open = "Unexpected end of format string, expected ':'";
    const std::string struct_open = "Unexpected end of format string, expected '}'";
    const std::string shape_open = "Unexpected end of format string, expected ')'";
    const std::string repeated = "Cannot handle repeated arrays in format string";
    const std::string dangling = "Repeat count in format string is not followed by an item";
    const std::string no_g = "Python does not define a standard format string size for long double ('g')..";
    const std::string bad_z = "Unexpected format string character: 'Z'";
    const std::string too_deep = "Buffer format string nests repeated structs too deeply";
    // The value at which counts and offsets are expected to saturate. The rows that spell out
    // 9223372036854775806 and its neighbours assume a 64-bit ptrdiff_t.
    const std::string max = std::to_string(PTRDIFF_MAX);
    using S = const std::string&;
    // These helpers wrap the varying part in its full message and return a new string, so the
    // temporaries passed to them may die with the row.
    auto got = [](S d) { return "Buffer dtype mismatch, expected 'float64_t' but got " + d; };
    auto extra = [](S d) { return "Buffer dtype mismatch, expected end but got " + d; };
    auto at = [](S o) { return "Buffer dtype mismatch; next field is at offset " + o + " but 0 expected"; };
    auto odd = [](S c) { return "Does not understand character buffer dtype format string ('" + c + "')"; };
    auto zero = [](S c) { return "Zero repeat count in format string before '" + c + "'"; };
    auto comma = [](S c) { return "Expected a comma in format string, got '" + c + "'"; };
    auto dims = [](S n) { return "Expected 0 dimension(s), got " + n; };
    // The platform's long double: accepted where it is a plain 8-byte double.
    const std::string native_g = sizeof(long double) == 8 ? ok : got("'long double'");

    // Rows with two faults pin down which one is reported: "dd>" names the extra double, "<0g" the
    // missing size. Others pin down arithmetic: in "^3T{2x}d" the element lies at 3 * 2 = 6, and
    // 64 nested doublings of one pad byte would need 2^64, so that offset is the saturated
    // maximum.
    return {
        // modes, blanks and the shortcuts
        {"d", ok},
        {"@d", ok},
        {"^d", ok},
        {"=d", ok},
        {"<d", ok},
        {" d", ok},
        {"d\n", ok},
        {"\r\n d ", ok},
        {"<=@^d", ok},
        {"d<", ok},
        {"", end},
        {"\td", odd("\t")},
        {">d", big},
        {"!d", big},
        {"d>", big},
        {"T{>d}", big},
        {":a:!", big},
        {"dd>", extra("'double'")},
        // member names
        {":a:d", ok},
        {"d:a:", ok},
        {"::d", ok},
        {":>T{(9:d", ok},
        {":a", name_open},
        {"d:", name_open},
        {":", name_open},
        {"T{d:a:", struct_open},
        // structs are transparent, at any depth
        {"T{d}", ok},
        {"T{d:a:}", ok},
        {"T{T{T{d}}}", ok},
        {"T{}d", ok},
        {"dT{}", ok},
        {"T{}", end},
        {"T{d}x", ok},
        {"1T{d}", ok},
        {"T", brace},
        {"Td", brace},
        {"T {d}", brace},
        {"T{", struct_open},
        {"T{d", struct_open},
        {"}", odd("}")},
        {"T{d}}", odd("}")},
        {"2}", odd("}")},
        {"T{d}T{d}", extra("'double'")},
        {"T{d:a:d:b:}", extra("'double'")},
        {"T{c:a:7xd:b:}", got("'char'")},
        {"T{x:a:d:b:}", at("8")},
        {"<T{x:a:d:b:}", at("1")},
        {"T{y}", odd("y")},
        {"<dd", extra("'double'")},
        // repeated structs
        {"2T{d}", extra("'double'")},
        {"2T{x}", end},
        {"2T{x}d", at("8")},
        {"^2T{x}d", at("2")},
        {"^3T{2x}d", at("6")},
        {"^x2T{x}d", at("3")},
        {"<2T{3T{x}}d", at("6")},
        {"d2T{x}", ok},
        {"d2T{}", ok},
        {"2T{}d", ok},
        {"0T{d}", zero("T")},
        {"T{2}", dangling},
        {"2T{d2}", dangling},
        {"2T{T{d}}", extra("'double'")},
        // pad bytes: before the element they misplace it (aligned in '@' only), after it they are fine
        {"xd", at("8")},
        {"4xd", at("8")},
        {"8xd", at("8")},
        {"9xd", at("16")},
        {"^xd", at("1")},
        {"<xd", at("1")},
        {"<4xd", at("4")},
        {"=7xd", at("7")},
        {"@x^d", at("1")},
        {"^x@d", at("8")},
        {"0xd", ok},
        {"dx", ok},
        {"d3x", ok},
        {"x", end},
        {"xf", got("'float'")},
        {"<xZd", got("'complex double'")},
        // repeat counts
        {"1d", ok},
        {"01d", ok},
        {"2d", extra("'double'")},
        {"0d", zero("d")},
        {"00d", zero("d")},
        {"0Zd", zero("Z")},
        {"2", dangling},
        {"d2", dangling},
        {"2 d", extra("'double'")},
        {"2y", odd("y")},
        {"0y", odd("y")},
        {"<0g", no_g},
        {"d0d", zero("d")},
        {"d2d", extra("'double'")},
        // whatever follows the element
        {"dd", extra("'double'")},
        {"d d", extra("'double'")},
        {"dZd", extra("'complex double'")},
        {"dq", extra("'long long'")},
        {"dO", extra("Python object")},
        {"dg", extra("'long double'")},
        {"d=g", no_g},
        {"dy", odd("y")},
        {"d}", odd("}")},
        {"d(", shape_open},
        {"d(2)", dims("1")},
        // huge digit runs saturate
        {repeat("9", 1000) + "xd", at(max)},
        {"<" + repeat("9", 1000) + "xd", at(max)},
        {"<9223372036854775806xd", at("9223372036854775806")},
        {"<9223372036854775807xd", at(max)},
        {"<9223372036854775808xd", at(max)},
        {"<9223372036854775807x1xd", at(max)},
        {"99999999999999999999T{x}d", at(max)},
        {repeat("9", 1000) + "d", extra("'double'")},
        {repeat("9", 1000), dangling},
        {repeat("9", 1000) + "(2)", repeated},
        // sub-array shapes
        {"(2)d", dims("1")},
        {"(2,3)d", dims("2")},
        {"( 2 , 3 )", dims("2")},
        {"(2,3,4,5)", dims("4")},
        {"(99999999999999999999)", dims("1")},
        {"1(2)", dims("1")},
        {"T{(2)d}", dims("1")},
        {"2(2)d", repeated},
        {"0(2)", repeated},
        {"(", shape_open},
        {"(2", shape_open},
        {"(2,", shape_open},
        {"(2 ", shape_open},
        {"()", odd(")")},
        {"(,)", odd(",")},
        {"(2,)", odd(")")},
        {"(a)", odd("a")},
        {"(2 3)", comma("3")},
        {"(2x)", comma("x")},
        {"(2\t)", comma("\t")},
        {"(\x80)", odd("\u0080")},
        {"(" + repeat("1,", 100000) + "1)", dims("100001")},
        // complex forms
        {"Zd", got("'complex double'")},
        {"Zf", got("'complex float'")},
        {"=Zf", got("'complex float'")},
        {"Zg", got("'complex long double'")},
        {"=Zg", no_g},
        {"Z", bad_z},
        {"Zx", bad_z},
        {"Zq", bad_z},
        {"Z d", bad_z},
        {"ZZd", bad_z},
        {"dZ", bad_z},
        // long double has no standard size
        {"=g", no_g},
        {"<g", no_g},
        {"<xg", no_g},
        {"g", native_g},
        {"^g", native_g},
        // every other element is a mismatch
        {"?", got("'bool'")},
        {"c", got("'char'")},
        {"b", got("'signed char'")},
        {"B", got("'unsigned char'")},
        {"h", got("'short'")},
        {"H", got("'unsigned short'")},
        {"i", got("'int'")},
        {"I", got("'unsigned int'")},
        {"l", got("'long'")},
        {"=l", got("'long'")},
        {"L", got("'unsigned long'")},
        {"q", got("'long long'")},
        {"=q", got("'long long'")},
        {"Q", got("'unsigned long long'")},
        {"<Q", got("'unsigned long long'")},
        {"f", got("'float'")},
        {"O", got("Python object")},
        {"P", got("a pointer")},
        {"<P", got("a pointer")},
        {"s", got("a string")},
        {"p", got("a string")},
        // unknown characters
        {"y", odd("y")},
        {"u", odd("u")},
        {"n", odd("n")},
        {"e", odd("e")},
        {"{", odd("{")},
        {")", odd(")")},
        {",", odd(",")},
        {"\x7f", odd("\x7f")},
        {"\xff", odd("\u00ff")},
        {"\x80\x80", odd("\u0080")},
        // deep nesting: plain braces are unbounded, repeated ones are capped
        {repeat("T{", 100000) + "d" + repeat("}", 100000), ok},
        {repeat("T{", 100000) + "d", struct_open},
        {repeat("2T{", 64) + "x" + repeat("}", 64), end},
        {repeat("2T{", 64) + "d" + repeat("}", 64), extra("'double'")},
        {repeat("2T{", 64) + "x" + repeat("}", 64) + "d", at(max)},
        {repeat("2T{", 65), too_deep},
        {repeat("2T{T{", 64) + "d" + repeat("}}", 64), extra("'double'")},
        {"d" + repeat("2T{x}", 100000), ok},
    };
}

// Returns how many cases were run, not how many failed; failures go to the shared counter.
int run_table() {
    const std::vector<Case> cases = table();
    for (const Case& c : cases) {
        const std::string message = describe(judge(c.format));
        if (message != c.expected) fail(c.format, "expected \"" + c.expected + "\", got \"" + message + "\"");
    }
    // A missing format is read as unsigned bytes.
    const FormatVerdict missing = tesk::parse_float64_format(nullptr);
    // Called without judge, which needs a string to copy.
    if (describe(missing) != "Buffer dtype mismatch, expected 'float64_t' but got 'unsigned char'") {
        fail("(null)", describe(missing));
    }
    // The extra one is the null format checked above.
    return static_cast<int>(cases.size()) + 1;
}

// --- fuzzing -------------------------------------------------------------------------------

constexpr std::string_view descriptions[] = {
    "'bool'",        "'char'",         "'signed char'", "'unsigned char'", "'short'",          "'unsigned short'",
    "'int'",         "'unsigned int'", "'long'",        "'unsigned long'", "'long long'",      "'unsigned long long'",
    "'float'",       "'double'",       "'long double'", "'complex float'", "'complex double'", "'complex long double'",
    "Python object", "a pointer",      "a string"};

// Compares contents rather than addresses, so it does not matter which copy of a literal a verdict
// points to. "end" is accepted on request only, as it stands for a missing element.
bool known_description(const char* d, bool end_allowed) {
    // Must come first, since a string_view cannot be made from a null pointer.
    if (!d) return false;
    if (end_allowed && std::string_view(d) == "end") return true;
    for (const std::string_view known : descriptions) {
        if (known == d) return true;
    }
    return false;
}

bool contains(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

// Which fields a verdict fills must follow from its outcome.
bool well_formed(const FormatVerdict& v, const std::string& format) {
    // The unsigned cast lets one comparison catch negative values as well. It relies on
    // last_outcome naming the highest enumerator, so a new one added behind it must be entered
    // there too.
    if (static_cast<unsigned>(v.outcome) > static_cast<unsigned>(last_outcome)) return false;
    const bool has_character = v.outcome == FormatOutcome::comma_expected ||
                               v.outcome == FormatOutcome::not_understood ||
                               v.outcome == FormatOutcome::complex_code_expected ||
                               v.outcome == FormatOutcome::zero_count;
    const bool has_number = v.outcome == FormatOutcome::shape_dimensions ||
                            v.outcome == FormatOutcome::misplaced_element;
    const bool has_description = v.outcome == FormatOutcome::mismatch || v.outcome == FormatOutcome::extra_element;
    // Works in both directions: a character must be present where the outcome needs one and absent
    // elsewhere. NUL can stand for absent because the generated strings contain none.
    if (has_character != (v.character != '\0')) return false;
    // The reported character has to come from the format itself.
    if (has_character && !contains(format, v.character)) return false;
    // Zero can stand for absent because a counted shape has at least one dimension and a misplaced
    // element has an offset above 0.
    if (has_number != (v.number != 0) || v.number < 0) return false;
    // Only a mismatch may say "end"; an extra element has to be a real one.
    if (has_description) return known_description(v.description, v.outcome == FormatOutcome::mismatch);
    return v.description == nullptr;
}

// For formats without structs, shapes, counts or stray braces the rule is short: exactly one
// element, a real of 8 bytes, with no pad byte before it; no unknown or big-endian character;
// every name closed; every 'Z' followed by a real code; no 'g' in a standard mode.
bool simple_accepts(std::string_view s) {
    // Any other character that gets as far as the lookup is refused, which covers '>', '!' and
    // stray punctuation without naming them.
    constexpr std::string_view codes = "?cbBhHiIlLqQfdgOPsp";
    char mode = '@';
    bool pad = false;
    int elements = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == ' ' || c == '\n' || c == '\r') continue;
        if (c == ':') {
            // Leaves i on the closing colon, and the loop's own step moves past it. In "::d" the
            // search from 1 finds the second colon at once, so 'd' comes next.
            i = s.find(':', i + 1);
            if (i == std::string_view::npos) return false;
            continue;
        }
        if (contains("@^=<", c)) {
            mode = c;
            continue;
        }
        if (c == 'x') {
            // A flag is enough, as one pad byte already moves the element off 0, aligned or not.
            // It is looked at when an element arrives, so pad bytes behind the element do no harm.
            pad = true;
            continue;
        }
        const bool complex = c == 'Z';
        if (complex) {
            // The length is tested before s[i + 1] is read, so a final 'Z' is refused without
            // reading past the view.
            if (i + 1 == s.size() || !contains("fdg", s[i + 1])) return false;
            // Steps onto the code, so that it is not seen again as a second element.
            c = s[++i];
        }
        if (!contains(codes, c)) return false;
        const bool native = mode == '@' || mode == '^';
        // Holds for "Zg" as well, since c is the code behind the 'Z' by now.
        if (c == 'g' && !native) return false;
        // On platforms with an 8-byte long double a native 'g' is as good as 'd'.
        const bool float64 = c == 'd' || (c == 'g' && sizeof(long double) == 8);
        if (++elements > 1 || complex || !float64 || pad) return false;
    }
    // Strings without an element end up here with 0 and are refused.
    return elements == 1;
}

// Looks at every character, those inside names included. This leaves out a few strings the rule
// could judge, such as ":2:d", but needs no parsing of its own. '{', ')' and ',' may stay, because
// outside a name the rule refuses them.
bool simple_applies(std::string_view s) {
    for (const char c : s) {
        if (c == 'T' || c == '(' || c == '}' || (c >= '0' && c <= '9')) return false;
    }
    return true;
}

// Applies to both ways of building a string; characters draws up to this length and tokens cuts
// down to it.
constexpr size_t max_fuzz_length = 48;

// Makes the fuzz strings. All randomness comes from one engine, so adding, dropping or reordering
// a draw changes every later string for a given seed.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : random_(seed) {}

    // Takes turns between loose characters, tokens of the whole grammar and flat tokens, so each
    // gets a third of the rounds.
    std::string next(unsigned round) {
        switch (round % 3) {
        case 0: return characters();
        case 1: return tokens(all_tokens, std::size(all_tokens));
        default: return tokens(flat_tokens, std::size(flat_tokens));
        }
    }

private:
    static constexpr std::string_view alphabet = " \n\r:@^=<>!T{}(),xZdfgqlc?BOPs0123456789";
    // Repeated entries are drawn more often. The run of twenty nines exceeds a 64-bit count, which
    // brings saturation into the random strings.
    static constexpr std::string_view all_tokens[] = {
        "T{", "T{", "}", "}",  "(", ")",   ",", "2", "0", "1", "3", "99999999999999999999",
        "x",  "d",  "d", "Zd", "Z", ":n:", ":", " ", "<", "@", "^", "=",
        ">",  "f",  "g", "c",  "y", "2T{"};
    // Holds no 'T', '(', '}' or digit, so these strings fall under the simple rule unless a random
    // byte brings one in. The many 'd' entries raise the share of accepted formats.
    static constexpr std::string_view flat_tokens[] = {
        "d",   "d",  "d", "d",  "x",  " ",  " ", "\n", "\r", "<", "<", "=", "@", "@", "^", ":nm:", ":nm:",
        ":x:", "::", ":", "Zd", "Zf", "Zg", "Z", "f",  "g",  "q", "c", "y", ">", "!", "{", ")"};

    // n must not be 0, as it is the divisor. The result lies in 0 to n - 1.
    unsigned below(unsigned n) { return static_cast<unsigned>(random_() % n); }

    // Yields 1 to 255 and never NUL, which would end the format early and leave the rest of the
    // string unparsed.
    char random_byte() { return static_cast<char>(1 + below(255)); }

    std::string characters() {
        // The + 1 makes the full length reachable and 0 possible, so empty formats occur too.
        const unsigned length = below(max_fuzz_length + 1);
        std::string s;
        for (unsigned i = 0; i < length; ++i) {
            // About one character in eight is an arbitrary byte; the others come from the
            // alphabet, so that strings get past their first character.
            s += below(8) == 0 ? random_byte() : alphabet[below(alphabet.size())];
        }
        return s;
    }

    std::string tokens(const std::string_view* pool, size_t pool_size) {
        const unsigned count = below(9);
        std::string s;
        for (unsigned i = 0; i < count; ++i) {
            // Stray bytes are rarer here, about one in 32 tokens, because most tokens should keep
            // their meaning.
            s += below(32) == 0 ? std::string(1, random_byte()) : std::string(pool[below(pool_size)]);
        }
        // Eight long tokens can exceed the limit, and the cut may fall inside one, giving
        // unfinished names or structs.
        return s.substr(0, max_fuzz_length);
    }

    std::mt19937_64 random_;
};

// Two verdicts count as equal when their descriptions have the same text, even at different
// addresses, or are both null; strcmp runs only when neither is null.
bool same(const FormatVerdict& a, const FormatVerdict& b) {
    const bool same_description = a.description == b.description ||
                                  (a.description && b.description && !std::strcmp(a.description, b.description));
    return a.outcome == b.outcome && a.character == b.character && a.number == b.number && same_description;
}

// Shows how much a run really tested: a low simple or accepted count means that the checks
// depending on it hardly ran.
struct FuzzTotals {
    long strings = 0;
    long simple = 0;
    long accepted = 0;
};

// Stops at the first failed check in most cases, so one bad verdict is not reported several times
// over.
void fuzz_one(const std::string& s, FuzzTotals& totals) {
    const FormatVerdict v = judge(s);
    ++totals.strings;
    // Comes first because the later checks rely on the verdict's fields.
    if (!well_formed(v, s)) return fail(s, "ill-formed verdict: " + describe(v));
    const bool accepted = v.outcome == FormatOutcome::ok;
    totals.accepted += accepted;
    if (simple_applies(s)) {
        ++totals.simple;
        // Checks both directions: accepting what the rule refuses fails just like refusing what it
        // accepts.
        if (simple_accepts(s) != accepted) return fail(s, "the simple rule disagrees: " + describe(v));
    }
    // A leading name changes nothing; an accepted format stays accepted inside braces and
    // refuses a second element after it.
    if (!same(judge(":n:" + s), v)) return fail(s, "a leading name changes the verdict");
    // The two checks below need an accepted format: it has no open name, brace or pending count
    // that could swallow what is put around or behind it.
    if (!accepted) return;
    if (judge("T{" + s + "}").outcome != FormatOutcome::ok) fail(s, "refused inside braces");
    // 'd' is a double in every mode, so the text is the same whatever mode the string ends in.
    // Comparing the message checks the outcome and the description together.
    if (describe(judge(s + "d")) != "Buffer dtype mismatch, expected end but got 'double'") {
        fail(s, "a second double is not refused as such");
    }
}

// One generator serves all rounds, so a longer run with the same seed begins with the strings of a
// shorter one. With zero or negative rounds nothing is parsed.
FuzzTotals run_fuzz(std::uint64_t seed, long rounds) {
    Generator generator(seed);
    FuzzTotals totals;
    for (long i = 0; i < rounds; ++i) fuzz_one(generator.next(static_cast<unsigned>(i)), totals);
    return totals;
}

}  // namespace

int main(int argc, char** argv) {
    // Base 0 accepts decimal, 0x for hexadecimal and a leading 0 for octal; text that is no number
    // becomes 0.
    const std::uint64_t seed = argc > 1 ? std::strtoull(argv[1], nullptr, 0) : 20240601;
    const long rounds = argc > 2 ? std::strtol(argv[2], nullptr, 0) : 300000;
    // A steady clock is not moved by changes to the system time, so the duration can't come out
    // negative.
    const auto start = std::chrono::steady_clock::now();
    const int cases = run_table();
    const FuzzTotals totals = run_fuzz(seed, rounds);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // Prints the seed even on success, so a run can be repeated; it is cast because std::uint64_t
    // need not be the type that %llu expects.
    std::printf(
        "%d table cases; %ld fuzz strings (seed %llu): %ld under the simple rule, %ld accepted; "
        "%.2f s\n",
        cases, totals.strings, static_cast<unsigned long long>(seed), totals.simple, totals.accepted, elapsed.count());
    if (failures) std::printf("%d failure(s)\n", failures);
    // Any failure in either stage makes the exit status report it, so a build or script notices
    // without reading the output.
    return failures ? EXIT_FAILURE : EXIT_SUCCESS;
}
