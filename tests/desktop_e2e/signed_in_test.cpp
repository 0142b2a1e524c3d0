// The signed-in road of one support request, through the real windows: a technician signs in
// through the sign-in window; a customer's quick-support copy, named with its team's code, carries
// the team's brand from the portal and raises a support request; the technician's queue page shows
// it and "Üstlen ve bağlan" opens the session with the claim's ticket; the customer's consent names
// the technician; the finished session's Record reaches the account service.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "tests/account/fixture.hpp"
#include "tests/app_e2e/child.hpp"
#include "tests/desktop_e2e/window_steps.hpp"
#include "tests/support/test_support.hpp"
#include "tools/demo/harness/png_writer.hpp"
#include "tools/desktop-driver/items.hpp"
#include "tools/desktop-driver/x_input.hpp"
#include "tools/signal-server/fixture.hpp"

namespace desktop_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace dd = tools::desktop_driver;
using nlohmann::json;

const std::string kViewerTitle = "Tavrune Remote";
const std::string kTeamCode = "K7M2Q9TX";
const std::string kBrandName = "Anadolu Bilişim";
const std::string kCustomerTitle = kBrandName + " - Tavrune Destek";
const std::string kTechnician = "Ayşe Yılmaz";

// One running copy of the program on its own display, with its own folders.
struct Copy {
    std::string name;
    fs::path folder;
    std::string display;
    std::string title;
    std::unique_ptr<app_e2e::Child> child;

    fs::path items() const { return folder / "items.jsonl"; }
    fs::path config() const { return folder / "config"; }
    std::string report() const {
        return fmt::format("--- {} tavrune.log:\n{}\n--- {} stderr:\n{}\n", name,
                           testsupport::read_text(config() / "tavrune.log"), name,
                           testsupport::read_text(folder / "stderr.txt"));
    }
    std::optional<dd::Item> item(const std::string& label) const {
        for (const auto& it : dd::read_items(items())) {
            if (it.label == label || it.id == label) return it;
        }
        return std::nullopt;
    }
    bool has(const std::string& label) const { return item(label).has_value(); }
};

std::map<std::string, std::string> copy_env(const fs::path& folder, const std::string& display) {
    fs::create_directories(folder / "config");
    fs::create_directories(folder / "profile");
    return {{"DISPLAY", display},
            {"TAVRUNE_CONFIG_DIR", (folder / "config").string()},
            {"TAVRUNE_USER_PROFILE", (folder / "profile").string()},
            {"TAVRUNE_MACHINE_FILE", (folder / "machine.json").string()},
            {"TAVRUNE_UI_TEST", "1"},
            {"TAVRUNE_UI_ITEMS_FILE", (folder / "items.jsonl").string()},
            {"BIND_IP", "127.0.0.1"}};
}

// Starts `program` with its standard error in the copy's "stderr.txt": the child takes file
// descriptor 2 as it stands at the fork, so it points there for the moment of the start.
void start_copy(Copy& c, const fs::path& program, const std::map<std::string, std::string>& env) {
    const int file = ::open((c.folder / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (file >= 0 && saved >= 0) ::dup2(file, STDERR_FILENO);
    c.child = std::make_unique<app_e2e::Child>(program, std::vector<std::string>{}, env);
    if (saved >= 0) {
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    }
    if (file >= 0) ::close(file);
}

void save_shot(const Copy& c, const std::string& name) {
    const fs::path dir = fs::path(TAVRUNE_SCREENSHOT_DIR);
    fs::create_directories(dir);
    if (auto shot = dd::screenshot(c.display)) (void)tools::demo::write_png(dir / (name + ".png"), *shot);
}

// The team's logo: a white tile and an amber one side by side, 88 x 44.
std::string logo_png_base64() {
    core::record::RgbaFrame logo;
    logo.width = 88;
    logo.height = 44;
    logo.pixels.resize(88 * 44 * 4);
    for (std::uint32_t y = 0; y < logo.height; ++y) {
        for (std::uint32_t x = 0; x < logo.width; ++x) {
            std::uint8_t* p = &logo.pixels[(y * logo.width + x) * 4];
            const bool white = x < 40;
            const bool amber = x >= 48;
            p[0] = white || amber ? 255 : 0;
            p[1] = white ? 255 : amber ? 191 : 0;
            p[2] = white ? 255 : 0;
            p[3] = white || amber ? 255 : 0;
        }
    }
    auto png = tools::demo::encode_png(logo);
    return png ? base::b64_encode_padded(*png) : std::string();
}

// Pixels of the rectangle [x0, x1) x [y0, y1) of a shot within `tol` of the colour.
std::size_t count_near(const core::record::RgbaFrame& f, int x0, int y0, int x1, int y1, int r, int g, int b,
                       int tol) {
    std::size_t n = 0;
    for (int y = std::max(y0, 0); y < std::min<int>(y1, static_cast<int>(f.height)); ++y) {
        for (int x = std::max(x0, 0); x < std::min<int>(x1, static_cast<int>(f.width)); ++x) {
            const std::uint8_t* p = &f.pixels[(static_cast<std::size_t>(y) * f.width + static_cast<std::size_t>(x)) * 4];
            if (std::abs(p[0] - r) <= tol && std::abs(p[1] - g) <= tol && std::abs(p[2] - b) <= tol) ++n;
        }
    }
    return n;
}

class SignedIn : public testing::Test {
protected:
    void SetUp() override {
        // The copies inherit this environment: no outside server or portal may leak in.
        env.unset("TAVRUNE_SERVER").unset("SIGNAL").unset("TAVRUNE_PORTAL").unset("TAVRUNE_CA_FILE");
        ASSERT_TRUE(viewer_x.ok());
        ASSERT_TRUE(customer_x.ok());
        accounts = std::make_unique<accounttest::AccountServer>();
        tools::signal_server::Options o;
        o.accounts_url = accounts->account_root();
        o.technician = kTechnician;
        o.team_names = {{kTeamCode, "Anadolu Destek"}};
        server = std::make_unique<tools::signal_server::SignalServer>(std::move(o));
        ASSERT_TRUE(server->start().has_value());

        accounts->state({{"team",
                          {{"team", {{"id", "t-1"}, {"name", "Anadolu Destek"}}},
                           {"role", "owner"},
                           {"members", {{{"user_id", "u-1"}, {"email", "tech@example.com"}, {"role", "owner"}}}}}}});
        accounts->config({{"brands",
                           {{kTeamCode,
                             {{"name", kBrandName},
                              {"color", "#0f766e"},
                              {"message", "Anadolu Bilişim destek hattı"},
                              {"privacy", "Oturum kayıt altına alınır; ekran görüntüsü saklanmaz."},
                              {"logo_png", logo_png_base64()},
                              {"server", server->url()}}}}}});
    }

    // Where the widget is once its window has settled.
    std::optional<dd::Point> settled(const Copy& c, const std::string& label, std::chrono::milliseconds limit) {
        return desktop_e2e::settled(c.display, c.title, c.items(), label, limit);
    }

    void click(const Copy& c, const std::string& label, std::chrono::milliseconds limit = kStepLimit) {
        const auto at = settled(c, label, limit);
        ASSERT_TRUE(at) << "no \"" << label << "\" on the " << c.name << "'s window; " << seen_labels(c.items()) << "\n"
                        << report();
        ASSERT_TRUE(dd::click(c.display, at->x, at->y).has_value());
        std::this_thread::sleep_for(150ms);
    }

    // Clicks a field, lets it take the focus, then types into it.
    void type_into(const Copy& c, const std::string& field, const std::string& text) {
        ASSERT_NO_FATAL_FAILURE(click(c, field));
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(dd::type_ascii(c.display, text).has_value());
        std::this_thread::sleep_for(200ms);
    }

    std::string report() const {
        std::string out;
        for (const Copy* c : {&customer, &viewer}) {
            if (c->child) out += c->report();
        }
        return out;
    }

    testsupport::ScopedEnv env;
    testsupport::TempDir dir;
    testsupport::XvfbServer viewer_x{1280, 800};
    testsupport::XvfbServer customer_x{1280, 720};
    std::unique_ptr<accounttest::AccountServer> accounts;
    std::unique_ptr<tools::signal_server::SignalServer> server;
    Copy customer{"customer", dir.path() / "customer", customer_x.display(), kCustomerTitle, nullptr};
    Copy viewer{"viewer", dir.path() / "viewer", viewer_x.display(), kViewerTitle, nullptr};
};

TEST_F(SignedIn, QueueClaimConsentAndUploadedRecord) {
    // The customer's copy is the same program under a quick-support name ending in the team code.
    const fs::path program = customer.folder / ("tavrune-destek-" + kTeamCode);
    fs::create_directories(customer.folder);
    std::error_code ec;
    fs::create_hard_link(TAVRUNE_REMOTE_BIN, program, ec);
    if (ec) fs::copy_file(TAVRUNE_REMOTE_BIN, program, fs::copy_options::overwrite_existing);
    auto customer_env = copy_env(customer.folder, customer.display);
    customer_env["TAVRUNE_PORTAL"] = fmt::format("http://127.0.0.1:{}", accounts->port());
    start_copy(customer, program, customer_env);
    auto viewer_env = copy_env(viewer.folder, viewer.display);
    viewer_env["TAVRUNE_SERVER"] = server->url();
    start_copy(viewer, TAVRUNE_REMOTE_BIN, viewer_env);
    ASSERT_TRUE(customer.child->started() && viewer.child->started());

    // The customer's window wears the fetched brand and raises the request.
    ASSERT_TRUE(settled(customer, "support-name", kStartLimit))
        << "the customer's window never showed its form; " << seen_labels(customer.items()) << "\n" << report();
    save_shot(customer, "signin-01-customer-quick-support");
    // The header carries the logo on the brand's colour: its white and amber tiles show there.
    if (auto shot = dd::screenshot(customer.display)) {
        const auto origin = dd::window_origin(customer.display, customer.title).value_or(dd::Point{});
        EXPECT_GT(count_near(*shot, origin.x, origin.y, origin.x + 220, origin.y + 90, 255, 255, 255, 8), 1000u);
        EXPECT_GT(count_near(*shot, origin.x, origin.y, origin.x + 220, origin.y + 90, 255, 191, 0, 24), 1000u);
    }
    ASSERT_NO_FATAL_FAILURE(type_into(customer, "support-name", "Mehmet"));
    ASSERT_NO_FATAL_FAILURE(type_into(customer, "support-note", "Yazici calismiyor"));
    EXPECT_TRUE(customer.has(kBrandName)) << report();
    EXPECT_NE(testsupport::read_text(customer.config() / "brand.json").find("#0f766e"), std::string::npos)
        << "the fetched brand was not cached";
    save_shot(customer, "signin-02-customer-request-form");
    ASSERT_NO_FATAL_FAILURE(click(customer, "Destek iste"));
    ASSERT_TRUE(wait_for([&] { return server->requests().size() == 1; }, kStepLimit))
        << "no support request (" << server->requests().size() << " queued); " << seen_labels(customer.items()) << "\n"
        << report();
    const auto request = server->requests().front();
    EXPECT_EQ(request.team_id, kTeamCode);
    EXPECT_EQ(request.name, "Mehmet");
    EXPECT_EQ(request.note, "Yazici calismiyor");
    ASSERT_TRUE(settled(customer, "Talebi iptal et", kStepLimit)) << seen_labels(customer.items()) << "\n" << report();
    save_shot(customer, "signin-03-customer-queued");

    // The technician signs in through the sign-in window.
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Giriş yap##sidebar", kStartLimit));
    ASSERT_NO_FATAL_FAILURE(type_into(viewer, "login-E-posta", "tech@example.com"));
    ASSERT_NO_FATAL_FAILURE(type_into(viewer, "login-Hesap parolası", "parola12345"));
    save_shot(viewer, "signin-04-viewer-sign-in");
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Giriş yap##main"));
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Destek talepleri"));

    // The queue page shows the request; its claim opens the session.
    ASSERT_TRUE(settled(viewer, "Mehmet", kStepLimit))
        << "the queue page never showed the request; " << seen_labels(viewer.items()) << "\n" << report();
    save_shot(viewer, "signin-05-viewer-queue");
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Üstlen ve bağlan"));

    // The customer's consent names the technician who claimed the request.
    const auto allow = settled(customer, "İzin ver", kSessionLimit);
    save_shot(customer, "signin-06-customer-consent");
    ASSERT_TRUE(allow) << "no consent on the customer's window; " << seen_labels(customer.items()) << "\n" << report();
    EXPECT_TRUE(customer.has(kTechnician)) << report();
    EXPECT_TRUE(customer.has("destek için ekranınıza bağlanmak istiyor.")) << report();
    ASSERT_TRUE(dd::click(customer.display, allow->x, allow->y).has_value());

    // The session runs: the viewer's session window and the customer's banner.
    ASSERT_TRUE(settled(viewer, "Bağlantıyı kes", kSessionLimit))
        << "no session on the viewer; " << seen_labels(viewer.items()) << "\n" << report();
    ASSERT_TRUE(settled(customer, "Bağlantıyı kes", kStepLimit))
        << "no banner on the customer; " << seen_labels(customer.items()) << "\n" << report();
    // The banner's title stays readable in the customer's narrow window.
    // The session's viewer ID is the one that sent the connect request (not the copy's host ID).
    std::string viewer_id;
    for (const auto& m : server->seen()) {
        if (m.tag == "connect_request") viewer_id = m.device_id;
    }
    ASSERT_EQ(viewer_id.size(), 9u);
    const std::string banner =
        fmt::format("{} {} {} bağlı", viewer_id.substr(0, 3), viewer_id.substr(3, 3), viewer_id.substr(6));
    ASSERT_TRUE(settled(customer, banner, kStepLimit))
        << "no \"" << banner << "\" on the banner; " << seen_labels(customer.items()) << "\n" << report();
    const auto title = customer.item(banner);
    ASSERT_TRUE(title) << report();
    EXPECT_GT(title->x1 - title->x0, 60) << "the banner's title is cut away";
    save_shot(viewer, "signin-07-viewer-session");
    save_shot(customer, "signin-08-customer-banner");
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Bağlantıyı kes"));

    // The finished session's Record is among the rows the account service received.
    json rows;
    const bool uploaded = wait_for(
        [&] {
            rows = accounts->control("GET", "/_fixture/uploaded");
            for (const auto& row : rows) {
                if (row.value("device_id", "") == request.device_id) return true;
            }
            return false;
        },
        kStepLimit);
    save_shot(viewer, "signin-09-viewer-after-session");
    save_shot(customer, "signin-10-customer-after-session");
    EXPECT_TRUE(uploaded) << "uploaded rows: " << rows.dump() << "\n" << report();
    EXPECT_NE(testsupport::read_text(viewer.config() / "history.jsonl").find(request.device_id), std::string::npos);

    viewer.child->stop();
    customer.child->stop();
}

}  // namespace
}  // namespace desktop_e2e
