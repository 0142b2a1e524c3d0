/*
 * Turns JSON text into a tree of values by recursive descent, reads typed fields out of that tree,
 * and writes compact JSON. The parser moves one cursor over the text and gives up at the first
 * failure, whose message carries a line and column. Field reads work in layers: ObjectFields finds
 * the member, a read function checks kind and range, and FieldReader keeps the first failure of a
 * record. The tree owns its strings, but ObjectFields holds only views and pointers and must not
 * outlive what they refer to. Writing tracks the open containers to place commas and shares its
 * string escaping with the error messages.
 */
#include "core/json/strict_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/utf8.hpp"

namespace core::json {

std::string positioned(std::string_view what, Position pos) {
    return fmt::format("{} at line {} column {}", what, pos.line, pos.column);
}

// The literal -0 is stored as a non-negative zero, so it passes here as 0, while 1.0 is a Float
// and gives nullopt.
std::optional<std::uint64_t> Value::as_u64() const {
    if (kind != Kind::Integer || negative) return std::nullopt;
    return uint_value;
}

std::optional<std::int64_t> Value::as_i64() const {
    if (kind != Kind::Integer) return std::nullopt;
    if (negative) return int_value;
    // Compared as unsigned before the cast: 9223372036854775808 is a valid u64 but one above the
    // i64 maximum, so it has no signed view.
    if (uint_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(uint_value);
}

// The pointers lead into this value's own members and dangle once it is destroyed or its member
// list changes.
std::vector<const Value*> Value::find_all(std::string_view key) const {
    std::vector<const Value*> out;
    for (const auto& m : members)
        if (m.key == key) out.push_back(&m.value);
    return out;
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    // These bounds apply to the second byte only; some lead bytes narrow them below, and later
    // bytes use the full 0x80 to 0xBF range.
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        // A smaller second byte would encode a code point below U+0800, which fits in two bytes.
        if (b0 == 0xE0) lo = 0xA0;
        // A second byte from 0xA0 up would encode U+D800 to U+DFFF, the surrogates.
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        // A smaller second byte would encode a code point below U+10000, which fits in three
        // bytes.
        if (b0 == 0xF0) lo = 0x90;
        // A larger second byte would go past U+10FFFF.
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Reached by stray continuation bytes, 0xC0, 0xC1 and anything from 0xF5 up.
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, and this test keeps the loop below
    // within bounds.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char min = k == 1 ? lo : 0x80;
        const unsigned char max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) return 0;
    }
    return len;
}

// Recursive descent over the text; recursion is bounded by the caller's depth limit.
class Parser {
public:
    // Keeps only a view, so the text must stay alive until run returns.
    Parser(std::string_view text, std::size_t max_depth) : s_(text), max_depth_(max_depth) {}

    // Works once per Parser, since the cursor and line counters are not reset. Whitespace is
    // skipped on both sides of the value, and any byte left after that is an error.
    base::Result<Value> run() {
        skip_ws();
        Value v;
        if (auto st = value(v, 0); !st) return std::unexpected(std::move(st.error()));
        skip_ws();
        if (i_ != s_.size()) return error("trailing characters");
        return v;
    }

private:
    // Depends on skip_ws having counted every line feed passed so far. That holds because a raw
    // line feed inside a string is refused, so none is consumed elsewhere.
    Position here() const { return Position{line_, i_ - line_start_ + 1}; }

    std::unexpected<base::Error> error(std::string_view what) const { return error_at(what, here()); }
    static std::unexpected<base::Error> error_at(std::string_view what, Position p) {
        return std::unexpected(base::Error(positioned(what, p)));
    }

    bool at_end() const { return i_ >= s_.size(); }
    // Does no bounds check; callers test at_end first.
    char peek() const { return s_[i_]; }

    void skip_ws() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '\n') {
                ++i_;
                ++line_;
                line_start_ = i_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++i_;
            } else {
                break;
            }
        }
    }

    // Picks the reader from the first byte. The depth passed in counts the containers around this
    // value, so a nested one is entered with one more: with a limit of 1, [] passes and [[]]
    // fails.
    base::Status value(Value& out, std::size_t depth) {
        if (at_end()) return error("EOF while parsing a value");
        // Set before anything is consumed, because number and the later typed errors report where
        // the value starts.
        out.pos = here();
        switch (peek()) {
            case '{': return object(out, depth + 1);
            case '[': return array(out, depth + 1);
            case '"':
                out.kind = Kind::String;
                return string(out.text);
            case 't': return literal(out, "true", Kind::Bool, true);
            case 'f': return literal(out, "false", Kind::Bool, false);
            case 'n': return literal(out, "null", Kind::Null, false);
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
                return error("expected value");
        }
    }

    // Compares byte by byte so the error lands on the first wrong byte: trve fails at column 3.
    // What follows the word is left to the caller, so truex fails afterwards as trailing
    // characters or a missing comma.
    base::Status literal(Value& out, std::string_view word, Kind kind, bool b) {
        for (std::size_t k = 0; k < word.size(); ++k, ++i_) {
            if (at_end()) return error("EOF while parsing a value");
            if (peek() != word[k]) return error(k == 0 ? "expected value" : "expected ident");
        }
        out.kind = kind;
        out.bool_value = b;
        return base::ok();
    }

    base::Status object(Value& out, std::size_t depth) {
        // Checked before going deeper, which is what bounds the recursion and so the stack use.
        if (depth > max_depth_) return error("recursion limit exceeded");
        out.kind = Kind::Object;
        ++i_;  // '{'
        skip_ws();
        if (at_end()) return error("EOF while parsing an object");
        if (peek() == '}') {
            ++i_;
            return base::ok();
        }
        for (;;) {
            if (at_end()) return error("EOF while parsing an object");
            // An empty object has already returned above, so a closing brace here can only follow
            // a comma.
            if (peek() != '"') return error(peek() == '}' ? "trailing comma" : "key must be a string");
            Member m;
            m.key_pos = here();
            if (auto st = string(m.key); !st) return st;
            skip_ws();
            if (at_end()) return error("EOF while parsing an object");
            if (peek() != ':') return error("expected `:`");
            ++i_;
            skip_ws();
            // A counter rather than a flag, since objects nest. It stays raised through arrays
            // inside a member, so {"a":[1e999]} is kept while a bare [1e999] is refused.
            ++in_member_;
            auto st = value(m.value, depth);
            // Lowered before the status is tested, so that the count is balanced on failure too.
            --in_member_;
            if (!st) return st;
            out.members.push_back(std::move(m));
            skip_ws();
            if (at_end()) return error("EOF while parsing an object");
            if (peek() == '}') {
                ++i_;
                return base::ok();
            }
            if (peek() != ',') return error("expected `,` or `}`");
            ++i_;
            skip_ws();
        }
    }

    base::Status array(Value& out, std::size_t depth) {
        if (depth > max_depth_) return error("recursion limit exceeded");
        out.kind = Kind::Array;
        ++i_;  // '['
        skip_ws();
        if (at_end()) return error("EOF while parsing a list");
        if (peek() == ']') {
            ++i_;
            return base::ok();
        }
        for (;;) {
            if (at_end()) return error("EOF while parsing a list");
            // As with objects, the empty array has returned above, so this bracket follows a
            // comma.
            if (peek() == ']') return error("trailing comma");
            Value item;
            // The depth already includes this array; value adds one itself if the item is another
            // container.
            if (auto st = value(item, depth); !st) return st;
            out.items.push_back(std::move(item));
            skip_ws();
            if (at_end()) return error("EOF while parsing a list");
            if (peek() == ']') {
                ++i_;
                return base::ok();
            }
            if (peek() != ',') return error("expected `,` or `]`");
            ++i_;
            skip_ws();
        }
    }

    // Reads exactly four digits in either case and leaves the cursor behind them. For 20aC the
    // value grows through 0x2, 0x20 and 0x20A to 0x20AC. On a bad digit the cursor stays on it, so
    // the error points there.
    base::Result<std::uint32_t> hex4() {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k, ++i_) {
            if (at_end()) return error("EOF while parsing a string");
            const char c = peek();
            std::uint32_t d;
            if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
            else return error("invalid escape");
            v = v * 16 + d;
        }
        return v;
    }

    // Entered with the cursor on the backslash; appends the decoded character to the output and
    // leaves the cursor behind the whole escape, including the second half of a surrogate pair.
    base::Status escape(std::string& out) {
        ++i_;  // '\'
        if (at_end()) return error("EOF while parsing a string");
        const char c = peek();
        ++i_;
        switch (c) {
            case '"': out += '"'; return base::ok();
            case '\\': out += '\\'; return base::ok();
            case '/': out += '/'; return base::ok();
            case 'b': out += '\b'; return base::ok();
            case 'f': out += '\f'; return base::ok();
            case 'n': out += '\n'; return base::ok();
            case 'r': out += '\r'; return base::ok();
            case 't': out += '\t'; return base::ok();
            case 'u': break;
            // Steps back so the reported column is that of the unknown letter, not the byte after
            // it.
            default: --i_; return error("invalid escape");
        }
        auto cp = hex4();
        if (!cp) return std::unexpected(std::move(cp.error()));
        std::uint32_t code = *cp;
        if (code >= 0xDC00 && code <= 0xDFFF) return error("lone trailing surrogate in hex escape");
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
                return error("lone leading surrogate in hex escape");
            i_ += 2;
            auto low = hex4();
            if (!low) return std::unexpected(std::move(low.error()));
            if (*low < 0xDC00 || *low > 0xDFFF) return error("lone leading surrogate in hex escape");
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        base::append_utf8(out, code);
        return base::ok();
    }

    // Reads both keys and string values, from the opening quote to just past the closing one. It
    // appends, so callers pass an empty string, and after a failure the output may hold part of
    // the text.
    base::Status string(std::string& out) {
        ++i_;  // opening quote
        for (;;) {
            // Copy a run of plain bytes at once.
            const std::size_t start = i_;
            while (i_ < s_.size()) {
                const auto b = static_cast<unsigned char>(s_[i_]);
                // Stops at whatever needs a decision: the closing quote, an escape, a control
                // character or a byte outside ASCII.
                if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
                ++i_;
            }
            out.append(s_.substr(start, i_ - start));
            if (at_end()) return error("EOF while parsing a string");
            const auto b = static_cast<unsigned char>(peek());
            if (b == '"') {
                ++i_;
                return base::ok();
            }
            if (b == '\\') {
                if (auto st = escape(out); !st) return st;
            } else if (b < 0x20) {
                return error("control character (\\u0000-\\u001F) found while parsing a string");
            } else {
                // Only bytes from 0x80 up get here. The whole sequence is checked before it is
                // copied, so the decoded text is valid UTF-8.
                const std::size_t len = utf8_sequence_length(s_, i_);
                if (len == 0) return error("invalid unicode code point");
                out.append(s_.substr(i_, len));
                i_ += len;
            }
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Checks the JSON grammar by hand before converting, because std::from_chars is laxer and
    // would take forms such as 01 or 1. with no digit after the point.
    base::Status number(Value& out) {
        const std::size_t start = i_;
        const bool neg = peek() == '-';
        if (neg) ++i_;
        if (at_end()) return error("EOF while parsing a value");
        if (!digit(peek())) return error("invalid number");
        if (peek() == '0') {
            ++i_;
            // A leading zero must be the whole integer part: 0 and 0.5 pass, 01 fails at its
            // second digit.
            if (!at_end() && digit(peek())) return error("invalid number");
        } else {
            while (!at_end() && digit(peek())) ++i_;
        }
        bool is_float = false;
        if (!at_end() && peek() == '.') {
            is_float = true;
            ++i_;
            if (at_end()) return error("EOF while parsing a value");
            if (!digit(peek())) return error("invalid number");
            while (!at_end() && digit(peek())) ++i_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++i_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
            if (at_end()) return error("EOF while parsing a value");
            if (!digit(peek())) return error("invalid number");
            while (!at_end() && digit(peek())) ++i_;
        }
        const std::string_view lit = s_.substr(start, i_ - start);
        // Kept as written for Integer and Float alike, since error messages quote the literal and
        // not the converted number.
        out.text = std::string(lit);
        if (!is_float && integer(out, lit, neg)) return base::ok();
        // A fraction, an exponent, or an integer beyond 64 bits.
        double d = 0;
        // Unlike strtod, this does not depend on the locale's decimal separator.
        const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
        if (r.ec != std::errc() || !std::isfinite(d)) {
            // Outside any member the number is refused at once. The start position is used because
            // the cursor already stands behind the literal.
            if (in_member_ == 0) return error_at("number out of range", out.pos);
            out.out_of_range = true;  // refused when read, so a skipped key may hold it
        }
        out.kind = Kind::Float;
        out.float_value = d;
        return base::ok();
    }

    // Exact integer; false when it does not fit in u64 (non-negative) or i64 (negative).
    static bool integer(Value& out, std::string_view lit, bool neg) {
        // The sign is taken off so that the magnitude can be read as unsigned, which covers the
        // full u64 range and also the magnitude of the lowest i64.
        const std::string_view digits = neg ? lit.substr(1) : lit;
        std::uint64_t mag = 0;
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
        if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
        out.kind = Kind::Integer;
        // Negative zero becomes plain 0, so unsigned reads accept it.
        if (!neg || mag == 0) {
            out.negative = false;
            out.uint_value = mag;
            return true;
        }
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (mag > kMinMagnitude) {
            // Undoes the Integer kind set above; the caller then reads the literal again as a
            // Float.
            out.kind = Kind::Null;
            return false;
        }
        out.negative = true;
        // The lowest i64 has no positive counterpart, so casting its magnitude and negating would
        // overflow; it is given directly.
        out.int_value = mag == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(mag);
        return true;
    }

    std::string_view s_;
    std::size_t max_depth_;
    std::size_t i_ = 0;
    std::size_t in_member_ = 0;  // object members around the value being read
    std::size_t line_ = 1;
    // Offset of the current line's first byte, from which columns are counted.
    std::size_t line_start_ = 0;
};

// Counted in bytes of the raw text, before escaping and without the three dots.
constexpr std::size_t kDescribeMax = 64;

// Cuts a text for an error message at a UTF-8 boundary.
std::string shorten(std::string_view s) {
    if (s.size() <= kDescribeMax) return std::string(s);
    // The step back drops a character that straddles the limit. If a three-byte character starts
    // at offset 63, byte 64 is a continuation byte, so the cut moves to 63.
    std::size_t cut = kDescribeMax;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return std::string(s.substr(0, cut)) + "...";
}

}  // namespace

// The returned tree owns copies of all its text, so the input may be released afterwards.
base::Result<Value> parse(std::string_view text, std::size_t max_depth) {
    return Parser(text, max_depth).run();
}

std::string describe(const Value& v) {
    switch (v.kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return v.bool_value ? "boolean `true`" : "boolean `false`";
        // The question mark covers an Integer value that carries no literal, such as one not made
        // by the parser.
        case Kind::Integer: return fmt::format("integer `{}`", v.text.empty() ? std::string("?") : v.text);
        case Kind::Float: return fmt::format("floating point `{}`", shorten(v.text));
        case Kind::String: {
            std::string quoted;
            // Shortened before quoting, so the cut cannot split an escape; escaping may then make
            // the result longer than the limit.
            write_string(quoted, shorten(v.text));
            return "string " + quoted;
        }
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

base::Error invalid_type(const Value& found, std::string_view expected) {
    // The read functions below accept no Float, so a number kept as out of range ends up here when
    // it is read, and its range error wins over the type error. This text already carries a
    // position; the ordinary one does not.
    if (found.out_of_range) return base::Error(positioned("number out of range", found.pos));
    return base::Error(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

base::Result<std::string> read_text(const Value& v) {
    if (v.kind != Kind::String) return std::unexpected(invalid_type(v, "a string"));
    return v.text;
}

base::Result<bool> read_bool(const Value& v) {
    if (v.kind != Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
    return v.bool_value;
}

base::Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view type_name) {
    // Kind and range fail differently: for a u8, 1.0 is an invalid type, while 256 and -1 are
    // invalid values.
    if (v.kind != Kind::Integer) return std::unexpected(invalid_type(v, type_name));
    if (v.negative || v.uint_value > max)
        return base::fail("invalid value: integer `{}`, expected {}", v.text, type_name);
    return v.uint_value;
}

base::Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                       std::string_view type_name) {
    if (v.kind != Kind::Integer) return std::unexpected(invalid_type(v, type_name));
    const auto n = v.as_i64();
    // An empty result means an integer above the i64 maximum, which is out of range whatever
    // limits were given.
    if (!n || *n < min || *n > max) return base::fail("invalid value: integer `{}`, expected {}", v.text, type_name);
    return *n;
}

std::string one_of(std::span<const std::string_view> names) {
    switch (names.size()) {
        case 0: return "there are no variants";
        case 1: return fmt::format("`{}`", names[0]);
        case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: {
            std::string out = "one of ";
            for (std::size_t k = 0; k < names.size(); ++k) {
                if (k) out += ", ";
                out += fmt::format("`{}`", names[k]);
            }
            return out;
        }
    }
}

base::Error unknown_variant(std::string_view found, std::span<const std::string_view> names) {
    std::string shown;
    // Shortened and escaped because the text comes from the input and could hold control
    // characters or be very long.
    write_string(shown, shorten(found));
    // Show the found text as it stands between backticks, escaped but without the quotes.
    shown = shown.substr(1, shown.size() - 2);
    return base::Error(fmt::format("unknown variant `{}`, expected {}", shown, one_of(names)));
}

// Matches exactly, case included. The result is a position in the list, so the order of the names
// decides its meaning.
base::Result<std::size_t> read_enum(const Value& v, std::span<const std::string_view> names) {
    if (v.kind != Kind::String) return std::unexpected(invalid_type(v, "a string"));
    const auto it = std::find(names.begin(), names.end(), std::string_view(v.text));
    if (it == names.end()) return std::unexpected(unknown_variant(v.text, names));
    return static_cast<std::size_t>(it - names.begin());
}

base::Result<std::size_t> read_tag(const Value& object, std::string_view tag_key,
                                   std::span<const std::string_view> tags) {
    // The range error already names its place, so adding a position would state it twice.
    if (object.out_of_range) return std::unexpected(invalid_type(object, "a map"));  // already placed
    if (!object.is_object())
        return std::unexpected(base::Error(positioned(invalid_type(object, "a map").message(), object.pos)));
    const Value* tag = nullptr;
    // Goes on after the first match so that a second tag is noticed; the error then points at the
    // repeated key. Other repeated keys are ignored here.
    for (const auto& m : object.members) {
        if (m.key != tag_key) continue;
        if (tag) return std::unexpected(base::Error(positioned(fmt::format("duplicate field `{}`", tag_key), m.key_pos)));
        tag = &m.value;
    }
    if (!tag) return std::unexpected(base::Error(positioned(fmt::format("missing field `{}`", tag_key), object.pos)));
    auto idx = read_enum(*tag, tags);
    if (!idx && tag->out_of_range) return std::unexpected(idx.error());  // already placed
    // read_enum gives no position for these errors, so the place of the tag's value is added.
    if (!idx) return std::unexpected(base::Error(positioned(idx.error().message(), tag->pos)));
    return *idx;
}

// Gives each listed key a slot that starts out null; a filled slot marks the key as seen. The
// result keeps the key views and pointers into the object, so both the key texts and the object
// must outlive it.
base::Result<ObjectFields> ObjectFields::pick(const Value& object, std::vector<std::string_view> keys,
                                              std::string_view what) {
    if (!object.is_object()) return std::unexpected(invalid_type(object, what));
    ObjectFields f;
    f.fields_.reserve(keys.size());
    for (auto k : keys) f.fields_.emplace_back(k, nullptr);
    for (const auto& m : object.members) {
        for (auto& [k, v] : f.fields_) {
            if (k != m.key) continue;
            if (v) return base::fail("duplicate field `{}`", k);
            v = &m.value;
            // Only the first slot with a matching name is filled, so listing a key twice would
            // leave the second slot null.
            break;
        }
    }
    return f;
}

// A key that was not listed in pick looks just like an absent one, even if the object has it, so
// each key to be read must be listed there.
const Value* ObjectFields::get(std::string_view key) const {
    for (const auto& [k, v] : fields_)
        if (k == key) return v;
    return nullptr;
}

base::Result<const Value*> ObjectFields::required(std::string_view key) const {
    const Value* v = get(key);
    if (!v) return base::fail("missing field `{}`", key);
    return v;
}

base::Result<std::string> ObjectFields::text(std::string_view key) const {
    auto v = required(key);
    if (!v) return std::unexpected(std::move(v.error()));
    return read_text(**v);
}

// Absence and null both give an empty optional, but a value of another type, such as a number, is
// still an error.
base::Result<std::optional<std::string>> ObjectFields::optional_text(std::string_view key) const {
    const Value* v = get(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    auto t = read_text(*v);
    if (!t) return std::unexpected(std::move(t.error()));
    return std::optional<std::string>(std::move(*t));
}

base::Result<bool> ObjectFields::boolean(std::string_view key) const {
    auto v = required(key);
    if (!v) return std::unexpected(std::move(v.error()));
    return read_bool(**v);
}

base::Result<std::uint64_t> ObjectFields::u64(std::string_view key) const {
    auto v = required(key);
    if (!v) return std::unexpected(std::move(v.error()));
    return read_unsigned(**v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

base::Result<std::uint32_t> ObjectFields::u32(std::string_view key) const {
    auto v = required(key);
    if (!v) return std::unexpected(std::move(v.error()));
    auto n = read_unsigned(**v, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!n) return std::unexpected(std::move(n.error()));
    // The limit passed above guarantees that the narrowing cast loses nothing; the other narrow
    // reads follow the same pattern.
    return static_cast<std::uint32_t>(*n);
}

base::Result<std::uint8_t> ObjectFields::u8(std::string_view key) const {
    auto v = required(key);
    if (!v) return std::unexpected(std::move(v.error()));
    auto n = read_unsigned(**v, std::numeric_limits<std::uint8_t>::max(), "u8");
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<std::uint8_t>(*n);
}

base::Result<std::int32_t> ObjectFields::i32(std::string_view key) const {
    auto v = required(key);
    if (!v) return std::unexpected(std::move(v.error()));
    auto n = read_signed(**v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                         "i32");
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<std::int32_t>(*n);
}

// One item that is not a string, null included, fails the whole list. An empty array gives an
// empty list, but an absent key is an error.
base::Result<std::vector<std::string>> ObjectFields::text_list(std::string_view key) const {
    auto v = required(key);
    if (!v) return std::unexpected(std::move(v.error()));
    const Value& arr = **v;
    if (arr.kind != Kind::Array) return std::unexpected(invalid_type(arr, "a sequence"));
    std::vector<std::string> out;
    out.reserve(arr.items.size());
    for (const auto& item : arr.items) {
        auto t = read_text(item);
        if (!t) return std::unexpected(std::move(t.error()));
        out.push_back(std::move(*t));
    }
    return out;
}

// Puts a quote at each end even for empty input, which unknown_variant relies on when it strips
// them.
void write_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0x80) {
            const std::size_t len = utf8_sequence_length(s, i);
            if (len == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
                // Moves on by one byte only, so what follows is judged afresh: 0xE2 followed by an
                // opening bracket becomes U+FFFD and then the bracket.
                ++i;
            } else {
                out.append(s.substr(i, len));
                i += len;
            }
            continue;
        }
        switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (b < 0x20) {
                    out += "\\u00";
                    out += kHex[b >> 4];
                    out += kHex[b & 0xF];
                } else {
                    out += static_cast<char>(b);
                }
        }
        ++i;
    }
    out += '"';
}

// Called before each key or value to write the comma it may need. In [1,2] the 1 finds the flag
// false and sets it, so the 2 is preceded by a comma.
void Writer::separate() {
    // The key has already dealt with the comma, so its value must not write another.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // Nothing is open at the top level, so a lone value gets no comma.
    if (need_comma_.empty()) return;
    if (need_comma_.back()) out_ += ',';
    need_comma_.back() = true;
}

void Writer::begin_object() {
    // Must run before the new entry is pushed, since the comma belongs to the enclosing container.
    separate();
    out_ += '{';
    need_comma_.push_back(false);
}

void Writer::end_object() {
    out_ += '}';
    // Brings back the outer container's entry, which already says that its next element needs a
    // comma. Matching begin and end calls is up to the caller.
    if (!need_comma_.empty()) need_comma_.pop_back();
}

void Writer::begin_array() {
    separate();
    out_ += '[';
    need_comma_.push_back(false);
}

void Writer::end_array() {
    out_ += ']';
    if (!need_comma_.empty()) need_comma_.pop_back();
}

// Leaves a mark that the next write consumes, so the value must follow directly.
void Writer::key(std::string_view k) {
    separate();
    write_string(out_, k);
    out_ += ':';
    after_key_ = true;
}

void Writer::string(std::string_view s) {
    separate();
    write_string(out_, s);
}

void Writer::u64(std::uint64_t n) {
    separate();
    out_ += fmt::format("{}", n);
}

void Writer::i64(std::int64_t n) {
    separate();
    out_ += fmt::format("{}", n);
}

void Writer::boolean(bool b) {
    separate();
    out_ += b ? "true" : "false";
}

void Writer::null() {
    separate();
    out_ += "null";
}

// Takes part in comma placement like any other value, but the text is not checked: it must be
// exactly one complete JSON value or the output is broken.
void Writer::raw(std::string_view json) {
    separate();
    out_ += json;
}

// The key is written in either case, so readers see an explicit null and not a missing field.
void Writer::field_optional(std::string_view k, const std::optional<std::string>& s) {
    key(k);
    if (s) string(*s);
    else null();
}

}  // namespace core::json

namespace core::json {

// Returns 0 on failure, which is also a valid index, so the caller has to check error() before
// using the result.
std::size_t FieldReader::enumeration(std::string_view key, std::span<const std::string_view> names) {
    if (error_) return 0;
    auto v = f_.required(key);
    if (!v) {
        fail(std::move(v.error()));
        return 0;
    }
    return take(read_enum(**v, names));
}

// A failed read gives nullopt just as absence and null do; only error() tells them apart.
std::optional<std::size_t> FieldReader::optional_enumeration(std::string_view key,
                                                             std::span<const std::string_view> names) {
    if (error_) return std::nullopt;
    const Value* v = f_.get(key);
    if (!v || v->is_null()) return std::nullopt;
    auto idx = read_enum(*v, names);
    if (!idx) {
        fail(std::move(idx.error()));
        return std::nullopt;
    }
    return *idx;
}

}  // namespace core::json
