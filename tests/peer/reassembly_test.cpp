// Putting a large data-channel text back together from the pieces the SCTP stack hands over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/net/text_reassembly.hpp"

namespace {

using core::net::kMaxDataChannelMessage;
using core::net::kPartialPieceMin;
using core::net::TextReassembly;

// {"t":"clip","text":"<fill...>"} of exactly `size` bytes.
std::string clip(std::size_t size, std::string_view fill = "x") {
    // The head is 20 bytes and the tail 2, so `size` must be at least 22: the subtraction below is
    // unsigned and would wrap. clip(200'000) thus carries a body of 199,978 bytes.
    const std::string head = R"({"t":"clip","text":")";
    const std::string tail = R"("})";
    std::string body;
    while (body.size() + head.size() + tail.size() < size) body += fill;
    // The loop may overshoot by part of a `fill`, and this trims to the exact size. With an escape
    // in `fill` the cut must not leave a lone backslash, which would escape the closing quote. For
    // the 7-byte fill used at 150'000 the body is 149,978 = 21,425 * 7 + 3 bytes, so it ends in
    // \"} with the escape whole.
    body.resize(size - head.size() - tail.size());
    return head + body + tail;
}

// `text` cut at the given offsets.
std::vector<std::string> cut(const std::string& text, std::vector<std::size_t> at) {
    // Offsets count from the start of `text` and must ascend. N offsets give N + 1 pieces, the
    // last being the rest: cut("abcdef", {2, 5}) gives "ab", "cde", "f".
    std::vector<std::string> out;
    std::size_t from = 0;
    for (auto to : at) {
        out.push_back(text.substr(from, to - from));
        from = to;
    }
    out.push_back(text.substr(from));
    return out;
}

// What one push() or take() gave back. The defaulted comparison covers the flag too, so a text
// given up at the cap does not pass for a completed one.
struct Delivered {
    std::string text;
    bool gave_up = false;
    friend bool operator==(const Delivered&, const Delivered&) = default;
};

struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<Delivered> want;  // in order, after all pieces
    // What pending() must report once the pieces are through; 0 means nothing is left waiting.
    std::size_t held_after = 0;
};

std::vector<Case> cases() {
    const auto big = clip(200'000);
    // Its last byte both completes the value and reaches the cap. The cases expect it without
    // `gave_up`, so completeness has to win over the cap.
    const auto at_cap = clip(kMaxDataChannelMessage);
    // Quotes and closing brackets inside the string, escaped or plain: none of them ends the value.
    const auto tricky = clip(150'000, R"(\"}]\\{)");
    // The cut at kPartialPieceMin leaves ten bytes for the second piece: six b's, two backslashes,
    // the quote and the brace. The backslashes pair up, so the quote really closes the string.
    const auto backslash_end = R"({"a":")" + std::string(kPartialPieceMin, 'b') + R"(\\"})";
    // The string stays open, so quotes in a later piece change its state. Of {"k":"}"} the first
    // quote closes it, the second opens another, the third closes that, and the brace right behind
    // ends the held object, although the piece is also a whole value by itself.
    const std::string open_only = "{\"t\":\"clip\",\"text\":\"" + std::string(kPartialPieceMin, 'n');
    const std::string filler(kPartialPieceMin, 'n');
    std::vector<Case> out = {
        {"a small text is whole as it is", {R"({"t":"ping","ts":1})"}, {{R"({"t":"ping","ts":1})"}}},
        {"a small piece that does not close is still whole", {R"({"t":"clip","text":")"}, {{R"({"t":"clip","text":")"}}},
        {"a large text that is not JSON is whole", {std::string(kPartialPieceMin + 10, 'z')},
         {{std::string(kPartialPieceMin + 10, 'z')}}},
        {"a large whole value in one piece", {big}, {{big}}},
        {"split at the partial-delivery point", cut(big, {kPartialPieceMin, 2 * kPartialPieceMin, 3 * kPartialPieceMin}), {{big}}},
        {"split just before the closing brace", cut(big, {kPartialPieceMin, big.size() - 1}), {{big}}},
        {"split between the closing quote and brace", cut(big, {kPartialPieceMin, big.size() - 2}), {{big}}},
        {"a cap-sized text in cap-sized steps", cut(at_cap, {kPartialPieceMin, 2 * kPartialPieceMin, 3 * kPartialPieceMin}),
         {{at_cap}}},
        {"escapes and brackets inside the string", cut(tricky, {kPartialPieceMin, 100'001}), {{tricky}}},
        {"an escape split across two pieces", cut(tricky, {tricky.find('\\', kPartialPieceMin) + 1}),
         {{tricky}}},
        {"an escaped backslash ends before the quote", cut(backslash_end, {kPartialPieceMin}), {{backslash_end}}},
        {"the next text after a joined one stands alone", [&] {
             // The second piece completes the value and delivers it, so the small text that
             // follows finds nothing held to join or wait for.
             auto p = cut(big, {kPartialPieceMin});
             p.push_back(R"({"t":"idr"})");
             return p;
         }(),
         {{big}, {R"({"t":"idr"})"}}},
        {"a value that never completes is held below the cap", {open_only, filler, filler}, {},
         open_only.size() + 2 * filler.size()},
        // Under load the stack hands over the text sent after a large one before the large one's
        // last piece (seen: three pieces of 66304 bytes, the small text, then the last 63232).
        {"a small text handed over before the last piece comes after the large one",
         [&] {
             auto p = cut(at_cap, {66'304, 2 * 66'304, 3 * 66'304});
             // Inserting before end() - 1 puts the small text between the third large piece and
             // the last. It is a whole value and does not close the held one, so it is set aside
             // until that is delivered.
             p.insert(p.end() - 1, R"({"t":"idr"})");
             return p;
         }(),
         {{at_cap}, {R"({"t":"idr"})"}}},
        {"several small texts wait in their order",
         [&] {
             auto p = cut(big, {kPartialPieceMin, 2 * kPartialPieceMin});
             p.insert(p.end() - 1, {R"({"t":"idr"})", " [1,2] ", R"({"t":"ping","ts":7})"});
             return p;
         }(),
         {{big}, {R"({"t":"idr"})"}, {" [1,2] "}, {R"({"t":"ping","ts":7})"}}},
        {"a small piece that closes the held text is its last piece, whole value or not",
         {open_only, R"({"k":"}"})"}, {{open_only + R"({"k":"}"})"}}},
        {"a small piece that is not one whole value belongs to the held text",
         [&] {
             auto p = cut(big, {kPartialPieceMin, 2 * kPartialPieceMin});
             // One has text after its value, the other is left open, so neither can stand alone.
             // Together they bring six quotes, an even number, which leaves the string open as
             // before, and the joined text still ends at the last brace of `big`.
             p.insert(p.end() - 1, {R"({"t":"idr"} x)", R"({"t")"});
             return p;
         }(),
         {{big.substr(0, 2 * kPartialPieceMin) + R"({"t":"idr"} x{"t")" + big.substr(2 * kPartialPieceMin)}}},
        {"texts waiting behind a held one count toward the cap, and come after it",
         {open_only, R"({"t":"idr"})", filler, filler, filler},
         {{open_only + filler + filler + filler, true}, {R"({"t":"idr"})"}}},
    };
    // A value that never completes: what has arrived is given up at the cap, and the next text
    // starts afresh.
    {
        std::vector<std::string> pieces = {open_only};
        std::string joined = open_only;
        // Stops while one more filler would reach the cap, so the remainder computed next cannot
        // go negative.
        while (joined.size() + filler.size() < kMaxDataChannelMessage) {
            pieces.push_back(filler);
            joined += filler;
        }
        const std::string last(kMaxDataChannelMessage - joined.size() - 1, 'n');
        pieces.push_back(last);  // one byte short of the cap: still held
        joined += last;
        // `pieces` is copied here, before the byte that reaches the cap is added for the second
        // case.
        Case held{"one byte short of the cap is still held", pieces, {}, joined.size()};
        out.push_back(held);
        pieces.push_back("n");
        joined += "n";
        pieces.push_back(R"({"t":"idr"})");
        out.push_back(Case{"at the cap it is given up, and the next text is whole", pieces,
                           {{joined, true}, {R"({"t":"idr"})"}}});
    }
    return out;
}

TEST(TextReassembly, Table) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        TextReassembly r;
        std::vector<Delivered> got;
        for (const auto& p : c.pieces) {
            // One push can release several texts: the joined one first, then those that waited
            // behind it, fetched by take() until it has none.
            for (auto whole = r.push(p); whole; whole = r.take()) got.push_back({std::move(whole->text), whole->gave_up});
        }
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Comparing lengths first, and the texts through a plain bool, keeps a mismatch from
            // printing hundreds of kilobytes.
            EXPECT_EQ(got[i].text.size(), c.want[i].text.size()) << "delivery " << i;
            EXPECT_TRUE(got[i] == c.want[i]) << "delivery " << i;
        }
        EXPECT_EQ(r.pending(), c.held_after);
    }
}

TEST(TextReassembly, JsonValueComplete) {
    using core::net::json_value_complete;
    // Brackets count outside strings alone and must match in kind, so [1,2} fails. Space around
    // the value is allowed, while empty text and a bare string are not complete. In {"a":"\"} the
    // quote is escaped and the string is still open.
    const std::vector<std::pair<std::string, bool>> table = {
        {R"({"a":1})", true},
        {R"(  [1,[2]]  )", true},
        {R"({"a":"}"})", true},
        {R"({"a":"})", false},
        {R"({"a":"\"}")", false},
        {R"({"a":"\\"})", true},
        {R"({"a":[1,2})", false},
        {"", false},
        {"\"}\"", false},
    };
    for (const auto& [text, want] : table) EXPECT_EQ(json_value_complete(text), want) << text;
}

}  // namespace
