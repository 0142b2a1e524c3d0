// The history tabs and the Settings cards on the harness.
#include <fstream>
#include <sstream>

#include "app/records/time_text.hpp"
#include "app/screens/main_window/history_pages.hpp"
#include "app/screens/main_window/settings_pages.hpp"
#include "app/sessions/viewer_sessions.hpp"
#include "tests/app_pages/fixture.hpp"

namespace pages_test {
namespace {

// Drives the history page and the Settings page through drawn frames, then checks the texts shown
// together with the App's records, the history file, the exported CSV and the commands sent to the
// host. State is mostly set directly on the App and drawn; only the device linking test signs in
// to the local service. A note counts as edited when its field loses focus, so the note tests
// click an empty spot far down the window. They flush the history writer before reading the file.
const auto kHistory = [](app::App& a, app::toolkit::Gui& g) { app::history_page(a, g); };
const auto kSettings = [](app::App& a, app::toolkit::Gui& g) { app::settings_page(a, g); };

// Binary mode keeps the line ends as they were written. A file that cannot be opened gives an
// empty string, so the caller's content checks fail rather than this helper.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts newline characters, so a last line without one would not be counted.
std::size_t count_lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Builds n records, newest first and one day (86'400 s) apart, with ids "r0", "r1" and so on. They
// start out synced so that a test can see an edit take the mark away.
std::vector<app::Record> records(std::size_t n, std::int64_t newest) {
    std::vector<app::Record> out;
    for (std::size_t i = 0; i < n; ++i) {
        app::Record r;
        r.id = "r" + std::to_string(i);
        r.synced = true;
        r.start = newest - static_cast<std::int64_t>(i) * 86'400;
        r.secs = 60;
        r.device = "123456789";
        r.alias = "Kayıt " + std::to_string(i);
        out.push_back(std::move(r));
    }
    return out;
}

// The note fields of the last frame, top to bottom.
std::vector<app::theme::ItemRecord> note_fields(const ui_harness::Harness& h) {
    std::vector<app::theme::ItemRecord> out;
    for (const auto& it : h.items())
        if (it.id == "note") out.push_back(it);
    return out;
}

ImVec2 centre(const app::theme::ItemRecord& it) { return ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2); }

// Gives the path only if the folder holds exactly one entry. None or several give an empty path,
// so one assertion catches both a missing and an extra export; a folder that does not exist
// throws.
std::filesystem::path only_file(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(folder)) files.push_back(e.path());
    return files.size() == 1 ? files[0] : std::filesystem::path();
}

TEST_F(PagesFixture, HistoryLists300RowsAndExportsAll301) {
    make_app();
    // One more than the page lists: indexes 0 to 299 get a row, and "Kayıt 300" is found only in
    // the export.
    app->history = records(301, 1'800'000'000);
    frame(kHistory);
    frame(kHistory);
    EXPECT_TRUE(harness.find("Kayıt 299"));
    EXPECT_FALSE(harness.find("Kayıt 300"));
    std::size_t notes = 0;
    for (const auto& it : harness.items())
        if (it.id == "note") ++notes;
    EXPECT_EQ(notes, 300u);
    ASSERT_TRUE(harness.click("CSV olarak kaydet", draw(kHistory)));
    ASSERT_TRUE(app->export_message);
    // The fixture points the user profile at the temporary folder, so exports land here and not in
    // the real downloads.
    const auto folder = dir.path() / "profile" / "Downloads" / "Tavrune";
    const auto file = only_file(folder);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(*app->export_message, "Kaydedildi: " + file.string());
    EXPECT_EQ(count_lines(read_file(file)), 302u);  // header and 301 rows, earlier months included
    frame(kHistory);
    EXPECT_TRUE(harness.find(*app->export_message));
}

TEST_F(PagesFixture, LeavingANoteFieldMarksTheRecordAndRewritesTheHistory) {
    make_app();
    app->history = records(3, 1'800'000'000);
    frame(kHistory);
    frame(kHistory);
    const auto notes = note_fields(harness);
    ASSERT_EQ(notes.size(), 3u);
    // Into the second note field and out again without typing.
    harness.click_at(centre(notes[1]), draw(kHistory));
    // The window is 30000 high and the few rows end far above this point, so the click hits no
    // field and only takes the focus away.
    harness.click_at(ImVec2(5, 29000), draw(kHistory));
    EXPECT_TRUE(app->history[0].synced);
    // Losing focus is enough to clear the mark, even with the text unchanged; the neighbours must
    // keep theirs.
    EXPECT_FALSE(app->history[1].synced);
    EXPECT_TRUE(app->history[2].synced);
    ASSERT_TRUE(app->history_writer);
    // Without the flush the file could be read before the writer has caught up with the last
    // change.
    ASSERT_TRUE(app->history_writer->flush(5s));
    const std::string file = read_file(app::history_path(dir.path() / "config"));
    // One line per record and no header, unlike the CSV.
    EXPECT_EQ(count_lines(file), 3u);
    // Matching the two keys side by side ties the cleared mark to r1, so this depends on the order
    // in which they are written.
    EXPECT_NE(file.find("\"id\":\"r1\",\"synced\":false"), std::string::npos) << file;

    // Typing edits the note in place.
    harness.click_at(centre(notes[0]), draw(kHistory));
    harness.type("yazıcı", draw(kHistory));
    harness.click_at(ImVec2(5, 29000), draw(kHistory));
    EXPECT_EQ(app->history[0].note, "yazıcı");
    EXPECT_FALSE(app->history[0].synced);
    ASSERT_TRUE(app->history_writer->flush(5s));
    EXPECT_NE(read_file(app::history_path(dir.path() / "config")).find("\"note\":\"yazıcı\""), std::string::npos);
}

// A session that ends while a note is typed puts its Record first; the field being edited stays
// with the Record it was opened on, and the new one is left alone.
TEST_F(PagesFixture, ANoteTypedWhileASessionEndsStaysWithItsRecord) {
    make_app();
    app->history = records(2, 1'800'000'000);
    frame(kHistory);
    frame(kHistory);
    const auto notes = note_fields(harness);
    ASSERT_EQ(notes.size(), 2u);
    // The field keeps the focus from here until the click on the empty spot, so the edit is still
    // open when the new record arrives.
    harness.click_at(centre(notes[0]), draw(kHistory));
    harness.type("Yazıcı ", draw(kHistory));

    // The session ends the way the pump ends it: its Record goes first and is written.
    app::SessionEntry ended;
    ended.target_id = "987654321";
    ended.connected_at = app::ConnectedAt{1'800'000'100, app->now() - 90s};
    // The new record takes index 0 and moves r0 to index 1. An edit tied to the row's position
    // would now write into the wrong record.
    app::history_record_from_session(*app, ended);
    ASSERT_EQ(app->history.size(), 3u);
    const std::string new_id = app->history[0].id;
    app->history[0].synced = true;  // so that a wrong mark shows

    // Typed without another click: the focus has to follow r0 to its new row for this text to join
    // "Yazıcı ".
    harness.type("değişti", draw(kHistory));
    harness.click_at(ImVec2(5, 29000), draw(kHistory));
    frame(kHistory);

    ASSERT_EQ(app->history[1].id, "r0");
    EXPECT_EQ(app->history[1].note, "Yazıcı değişti");
    EXPECT_FALSE(app->history[1].synced);
    EXPECT_EQ(app->history[0].id, new_id);
    EXPECT_EQ(app->history[0].note, "");
    EXPECT_TRUE(app->history[0].synced);
    EXPECT_EQ(app->history[2].note, "");
    EXPECT_TRUE(app->history[2].synced);
    ASSERT_TRUE(app->history_writer->flush(5s));
    const std::string file = read_file(app::history_path(dir.path() / "config"));
    EXPECT_NE(file.find("\"id\":\"r0\",\"synced\":false"), std::string::npos) << file;
    EXPECT_NE(file.find("\"note\":\"Yazıcı değişti\""), std::string::npos) << file;
}

// Two Records with one id (a file edited by hand) still get a field each.
TEST_F(PagesFixture, RecordsWithTheSameIdEditTheirOwnNotes) {
    make_app();
    app->history = records(2, 1'800'000'000);
    // Both records are now "r0", so finding the edited one by id alone would put the text in the
    // first.
    app->history[1].id = app->history[0].id;
    frame(kHistory);
    frame(kHistory);
    const auto notes = note_fields(harness);
    ASSERT_EQ(notes.size(), 2u);
    harness.click_at(centre(notes[1]), draw(kHistory));
    harness.type("ikinci", draw(kHistory));
    harness.click_at(ImVec2(5, 29000), draw(kHistory));
    EXPECT_EQ(app->history[0].note, "");
    EXPECT_TRUE(app->history[0].synced);
    EXPECT_EQ(app->history[1].note, "ikinci");
    EXPECT_FALSE(app->history[1].synced);
}

TEST_F(PagesFixture, HistoryTotalsAndTheCustomerSection) {
    make_app();
    // Taken from the App's own month calculation and the fixture clock's wall time, so the limits
    // fit whatever time zone the test runs in.
    const std::int64_t begin = app::month_start(1'800'000'000);
    auto h = records(3, begin + 100);
    // The month includes its first second; the record one second earlier falls outside it.
    h[0].start = begin;  // counts for this month
    h[0].secs = 120;
    h[1].start = begin - 1;  // only for the total
    h[1].secs = 3600;
    h[2].start = begin + 5;
    h[2].secs = 60;
    app->history = h;
    frame(kHistory);
    frame(kHistory);
    // 120 s + 60 s = 180 s, which is 3 minutes.
    EXPECT_TRUE(harness.find("3 dk"));      // this month
    // The earlier record adds 3600 s: 3780 s is 1 hour and 3 minutes, with the minutes padded to
    // two digits.
    EXPECT_TRUE(harness.find("1 sa 03 dk"));  // all
    EXPECT_FALSE(harness.find("Müşteriye göre (bu ay)"));
    // One named customer in this month's records brings up the section, and h[0], which has none,
    // is then gathered under "Müşterisiz".
    app->history[2].customer = "Acme";
    frame(kHistory);
    EXPECT_TRUE(harness.find("Müşteriye göre (bu ay)"));
    EXPECT_TRUE(harness.find("Acme"));
    EXPECT_TRUE(harness.find("Müşterisiz"));
}

TEST_F(PagesFixture, AccessesListTheLogEntries) {
    make_app();
    app->history_tab = app::HistoryTab::Accesses;
    frame(kHistory);
    frame(kHistory);
    EXPECT_TRUE(harness.find("Bu cihaza henüz erişim olmadı."));
    // One entry has a detail but no id, the other an id but no detail, so each optional part is
    // seen on its own.
    app->audit = {{1'800'000'000, app::host_ui::AuditKind::Denied, "", "5 dk"},
                  {1'700'000'000, app::host_ui::AuditKind::Allowed, "123456789", ""}};
    frame(kHistory);
    EXPECT_TRUE(harness.find("Reddedildi"));
    EXPECT_TRUE(harness.find(" · 5 dk"));
    EXPECT_TRUE(harness.find("123 456 789"));
    EXPECT_TRUE(harness.find(app::format_local_time(1'700'000'000)));
}

TEST_F(PagesFixture, TeamReportExportsTechnicianAndNote) {
    make_app();
    app->account_ui.me = core::account::Me{"u-1", kEmail, true, std::nullopt};
    app->account_ui.team.team = core::account::TeamInfo{"t-1", "Acme"};
    app->account_ui.team.role = "member";
    app->history_tab = app::HistoryTab::TeamReport;
    core::account::TeamSession a{"123456789", "Ofis", "", "", 1'800'000'000, 60, "ali"};
    // The note contains the CSV's separator, so the export has to quote that field to keep it in
    // one column.
    core::account::TeamSession b{"222333444", "", "Acme", "yazıcı; toner", 1'800'000'100, 120, "veli"};
    app->account_ui.team_sessions = {a, b};
    frame(kHistory);
    frame(kHistory);
    EXPECT_TRUE(harness.find("Ekip raporuna gönderilen oturumların. Sahip ekibin tamamını görür."));
    EXPECT_TRUE(harness.find("Teknisyene göre (bu ay)"));
    EXPECT_TRUE(harness.find("Acme · veli · " + app::format_local_time(1'800'000'100)));
    EXPECT_TRUE(harness.find("yazıcı; toner"));
    ASSERT_TRUE(harness.click("CSV olarak kaydet", draw(kHistory)));
    const auto file = only_file(dir.path() / "profile" / "Downloads" / "Tavrune");
    ASSERT_FALSE(file.empty());
    EXPECT_NE(file.filename().string().find("tavrune-ekip-"), std::string::npos);
    const std::string csv = read_file(file);
    // The header and two rows.
    EXPECT_EQ(count_lines(csv), 3u);
    // Without a note the last column holds the technician alone; with one it becomes "veli -
    // yazıcı; toner", in quotes because of the semicolon.
    EXPECT_NE(csv.find(";ali\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find(";\"veli - yazıcı; toner\"\n"), std::string::npos) << csv;

    // Signed out: the Connections content, the tab kept.
    app->account_ui.me.reset();
    frame(kHistory);
    EXPECT_EQ(app->history_tab, app::HistoryTab::TeamReport);
    // The App's own history is empty, so its empty text appears although team_sessions is still
    // filled.
    EXPECT_TRUE(harness.find("Henüz oturum yok."));
}

TEST_F(PagesFixture, SettingsSignedOutShowsTwoCards) {
    make_app();
    // With the host id known, a missing "Hesap" card can only come from being signed out; the
    // linking test covers the missing id.
    app->host_id = "123456789";
    frame(kSettings);
    frame(kSettings);
    EXPECT_FALSE(harness.find("Hesap"));
    EXPECT_FALSE(harness.find("Ekip"));
    EXPECT_TRUE(harness.find("Katılımsız erişim"));
    EXPECT_TRUE(harness.find("Kapalı"));
    EXPECT_TRUE(harness.find("Hakkında"));
    EXPECT_TRUE(harness.find("Tavrune Remote v0.2.0"));
    EXPECT_TRUE(harness.find("Sunucu: ws://127.0.0.1:9"));
    EXPECT_TRUE(harness.find("Kayıt dosyası: " + (dir.path() / "config" / "tavrune.log").string()));
    // The page reads the shared status while drawing, so the next frame is enough to show the
    // change.
    core::update::set_update_status(*app->update_status,
                                    {core::update::UpdateStatus::Downloading{"0.3.1"}});
    app->password_fixed = true;
    frame(kSettings);
    EXPECT_TRUE(harness.find("Güncelleme indiriliyor: 0.3.1"));
    EXPECT_TRUE(harness.find("Katılımsız erişim açık"));
}

TEST_F(PagesFixture, SettingsAyarlaReplacesAHalfTypedDialog) {
    make_app();
    // Differing passwords and an old error stand for an abandoned attempt; the click must start a
    // fresh dialog, not reopen this one.
    app->unattended_dialog = app::UnattendedDialog{"yarım", "yar", "Parolalar eşleşmiyor."};
    frame(kSettings);
    frame(kSettings);
    ASSERT_TRUE(harness.click("Ayarla", draw(kSettings)));
    ASSERT_TRUE(app->unattended_dialog);
    EXPECT_TRUE(app->unattended_dialog->password.empty());
    EXPECT_TRUE(app->unattended_dialog->confirm.empty());
    EXPECT_FALSE(app->unattended_dialog->error);
}

TEST_F(PagesFixture, SettingsLinksThisDeviceToTheAccount) {
    make_app_with_service();
    sign_in(kSettings);
    frame(kSettings);
    EXPECT_FALSE(harness.find("Hesap"));  // the host has not registered yet
    EXPECT_TRUE(harness.find("Ekip"));
    app->host_id = "987654321";
    frame(kSettings);
    EXPECT_TRUE(harness.find("Hesap"));
    (void)sent_host_commands();
    ASSERT_TRUE(harness.click("Bu cihazı hesabıma ekle", draw(kSettings)));
    // The queue was emptied just before the click, so what is left in it was sent because of the
    // click.
    const auto sent = sent_host_commands();
    ASSERT_EQ(sent.size(), 1u);
    // The click does not call the service itself: it asks the host for a code, and the claim
    // follows when the code comes back.
    EXPECT_TRUE(std::holds_alternative<core::host::command::RequestClaimCode>(sent[0]));

    // Set before the code is delivered, because the claim request can go out as soon as the next
    // frame is drawn.
    srv->config({{"claim_device_id", "987654321"}});
    // The test plays the host here, through the event sender the fixture kept when the App started
    // its host task.
    host_events.send(core::host::event::ClaimCode{"KOD-1"});
    ASSERT_TRUE(frames_until(kSettings, [&] { return harness.find("Bu cihaz hesabınıza bağlı").has_value(); }));
    EXPECT_FALSE(harness.find("Bu cihazı hesabıma ekle"));
    // The code must reach the service exactly as the host gave it.
    EXPECT_EQ(body_of(srv->requests("POST /api/v1/devices/claim").at(0))["code"], "KOD-1");
}

}  // namespace
}  // namespace pages_test
