// Trust settings: PEM scanning, extra roots, platform roots, machine values.
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "core/tls/client_tls.hpp"
#include "platform/machine_settings.hpp"
#include "tests/signal/signal_support.hpp"
#include "tests/support/test_support.hpp"

namespace {

using core::tls::Der;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// DER bytes of a PEM certificate text (its single section).
Der der_of(const std::string& pem) {
    auto certs = core::tls::scan_pem_certificates(pem);
    EXPECT_EQ(certs.size(), 1u);
    return certs.empty() ? Der{} : certs.front();
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
}

const std::string kKeySection =
    "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n-----END PRIVATE KEY-----\n";

TEST(PemScanner, SectionTable) {
    const std::string a = signaltest::make_self_signed_pem("A");
    const std::string b = signaltest::make_self_signed_pem("B");
    const Der da = der_of(a), db = der_of(b);
    ASSERT_FALSE(da.empty());
    ASSERT_NE(da, db);
    // A body that is not base64 (a stray "*"), between two good sections.
    const std::string bad = "-----BEGIN CERTIFICATE-----\nMIIB*AAA\n-----END CERTIFICATE-----\n";
    const std::string unterminated = "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n";
    const std::string malformed_begin = "-----BEGIN CERTIFICATE----\nMIIBAAAA\n-----END CERTIFICATE-----\n";
    const std::string mismatched_end = "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END X509 CRL-----\n";
    struct Case {
        const char* name;
        std::string text;
        std::vector<Der> want;
    };
    const std::vector<Case> cases = {
        {"key and two certificates", kKeySection + a + "some text\n" + b, {da, db}},
        {"bad body between two good", a + bad + b, {da, db}},
        {"CR line ends", replace_all(a + kKeySection + b, "\n", "\r"), {da, db}},
        {"CRLF line ends", replace_all(a + b, "\n", "\r\n"), {da, db}},
        {"unterminated section before a good one", unterminated + b, {db}},
        {"malformed begin line", malformed_begin + a, {da}},
        {"end line of another label", mismatched_end + b, {db}},
        {"no sections", "hello\nworld\n", {}},
        {"empty", "", {}},
        {"last line without line end", a.substr(0, a.size() - 1), {da}},
        {"other label only", kKeySection, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::tls::scan_pem_certificates(c.text), c.want) << c.name;
    }
}

class TrustEnv : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("TAVRUNE_CONFIG_DIR", (dir_ / "config").string());
        env_.set("TAVRUNE_MACHINE_FILE", (dir_ / "machine.json").string());
        env_.unset("TAVRUNE_CA_FILE");
        env_.unset("SSL_CERT_FILE");
        env_.unset("SSL_CERT_DIR");
    }
    TempDir dir_;
    ScopedEnv env_;
};

TEST_F(TrustEnv, ExtraCaFromEnvironmentOrMachineValue) {
    const std::string a = signaltest::make_self_signed_pem("A");
    const std::string b = signaltest::make_self_signed_pem("B");
    testsupport::write_text(dir_ / "env.pem", a);
    testsupport::write_text(dir_ / "machine.pem", kKeySection + a + b);
    ASSERT_TRUE(platform::write_machine_string("ca_file", (dir_ / "machine.pem").string()));

    // Only the machine value: its two certificates, in file order.
    EXPECT_EQ(core::tls::load_extra_ca(), (std::vector<Der>{der_of(a), der_of(b)}));
    EXPECT_EQ(core::tls::extra_http_roots(), core::tls::load_extra_ca());

    env_.set("TAVRUNE_CA_FILE", (dir_ / "env.pem").string());
    EXPECT_EQ(core::tls::load_extra_ca(), (std::vector<Der>{der_of(a)}));

    // Present but empty: no extra roots, the machine value is not consulted.
    env_.set("TAVRUNE_CA_FILE", "");
    EXPECT_TRUE(core::tls::load_extra_ca().empty());

    env_.set("TAVRUNE_CA_FILE", (dir_ / "missing.pem").string());
    EXPECT_TRUE(core::tls::load_extra_ca().empty());

    // Read anew on every call.
    env_.set("TAVRUNE_CA_FILE", (dir_ / "env.pem").string());
    testsupport::write_text(dir_ / "env.pem", b);
    EXPECT_EQ(core::tls::load_extra_ca(), (std::vector<Der>{der_of(b)}));
}

TEST_F(TrustEnv, PlatformRootsFollowSslCertFileAndDir) {
    const std::string a = signaltest::make_self_signed_pem("A");
    const std::string b = signaltest::make_self_signed_pem("B");
    const std::string c = signaltest::make_self_signed_pem("C");
    testsupport::write_text(dir_ / "bundle.pem", a);
    std::filesystem::create_directories(dir_ / "certs");
    testsupport::write_text(dir_ / "certs" / "b.pem", b);
    testsupport::write_text(dir_ / "certs" / "c.pem", c);

    env_.set("SSL_CERT_FILE", (dir_ / "bundle.pem").string());
    EXPECT_EQ(core::tls::platform_roots(), (std::vector<Der>{der_of(a)}));

    env_.unset("SSL_CERT_FILE");
    env_.set("SSL_CERT_DIR", (dir_ / "certs").string());
    EXPECT_EQ(core::tls::platform_roots(), (std::vector<Der>{der_of(b), der_of(c)}));

    // A variable naming nothing readable gives no roots at all (not the system bundle).
    env_.set("SSL_CERT_DIR", (dir_ / "nowhere").string());
    EXPECT_TRUE(core::tls::platform_roots().empty());
}

TEST_F(TrustEnv, PlatformRootsWithoutVariablesAreTheSystemBundle) {
    if (!std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt")) GTEST_SKIP() << "no system bundle here";
    const auto system = core::tls::scan_pem_certificates(testsupport::read_text("/etc/ssl/certs/ca-certificates.crt"));
    EXPECT_FALSE(system.empty());
    EXPECT_EQ(core::tls::platform_roots(), system);
}

TEST_F(TrustEnv, MachineValueLengthRules) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
    struct Case {
        const char* name;
        std::string value;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"1,023 units", std::string(1023, 'a'), std::string(1023, 'a')},
        {"1,024 units", std::string(1024, 'a'), std::nullopt},
        {"2,000 units", std::string(2000, 'a'), std::nullopt},
        {"empty", "", std::nullopt},
        {"surrogate pair counts two: 1,023", std::string(1021, 'b') + emoji, std::string(1021, 'b') + emoji},
        {"surrogate pair counts two: 1,024", std::string(1022, 'b') + emoji, std::nullopt},
        {"a two-byte character counts one", "\xC3\xA7" + std::string(1022, 'x'), "\xC3\xA7" + std::string(1022, 'x')},
        {"blanks kept", "  wss://a.example/ ", "  wss://a.example/ "},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(platform::write_machine_string("server", c.value));
        EXPECT_EQ(core::tls::read_hklm_string("server"), c.want) << c.name;
    }
    EXPECT_EQ(core::tls::read_hklm_string("absent"), std::nullopt);
    testsupport::write_text(dir_ / "machine.json", R"({"updates": 5})");
    EXPECT_EQ(core::tls::read_hklm_string("updates"), std::nullopt);
}

}  // namespace
