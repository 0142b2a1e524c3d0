// Versions, manifests, names, hashes and the status cell.
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/update/update.hpp"

namespace {

using namespace core::update;

TEST(ParseVersion, Table) {
    // Leading lower-case v's are dropped, then each part between dots is trimmed and read as an
    // unsigned 64-bit number, with one plus sign allowed. A part that cannot be read counts as 0
    // and does not spoil the others: "1.2-beta" gives {1, 0}, "V1.2" gives {0, 2}, and
    // 18446744073709551616, one past the largest value, gives 0.
    const std::vector<std::pair<std::string, std::vector<std::uint64_t>>> cases = {
        {"v1.2.3", {1, 2, 3}},   {"vv0.3", {0, 3}},          {"1.2-beta", {1, 0}},
        {"1..2", {1, 0, 2}},      {"", {0}},                  {"+3.0", {3, 0}},
        {"1 . 2", {1, 2}},        {"V1.2", {0, 2}},           {"18446744073709551615", {18446744073709551615ull}},
        {"18446744073709551616.1", {0, 1}}, {"+", {0}},       {"1.+", {1, 0}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_version(text), want) << text;
}

TEST(ParseVersion, NewerThanTheProgram) {
    // Parts are compared as numbers, not as text: 0.10.0 is newer than 0.2.0 because 10 is greater
    // than 2. A further non-zero part also makes a version newer.
    for (const char* newer : {"0.2.1", "0.10.0", "v0.3", "0.2.0.1"}) EXPECT_TRUE(is_newer_version(newer)) << newer;
    // An equal version is not newer, also when written shorter or with a v. An empty text parses
    // as {0} and so never offers an update.
    for (const char* older : {"0.2.0", "0.2", "0.1.99", "", "v0.2.0"}) EXPECT_FALSE(is_newer_version(older)) << older;
}

// The five required keys and nothing else; notes and sig are optional.
constexpr char kGood[] =
    R"({"version":"0.3.0","setup":"setup.exe","setup_sha256":"aa","msi":"p.msi","msi_sha256":"bb"})";

TEST(Manifest, DefaultsAndUnknownKeys) {
    // An unknown key is skipped whatever its value is, here a nested object.
    auto m = parse_manifest(R"({"x":{"y":[1]},"version":"0.3.0","setup":"s","setup_sha256":"a","msi":"m",
                               "msi_sha256":"b","notes":"n"})");
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    EXPECT_EQ(m->notes, "n");
    EXPECT_EQ(m->sig, "");
    EXPECT_TRUE(parse_manifest(kGood).has_value());
}

TEST(Manifest, InvalidRecords) {
    // Each text has one defect. A repeated key is refused even when the key itself would be
    // ignored, and null does not count as an absent key.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not an object", R"(["0.3.0"])"},
        {"listed key twice", R"({"version":"0.3.0","version":"0.4.0","setup":"s","setup_sha256":"a","msi":"m","msi_sha256":"b"})"},
        {"unlisted key twice", R"({"x":1,"x":2,"version":"0.3.0","setup":"s","setup_sha256":"a","msi":"m","msi_sha256":"b"})"},
        {"wrong type", R"({"version":3,"setup":"s","setup_sha256":"a","msi":"m","msi_sha256":"b"})"},
        {"null notes", R"({"notes":null,"version":"0.3.0","setup":"s","setup_sha256":"a","msi":"m","msi_sha256":"b"})"},
        {"trailing text", std::string(kGood) + " x"},
        {"missing key", R"({"version":"0.3.0","setup":"s","setup_sha256":"a","msi":"m"})"},
        {"empty", ""},
    };
    for (const auto& [name, text] : cases) {
        auto m = parse_manifest(text);
        ASSERT_FALSE(m.has_value()) << name;
        // The error starts with the same words for every kind of defect, the empty text included.
        EXPECT_TRUE(m.error().to_string().starts_with("invalid update manifest")) << m.error().to_string();
    }
}

TEST(Manifest, SignedTextIsTheContextAndTheFiveFieldsAsReceived) {
    // The fields go in byte for byte: the space before 0.3.0 and the capitals of "AA" stay, since
    // any tidying would change the signed bytes. Nothing separates the context from the version,
    // and notes and sig are not part of the text.
    Manifest m{" 0.3.0", "notes", "s.exe", "AA", "m.msi", "bb", "sig"};
    EXPECT_EQ(signed_text("ctx-of-18-bytes-xx", m), "ctx-of-18-bytes-xx 0.3.0|s.exe|AA|m.msi|bb");
}

TEST(Manifest, SignatureNeedsAKeyAndSixtyFourPaddedBytes) {
    Manifest m{"0.3.0", "", "s", "a", "m", "b", ""};
    PublicKey key{};
    // Without a key nothing verifies, so a build without one accepts no manifest.
    EXPECT_FALSE(verify_manifest(m, std::nullopt, "tavrune-update-v1:"));
    EXPECT_FALSE(verify_manifest(m, key, "tavrune-update-v1:"));
    // 86 base64 characters carry 516 bits, enough for 64 bytes, yet the text is refused because
    // the closing "==" is required.
    m.sig = std::string(86, 'A');  // 64 bytes unpadded: refused
    EXPECT_FALSE(verify_manifest(m, key, "tavrune-update-v1:"));
    m.sig = std::string(84, 'A') + "==";  // 63 bytes
    EXPECT_FALSE(verify_manifest(m, key, "tavrune-update-v1:"));
}

TEST(InstallerName, Table) {
    // Only ASCII letters, digits, dot, underscore and hyphen pass. Three dots are an ordinary
    // name; only "." and ".." stand for folders.
    for (const char* ok : {"setup.exe", "Tavrune_0.3-x64.msi", "a", ".msi", "..."}) EXPECT_TRUE(is_safe_installer_name(ok)) << ok;
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a b", "ş.exe", "a:b", "%2e"}) {
        EXPECT_FALSE(is_safe_installer_name(bad)) << bad;
    }
}

TEST(Hash, LetterCaseIgnoredNothingTrimmed) {
    const std::string h = sha256_hex("abc");
    EXPECT_EQ(h, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::string upper = h;
    // toupper is undefined for negative values, so the character goes through unsigned char first.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(hash_text_matches(h, upper));
    EXPECT_FALSE(hash_text_matches(h, h + " "));
    // The whole text has to match; a hash that lacks one character is not accepted as a part of
    // the other.
    EXPECT_FALSE(hash_text_matches(h, h.substr(1)));
}

TEST(BaseUrl, SchemeAndAuthorityOfTheSignallingAddress) {
    // wss becomes https, while ws or no scheme at all becomes http. The port stays and the path is
    // cut off.
    EXPECT_EQ(update_base_url("wss://127.0.0.1:8443/ws"), "https://127.0.0.1:8443");
    EXPECT_EQ(update_base_url("ws://10.0.0.5:9000"), "http://10.0.0.5:9000");
    EXPECT_EQ(update_base_url("10.0.0.5:9000/x"), "http://10.0.0.5:9000");
}

TEST(StatusCell, AHolderLeavingByAnExceptionBreaksIt) {
    auto cell = make_update_status();
    EXPECT_EQ(cell->read(), UpdateStatus{});
    set_update_status(*cell, UpdateStatus{UpdateStatus::UpToDate{}});
    EXPECT_EQ(cell->read(), UpdateStatus{UpdateStatus::UpToDate{}});
    try {
        // Declared inside the try block, so that unwinding destroys the holder before the catch
        // block is entered.
        auto held = cell->lock();
        ASSERT_NE(held, nullptr);
        held->value() = UpdateStatus{UpdateStatus::Downloading{"0.3"}};
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(cell->broken());
    // Writing to a broken cell is quietly ignored. Neither this status nor the half-finished
    // Downloading can be read afterwards.
    set_update_status(*cell, UpdateStatus{UpdateStatus::Failed{"x"}});
    EXPECT_EQ(cell->lock(), nullptr);
    EXPECT_FALSE(cell->read().has_value());
}

TEST(StatusCell, AnOrdinaryHolderLeavesItUsable) {
    auto cell = make_update_status();
    { auto held = cell->lock(); }
    try {
        throw std::runtime_error("outside any hold");
    } catch (const std::runtime_error&) {
        // Only a hold that is itself ended by unwinding breaks the cell. A test for a current
        // exception would be wrong, since there is one here although this holder leaves normally.
        auto held = cell->lock();  // taken and released while an exception is being handled
    }
    EXPECT_FALSE(cell->broken());
}

}  // namespace
