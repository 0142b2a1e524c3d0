/*
 * Reads JSON text into a tree of JsonValue and writes such a tree back. parse_json runs a one-use
 * Parser, a recursive descent over one shared position: value picks a reader by the first
 * character, and array and object call value again one level deeper. Each reader starts on its own
 * first character and, on success, leaves the position just past its last; blanks around values
 * are skipped by the callers. Numbers keep their source text, so as_i64 and as_u32 convert on
 * demand and json_write returns them unchanged.
 */
#include "winsvc/json.hpp"

#include <charconv>

namespace winsvc {
namespace {

// Bounds the recursion of value, array and object, so deeply nested input gives an error instead
// of exhausting the stack. The outermost value has depth 0, and a value at depth 128 is still
// accepted.
constexpr int kMaxDepth = 128;

// Holds a view, not a copy, so the text must outlive the parser. The position does not pass the
// end of the text, which the subtraction in hex4 and the substr calls rely on.
class Parser {
public:
    explicit Parser(std::string_view t) : t_(t) {}

    Result<JsonValue> document() {
        skip_ws();
        auto v = value(0);
        if (!v) return v;
        skip_ws();
        // Anything but blanks after the value is an error, so two values in a row are refused.
        if (pos_ != t_.size()) return error("trailing characters");
        return v;
    }

private:
    std::unexpected<Error> error(std::string_view what) const {
        std::size_t line = 1, col = 1;
        for (std::size_t i = 0; i < pos_ && i < t_.size(); ++i) {
            if (t_[i] == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        return fail("{} at line {} column {}", what, line, col);
    }

    bool at_end() const { return pos_ >= t_.size(); }
    // Needs at_end() to be false; it does no check of its own.
    char peek() const { return t_[pos_]; }

    void skip_ws() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
    }

    Result<JsonValue> value(int depth) {
        if (depth > kMaxDepth) return error("recursion limit exceeded");
        if (at_end()) return error("EOF while parsing a value");
        switch (peek()) {
            case '{': return object(depth);
            case '[': return array(depth);
            case '"': {
                auto s = string();
                if (!s) return std::unexpected(s.error());
                JsonValue v;
                v.kind = JsonValue::Kind::String;
                v.text = std::move(*s);
                return v;
            }
            case 't': return literal("true", JsonValue::Kind::Bool, true);
            case 'f': return literal("false", JsonValue::Kind::Bool, false);
            case 'n': return literal("null", JsonValue::Kind::Null, false);
            // Any other character ends up here, so stray text such as a "]" after a comma is
            // reported by number() as "expected value".
            default: return number();
        }
    }

    Result<JsonValue> literal(std::string_view word, JsonValue::Kind kind, bool b) {
        // substr shortens itself at the end of the text, so a cut-off "tru" simply fails to match.
        // In "truex" the word matches and the caller rejects the "x" left over.
        if (t_.substr(pos_, word.size()) != word) return error("expected value");
        pos_ += word.size();
        JsonValue v;
        v.kind = kind;
        v.boolean = b;
        return v;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Checks the grammar only and converts nothing, so a number of any length is accepted here;
    // range is a matter for as_i64.
    Result<JsonValue> number() {
        const std::size_t start = pos_;
        if (!at_end() && peek() == '-') ++pos_;
        if (at_end() || !digit(peek())) return error("expected value");
        // A leading zero stands alone: in "01" the number ends after "0", and the caller then
        // fails on the "1".
        if (peek() == '0') {
            ++pos_;
        } else {
            while (!at_end() && digit(peek())) ++pos_;
        }
        if (!at_end() && peek() == '.') {
            ++pos_;
            if (at_end() || !digit(peek())) return error("invalid number");
            while (!at_end() && digit(peek())) ++pos_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (at_end() || !digit(peek())) return error("invalid number");
            while (!at_end() && digit(peek())) ++pos_;
        }
        JsonValue v;
        v.kind = JsonValue::Kind::Number;
        v.text = std::string(t_.substr(start, pos_ - start));
        return v;
    }

    // Reads exactly four hex digits, most significant first, shifting the value by four bits for
    // each: "00e9" gives 0xE9.
    Result<unsigned> hex4() {
        if (t_.size() - pos_ < 4) return error("EOF while parsing a string");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = t_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
            else return error("invalid escape");
        }
        return v;
    }

    // Encodes one code point in one to four bytes: the first byte carries the length and the top
    // bits, each further byte six bits. 0xE9 becomes C3 A9. The caller must have ruled out
    // surrogates, which would give invalid UTF-8.
    static void put_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }

    Result<std::string> string() {
        ++pos_;  // opening quote
        std::string out;
        // Remembers where the raw text begins, so that its bytes can be checked as UTF-8 in one
        // pass after the closing quote.
        const std::size_t raw_start = pos_;
        for (;;) {
            if (at_end()) return error("EOF while parsing a string");
            const char c = peek();
            if (c == '"') {
                ++pos_;
                break;
            }
            // The cast matters where char is signed: without it, bytes from 0x80 up would be
            // negative and be taken for control characters.
            if (static_cast<unsigned char>(c) < 0x20) return error("control character while parsing a string");
            if (c != '\\') {
                out += c;
                ++pos_;
                continue;
            }
            ++pos_;
            if (at_end()) return error("EOF while parsing a string");
            const char e = t_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    auto hi = hex4();
                    if (!hi) return std::unexpected(hi.error());
                    unsigned cp = *hi;
                    // A low surrogate is valid only as the second half of a pair, which the next
                    // branch reads.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (t_.substr(pos_, 2) != "\\u") return error("unexpected end of hex escape");
                        pos_ += 2;
                        auto lo = hex4();
                        if (!lo) return std::unexpected(lo.error());
                        if (*lo < 0xDC00 || *lo > 0xDFFF) return error("lone leading surrogate in hex escape");
                        // Each half carries ten bits. For D83D and DE00: 0x10000 + (0x3D << 10) +
                        // 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
                    }
                    put_utf8(out, cp);
                    break;
                }
                default: return error("invalid escape");
            }
        }
        // The position is already past the closing quote, hence the -1. Escapes are plain ASCII
        // and put_utf8 writes valid sequences, so checking the raw text covers the result too. The
        // reported position is the string's end, not the bad byte.
        if (!valid_utf8(t_.substr(raw_start, pos_ - 1 - raw_start))) return error("invalid unicode code point");
        return out;
    }

    Result<JsonValue> array(int depth) {
        ++pos_;
        JsonValue v;
        v.kind = JsonValue::Kind::Array;
        skip_ws();
        // The empty array is handled before the loop, because inside it a value must follow; this
        // is also why "[1,]" is refused.
        if (!at_end() && peek() == ']') {
            ++pos_;
            return v;
        }
        for (;;) {
            skip_ws();
            auto item = value(depth + 1);
            if (!item) return item;
            v.items.push_back(std::move(*item));
            skip_ws();
            if (at_end()) return error("EOF while parsing a list");
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                return v;
            }
            return error("expected `,` or `]`");
        }
    }

    Result<JsonValue> object(int depth) {
        ++pos_;
        JsonValue v;
        v.kind = JsonValue::Kind::Object;
        skip_ws();
        if (!at_end() && peek() == '}') {
            ++pos_;
            return v;
        }
        for (;;) {
            skip_ws();
            if (at_end()) return error("EOF while parsing an object");
            if (peek() != '"') return error("key must be a string");
            auto key = string();
            if (!key) return std::unexpected(key.error());
            skip_ws();
            if (at_end() || peek() != ':') return error("expected `:`");
            ++pos_;
            skip_ws();
            auto item = value(depth + 1);
            if (!item) return item;
            // Repeated keys are all appended, in source order; find() settles which one counts.
            v.members.push_back(JsonMember{std::move(*key), std::move(*item)});
            skip_ws();
            if (at_end()) return error("EOF while parsing an object");
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                return v;
            }
            return error("expected `,` or `}`");
        }
    }

    std::string_view t_;
    std::size_t pos_ = 0;
};

}  // namespace

// Goes through all members without stopping early, so that a later duplicate wins. On a value that
// is not an object the list is empty and the result is null.
const JsonValue* JsonValue::find(std::string_view key) const {
    const JsonValue* found = nullptr;
    for (const auto& m : members) {
        if (m.key == key) found = &m.value;
    }
    return found;
}

std::optional<std::int64_t> JsonValue::as_i64() const {
    if (kind != Kind::Number) return std::nullopt;
    std::int64_t n = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first character it cannot use, so the end check refuses "1.0" and
    // "1e3", which would otherwise read as 1. Values outside 64 bits fail through ec.
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return n;
}

std::optional<std::uint32_t> JsonValue::as_u32() const {
    const auto n = as_i64();
    // Compared as a 64-bit number before narrowing: 4294967295 passes, while 4294967296 is refused
    // instead of wrapping to 0.
    if (!n || *n < 0 || *n > 0xFFFFFFFFll) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

Result<JsonValue> parse_json(std::string_view text) { return Parser(text).document(); }

// Takes the length from the lead byte, gathers six bits from each following byte, then checks the
// resulting code point. Empty input is valid.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        unsigned cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size()) return false;
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Each length has a lowest code point. C0 80 decodes to 0, which belongs in one byte, so
        // it is refused.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;  // overlong
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// Escapes quotes, backslashes and control characters; bytes from 0x80 up are copied as they are,
// so the output is valid UTF-8 only if the input is.
std::string json_quote(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// indent is the column of the line the value starts on. The caller has already written that line's
// blanks, so only members and the closing bracket are padded here: an array inside a top-level
// object gets indent 2, its items 4 blanks and its "]" 2.
std::string json_write(const JsonValue& v, int indent) {
    const std::string pad(static_cast<std::size_t>(indent + 2), ' ');
    const std::string close_pad(static_cast<std::size_t>(indent), ' ');
    switch (v.kind) {
        case JsonValue::Kind::Null: return "null";
        case JsonValue::Kind::Bool: return v.boolean ? "true" : "false";
        case JsonValue::Kind::Number: return v.text;
        case JsonValue::Kind::String: return json_quote(v.text);
        case JsonValue::Kind::Array: {
            if (v.items.empty()) return "[]";
            std::string out = "[\n";
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                out += pad + json_write(v.items[i], indent + 2);
                out += i + 1 < v.items.size() ? ",\n" : "\n";
            }
            return out + close_pad + "]";
        }
        case JsonValue::Kind::Object: {
            if (v.members.empty()) return "{}";
            std::string out = "{\n";
            for (std::size_t i = 0; i < v.members.size(); ++i) {
                out += pad + json_quote(v.members[i].key) + ": " + json_write(v.members[i].value, indent + 2);
                out += i + 1 < v.members.size() ? ",\n" : "\n";
            }
            return out + close_pad + "}";
        }
    }
    return "null";
}

JsonValue json_string(std::string s) {
    JsonValue v;
    v.kind = JsonValue::Kind::String;
    v.text = std::move(s);
    return v;
}

// Stores decimal text, the same form the parser keeps, so as_i64 reads the number back.
JsonValue json_number(std::int64_t n) {
    JsonValue v;
    v.kind = JsonValue::Kind::Number;
    v.text = std::to_string(n);
    return v;
}

JsonValue json_object(std::vector<JsonMember> members) {
    JsonValue v;
    v.kind = JsonValue::Kind::Object;
    v.members = std::move(members);
    return v;
}

}  // namespace winsvc
