/*
 * Checks the identity a device uses towards the relay: the form of its id, its Ed25519 key, the
 * unpadded base64 text of keys, and the file that keeps the key between starts. The key file tests
 * plant something at the path, call load_or_create_key, and read its flags together with what is
 * then on disk. They share one known key text, so its public key tells a loaded key from a newly
 * made one. In these cases a key comes back even when the file is unusable; "replaced" and
 * "stored" tell the caller what happened.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "proto/relay/device_key.hpp"
#include "reference.hpp"
#include "tests/support/test_support.hpp"

namespace {

using proto::relay::check_id;
using reftest::from_hex;
using reftest::to_hex;

TEST(CheckId, AcceptsNineDigitsNotStartingWithZero) {
    struct Case {
        const char* text;
        bool ok;
    };
    // The last text has nine Arabic-Indic digits, which take 18 bytes in UTF-8, so only ASCII
    // digits count. Several refused texts are exactly nine bytes long, so a length check alone
    // would let them through.
    const Case cases[] = {
        {"123456789", true}, {"999999999", true},  {"100000000", true},   {"012345678", false},
        {"12345678", false}, {"1234567890", false}, {"1234 5678", false}, {"12345678a", false},
        {"", false},         {" 12345678", false},  {"123-456-7", false}, {"١٢٣٤٥٦٧٨٩", false},
    };
    for (const auto& c : cases) EXPECT_EQ(check_id(c.text), c.ok) << c.text;
}

// RFC 8032, section 7.1, test 2 (one-byte message 0x72).
TEST(DeviceKey, DerivesAndSignsAsRfc8032) {
    const auto seed = from_hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
    // The fixed-size span does not check its source, so the seed must hold 32 bytes; its 64 hex
    // digits give exactly that.
    const auto key = proto::relay::device_key_from_bytes(std::span<const std::uint8_t, 32>(seed.data(), 32));
    EXPECT_EQ(to_hex({key.public_key().begin(), key.public_key().end()}),
              "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    const std::uint8_t msg[] = {0x72};
    const auto sig = key.sign(msg);
    EXPECT_EQ(to_hex({sig.begin(), sig.end()}),
              "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
              "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    EXPECT_TRUE(proto::relay::verify_signature(key.public_key(), msg, sig));
    auto bad = sig;
    // One flipped bit in the signature is enough for it to be refused.
    bad[0] ^= 1;
    EXPECT_FALSE(proto::relay::verify_signature(key.public_key(), msg, bad));
    EXPECT_EQ(key.public_key_b64(), "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw");
}

TEST(DeviceKey, GeneratedKeysDiffer) {
    const auto a = proto::relay::generate_device_key();
    const auto b = proto::relay::generate_device_key();
    EXPECT_NE(a.secret(), b.secret());
    EXPECT_NE(a.public_key(), b.public_key());
}

TEST(DecodeB64, RefusesPaddingAndStrayBits) {
    // Three characters carry 18 bits for two bytes, which leaves two spare bits that must be zero.
    EXPECT_EQ(*proto::relay::decode_b64("Zm8"), reftest::bytes("fo"));
    EXPECT_FALSE(proto::relay::decode_b64("Zm8="));
    // "8" stands for 111100 and "9" for 111101, so this text sets a spare bit. Accepting it would
    // give the same bytes two spellings.
    EXPECT_FALSE(proto::relay::decode_b64("Zm9"));
    // "-" and "_" belong to the URL-safe alphabet, not the standard one used here.
    EXPECT_FALSE(proto::relay::decode_b64("Zm-_"));
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters.
    EXPECT_EQ(proto::relay::encode_key_b64(std::vector<std::uint8_t>(32, 0)).size(), 43u);
}

// The key text of the RFC seed above.
constexpr const char* kKeyText = "TM0Imyj/ltqdtsNG7BFOD1uKMZ81q6Yk2oz27U+4pvs";

mode_t file_mode(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits, so the result compares directly with 0600. If stat fails,
    // the zeroed struct gives 0 and the failure is already recorded.
    return st.st_mode & 07777;
}

TEST(KeyFile, LoadsTheKeyTextWithBlanksAroundIt) {
    // Each blank is put on both sides of the key. The last two are the no-break and the
    // ideographic space, so trimming has to know Unicode blanks and not just ASCII ones.
    const char* contents[] = {"", "\n", "\r\n", "  ", "\t\n ", "\u00a0", "\u3000\n"};
    for (const char* around : contents) {
        testsupport::TempDir dir;
        const auto path = dir / "host.key";
        const std::string text = std::string(around) + kKeyText + around;
        testsupport::write_text(path, text);
        const auto loaded = proto::relay::load_or_create_key(path);
        EXPECT_EQ(loaded.key.public_key_b64(), "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw") << text;
        EXPECT_FALSE(loaded.replaced);
        EXPECT_EQ(testsupport::read_text(path), text) << "a loaded key file is left as it is";
    }
}

TEST(KeyFile, ReplacesAnythingButOneKeyText) {
    const std::string valid = kKeyText;
    // The "!!!" case keeps the right length of 43, so only the alphabet check can catch it. A
    // blank inside the key is not trimmed away as one around it is. An empty file counts as
    // replaced, unlike a missing one.
    const std::string cases[] = {
        valid + "=",                 // padding
        proto::relay::encode_key_b64(std::vector<std::uint8_t>(31, 7)),  // 42 characters
        proto::relay::encode_key_b64(std::vector<std::uint8_t>(33, 7)),  // 44 characters
        valid.substr(0, 40) + "!!!", // outside the alphabet
        valid + "\xff",              // not UTF-8
        valid.substr(0, 20) + " " + valid.substr(20),
        "",
    };
    for (const auto& text : cases) {
        testsupport::TempDir dir;
        const auto path = dir / "viewer.key";
        testsupport::write_text(path, text);
        const auto loaded = proto::relay::load_or_create_key(path);
        EXPECT_TRUE(loaded.replaced) << text;
        EXPECT_TRUE(loaded.stored);
        // Some cases contain the whole valid key, so this also shows that no part of a bad file is
        // salvaged.
        EXPECT_NE(loaded.key.public_key_b64(), "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw");
        const auto stored = testsupport::read_text(path);
        EXPECT_EQ(stored, proto::relay::encode_key_b64(loaded.key.secret()));
        EXPECT_EQ(stored.size(), 43u);
        EXPECT_EQ(file_mode(path), 0600u);
    }
}

TEST(KeyFile, CreatesMissingFileAndFolders) {
    testsupport::TempDir dir;
    const auto path = dir / "a" / "b" / "host.key";
    const auto first = proto::relay::load_or_create_key(path);
    EXPECT_FALSE(first.replaced) << "a missing file is a first start, not a replacement";
    EXPECT_TRUE(first.stored);
    EXPECT_EQ(file_mode(path), 0600u);
    const auto stored = testsupport::read_text(path);
    EXPECT_EQ(stored.size(), 43u);
    EXPECT_EQ(stored.find('\n'), std::string::npos);
    // The second call has to read back what the first one wrote; a key made anew would change the
    // device's identity at each start.
    const auto again = proto::relay::load_or_create_key(path);
    EXPECT_EQ(again.key.secret(), first.key.secret());
    EXPECT_FALSE(again.replaced);
}

TEST(KeyFile, UnwritablePathStillGivesAKey) {
    testsupport::TempDir dir;
    testsupport::write_text(dir / "file", "x");
    // The parent is a plain file, so neither the folder nor the key can be made.
    const auto loaded = proto::relay::load_or_create_key(dir / "file" / "host.key");
    EXPECT_FALSE(loaded.stored);
    EXPECT_FALSE(loaded.replaced);
    EXPECT_EQ(proto::relay::encode_key_b64(loaded.key.secret()).size(), 43u);
}

TEST(KeyFile, AFolderInPlaceOfTheFileCountsAsReplaced) {
    testsupport::TempDir dir;
    std::filesystem::create_directory(dir / "host.key");
    const auto loaded = proto::relay::load_or_create_key(dir / "host.key");
    // "replaced" says that something unusable was in the key's place, not that the new key reached
    // the disk, so callers need to look at "stored" too.
    EXPECT_TRUE(loaded.replaced);
    EXPECT_FALSE(loaded.stored);
}

TEST(KeyFile, BlanksUpToTheCapStillLoadAndMoreIsNoKeyFile) {
    for (const std::size_t size : {proto::relay::kKeyFileLimit, proto::relay::kKeyFileLimit + 1}) {
        testsupport::TempDir dir;
        const auto path = dir / "host.key";
        // The key text takes 43 bytes and line feeds fill the file up to exactly the wanted size.
        // One byte over the limit is refused although trimming would leave a valid key.
        testsupport::write_text(path, std::string(kKeyText) + std::string(size - 43, '\n'));
        const auto loaded = proto::relay::load_or_create_key(path);
        EXPECT_EQ(loaded.replaced, size > proto::relay::kKeyFileLimit) << size;
    }
}

// What takes the key file's place: every one is replaced by a new key at once, without a wait for
// a writer and without reading more than a key file holds.
TEST(KeyFile, AFifoADeviceOrAHugeFileIsReplacedAtOnce) {
    // Opening a fifo for reading normally blocks until a writer comes, and /dev/zero has no end.
    for (const char* kind : {"fifo", "device", "huge"}) {
        for (const char* name : {"host.key", "viewer.key"}) {
            testsupport::TempDir dir;
            const auto path = dir / name;
            const std::string k = kind;
            if (k == "fifo") {
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            } else if (k == "device") {
                std::filesystem::create_symlink("/dev/zero", path);
            } else {
                testsupport::write_text(path, kKeyText);
                // Grows the file to 8 GiB of zero bytes behind a valid key text, so reading just
                // the start must not be enough to accept it.
                std::filesystem::resize_file(path, std::uintmax_t{8} << 30);  // sparse
            }
            // The load runs under a time limit, so a hang becomes a failed check instead of a
            // stuck test run. Code 1 means wrong flags, 2 means the file does not hold the
            // returned key, and 1000 or more means the load did not end.
            const int code = testsupport::run_bounded([&] {
                const auto loaded = proto::relay::load_or_create_key(path);
                if (!loaded.replaced || !loaded.stored) return 1;
                const auto stored = testsupport::read_text(path);
                return stored == proto::relay::encode_key_b64(loaded.key.secret()) ? 0 : 2;
            });
            EXPECT_EQ(code, 0) << kind << " as " << name << (code >= 1000 ? ": the load did not end" : "");
            // symlink_status does not follow links, so the device case passes only if the link
            // itself gave way to a regular file.
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) << kind;
        }
    }
}

}  // namespace
