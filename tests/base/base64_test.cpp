#include <gtest/gtest.h>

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
    const base::Bytes key(32, 0xAB);
    EXPECT_EQ(base::b64_encode_unpadded(key).size(), 43u);
}

TEST(Base64, UnpaddedDecodeIsStrict) {
    struct Case {
        const char* text;
        bool ok;
    };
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

TEST(Base64, PaddedDecodeRoundTripsEveryLength) {
    base::Bytes data;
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
