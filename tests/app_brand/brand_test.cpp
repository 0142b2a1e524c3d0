/*
 * Checks how a brand of seven text fields is read from JSON text, from an already parsed JSON
 * value and from a trailer at the end of a file, and which server addresses and accent colours are
 * accepted. The table tests run input and expected result pairs through one reader, or through
 * several that must agree. For trailers, one helper builds the bytes and another writes them to a
 * temporary file and reads them back. The fixture at the end appends the same trailer to a copy of
 * a real program and compares the brand which that program prints about itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/brand/brand.hpp"
#include "platform/process.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using app::brand::Brand;

// An executable image, then the brand text, its length field and the magic.
std::string with_trailer(std::string_view image, std::string_view text, std::optional<std::uint32_t> length = {},
                         std::string_view magic = "TAVRBRND") {
    // An explicit length replaces the real text size, so a case can claim more or fewer bytes than
    // it wrote. Without one, the field matches the text.
    const std::uint32_t l = length.value_or(static_cast<std::uint32_t>(text.size()));
    std::string out(image);
    out += text;
    // The length is stored lowest byte first whatever the host's byte order: 0x200001 becomes 01
    // 00 20 00. With the eight-byte default magic, the fixed end of a trailer is 12 bytes.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((l >> (8 * i)) & 0xff);
    out += magic;
    return out;
}

// Writes the content under one fixed name in the directory, so successive calls with the same
// directory reuse the path and each result depends on the latest content alone.
std::optional<Brand> trailer_of(const testsupport::TempDir& dir, const std::string& content) {
    const auto p = dir / "tavrune-remote";
    testsupport::write_text(p, content);
    return app::brand::read_brand_trailer(p);
}

// The values are positional, so they depend on the field order of Brand. The array form of the
// JSON lists its seven strings in this same order, which lets both forms be compared with this one
// value.
Brand full_brand() {
    return Brand{"Acme Destek", "#1e90ff", "iVBORw0KGgo=", "Merhaba", "K7M2QX9P", "Gizlilik", "wss://acme.example/ws"};
}

TEST(BrandJson, Forms) {
    struct Case {
        const char* name;
        std::string text;
        // nullopt means the text was refused as a whole, while Brand{} means it was accepted and
        // every field is empty.
        std::optional<Brand> expected;
    };
    // The array form fills fields from the front, so two strings set name and color, and an eighth
    // entry has no field and refuses the text. A repeated key is refused when it names a brand
    // field, yet tolerated when the key is unknown. White space may follow the value, but nothing
    // else may.
    const Case cases[] = {
        {"every key",
         R"({"name":"Acme Destek","color":"#1e90ff","logo_png":"iVBORw0KGgo=","message":"Merhaba","team":"K7M2QX9P",)"
         R"("privacy":"Gizlilik","server":"wss://acme.example/ws"})",
         full_brand()},
        {"empty object", "{}", Brand{}},
        {"other keys ignored, even twice", R"({"x":1,"x":null,"name":"A"})", Brand{.name = "A"}},
        {"trailing line break", "{\"name\":\"A\"}\n", Brand{.name = "A"}},
        {"array of seven",
         R"(["Acme Destek","#1e90ff","iVBORw0KGgo=","Merhaba","K7M2QX9P","Gizlilik","wss://acme.example/ws"])",
         full_brand()},
        {"array of two", R"(["A","#000000"])", Brand{.name = "A", .color = "#000000"}},
        {"empty array", "[]", Brand{}},
        {"array of eight", R"(["1","2","3","4","5","6","7","8"])", std::nullopt},
        {"array with a number", R"(["A",1])", std::nullopt},
        {"second object", R"({"name":"A"}{})", std::nullopt},
        {"trailing text", R"({"name":"A"} x)", std::nullopt},
        {"key twice", R"({"name":"A","name":"B"})", std::nullopt},
        {"null value", R"({"name":null})", std::nullopt},
        {"number value", R"({"color":123456})", std::nullopt},
        {"null", "null", std::nullopt},
        {"string", R"("Acme")", std::nullopt},
        {"empty text", "", std::nullopt},
        {"broken", R"({"name":"A")", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::brand::read_brand_json(c.text), c.expected) << c.name;
    }
}

TEST(BrandJson, NestingLimit) {
    // The object itself is the first level, so depth - 1 array brackets go inside it: nested(127)
    // holds 126 arrays. The key is unknown to the brand, which leaves the depth as the one thing
    // that can cause a refusal.
    auto nested = [](int depth) {
        std::string inner(static_cast<std::size_t>(depth - 1), '[');
        inner += std::string(static_cast<std::size_t>(depth - 1), ']');
        return "{\"x\":" + inner + "}";
    };
    EXPECT_TRUE(app::brand::read_brand_json(nested(127)));
    EXPECT_FALSE(app::brand::read_brand_json(nested(128)));
}

TEST(BrandTrailer, Cases) {
    // The literal is split because E is a hexadecimal digit: written in one piece, the escape
    // would run on and swallow it.
    const std::string image = "\x7f" "ELF not really an executable image";
    struct Case {
        const char* name;
        std::string content;
        std::optional<Brand> expected;
    };
    // One byte over 2 MiB. With "{}" added there are more bytes before the length field than the
    // case claims, and the claimed range is spaces followed by "{}", which is valid JSON. The
    // refusal can therefore come from the size limit alone.
    const std::string big(0x200001, ' ');
    // The text is the stretch of claimed length just before the length field. Claiming 1 for "{}
    // " selects a single space, which is no JSON value, and claiming 3 for a lone "{}" reaches
    // before the first byte of the file. Eleven bytes are one short of the length field plus
    // magic. The last case shows that team, logo and colour are not validated here.
    const Case cases[] = {
        {"no trailer", image, std::nullopt},
        {"empty file", "", std::nullopt},
        {"eleven bytes", "TAVRBRND123", std::nullopt},
        {"magic alone, length 0", with_trailer("", ""), std::nullopt},
        {"other magic", with_trailer(image, "{}", {}, "TAVRBRNX"), std::nullopt},
        {"empty object", with_trailer(image, "{}"), Brand{}},
        {"only the trailer", with_trailer("", "{}"), Brand{}},
        {"trailing line break", with_trailer(image, "{\"name\":\"A\"}\n"), Brand{.name = "A"}},
        {"second object", with_trailer(image, "{\"name\":\"A\"}{}"), std::nullopt},
        {"key twice", with_trailer(image, R"({"team":"A","team":"B"})"), std::nullopt},
        {"null value", with_trailer(image, R"({"team":null})"), std::nullopt},
        {"array form", with_trailer(image, R"(["A","#00ff00"])"), Brand{.name = "A", .color = "#00ff00"}},
        {"length over 2 MiB", with_trailer(big, "{}", 0x200001), std::nullopt},
        {"length past the file start", with_trailer("", "{}", 3), std::nullopt},
        {"length shorter than the text", with_trailer(image, "{}  ", 1), std::nullopt},
        {"kept as written", with_trailer(image, R"({"team":"anything","logo_png":"not base64","color":"red"})"),
         Brand{.color = "red", .logo_png = "not base64", .team = "anything"}},
    };
    testsupport::TempDir dir;
    for (const auto& c : cases) {
        EXPECT_EQ(trailer_of(dir, c.content), c.expected) << c.name;
    }
    // A text of exactly 2 MiB is read.
    std::string text = "{\"message\":\"" + std::string(0x200000 - 15, 'm') + "\"}";
    // The key, quotes and braces take 14 bytes, so with the message the text is one byte short of
    // 2 MiB. One space, which JSON permits after the value, brings it to the exact limit.
    text += std::string(0x200000 - text.size(), ' ');
    const auto brand = trailer_of(dir, with_trailer(image, text));
    ASSERT_TRUE(brand);
    EXPECT_EQ(brand->message.size(), 0x200000u - 15);
    // A missing file and a directory both give an empty result; an exception would fail the test.
    EXPECT_FALSE(app::brand::read_brand_trailer(dir / "missing"));
    EXPECT_FALSE(app::brand::read_brand_trailer(dir.path()));
}

TEST(BrandServer, RuleForEveryReader) {
    struct Case {
        std::string server;
        bool kept;
    };
    const std::string host_240 = "wss://" + std::string(240, 'a') + ".example";  // 254 bytes
    const Case cases[] = {
        {"wss://acme.example/ws", true},
        {"ws://127.0.0.1:8080", true},
        {"ws://localhost:9000/x", true},
        {"", false},
        {"ws://acme.example:80", false},
        {"ws://127.0.0.1", false},
        {"ws://127.0.0.10:80", false},
        {"ws://localhost.evil.example:80", false},
        {"WSS://acme.example", false},
        {"https://acme.example", false},
        {"wss://user@acme.example", false},
        {"wss://acme.example/@", false},
        {host_240 + "/x", true},
        {"wss://" + std::string(250, 'a'), true},   // 256 bytes
        {"wss://" + std::string(251, 'a'), false},  // 257 bytes
        {"wss://acme.example/a b", false},
        {"wss://acme.example/\t", false},
        {"wss://acme.example\n", false},
        {"wss://acme\u00a0example", false},
        {"wss://acme\u3000example", false},
        {"wss://acme\u2028example", false},
        {"wss://acme\u0085example", false},
        {"wss://acme\u200bexample", true},  // zero-width space is not white space
        {"wss://acme-ö.example", true},
    };
    testsupport::TempDir dir;
    for (const auto& c : cases) {
        // A refused server empties that one field. The brand is still returned with its name,
        // which is why the readers below are asserted to succeed for refused addresses too.
        const std::string expected = c.kept ? c.server : "";
        EXPECT_EQ(app::brand::brand_server_allowed(c.server), c.kept) << c.server;
        nlohmann::json value = {{"name", "Acme"}, {"server", c.server}};
        const auto fetched = app::brand::parse_brand(value, "K7M2QX9P");
        ASSERT_TRUE(fetched) << c.server;
        EXPECT_EQ(fetched->server, expected) << "fetched " << c.server;
        EXPECT_EQ(fetched->name, "Acme");
        // Dumping escapes the tab and line break, so the text stays valid JSON and the reader gets
        // the same characters back to judge.
        const auto cached = app::brand::parse_brand_text(value.dump(), "K7M2QX9P");
        ASSERT_TRUE(cached);
        EXPECT_EQ(cached->server, expected) << "brand.json " << c.server;
        const auto appended = trailer_of(dir, with_trailer("image", value.dump()));
        ASSERT_TRUE(appended);
        EXPECT_EQ(appended->server, expected) << "appended " << c.server;
        EXPECT_EQ(appended->name, "Acme");
    }
}

TEST(ParseBrand, TeamCodeLogoLimitAndForms) {
    nlohmann::json value = {{"name", "Acme"}, {"team", "OTHER123"}, {"logo_png", std::string(1'000'000, 'A')},
                            {"message", "Merhaba"}};
    auto b = app::brand::parse_brand(value, "K7M2QX9P");
    ASSERT_TRUE(b);
    // The team code passed by the caller wins over the one inside the value.
    EXPECT_EQ(b->team, "K7M2QX9P");
    EXPECT_EQ(b->logo_png.size(), 1'000'000u);
    EXPECT_EQ(b->message, "Merhaba");
    // One character over the limit drops the logo but keeps the other fields, unlike a wrong type,
    // which refuses the whole brand.
    value["logo_png"] = std::string(1'000'001, 'A');
    b = app::brand::parse_brand(value, "K7M2QX9P");
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->logo_png.empty());
    EXPECT_EQ(b->name, "Acme");

    // The array has no team entry, and the result still carries the caller's code.
    EXPECT_EQ(app::brand::parse_brand(nlohmann::json::array({"A", "#00ff00"}), "K7M2QX9P"),
              (Brand{.name = "A", .color = "#00ff00", .team = "K7M2QX9P"}));
    EXPECT_FALSE(app::brand::parse_brand(nlohmann::json(nullptr), "K7M2QX9P"));
    EXPECT_FALSE(app::brand::parse_brand(nlohmann::json(5), "K7M2QX9P"));
    EXPECT_FALSE(app::brand::parse_brand(nlohmann::json{{"name", nullptr}}, "K7M2QX9P"));
    EXPECT_FALSE(app::brand::parse_brand(nlohmann::json{{"name", 1}}, "K7M2QX9P"));
    // Text that nlohmann holds but is not UTF-8 does not throw.
    EXPECT_TRUE(app::brand::parse_brand(nlohmann::json{{"name", std::string("\xff")}}, "K7M2QX9P"));
    // Repeated keys can be tested through text alone, since a parsed nlohmann object holds one
    // value per key.
    EXPECT_FALSE(app::brand::parse_brand_text(R"({"name":"A","name":"B"})", "K7M2QX9P"));
    EXPECT_FALSE(app::brand::parse_brand_text("", "K7M2QX9P"));
}

TEST(BrandAccent, ColourRule) {
    using app::brand::Rgb;
    struct Case {
        const char* color;
        Rgb expected;
    };
    // This is the same colour as #5b3df5, so the first case below gives this result whether it is
    // parsed or falls back.
    const Rgb fallback{91, 61, 245};
    // Six characters must follow the #. One leading plus is accepted as part of them, so "+5b3df"
    // is read as the number 0x5b3df and gives 05, b3, df; a minus, a second plus, a space or 0x
    // gives the fallback. The ğ takes two bytes in UTF-8, so that case has the right byte length
    // and fails on its digits.
    const Case cases[] = {
        {"#5b3df5", {91, 61, 245}},  {"#00ff00", {0, 255, 0}},   {"#1e90ff", {30, 144, 255}},
        {"#1E90FF", {30, 144, 255}}, {"#000000", {0, 0, 0}},     {"#+5b3df", {0x05, 0xb3, 0xdf}},
        {"#0x1234", fallback},       {"#5b3df", fallback},       {"5b3df5", fallback},
        {"", fallback},              {"#", fallback},            {"#5b3df55", fallback},
        {"#-5b3df", fallback},       {"# 5b3df", fallback},      {"#5b3df ", fallback},
        {"#++5b3d", fallback},       {"#5b3dfg", fallback},      {"##5b3df", fallback},
        {"#ğ5b3d", fallback},        {"#ffffff", {255, 255, 255}},
    };
    for (const auto& c : cases) EXPECT_EQ(app::brand::brand_accent(c.color), c.expected) << c.color;
}

// A copy of a small program with a brand appended reads it through /proc/self/exe, and still does
// once its file has been removed (the kernel then names it "... (deleted)").
class BrandProbe : public ::testing::Test {
protected:
    // Each call starts from a fresh copy of the probe program, so a trailer from an earlier call
    // in the same test does not remain. The returned path contains a space, which the program must
    // report unchanged.
    fs::path copy_with(const std::string& trailer) {
        const auto p = dir_ / "tavrune destek";
        fs::copy_file(TAVRUNE_BRAND_PROBE, p, fs::copy_options::overwrite_existing);
        std::ofstream out(p, std::ios::binary | std::ios::app);
        out << trailer;
        // Closing flushes the trailer and releases the file before it is run; Linux refuses to
        // execute a file that is still open for writing.
        out.close();
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
    std::string run(const fs::path& p, std::vector<std::string> args = {}) {
        auto r = platform::run_program(p, args);
        EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
        // The expectation above records the failure without stopping, so this return keeps the
        // missing result from being read. The empty string then fails the caller's comparison as
        // well.
        if (!r) return {};
        EXPECT_EQ(r->exit_code, 0);
        return r->output;
    }
    testsupport::TempDir dir_;
};

TEST_F(BrandProbe, PrintsTheAppendedBrand) {
    // The image part is empty because the copied program already supplies those bytes. The server
    // is plain ws to an address that is not loopback, so it must print as empty while the other
    // given fields appear.
    const auto p = copy_with(with_trailer(
        "", R"({"name":"Acme Destek","color":"#1e90ff","team":"K7M2QX9P","server":"ws://10.0.0.5:80","message":"Merhaba"})"));
    EXPECT_EQ(run(p), "exe=" + p.string() +
                          "\nname=Acme Destek\ncolor=#1e90ff\nlogo_png=\nmessage=Merhaba\nteam=K7M2QX9P\nprivacy=\nserver=\n");
}

TEST_F(BrandProbe, WithoutTrailerAndAfterTheFileIsGone) {
    const auto plain = copy_with("");
    EXPECT_EQ(run(plain), "exe=" + plain.string() + "\nnone\n");
    const auto branded = copy_with(with_trailer("", R"({"name":"Acme","server":"wss://acme.example"})"));
    // The exe line must be the original path, without the suffix the kernel adds for a removed
    // file.
    EXPECT_EQ(run(branded, {"--delete-self"}), "exe=" + branded.string() +
                                                   "\nname=Acme\ncolor=\nlogo_png=\nmessage=\nteam=\nprivacy=\n"
                                                   "server=wss://acme.example\n");
    // Confirms that the program really removed itself; otherwise the run above would not have
    // covered the deleted case.
    EXPECT_FALSE(fs::exists(branded));
}

}  // namespace
