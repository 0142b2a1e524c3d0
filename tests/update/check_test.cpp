// The update check against the local service: signed manifests, downloads and the status.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <sodium.h>

#include "app/screens/main_window/settings_pages.hpp"
#include "base/base64.hpp"
#include "core/update/update.hpp"
#include "tests/account/fixture.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace core::update;
using nlohmann::json;

constexpr char kContext[] = "test-update-ctx-18";
// sizeof counts the closing zero as well, hence the minus one; a context of another length stops
// the build.
static_assert(sizeof(kContext) - 1 == 18);

// Each instance makes a new key pair, so a signature made by one harness does not verify with the
// key of another.
struct Signer {
    Signer() {
        // Must run before the other libsodium calls. It returns 1 when already initialised, which
        // is the normal case from the second harness on, so only a negative result is a failure.
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pk.data(), sk.data());
    }
    // Signs the text that signed_text() builds from the context and the manifest, not the
    // published JSON. A covered field changed after this call makes the signature stale, which
    // some cases below do on purpose.
    std::string sign(const Manifest& m) const {
        const std::string text = signed_text(kContext, m);
        std::array<std::uint8_t, crypto_sign_BYTES> sig{};
        // The length output is left null because a detached signature has a fixed size, that of
        // the array. Its 64 bytes become 88 characters of padded base64.
        crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                             sk.data());
        return base::b64_encode_padded(sig);
    }
    PublicKey pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
};

std::string manifest_text(const Manifest& m) {
    json j = {{"version", m.version}, {"notes", m.notes},   {"setup", m.setup}, {"setup_sha256", m.setup_sha256},
              {"msi", m.msi},         {"msi_sha256", m.msi_sha256}};
    // An empty signature leaves the key out altogether, so publish(false) on a new manifest serves
    // one that has no "sig" at all.
    if (!m.sig.empty()) j["sig"] = m.sig;
    return j.dump();
}

// Bytes count from 0 to 250 and start again, so byte 251 is 0. The service is told only the file
// sizes, so what it serves has to follow this same pattern for the manifest's hashes to match.
std::string fixture_blob(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
    return out;
}

// A service, a runtime, a key pair and check options wired together for one test. Tests change the
// manifest or the options first and then call publish(), which signs what stands at that moment.
// The log callback holds this object's address, so it must stay where it was built.
struct UpdateHarness {
    explicit UpdateHarness(accounttest::ServerOptions server = {}) : srv(std::move(server)) {
        std::filesystem::create_directories(dir / "bin");
        std::filesystem::create_directories(dir / "tmp");
        options.public_key = signer.pk;
        options.context = kContext;
        // The first check starts at once, and the short period makes an unwanted second check show
        // up within a test's time.
        options.first_delay = std::chrono::milliseconds(0);
        options.period = std::chrono::milliseconds(100);
        options.temp_dir = dir / "tmp";
        // Only a path: no such file is created. Its folder matters, since add_uninstaller() puts
        // its file there.
        options.executable = dir / "bin" / "tavrune-remote.exe";
        options.log = [this](std::string_view line) {
            // The line may come from a runtime thread while the test reads the list, so both sides
            // take the same lock.
            std::lock_guard lock(m);
            logs.emplace_back(line);
        };
        setup_body = fixture_blob(3000);
        msi_body = fixture_blob(2000);
        // Both hashes are the true ones, so either installer passes unless a test changes its
        // entry.
        manifest = Manifest{"0.3.0", "yenilikler", "setup.exe", sha256_hex(setup_body), "pkg.msi", sha256_hex(msi_body), ""};
    }

    // Signs the manifest as it stands (unless `sign` is false) and publishes it with the files.
    void publish(bool sign = true) {
        // When not signing, a signature already in the manifest is kept, which lets a test publish
        // one that no longer fits.
        if (sign) manifest.sig = signer.sign(manifest);
        publish_raw(manifest_text(manifest));
    }
    // Takes any text, so broken JSON can be served too. The two files are offered under fixed
    // names whatever the manifest says, so a manifest naming another file leads to a 404.
    void publish_raw(const std::string& text) {
        srv.control("POST", "/_fixture/update",
                    {{"manifest", text},
                     {"files",
                      {{"setup.exe", {{"size", setup_body.size()}}}, {"pkg.msi", {{"size", msi_body.size()}}}}}});
    }
    // This file beside the program turns the choice from pkg.msi to setup.exe; the tests that need
    // the setup entry call it first.
    void add_uninstaller() { std::ofstream(dir / "bin" / "unins000.exe") << "x"; }

    // Runs one check to its end, without the repeating loop of run_update_check().
    CheckOutcome check() { return rt.run(check_once(server, cell, options)); }

    std::vector<std::string> log_lines() {
        // Returns a copy made under the lock, so the caller can compare it while more lines
        // arrive.
        std::lock_guard lock(m);
        return logs;
    }
    std::size_t count(const std::string& route) const { return srv.requests(route).size(); }

    testsupport::TempDir dir;
    accounttest::AccountServer srv;
    // Has to be declared after srv, which its initialiser asks for the address. A test may
    // overwrite it to send the check elsewhere while publishing still reaches the real service.
    std::string server = srv.signalling();  // the signalling address the check is given
    accounttest::TestRuntime rt;
    Signer signer;
    UpdateOptions options;
    SharedUpdateStatus cell = make_update_status();
    std::string setup_body;
    std::string msi_body;
    Manifest manifest;
    std::mutex m;
    std::vector<std::string> logs;
};

// Turns an outcome into one line with a prefix for its kind, so that the tables below can compare
// plain strings. The ready case gives the file name alone, because the folder differs from run to
// run.
std::string outcome_text(const CheckOutcome& o) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, CheckOutcome::NoUpdate>) {
                return "no update";
            } else if constexpr (std::is_same_v<V, CheckOutcome::ManifestFailed>) {
                return "manifest: " + v.text;
            } else if constexpr (std::is_same_v<V, CheckOutcome::DownloadFailed>) {
                return "download: " + v.text;
            } else {
                return "ready: " + v.ready.path.filename().string();
            }
        },
        o.value);
}

// Hashes the file with an outside program, so the result does not depend on the hash code under
// test. If the program cannot be started the text is empty and the comparison fails.
std::string sha256sum_of(const std::filesystem::path& p) {
    const std::string cmd = std::string(TAVRUNE_SHA256SUM) + " '" + p.string() + "'";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return {};
    char buf[128] = {};
    // The tool prints 64 hex digits and then the file name; only the digits are read.
    const std::size_t n = std::fread(buf, 1, 64, f);
    ::pclose(f);
    return std::string(buf, n);
}

using testsupport::eventually;

TEST(UpdateCheck, ReadyInstallerMatchesTheManifestAndNothingIsAskedAfterwards) {
    UpdateHarness h;
    h.publish();
    auto task = h.rt.spawn(run_update_check(h.srv.signalling(), h.cell, h.options));
    // The task has to end by itself once an installer is ready; a loop that kept checking would
    // run into this timeout.
    ASSERT_EQ(task.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto status = h.cell->read();
    ASSERT_TRUE(status.has_value());
    const auto* ready = std::get_if<UpdateStatus::Ready>(&status->value);
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready->version, "0.3.0");
    EXPECT_EQ(ready->path.filename(), "pkg.msi");
    EXPECT_EQ(sha256sum_of(ready->path), h.manifest.msi_sha256);
    EXPECT_EQ(ready->sha256, h.manifest.msi_sha256);

    // A private folder of its own in the temporary folder; the file runnable by its owner only.
    struct stat st {};
    ASSERT_EQ(::stat(ready->path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Exactly one level below the temporary folder, so the file does not lie in the shared folder
    // itself.
    EXPECT_EQ(ready->path.parent_path().parent_path(), h.dir / "tmp");
    ASSERT_EQ(::stat(ready->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_EQ(h.log_lines(), std::vector<std::string>{"0.3.0 downloaded to " + ready->path.string()});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // five periods
    // Still one request of each kind after the wait, so the check did not go on in the background.
    EXPECT_EQ(h.count("GET /api/v1/update"), 1u);
    EXPECT_EQ(h.count("GET /download/pkg.msi"), 1u);
}

TEST(UpdateCheck, UninstallerBesideTheProgramPicksTheSetupProgram) {
    UpdateHarness h;
    h.add_uninstaller();
    h.publish();
    EXPECT_EQ(outcome_text(h.check()), "ready: setup.exe");
    EXPECT_EQ(h.count("GET /download/setup.exe"), 1u);
    EXPECT_EQ(h.count("GET /download/pkg.msi"), 0u);
}

TEST(UpdateCheck, Outcomes) {
    struct Case {
        std::string name;
        std::function<void(UpdateHarness&)> prepare;
        std::string want;
        // Whether the installer is requested at all, even if the download then fails.
        bool downloads = false;
    };
    const std::string sig = std::string(kSignatureMismatch);
    const std::vector<Case> cases = {
        {"nothing published", [](UpdateHarness&) {}, "no update"},
        {"no signature", [](UpdateHarness& h) { h.publish(false); }, "manifest: " + sig},
        {"no key in the build", [](UpdateHarness& h) { h.options.public_key.reset(); h.publish(); },
         "manifest: " + sig},
        {"other context", [](UpdateHarness& h) { h.options.context = "another-context-18"; h.publish(); },
         "manifest: " + sig},
        {"signed, not newer", [](UpdateHarness& h) { h.manifest.version = "0.2.0"; h.publish(); }, "no update"},
        {"version changed after signing",
         [](UpdateHarness& h) {
             // Signed as 0.3.0 and then lowered to 0.1.0. The expected answer is the signature
             // failure and not "no update", so the signature has to be judged before the version.
             h.manifest.sig = h.signer.sign(h.manifest);
             h.manifest.version = "0.1.0";
             h.publish(false);
         },
         "manifest: " + sig},
        {"notes are not signed",
         [](UpdateHarness& h) {
             h.manifest.sig = h.signer.sign(h.manifest);
             // Changed after signing and still accepted: the notes are outside the signed text, so
             // they can be altered without breaking the signature.
             h.manifest.notes = "changed";
             h.publish(false);
         },
         "ready: pkg.msi", true},
        {"hash in capitals",
         [](UpdateHarness& h) {
             // Changed before publish() signs, so the signature fits and only the hash comparison
             // is tried; it has to ignore letter case.
             for (auto& c : h.manifest.msi_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             h.publish();
         },
         "ready: pkg.msi", true},
        {"hash with a trailing blank", [](UpdateHarness& h) { h.manifest.msi_sha256 += " "; h.publish(); },
         "download: " + std::string(kHashMismatch), true},
        {"hash of another file", [](UpdateHarness& h) { h.manifest.msi_sha256 = h.manifest.setup_sha256; h.publish(); },
         "download: " + std::string(kHashMismatch), true},
        {"installer missing",
         [](UpdateHarness& h) {
             // The service offers only setup.exe and pkg.msi, so this validly signed name is
             // answered with 404.
             h.manifest.msi = "missing.msi";
             h.publish();
         },
         "download: HTTP status 404", true},
        {"installer over the cap", [](UpdateHarness& h) { h.options.max_installer = 1000; h.publish(); },
         "download: ", true},
        {"manifest over the cap", [](UpdateHarness& h) { h.options.max_manifest = 64; h.publish(); }, "manifest: "},
        {"unwritable folder", [](UpdateHarness& h) { h.options.temp_dir = h.dir / "no" / "such"; h.publish(); },
         "download: cannot create a folder", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateHarness h;
        c.prepare(h);
        const std::string got = outcome_text(h.check());
        // Only the start is compared, because the rows for the size caps give just the prefix and
        // leave the rest of the message open.
        EXPECT_TRUE(got.starts_with(c.want)) << got;
        EXPECT_EQ(h.count("GET /api/v1/update"), 1u);
        // Both names are added up, since one row asks for missing.msi. The row with the unwritable
        // folder expects a request as well, so the download is asked for before the folder is
        // made.
        const std::size_t downloads = h.count("GET /download/pkg.msi") + h.count("GET /download/missing.msi");
        EXPECT_EQ(downloads, c.downloads ? 1u : 0u);
    }
}

// None of these texts has a signature, yet the expected error is the invalid manifest and not the
// signature mismatch, so the shape must be checked first.
TEST(UpdateCheck, BadManifestTexts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not an object", "[1]"},
        {"repeated key", R"({"version":"0.3.0","version":"0.3.0","setup":"s","setup_sha256":"a","msi":"m","msi_sha256":"b"})"},
        {"wrong type", R"({"version":"0.3.0","setup":1,"setup_sha256":"a","msi":"m","msi_sha256":"b"})"},
        {"trailing text", R"({"version":"0.3.0","setup":"s","setup_sha256":"a","msi":"m","msi_sha256":"b"}{})"},
        {"missing key", R"({"version":"0.3.0","setup":"s","setup_sha256":"a","msi":"m"})"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        UpdateHarness h;
        // Sent raw because manifest_text() could not produce these texts.
        h.publish_raw(text);
        EXPECT_TRUE(outcome_text(h.check()).starts_with("manifest: invalid update manifest"));
    }
}

TEST(UpdateCheck, BadNameAfterDownloadingWasShown) {
    for (const std::string name : {"a/b.exe", "..", "."}) {
        SCOPED_TRACE(name);
        UpdateHarness h;
        // Makes the check use the setup entry, which is the one given the bad name.
        h.add_uninstaller();
        h.manifest.setup = name;
        // The bad name is properly signed, so it is refused for itself and not for its signature.
        h.publish();
        EXPECT_EQ(outcome_text(h.check()), "download: " + std::string(kBadInstallerName));
        // check_once() leaves the cell at Downloading and reports the failure only in its outcome;
        // the repeating check is what shows Failed, as the next test relies on.
        EXPECT_EQ(h.cell->read(), UpdateStatus{UpdateStatus::Downloading{"0.3.0"}});
        EXPECT_EQ(h.srv.log().size(), 1u);  // the manifest only
    }
}

TEST(UpdateCheck, ManifestFailuresAreLoggedDownloadFailuresAreNot) {
    {
        UpdateHarness h;
        h.publish(false);
        // Long enough that no second check can change the cell or add a log line while the test
        // looks.
        h.options.period = std::chrono::hours(1);
        auto task = h.rt.spawn(run_update_check(h.srv.signalling(), h.cell, h.options));
        // The cell starts with the default status, so any other value means that the check has
        // reported.
        ASSERT_TRUE(eventually([&] { return h.cell->read() != UpdateStatus{}; }));
        EXPECT_EQ(h.cell->read(), UpdateStatus{UpdateStatus::Failed{std::string(kSignatureMismatch)}});
        EXPECT_EQ(h.log_lines(), std::vector<std::string>{"check failed: " + std::string(kSignatureMismatch)});
    }
    {
        UpdateHarness h;
        // Set before publish(), so the manifest verifies and the failure comes only after the file
        // was fetched and hashed.
        h.manifest.msi_sha256 = std::string(64, '0');
        h.publish();
        h.options.period = std::chrono::hours(1);
        auto task = h.rt.spawn(run_update_check(h.srv.signalling(), h.cell, h.options));
        // Waits for Failed itself, because Downloading is shown first and would end a wait for
        // just any change.
        ASSERT_TRUE(eventually([&] { return std::holds_alternative<UpdateStatus::Failed>(h.cell->read()->value); }));
        EXPECT_EQ(h.cell->read(), UpdateStatus{UpdateStatus::Failed{std::string(kHashMismatch)}});
        EXPECT_TRUE(h.log_lines().empty());
    }
    {
        UpdateHarness h;  // nothing published
        h.options.period = std::chrono::hours(1);
        auto task = h.rt.spawn(run_update_check(h.srv.signalling(), h.cell, h.options));
        ASSERT_TRUE(eventually([&] { return h.cell->read() != UpdateStatus{}; }));
        // Nothing published counts as being up to date, not as an error, and so it is not logged
        // either.
        EXPECT_EQ(h.cell->read(), UpdateStatus{UpdateStatus::UpToDate{}});
        EXPECT_TRUE(h.log_lines().empty());
    }
}

// A port on 127.0.0.1 that refuses every connection while it lives: bound, never listening, so
// that nothing else can take it meanwhile.
struct RefusingPort {
    // The address is zeroed, so it asks for port 0 and the system picks a free one; getsockname()
    // then tells which. If any step fails, port stays 0, which the test checks before using it.
    RefusingPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0) {
            port = ntohs(at.sin_port);
        }
    }
    ~RefusingPort() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor a second time.
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int fd = -1;
    std::uint16_t port = 0;
};

// The update service answers with an error, cannot be reached or cuts its reply off: the check
// fails with the transport's or the status's text, which the About section shows after
// "Güncelleme denetlenemedi" and a manifest failure also logs; nothing is downloaded and nothing is
// left in the temporary folder.
TEST(UpdateCheck, ServerErrorsAndTransportFailuresAreShownAndLogged) {
    // Declared outside the loop because the port must stay taken until the last case has run, and
    // the cases refer to it.
    RefusingPort refusing;
    ASSERT_NE(refusing.port, 0);
    struct Case {
        std::string name;
        std::function<void(UpdateHarness&)> prepare;
        std::function<bool(const std::string&)> text_ok;
        // The defaults fit a manifest failure: logged, nothing downloaded. The installer rows turn
        // both round.
        bool logged = true;
        bool downloads = false;
    };
    // Exact match for texts known in full; the other helper looks for a part, for messages whose
    // port or ending varies.
    const auto is = [](std::string want) { return [want](const std::string& t) { return t == want; }; };
    const auto holds = [](std::string part) {
        return [part](const std::string& t) { return t.find(part) != std::string::npos; };
    };
    const std::vector<Case> cases = {
        {"manifest answered 503",
         [](UpdateHarness& h) {
             h.publish();
             h.srv.script({{"route", "GET /api/v1/update"}, {"status", 503}, {"body", {{"error", "maintenance"}}}});
         },
         is("HTTP status 503")},
        {"manifest answered 500 with a signed manifest in the body",
         [](UpdateHarness& h) {
             h.publish();
             // The body would pass as a signed update, so this fails only if the status is looked
             // at before the content.
             h.srv.script({{"route", "GET /api/v1/update"}, {"status", 500}, {"raw", manifest_text(h.manifest)}});
         },
         is("HTTP status 500")},
        {"connection refused",
         [&](UpdateHarness& h) {
             h.publish();
             // Only the check is sent to the refusing port; publish() has already reached the real
             // service through srv.
             h.server = "ws://127.0.0.1:" + std::to_string(refusing.port) + "/ws";
         },
         holds("cannot connect to 127.0.0.1:" + std::to_string(refusing.port))},
        {"manifest reply cut off",
         [](UpdateHarness& h) {
             h.publish();
             h.srv.script({{"route", "GET /api/v1/update"}, {"cut", 40}});
         },
         holds("reading the reply from 127.0.0.1:")},
        {"installer answered 502",
         [](UpdateHarness& h) {
             h.publish();
             // Only the installer route is scripted, so the manifest is accepted and the failure
             // falls in the second request.
             h.srv.script({{"route", "GET /download/pkg.msi"}, {"status", 502}});
         },
         is("HTTP status 502"), false, true},
        {"installer reply cut off",
         [](UpdateHarness& h) {
             h.publish();
             h.srv.script({{"route", "GET /download/pkg.msi"}, {"cut", 1000}});
         },
         holds("reading the reply from 127.0.0.1:"), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateHarness h;
        c.prepare(h);
        h.options.period = std::chrono::hours(1);
        auto task = h.rt.spawn(run_update_check(h.server, h.cell, h.options));
        // The installer rows pass through Downloading first, so the wait is for Failed and not for
        // the first change.
        ASSERT_TRUE(eventually([&] {
            const auto status = h.cell->read();
            return status && std::holds_alternative<UpdateStatus::Failed>(status->value);
        }));
        const std::string text = std::get<UpdateStatus::Failed>(h.cell->read()->value).text;
        EXPECT_TRUE(c.text_ok(text)) << text;
        EXPECT_EQ(app::update_line(h.cell), "Güncelleme denetlenemedi: " + text);
        EXPECT_EQ(h.log_lines(), c.logged ? std::vector<std::string>{"check failed: " + text} : std::vector<std::string>{});
        // Counts the request even when its reply failed, so the installer rows expect one.
        EXPECT_EQ(h.count("GET /download/pkg.msi"), c.downloads ? 1u : 0u);
        // The folder itself was made by the harness and stays; what must be gone is anything the
        // check created inside it.
        EXPECT_TRUE(std::filesystem::is_empty(h.dir / "tmp")) << "a failed check leaves nothing behind";
    }
}

TEST(UpdateCheck, ABrokenCellDropsEveryValue) {
    UpdateHarness h;
    h.publish();
    // The exception leaves the block while the lock is held, which breaks the cell: from then on
    // read() gives no value.
    try {
        auto held = h.cell->lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    auto task = h.rt.spawn(run_update_check(h.srv.signalling(), h.cell, h.options));
    // The check must still finish when it cannot store its status, neither hanging nor throwing
    // the failure on.
    ASSERT_EQ(task.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(h.cell->read().has_value());
    // The installer is fetched all the same, so a broken cell loses the status but does not stop
    // the work.
    EXPECT_EQ(h.count("GET /download/pkg.msi"), 1u);
}

TEST(UpdateCheck, OverHttpsWithTheExtraRoot) {
    testsupport::TempDir pki_dir;
    const auto pki = accounttest::make_test_pki(pki_dir.path());
    testsupport::ScopedEnv env;
    // The service's certificate comes from a test authority made just now, so the check can accept
    // it only by reading this extra root.
    env.set("TAVRUNE_CA_FILE", pki.ca_cert.string());
    UpdateHarness h({.cert = pki.server_cert, .key = pki.server_key});
    // Makes sure that TLS is really in use; over plain HTTP the check would succeed as well and
    // prove nothing about the root.
    ASSERT_TRUE(h.srv.signalling().starts_with("wss://"));
    h.publish();
    EXPECT_EQ(outcome_text(h.check()), "ready: pkg.msi");
}

}  // namespace
