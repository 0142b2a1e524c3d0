#pragma once
// Strict JSON reading and compact JSON writing shared by every wire and file format of the
// desktop program.
//
// Reading: `parse` turns one JSON text into an ordered tree. Unlike a sorted DOM it keeps every
// object member in document order, repeated keys included, so readers can refuse duplicates;
// it tells integers (no fraction, no exponent) from floats and keeps integers exact over the full
// i64 and u64 ranges; it refuses anything but whitespace after the value; the nesting limit is a
// parameter. A number too large for a double is refused where it stands, except inside an object
// member: there it is kept, and only reading it fails ("number out of range at line l column c"),
// so a key that a record skips only has to be well-formed. Syntax errors read
// "<what> at line <l> column <c>" (1-based, columns count bytes).
//
// Field access: `ObjectFields` picks the keys a record lists from an object ("duplicate field
// `k`" when a listed key repeats; unlisted keys are skipped, repeated or not) and reads them with
// the wire format's error texts: "missing field `k`", "invalid type: <found>, expected <wanted>",
// "invalid value: integer `n`, expected u32".
//
// Writing: `Writer` appends compact JSON (no blanks) to a string; strings are escaped with
// \" \\ \b \t \n \f \r and \u00xx (lower-case hex) for the other control characters, every other
// character is written as its UTF-8 bytes (invalid UTF-8 in the input becomes U+FFFD, so the output
// is always valid JSON).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace core::json {

struct Position {
    std::size_t line = 1;    // 1-based
    std::size_t column = 1;  // 1-based, in bytes
    friend bool operator==(const Position&, const Position&) = default;
};

// "<what> at line <l> column <c>".
std::string positioned(std::string_view what, Position pos);

enum class Kind { Null, Bool, Integer, Float, String, Array, Object };

struct Member;

// One JSON value. Integers are kept exactly: a non-negative one in `uint_value`, a negative one in
// `int_value` (an integer literal outside i64/u64 is read as a Float). `text` holds a string's
// decoded content, or a number's literal as written.
struct Value {
    Kind kind = Kind::Null;
    bool bool_value = false;
    bool negative = false;         // Integer: true when below zero
    std::uint64_t uint_value = 0;  // Integer, non-negative
    std::int64_t int_value = 0;    // Integer, negative
    double float_value = 0;        // Float
    bool out_of_range = false;     // Float: beyond a double, kept unread inside an object member
    std::string text;              // String content / number literal
    std::vector<Value> items;      // Array
    std::vector<Member> members;   // Object, in document order, duplicates kept
    Position pos;                  // where the value starts

    bool is_null() const { return kind == Kind::Null; }
    bool is_object() const { return kind == Kind::Object; }
    bool is_string() const { return kind == Kind::String; }

    // Exact integer views; nullopt for anything else or out of range.
    std::optional<std::uint64_t> as_u64() const;
    std::optional<std::int64_t> as_i64() const;

    // Members with this key, in document order.
    std::vector<const Value*> find_all(std::string_view key) const;
};

struct Member {
    std::string key;
    Value value;
    Position key_pos;
};

// Parses exactly one JSON value, optionally surrounded by whitespace (blank, tab, line feed,
// carriage return). `max_depth` is the deepest nesting of arrays and objects accepted, a top-level
// object or array being level 1 (so a limit of 127 refuses texts nested 128 deep). Strings must
// be valid UTF-8, raw control characters are refused, \u escapes must pair surrogates correctly.
// Errors: "<what> at line <l> column <c>" pointing at the offending byte, e.g.
// "trailing characters at line 1 column 12", "recursion limit exceeded at line 1 column 129",
// "EOF while parsing an object at line 1 column 7", "expected `,` or `}` at line 2 column 3".
// Recursion is bounded by `max_depth`, so keep it modest (the message formats use 127 or 128).
base::Result<Value> parse(std::string_view text, std::size_t max_depth);

// How a value shows in an "invalid type" text: "string \"abc\"", "integer `-1`",
// "floating point `1.5`", "boolean `true`", "null", "map", "sequence". Long strings are cut.
std::string describe(const Value& v);

// "invalid type: <describe(found)>, expected <expected>"; for a number beyond a double,
// "number out of range at line l column c".
base::Error invalid_type(const Value& found, std::string_view expected);

// The listed fields of one object, checked for duplicates once at construction.
class ObjectFields {
public:
    // Fails with "invalid type: ..., expected <what>" when `object` is not an object, and with
    // "duplicate field `k`" when a listed key stands twice (the first such key in document order).
    static base::Result<ObjectFields> pick(const Value& object, std::vector<std::string_view> keys,
                                           std::string_view what = "a map");

    // The value of a listed key, nullptr when absent.
    const Value* get(std::string_view key) const;

    // Required reads fail with "missing field `k`" when the key is absent; null is a type error.
    // `optional_text` treats null like an absent key.
    base::Result<std::string> text(std::string_view key) const;
    base::Result<std::optional<std::string>> optional_text(std::string_view key) const;
    base::Result<bool> boolean(std::string_view key) const;
    base::Result<std::uint64_t> u64(std::string_view key) const;
    base::Result<std::uint32_t> u32(std::string_view key) const;
    base::Result<std::uint8_t> u8(std::string_view key) const;
    base::Result<std::int32_t> i32(std::string_view key) const;
    base::Result<std::vector<std::string>> text_list(std::string_view key) const;
    // The raw value of a required key ("missing field `k`" when absent).
    base::Result<const Value*> required(std::string_view key) const;

private:
    std::vector<std::pair<std::string_view, const Value*>> fields_;
};

// Reads the fields of one record in order and keeps only the first failure, so a record can be
// built in one braced initialiser (evaluated left to right) and checked once:
//   FieldReader r(fields);
//   Ping p{r.u64("ts")};
//   if (auto e = r.error()) return std::unexpected(*e);
// After a failure every further read returns a default value without looking.
class FieldReader {
public:
    explicit FieldReader(const ObjectFields& fields) : f_(fields) {}

    std::string text(std::string_view key) { return take(f_.text(key)); }
    std::optional<std::string> optional_text(std::string_view key) { return take(f_.optional_text(key)); }
    bool boolean(std::string_view key) { return take(f_.boolean(key)); }
    std::uint64_t u64(std::string_view key) { return take(f_.u64(key)); }
    std::uint32_t u32(std::string_view key) { return take(f_.u32(key)); }
    std::uint8_t u8(std::string_view key) { return take(f_.u8(key)); }
    std::int32_t i32(std::string_view key) { return take(f_.i32(key)); }
    std::vector<std::string> text_list(std::string_view key) { return take(f_.text_list(key)); }
    // Index of a required enumeration value among `names`.
    std::size_t enumeration(std::string_view key, std::span<const std::string_view> names);
    // Same, with null or absence giving nullopt.
    std::optional<std::size_t> optional_enumeration(std::string_view key, std::span<const std::string_view> names);
    // A required value as it stands (nullptr after a failure).
    const Value* value(std::string_view key) {
        const Value* v = take(f_.required(key));
        return v;
    }
    // Records a failure found by the caller (kept only when it is the first).
    void fail(base::Error e) {
        if (!error_) error_ = std::move(e);
    }

    const std::optional<base::Error>& error() const { return error_; }

private:
    template <class T>
    T take(base::Result<T> r) {
        if (error_) return T{};
        if (!r) {
            error_ = std::move(r.error());
            return T{};
        }
        return std::move(*r);
    }

    const ObjectFields& f_;
    std::optional<base::Error> error_;
};

// Typed reads of a single value, with the same error texts as ObjectFields.
base::Result<std::string> read_text(const Value& v);
base::Result<bool> read_bool(const Value& v);
// Unsigned integer up to `max`; `type_name` ("u8", "u32", "u64") names it in errors.
base::Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view type_name);
// Signed integer within [min, max]; `type_name` ("i32", "i64") names it in errors.
base::Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                       std::string_view type_name);

// Enumerations and tags, with the wire format's texts.
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
// "unknown variant `x`, expected one of `a`, `b`, ...".
base::Error unknown_variant(std::string_view found, std::span<const std::string_view> names);
// Index of the string value among `names` ("invalid type" when not a string).
base::Result<std::size_t> read_enum(const Value& v, std::span<const std::string_view> names);
// The tag of a tagged object: `tag_key` must stand exactly once, hold a string and name one of
// `tags`; the result is its index. These errors carry a position ("... at line l column c"), as
// they are found while reading the text: "missing field `t`", "duplicate field `t`",
// "unknown variant ...", "invalid type: ..., expected a string"; a non-object gives
// "invalid type: ..., expected a map".
base::Result<std::size_t> read_tag(const Value& object, std::string_view tag_key,
                                   std::span<const std::string_view> tags);

// Appends the JSON string form of `s` (with quotes) to `out`.
void write_string(std::string& out, std::string_view s);

// Compact JSON writer. Keys and values are appended in call order; the caller owns the order.
//   Writer w; w.begin_object(); w.key("t"); w.string("ping"); w.key("ts"); w.u64(5); w.end_object();
//   w.str() == R"({"t":"ping","ts":5})"
class Writer {
public:
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);
    void string(std::string_view s);
    void u64(std::uint64_t n);
    void i64(std::int64_t n);
    void boolean(bool b);
    void null();
    // Appends an already-encoded JSON value as it stands.
    void raw(std::string_view json);

    // Shorthands for key + value.
    void field(std::string_view k, std::string_view s) { key(k); string(s); }
    void field(std::string_view k, const char* s) { key(k); string(s); }
    void field_u64(std::string_view k, std::uint64_t n) { key(k); u64(n); }
    void field_i64(std::string_view k, std::int64_t n) { key(k); i64(n); }
    void field_bool(std::string_view k, bool b) { key(k); boolean(b); }
    void field_null(std::string_view k) { key(k); null(); }
    // Writes the text, or null when absent.
    void field_optional(std::string_view k, const std::optional<std::string>& s);

    const std::string& str() const& { return out_; }
    std::string str() && { return std::move(out_); }

private:
    void separate();
    std::string out_;
    // One entry per open container: whether the next element needs a comma before it.
    std::vector<bool> need_comma_;
    bool after_key_ = false;
};

}  // namespace core::json
