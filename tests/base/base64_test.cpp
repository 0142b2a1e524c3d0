/*
 * Checks the base64 encoder and the two decoders against fixed texts, a bit-by-bit reference and a
 * round trip. The unpadded decoder gives bytes or nothing; it is tried first on a small table and
 * then with each of the 256 byte values at chosen places, compared with the reference below. The
 * padded decoder also returns an error value, so its cases compare the exact wording made from it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/base64.hpp"

namespace {

base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

TEST(Base64, EncodesBothForms) {
    EXPECT_EQ(base::b64_encode_unpadded(bytes("")), "");
    EXPECT_EQ(base::b64_encode_unpadded(bytes("f")), "Zg");
    EXPECT_EQ(base::b64_encode_unpadded(bytes("fo")), "Zm8");
    EXPECT_EQ(base::b64_encode_unpadded(bytes("foo")), "Zm9v");
    EXPECT_EQ(base::b64_encode_padded(bytes("f")), "Zg==");
    EXPECT_EQ(base::b64_encode_padded(bytes("fo")), "Zm8=");
    EXPECT_EQ(base::b64_encode_padded(bytes("foobar")), "Zm9vYmFy");
    // 32 bytes are ten groups of three and two bytes over: 10 * 4 + 3 = 43 symbols.
    const base::Bytes key(32, 0xAB);
    EXPECT_EQ(base::b64_encode_unpadded(key).size(), 43u);
}

TEST(Base64, UnpaddedDecodeIsStrict) {
    struct Case {
        const char* text;
        bool ok;
    };
    // h is symbol 33, binary 100001; after Z it completes one byte and leaves 0001 over, so Zh is
    // refused where Zg (100000) passes. Zm9 fails in the same way on the low two bits of 9, symbol
    // 61.
    const Case cases[] = {
        {"", true},       {"Zg", true},     {"Zm8", true},   {"Zm9v", true},
        {"Zg==", false},  {"Zm8=", false},  {"Z", false},    {"Zh", false},  // leftover bits set
        {"Zm9", false},   {"Zm9v\n", false}, {"Zm 9v", false}, {"Zm9v-_", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::b64_decode_unpadded(c.text).has_value(), c.ok) << c.text;
    }
    EXPECT_EQ(*base::b64_decode_unpadded("Zm8"), bytes("fo"));
}

// What a strict unpadded decoder must give: bytes for alphabet symbols whose last one leaves no
// set bits over, nothing otherwise.
std::optional<base::Bytes> reference_unpadded(std::string_view text) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // One symbol past the full groups carries six bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    base::Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        const auto at = kAlphabet.find(c);
        if (at == std::string_view::npos) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // bits is now 0, 2 or 4. For Zh the mask is 15 and the leftover is 1, so nothing is returned;
    // with no bits over the mask is 0 and the check passes.
    if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

TEST(Base64, UnpaddedDecodeTakesNoByteOutsideTheAlphabetAnywhere) {
    struct Place {
        const char* what;
        std::string_view text;
        std::size_t at;
    };
    // Every place a symbol can stand: each of a full group's four, the last symbol of a text, and
    // both symbols of a two-symbol tail and the last of a three-symbol tail (leftover bits).
    const Place places[] = {
        {"first of a group", "Zm9vYmFy", 0}, {"second of a group", "Zm9vYmFy", 1},
        {"third of a group", "Zm9vYmFy", 2}, {"fourth of a group", "Zm9vYmFy", 3},
        {"last of the text", "Zm9vYmFy", 7}, {"first of a two-symbol tail", "Zm9vYg", 4},
        {"last of a two-symbol tail", "Zm9vYg", 5}, {"last of a three-symbol tail", "Zm9vYmE", 6},
    };
    for (const auto& place : places) {
        for (int b = 0; b <= 0xFF; ++b) {
            std::string text(place.text);
            text[place.at] = static_cast<char>(b);
            EXPECT_EQ(base::b64_decode_unpadded(text), reference_unpadded(text)) << place.what << ", byte " << b;
        }
    }
    // A byte above 0x7F is no "/": "é8" is not "//8".
    EXPECT_EQ(*base::b64_decode_unpadded("//8"), (base::Bytes{0xFF, 0xFF}));
    // The literal is split because 8 is a hex digit and would join the escape before it.
    EXPECT_FALSE(base::b64_decode_unpadded("\xC3\xA9" "8"));
    // The explicit length keeps the zero byte inside the text; a plain literal would end at it.
    EXPECT_FALSE(base::b64_decode_unpadded(std::string("Zm\0v", 4)));
}

TEST(Base64, PaddedDecodeRoundTripsEveryLength) {
    base::Bytes data;
    // data grows only after the checks, so round n tests length n, from 0 to 69, and each
    // remainder modulo 3 comes up.
    for (int n = 0; n < 70; ++n) {
        const auto text = base::b64_encode_padded(data);
        const auto back = base::b64_decode_padded(text);
        ASSERT_TRUE(back.bytes) << text;
        EXPECT_EQ(*back.bytes, data);
        data.push_back(static_cast<std::uint8_t>(n * 37 + 1));
    }
}

TEST(Base64, PaddedDecodeReportsTheFault) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Offsets count from 0 and symbols are given as byte values: h is 104 at offset 1. In Zg==Zg==
    // the Z after the padding is named, and Zm9vY=== reports all 8 characters, padding included.
    const Case cases[] = {
        {"Zg", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zm9v=", "Invalid padding"},
        {"Zm8==", "Invalid padding"},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Zm*v", "Invalid symbol 42, offset 2."},
        {"Zg==Zg==", "Invalid symbol 90, offset 4."},
        {"Zm9vY", "Invalid input length: 5"},
        {"Zm9vY===", "Invalid input length: 8"},
    };
    for (const auto& c : cases) {
        const auto r = base::b64_decode_padded(c.text);
        ASSERT_FALSE(r.bytes) << c.text;
        ASSERT_TRUE(r.error) << c.text;
        EXPECT_EQ(base::b64_error_text(*r.error), c.error) << c.text;
    }
}

}  // namespace
