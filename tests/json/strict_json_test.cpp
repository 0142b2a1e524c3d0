/*
 * Pins down what the strict JSON parser and its companion Writer accept, refuse and print,
 * comparing error texts word for word. Texts go through parse with a nesting limit. The resulting
 * tree is then read directly, through ObjectFields::pick and its typed getters, or through
 * read_tag, which turns a tag string into an index. Syntax errors carry a line and column,
 * read_tag adds one to its own errors, and the getters' type, value and missing-field errors carry
 * none. Results behave like an expected type, so each test checks for success before it looks at
 * the value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/json/strict_json.hpp"

namespace {

using core::json::Kind;
using core::json::ObjectFields;
using core::json::parse;
using core::json::Value;
using core::json::Writer;

// Folds both outcomes into one string, so a single comparison covers them: "<ok>" stands for a
// successful parse, anything else is the error message.
std::string error_of(std::string_view text, std::size_t depth = 128) {
    auto r = parse(text, depth);
    return r ? std::string("<ok>") : r.error().message();
}

// The inner value sits inside the innermost bracket and adds no level of its own: nested(2) gives
// [[1]], which is two levels deep.
std::string nested(std::size_t levels, std::string_view inner = "1") {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(StrictJson, SyntaxErrorsCarryLineAndColumn) {
    // Line and column both start at 1.
    struct Case {
        std::string text;
        std::string error;
    };
    // The column names the byte where parsing could not go on, and for a text that ends too soon
    // it is one past the end, so "" gives column 1 and three spaces give column 4. In {"t":"bye"}
    // {} the first object fills columns 1 to 11 and the second opens at 13. A trailing comma is
    // reported at the closing bracket, not at the comma. A lone surrogate is noticed only after
    // its four hex digits, at column 9, while a number too large for a double is reported where it
    // starts, at column 2.
    const Case cases[] = {
        {R"({"t":"bye"} {})", "trailing characters at line 1 column 13"},
        {"{\"t\":\"bye\"}\n\n x", "trailing characters at line 3 column 2"},
        {"{\n\"a\":tru}", "expected ident at line 2 column 8"},
        {"", "EOF while parsing a value at line 1 column 1"},
        {"   ", "EOF while parsing a value at line 1 column 4"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 7"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {R"([1,])", "trailing comma at line 1 column 4"},
        {R"({a:1})", "key must be a string at line 1 column 2"},
        {R"([01])", "invalid number at line 1 column 3"},
        {R"([1.])", "invalid number at line 1 column 4"},
        {R"([-])", "invalid number at line 1 column 3"},
        {R"(["a\qb"])", "invalid escape at line 1 column 5"},
        {"[\"a\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {R"(["\ud800"])", "lone leading surrogate in hex escape at line 1 column 9"},
        {R"(["\udc00"])", "lone trailing surrogate in hex escape at line 1 column 9"},
        {"[\"\xC3\"]", "invalid unicode code point at line 1 column 3"},
        {"[\"\xC0\xAF\"]", "invalid unicode code point at line 1 column 3"},    // overlong "/"
        {"[\"\xED\xA0\x80\"]", "invalid unicode code point at line 1 column 3"},  // surrogate in UTF-8
        {"[1e400]", "number out of range at line 1 column 2"},
        {"[nul]", "expected ident at line 1 column 5"},
        {"[+1]", "expected value at line 1 column 2"},
        {"{\"a\":1}\x0b", "trailing characters at line 1 column 8"},  // vertical tab is not whitespace
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(StrictJson, SurroundingWhitespaceAccepted) {
    // Space, tab, CR and LF are the whole of JSON's whitespace, and they are allowed on both sides
    // of the value.
    auto v = parse(" \t\r\n{\"a\":[1, 2]}\r\n\t ", 128);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->kind, Kind::Object);
    ASSERT_EQ(v->members.size(), 1u);
    EXPECT_EQ(v->members[0].value.items.size(), 2u);
}

TEST(StrictJson, DepthLimitIsAParameter) {
    // The limit is inclusive: 128 open brackets pass with a limit of 128, and the 1 inside them
    // does not count.
    EXPECT_EQ(error_of(nested(128), 128), "<ok>");
    // The refusal falls on the bracket that exceeds the limit, here the 129th character, so
    // parsing stops before the rest of the text is looked at.
    EXPECT_EQ(error_of(nested(129), 128), "recursion limit exceeded at line 1 column 129");
    EXPECT_EQ(error_of(nested(127), 127), "<ok>");
    EXPECT_EQ(error_of(nested(128), 127), "recursion limit exceeded at line 1 column 128");
    // Far deeper than any limit: refused without running out of stack.
    EXPECT_EQ(error_of(std::string(100000, '['), 128), "recursion limit exceeded at line 1 column 129");
}

// The parser itself does not reject repeated keys. It keeps them in text order, and it is left to
// pick and read_tag to refuse the repeats that matter to them.
TEST(StrictJson, KeepsMembersInOrderWithDuplicates) {
    auto v = parse(R"({"b":1,"a":2,"b":3})", 8);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->members.size(), 3u);
    EXPECT_EQ(v->members[0].key, "b");
    EXPECT_EQ(v->members[1].key, "a");
    EXPECT_EQ(v->members[2].key, "b");
    // Matches come back in document order, so bs[1] is the later "b" with the value 3.
    const auto bs = v->find_all("b");
    ASSERT_EQ(bs.size(), 2u);
    EXPECT_EQ(bs[1]->as_u64(), 3u);
    // The position of a key is that of its opening quote: {"b":1,"a":2, takes up 13 columns, so
    // the third key starts at 14.
    EXPECT_EQ(v->members[2].key_pos, (core::json::Position{1, 14}));
}

// A number is an Integer only when it is written without fraction or exponent and fits u64 or i64.
// Everything else is a Float, even 2000.0 and 2e3 with their whole values, so the integer getters
// yield nothing for them.
TEST(StrictJson, NumbersKeepKindAndExactValue) {
    struct Case {
        const char* text;
        Kind kind;
        std::optional<std::uint64_t> u;
        std::optional<std::int64_t> i;
    };
    // The rows sit on the edges of both ranges. 18446744073709551615 is the u64 maximum and has no
    // i64 reading; one more turns the kind into Float. -9223372036854775808 is the i64 minimum and
    // has no u64 reading; one less is again a Float. -0 counts as zero in both.
    const Case cases[] = {
        {"0", Kind::Integer, 0u, 0},
        {"-0", Kind::Integer, 0u, 0},
        {"18446744073709551615", Kind::Integer, std::numeric_limits<std::uint64_t>::max(), std::nullopt},
        {"9223372036854775807", Kind::Integer, 9223372036854775807u, std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", Kind::Integer, std::nullopt, std::numeric_limits<std::int64_t>::min()},
        {"18446744073709551616", Kind::Float, std::nullopt, std::nullopt},
        {"-9223372036854775809", Kind::Float, std::nullopt, std::nullopt},
        {"2000.0", Kind::Float, std::nullopt, std::nullopt},
        {"2e3", Kind::Float, std::nullopt, std::nullopt},
        {"-1", Kind::Integer, std::nullopt, -1},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text, 1);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(v->kind, c.kind) << c.text;
        EXPECT_EQ(v->as_u64(), c.u) << c.text;
        EXPECT_EQ(v->as_i64(), c.i) << c.text;
        // The spelling of the number is kept as written, which lets error texts quote it exactly,
        // such as `1e0` rather than 1.
        EXPECT_EQ(v->text, c.text);
    }
}

TEST(StrictJson, StringEscapesResolved) {
    auto v = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000z")", 1);
    ASSERT_TRUE(v);
    // The NUL is added as a one-character std::string because a literal converted to std::string
    // ends at its first NUL, which would lose it and the z after it.
    EXPECT_EQ(v->text, std::string("a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80") + std::string(1, '\0') + "z");
}

TEST(StrictJson, FieldReadsWithTheWireFormatsTexts) {
    auto v = parse(R"({"s":"x","n":-1,"f":1.5,"big":4294967296,"b":true,"z":null,"l":["a",1],"o":{}})", 8);
    ASSERT_TRUE(v);
    // A listed name need not be present: "missing" is accepted here, and only reading it as a
    // required field fails.
    auto f = ObjectFields::pick(*v, {"s", "n", "f", "big", "b", "z", "l", "o", "missing"});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->text("missing").error().message(), "missing field `missing`");
    // "invalid type" means the wrong kind of JSON value, while "invalid value" means an integer
    // outside the target range. 4294967296 is 2^32, one above the u32 maximum, so u32 refuses it
    // and u64 takes it.
    EXPECT_EQ(f->u64("s").error().message(), "invalid type: string \"x\", expected u64");
    EXPECT_EQ(f->u64("n").error().message(), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(f->u32("f").error().message(), "invalid type: floating point `1.5`, expected u32");
    EXPECT_EQ(f->u32("big").error().message(), "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(*f->u64("big"), 4294967296u);
    EXPECT_EQ(f->i32("big").error().message(), "invalid value: integer `4294967296`, expected i32");
    EXPECT_EQ(*f->i32("n"), -1);
    EXPECT_EQ(f->text("b").error().message(), "invalid type: boolean `true`, expected a string");
    EXPECT_EQ(f->text("z").error().message(), "invalid type: null, expected a string");
    // Null and an absent key both read as no value here, whereas text above refuses either one.
    // The star unwraps the result, so the comparison is with the optional inside.
    EXPECT_EQ(*f->optional_text("z"), std::nullopt);
    EXPECT_EQ(*f->optional_text("missing"), std::nullopt);
    // The list is checked element by element: "a" passes and the message names the offending 1,
    // not the list.
    EXPECT_EQ(f->text_list("l").error().message(), "invalid type: integer `1`, expected a string");
    EXPECT_EQ(f->boolean("o").error().message(), "invalid type: map, expected a boolean");

    // Here both a and x occur twice, but pick looks for repeats only among the names it was given.
    auto dup = parse(R"({"a":1,"x":1,"x":2,"a":2})", 8);
    EXPECT_EQ(ObjectFields::pick(*dup, {"a"}).error().message(), "duplicate field `a`");
    EXPECT_TRUE(ObjectFields::pick(*dup, {"y"}));  // unlisted repeats are skipped
}

// A number beyond a double inside an object is refused only when read: a skipped key's value only
// has to be well-formed. Outside an object it is refused where it stands.
TEST(StrictJson, OutOfRangeNumbersFailWhenReadNotWhenSkipped) {
    struct Case {
        std::string_view text;
        std::string_view key;  // read as u32; empty: only the listed key "a" is read
        std::string expected;  // the value read, or the error
    };
    // Deferral applies at any depth below an object, as with the array under "skip", and the
    // number's position is kept for the later error: in {"a":1e400} it starts at column 6.
    // Malformed numbers get no such delay, so 1e fails at column 17 even under a skipped key.
    const std::vector<Case> cases = {
        {R"({"a":1,"skip":1e400})", "", "1"},
        {R"({"skip":-1e400,"a":2})", "", "2"},
        {R"({"a":3,"skip":[1e400,{"x":1e-400}]})", "", "3"},
        {R"({"a":4,"skip":{"deeper":{"n":1e999}}})", "", "4"},
        {R"({"a":1e400})", "a", "number out of range at line 1 column 6"},
        {"{\"b\":1,\n \"a\":1e400}", "a", "number out of range at line 2 column 6"},
        {R"({"a":1,"skip":1e})", "", "invalid number at line 1 column 17"},
        {R"({"a":1,"skip":1e400)", "", "EOF while parsing an object at line 1 column 20"},
        {"1e400", "", "number out of range at line 1 column 1"},
        {"[1,1e400]", "", "number out of range at line 1 column 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parse(c.text, 8);
        // Refusals by the parser and by the getter share the expected column, so a row does not
        // say which stage must fail.
        if (!v) {
            EXPECT_EQ(v.error().message(), c.expected);
            continue;
        }
        auto f = ObjectFields::pick(*v, {"a"});
        ASSERT_TRUE(f);
        auto n = f->u32("a");
        EXPECT_EQ(n ? std::to_string(*n) : n.error().message(), c.expected);
        // The remaining checks suit only rows where "a" itself is out of range. There the range
        // error must win over a type mismatch, whichever getter is used.
        if (c.key.empty()) continue;
        EXPECT_EQ(f->text("a").error().message(), c.expected);
        EXPECT_EQ(f->boolean("a").error().message(), c.expected);
    }
    // As a tag or a tagged object it is placed once.
    const std::vector<std::string_view> tags = {"ping"};
    auto tag = parse(R"({"t":1e400})", 8);
    ASSERT_TRUE(tag);
    // read_tag adds a position to its errors, but the range error already has one, so a second "
    // at line" suffix must not appear.
    EXPECT_EQ(core::json::read_tag(*tag, "t", tags).error().message(), "number out of range at line 1 column 6");
    auto inner = parse(R"({"m":1e400})", 8);
    ASSERT_TRUE(inner);
    // The number stands where an object should be, and the range error still takes precedence over
    // "expected a map".
    EXPECT_EQ(core::json::read_tag(inner->members[0].value, "t", tags).error().message(),
              "number out of range at line 1 column 6");
}

TEST(StrictJson, LongStringsAreCutInErrorTexts) {
    // The string is far longer than the 64 characters an error text quotes, so the message stays
    // short whatever the input holds.
    const std::string text = "[\"" + std::string(1000, 'a') + "\"]";
    auto v = parse(text, 2);
    ASSERT_TRUE(v);
    const auto msg = core::json::invalid_type(v->items[0], "u64").message();
    EXPECT_EQ(msg, "invalid type: string \"" + std::string(64, 'a') + "...\", expected u64");
}

TEST(StrictJson, TagReading) {
    const std::vector<std::string_view> tags = {"ping", "pong", "idr"};
    const std::vector<std::string_view> one = {"only"};
    const std::vector<std::string_view> two = {"a", "b"};
    // Reduces a parse error, a tag error or the index found to one string. The index refers to the
    // order of the list passed in, so "idr" in third place gives 2.
    auto idx = [&](std::string_view text, const std::vector<std::string_view>& t) -> std::string {
        auto v = parse(text, 8);
        if (!v) return v.error().message();
        auto r = core::json::read_tag(*v, "t", t);
        return r ? std::to_string(*r) : r.error().message();
    };
    EXPECT_EQ(idx(R"({"x":1,"t":"idr"})", tags), "2");
    // The wording depends on how many tags are known: one is named alone, two are joined by "or",
    // and three or more follow "one of". Matching is case-sensitive.
    EXPECT_EQ(idx(R"({"t":"Ping"})", tags), "unknown variant `Ping`, expected one of `ping`, `pong`, `idr` at line 1 column 6");
    EXPECT_EQ(idx(R"({"t":"x"})", one), "unknown variant `x`, expected `only` at line 1 column 6");
    EXPECT_EQ(idx(R"({"t":"x"})", two), "unknown variant `x`, expected `a` or `b` at line 1 column 6");
    // With no tag to point at, the error takes the start of the object. A repeated tag is reported
    // at its second key, column 13 below, and a wrong value at the value, column 6.
    EXPECT_EQ(idx(R"({"a":1})", tags), "missing field `t` at line 1 column 1");
    EXPECT_EQ(idx(R"({"t":"ping","t":"ping"})", tags), "duplicate field `t` at line 1 column 13");
    EXPECT_EQ(idx(R"({"t":7})", tags), "invalid type: integer `7`, expected a string at line 1 column 6");
    EXPECT_EQ(idx(R"("ping")", tags), "invalid type: string \"ping\", expected a map at line 1 column 1");
}

// The writer places commas and colons itself, so the calls only have to follow the nesting, with a
// key before each value in an object.
TEST(StrictJsonWriter, CompactWithFixedEscapes) {
    Writer w;
    w.begin_object();
    w.field("t", "x");
    // The length of 17 is given explicitly so that the final NUL is part of the string. Control
    // bytes are escaped, while the slash, DEL and the two-byte C3 A9 go out unchanged.
    w.field("s", std::string_view("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9\0", 17));
    w.field_u64("u", std::numeric_limits<std::uint64_t>::max());
    w.field_i64("i", std::numeric_limits<std::int64_t>::min());
    w.field_bool("b", false);
    w.field_null("n");
    // An empty optional is written as null and its key is kept.
    w.field_optional("o", std::nullopt);
    w.key("a");
    w.begin_array();
    w.u64(1);
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.string("");
    w.end_array();
    w.end_object();
    EXPECT_EQ(w.str(),
              "{\"t\":\"x\",\"s\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\\u0000\","
              "\"u\":18446744073709551615,\"i\":-9223372036854775808,\"b\":false,\"n\":null,\"o\":null,"
              "\"a\":[1,{},[],\"\"]}");
}

TEST(StrictJsonWriter, InvalidUtf8BecomesReplacementCharacter) {
    std::string out;
    // The literal is split because a hex escape takes in all hex digits that follow, and b is one.
    // The stray FF and the cut-off C3 each become one U+FFFD, the bytes EF BF BD.
    core::json::write_string(out, "a\xFF" "b\xC3");
    EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
    // The parser refuses raw invalid UTF-8, so this holds only because the writer replaced it.
    EXPECT_TRUE(parse(out, 1));
}

}  // namespace
