/*
 * Adds the application's screens to the table of pictures, each as a name, a window size and a
 * callback that draws it. The callback creates a real App on its first frame, lets a small setup
 * function write the wanted state into it, and from then on just calls App::ui. Background work is
 * replaced by functions that do nothing, so those tasks cannot overwrite the prepared state.
 * Building the table creates no App; that waits until a screen is drawn.
 */
#include "tools/ui-shots/app_screens_shots.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "app/app.hpp"
#include "app/screen_set.hpp"
#include "platform/elevation.hpp"

namespace ui_shots {

namespace {

using namespace std::chrono_literals;
using app::account_ui::LoginMode;

// Each starter returns at once and drops the channels and tasks it was handed. The host, viewer
// sessions, login restore and update check therefore report nothing, and a server_state set by a
// setup is not changed by them.
app::Starters idle_starters() {
    app::Starters s;
    s.run_host = [](boost::asio::any_io_executor, core::host::HostConfig, core::host::HostEventSender,
                    core::host::HostCommandReceiver) {};
    s.start_viewer_session = [](boost::asio::any_io_executor, app::ViewerTask) {};
    s.restore_login_task = [](app::account_ui::AccountUi&) {};
    s.run_update_check = [](boost::asio::any_io_executor, std::string, core::update::SharedUpdateStatus) {};
    return s;
}

// A screen drawn by App::ui: the state is made on the first frame (the window's Gui exists then)
// and kept for the process, which ends after the picture.
std::function<void(app::toolkit::Gui&)> app_shot(std::optional<app::brand::Brand> brand,
                                                 std::function<void(app::App&)> setup) {
    // Held through a shared_ptr for two reasons: copies of the std::function then share one App,
    // and the lambda, which is not mutable, can still change the pointer inside.
    struct State {
        app::App* app = nullptr;
    };
    auto state = std::make_shared<State>();
    return [state, brand, setup](app::toolkit::Gui& gui) {
        // True on the first frame only. Both variables are set before App::create so that it can
        // already see them, and the last argument of setenv makes them replace values inherited
        // from the caller's environment.
        if (state->app == nullptr) {
            ::setenv("TAVRUNE_CONFIG_DIR", scratch_config_folder().c_str(), 1);
            ::setenv("TAVRUNE_SERVER", "ws://127.0.0.1:9", 1);
            app::AppInit init;
            init.brand = brand;
            // Left for the process end: the textures must not outlive the window.
            state->app = app::App::create(std::move(init), gui, base::system_clock(), idle_starters()).release();
#if defined(__SANITIZE_ADDRESS__)
            __lsan_ignore_object(state->app);  // on purpose, as said above
#endif
            // Runs once, after create and before the first ui call, so it overrides what create
            // put in these members. Times taken from a.now() in a setup therefore count from the
            // first frame and not from the building of the table.
            setup(*state->app);
        }
        state->app->ui(gui);
    };
}

// The common base of most setups. It writes just these three members, so a setup that wants
// another server state must assign it afterwards or leave this call out.
void online(app::App& a) {
    a.server_state = app::server_state::Online{};
    a.host_id = "481516234";
    a.host_password = "k7m2q9";
}

// Fills the account side without touching server_state, so it can be combined with a connected or
// a failed server.
void signed_in(app::App& a) {
    a.account_ui.me = core::account::Me{"u1", "ayse.demir@ornek.com.tr", true, std::nullopt};
    a.account_ui.team.team = core::account::TeamInfo{"t1", "Destek Ekibi"};
    core::account::Entry e;
    e.device_id = "111222333";
    e.alias = "Muhasebe PC";
    a.account_ui.address_book.entries = {e};
    a.account_ui.queue = {core::account::SupportRequest{"r1", "555666777", "Ali", "", 0, std::nullopt}};
    // The first id is also the address book entry above, so one device appears with an alias and
    // the next two without. The last has five digits where the others have nine.
    a.settings.recent = {"111222333", "444555666", "777888999", "12345"};
}

// A present but default Brand, which is not the same as the std::nullopt passed for the main
// window's shots. The setups that reach through a.customer belong to shots that carry a brand.
app::brand::Brand quick_brand() { return app::brand::Brand{}; }

app::brand::Brand team_brand() {
    app::brand::Brand b;
    b.name = "Örnek Bilişim Destek";
    b.color = "#0e7c66";
    b.message = "Örnek Bilişim destek ekibi size yardımcı olacak.";
    b.team = "TEAM2345";
    b.privacy = "Bağlantı sırasında ekranınız yalnızca Örnek Bilişim teknisyenine gösterilir. Oturum kaydı yalnızca "
                "sizin onayınızla alınır ve 30 gün sonra silinir. Ayrıntılar için gizlilik bildirimimize bakın.";
    return b;
}

// A team brand whose name and message are texts of 200 KB.
app::brand::Brand huge_brand() {
    // Starts from the team brand so that colour, team and privacy text stay ordinary. The loop
    // adds whole phrases of 18 UTF-8 bytes, so no letter is cut in half: 11,112 rounds give
    // 200,016 bytes, the first size not below the limit.
    app::brand::Brand b = team_brand();
    b.name.clear();
    while (b.name.size() < 200'000) b.name += "Çözüm Bilişim ";
    b.message = b.name;
    return b;
}

// The time lies 22.4 s ahead of the first frame. Frames drawn within the next 400 ms still have
// between 22 and 22.4 s left, so a count in whole seconds does not change between them, whether it
// is rounded up or down.
app::PendingRequest request(std::optional<std::string> claimed_by, app::App& a) {
    return app::PendingRequest{"987654321", std::move(claimed_by), a.now() + 22s + 400ms};
}

}  // namespace

// Setups are stored here and run later, so they must not hold references to locals of this
// function. The brands, in contrast, are built right away, and app_shot keeps its own copy of
// each.
void add_app_screen_shots(std::vector<ScreenEntry>& t) {
    // Does not call online, so the id and password stay as App::create left them.
    t.push_back({"home-signed-out", 1280, 760, app_shot(std::nullopt, [](app::App& a) { a.server_state = app::server_state::Connecting{}; })});
    t.push_back({"home-signed-in", 1280, 760, app_shot(std::nullopt, [](app::App& a) {
                     online(a);
                     signed_in(a);
                     a.notice = "Son bağlantı sona erdi.";
                 })});
    // A removal of the permanent password that config.json could not take: still on, and said so.
    t.push_back({"home-unattended-not-removed", 1280, 760, app_shot(std::nullopt, [](app::App& a) {
                     online(a);
                     a.password_fixed = true;
                     a.notice = "Kalıcı parola kaldırılamadı; bu parolayla cihaza hâlâ onaysız bağlanılabilir.";
                 })});
    // Account data is present while the server is in error: signed_in is used without online, and
    // the error state is set by hand.
    t.push_back({"history-tabs-offline", 1280, 760, app_shot(std::nullopt, [](app::App& a) {
                     signed_in(a);
                     a.server_state = app::server_state::Error{"bağlantı reddedildi"};
                     a.page = app::Page::History;
                 })});
    t.push_back({"address-book-signed-out", 1280, 760, app_shot(std::nullopt, [](app::App& a) {
                     a.server_state = app::server_state::Connecting{};
                     a.page = app::Page::AddressBook;
                 })});
    // The id is given in its grouped form, with spaces, unlike the plain digits used for ids
    // elsewhere in these setups.
    t.push_back({"partner-dialog", 1280, 760, app_shot(std::nullopt, [](app::App& a) {
                     online(a);
                     a.connect_id = "123 456 789";
                     a.partner_dialog_open = true;
                     a.connect_error = "Parolayı girin.";
                 })});
    // Pairs each picture's name with its login mode. The names are string literals and so outlive
    // the table whichever way an entry stores them.
    const std::pair<const char*, LoginMode> modes[] = {{"sign-in-login", LoginMode::Login},
                                                      {"sign-in-register", LoginMode::Register},
                                                      {"sign-in-verify", LoginMode::Verify},
                                                      {"sign-in-reset-request", LoginMode::ResetRequest},
                                                      {"sign-in-reset-confirm", LoginMode::ResetConfirm}};
    for (const auto& [name, mode] : modes) {
        // The mode is copied into the lambda because the loop variable is gone by the time the
        // setup runs.
        t.push_back({name, 1280, 760, app_shot(std::nullopt, [mode = mode](app::App& a) {
                         online(a);
                         a.account_ui.login_mode = mode;
                         a.account_ui.login_email = "ayse.demir@ornek.com.tr";
                         // Only this mode gets a message, and the flag marks it as information;
                         // the two-factor shot below sets a message without the flag.
                         if (mode == LoginMode::Verify) {
                             a.account_ui.login_message = "Doğrulama kodu e-postanıza gönderildi.";
                             a.account_ui.login_message_is_info = true;
                         }
                     })});
    }
    // Puts the second-factor field, the busy state and an error line on the screen at the same
    // time.
    t.push_back({"sign-in-two-factor", 1280, 760, app_shot(std::nullopt, [](app::App& a) {
                     online(a);
                     a.account_ui.login_mode = LoginMode::Login;
                     a.account_ui.two_factor = true;
                     a.account_ui.account_busy = true;
                     a.account_ui.login_message = "E-posta veya parola hatalı.";
                 })});
    t.push_back({"consent", 1280, 760, app_shot(std::nullopt, [](app::App& a) {
                     online(a);
                     a.pending_request = request(std::nullopt, a);
                 })});
    t.push_back({"consent-claimed", 1280, 760, app_shot(std::nullopt, [](app::App& a) {
                     online(a);
                     a.pending_request = request(std::string("Mehmet Yılmaz"), a);
                 })});
    // Same request as in consent-claimed; what differs is the team brand, which brings a privacy
    // text with it.
    t.push_back({"consent-privacy", 1280, 760, app_shot(team_brand(), [](app::App& a) {
                     online(a);
                     a.pending_request = request(std::string("Mehmet Yılmaz"), a);
                 })});
    t.push_back({"record-consent", 1280, 760, app_shot(std::nullopt, [](app::App& a) {
                     online(a);
                     // The session began 95 s before the first frame, so a running time would read
                     // 1 minute 35 seconds.
                     a.host_session = app::HostSession{"987654321", a.now() - 95s};
                     a.record_request = true;
                 })});
    t.push_back({"unattended-dialog", 1280, 760, app_shot(std::nullopt, [](app::App& a) {
                     online(a);
                     a.password_fixed = true;
                     // Both password fields hold the same four letters, fewer than the eight the
                     // message asks for. The message is put in directly; no check runs here to
                     // produce it.
                     a.unattended_dialog = app::UnattendedDialog{"kısa", "kısa", "Parola en az 8 karakter olmalı."};
                 })});
    t.push_back({"quick-support", 900, 640, app_shot(quick_brand(), [](app::App& a) {
                     online(a);
                     // Shots run as root; show what a normal user sees.
                     platform::set_elevation_override(false);
                 })});
    t.push_back({"quick-support-branded", 900, 700, app_shot(team_brand(), [](app::App& a) {
                     online(a);
                     a.customer->support = app::support_state::Failed{"Destek talebi gönderilemedi."};
                     a.customer->support_name = "Ali Veli";
                 })});
    // A claim whose consent timed out: back at the form, with the line that says so.
    t.push_back({"quick-support-claim-ended", 900, 700, app_shot(team_brand(), [](app::App& a) {
                     // The claim has to be in place before the last call of this setup, which runs
                     // the application's own step for ending a claim, so the picture shows the
                     // state that step leaves behind.
                     online(a);
                     a.customer->support = app::support_state::Claimed{"Mehmet Yılmaz"};
                     a.customer->support_name = "Ali Veli";
                     app::end_claim_without_session(a);
                 })});
    t.push_back({"banner-recording", 1280, 760, app_shot(std::nullopt, [](app::App& a) {
                     online(a);
                     // 3725 s is 1 hour, 2 minutes and 5 seconds, so the duration needs an hours
                     // part, unlike the 95 s sessions in other shots.
                     a.host_session = app::HostSession{"987654321", a.now() - 3725s};
                     a.recording = true;
                     a.host_chat.unread = 2;
                     for (const char* f : {"rapor.pdf", "kurulum.msi", "fatura-2026.xlsx", "notlar.txt"}) {
                         a.received_files.push_back(app::received_file(std::filesystem::path("/home/ayse/İndirilenler") / f, a.now()));
                     }
                 })});
    // The customer copy at its own width: the banner while recording, the received files with a
    // long folder and name, the quick-support screen below.
    const auto customer_files = [](app::App& a) {
        // The folder and file name are long and contain spaces and non-ASCII letters; the second
        // file is short, for comparison in the same list.
        a.received_files.push_back(app::received_file(
            std::filesystem::path("/home/ayşe.yılmaz/Belgeler ve İndirilenler/Tavrune Destek Dosyaları/2026 Aralık") /
                "fatura-aralık-2026-son-hali-onaylı-imzalı.pdf",
            a.now()));
        a.received_files.push_back(app::received_file("/home/ayse/Downloads/Tavrune/rapor.pdf", a.now()));
    };
    // customer_files is captured by copy, since this function has returned long before the setup
    // calls it.
    t.push_back({"customer-440-recording", 440, 640, app_shot(quick_brand(), [customer_files](app::App& a) {
                     online(a);
                     platform::set_elevation_override(false);
                     a.host_session = app::HostSession{"131456789", a.now() - 95s};
                     a.recording = true;
                     a.host_chat.unread = 3;
                     customer_files(a);
                 })});
    t.push_back({"customer-440-transfer", 440, 640, app_shot(team_brand(), [](app::App& a) {
                     online(a);
                     a.host_session = app::HostSession{"131456789", a.now() - 3725s};
                     // The progress is plain text with a fixed percentage; no transfer stands
                     // behind it. The time stamp comes from the first frame, so the line is fresh
                     // when it is drawn.
                     a.status_line = app::StatusLine{
                         "Gönderiliyor çok-uzun-bir-dosya-adı-ile-gönderilen-rapor-2026-aralık.pdf · %42", a.now()};
                 })});
    // Files are listed although host_session is not set, which is the state once a session is
    // over.
    t.push_back({"customer-440-after-session", 440, 640, app_shot(quick_brand(), [customer_files](app::App& a) {
                     online(a);
                     platform::set_elevation_override(false);
                     customer_files(a);
                 })});
    t.push_back({"customer-440-quick-support", 440, 640, app_shot(quick_brand(), [](app::App& a) {
                     online(a);
                     platform::set_elevation_override(false);
                 })});
    t.push_back({"customer-440-long-chat", 440, 640, app_shot(quick_brand(), [](app::App& a) {
                     online(a);
                     a.host_session = app::HostSession{"131456789", a.now() - 95s};
                     a.host_chat.open = true;
                     a.host_chat.receive("Merhaba, ekranınıza bağlandım.");
                     // The loop adds 27 bytes a time and stops at 2,223 rounds, 60,021 bytes. It
                     // has spaces but no line breaks, so the chat has to wrap it as a single
                     // message.
                     std::string flood;
                     while (flood.size() < 60'000) flood += "çığlık şüphe öğün ";
                     a.host_chat.receive(flood);
                     // Pushed straight into lines, not through append as in the chat-bounded shot,
                     // so whatever else append does is not part of this picture.
                     a.host_chat.lines.push_back(app::ChatLine{true, "Tamam, görüyorum."});
                 })});
    t.push_back({"customer-440-huge-brand", 440, 640, app_shot(huge_brand(), [](app::App& a) { online(a); })});
    // A long brand name in the header; a note longer than its field, wrapped.
    app::brand::Brand long_brand = team_brand();
    // Only the name changes; the rest of the team brand stays. app_shot takes the brand by value,
    // so this local may end with the function.
    long_brand.name = "Merkez Bilişim Hizmetleri ve Danışmanlık Anonim Şirketi";
    t.push_back({"customer-440-long-brand-note", 440, 640, app_shot(long_brand, [](app::App& a) {
                     online(a);
                     a.customer->support_name = "Ayşe Çağlayan";
                     a.customer->support_note =
                         "Yazıcı sabahtan beri çıktı vermiyor; İnternet bağlantısı da gidip geliyor. Öğleden beri "
                         "muhasebe programı da açılmıyor.";
                 })});
    // A chat that has lost its oldest lines, as it shows scrolled to its top.
    t.push_back({"customer-440-chat-bounded", 440, 640, app_shot(quick_brand(), [](app::App& a) {
                     online(a);
                     a.host_session = app::HostSession{"131456789", a.now() - 95s};
                     a.host_chat.open = true;
                     // Set by hand: no 9,000 lines were ever added. The chat reports the loss
                     // while holding just the few messages that follow.
                     a.host_chat.dropped = 9'000;
                     a.host_chat.receive("Merhaba, ekranınıza bağlandım.");
                     a.host_chat.append(app::ChatLine{true, "Tamam, görüyorum. Yazıcıyı yeniden başlatıyorum."});
                     a.host_chat.receive("Şimdi deneyin, çıktı geldi mi?");
                 })});
}

}  // namespace ui_shots
