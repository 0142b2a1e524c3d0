#pragma once
// A small strict JSON reader and writer for the service's own files. Members keep their order and
// duplicates, so each reader decides what a repeated key means.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "winsvc/error.hpp"

namespace winsvc {

struct JsonMember;

struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // the string's value, or a number's text as written
    std::vector<JsonValue> items;
    std::vector<JsonMember> members;

    bool is_string() const { return kind == Kind::String; }
    bool is_object() const { return kind == Kind::Object; }
    // The last member of that name, or null.
    const JsonValue* find(std::string_view key) const;
    // A non-negative integer that fits in 32 bits, written without fraction or exponent.
    std::optional<std::uint32_t> as_u32() const;
    std::optional<std::int64_t> as_i64() const;
};

struct JsonMember {
    std::string key;
    JsonValue value;
};

// Parses one JSON value; only blanks may follow it. Errors say where: "... at line L column C".
Result<JsonValue> parse_json(std::string_view text);

// A JSON string literal, quotes included.
std::string json_quote(std::string_view s);
// Pretty form with two-blank indent (objects and arrays one member per line).
std::string json_write(const JsonValue& v, int indent = 0);

JsonValue json_string(std::string s);
JsonValue json_number(std::int64_t n);
JsonValue json_object(std::vector<JsonMember> members);

bool valid_utf8(std::string_view s);

}  // namespace winsvc
