// The queue page and the team card on the harness, against the local account service.
#include <fstream>
#include <iterator>

#include "app/screens/account_pages/team_page.hpp"
#include "app/toolkit/text_bounds.hpp"
#include "core/account/account_client.hpp"
#include "core/account/error_text.hpp"
#include "tests/app_pages/fixture.hpp"

namespace pages_test {
namespace {

// Runs the queue page and the team card frame by frame on a harness and checks them in three
// places: the labels drawn, the fields of account_ui and the service's request log. Tests that use
// the local service load its state first, sign in, click, then pump frames until a request or a
// changed field shows up, because answers arrive between frames. Tests without the service write
// account_ui directly and look at the layout of the texts. A label is found as the last frame drew
// it, so a change of state needs one more frame before it is looked for.
const auto kQueue = [](app::App& a, app::toolkit::Gui& g) { app::queue_page(a, g); };
const auto kTeam = [](app::App& a, app::toolkit::Gui& g) { app::account_ui::team_page(a, g); };

// The signed-in account is u-1, the first member; the technician test rewrites that entry by its
// index, so it has to stay first. With two owners and one plain member, an owner's view has a
// single row to remove, u-8.
json owner_team() {
    return {{"team", {{"id", "t-1"}, {"name", "Acme Destek"}}},
            {"role", "owner"},
            {"members",
             {{{"user_id", "u-1"}, {"email", "tech@example.com"}, {"role", "owner"}},
              {{"user_id", "u-7"}, {"email", "patron@example.com"}, {"role", "owner"}},
              {{"user_id", "u-8"}, {"email", "yeni@example.com"}, {"role", "member"}}}}};
}

// A null claimed leaves claimed_by out of the JSON, which is an open request. An empty string is
// still written, so a request claimed under a blank name stays distinct from an open one.
json request(std::string id, std::string device, std::string name, std::int64_t created, json claimed = json()) {
    json r = {{"id", id}, {"device_id", device}, {"name", name}, {"note", ""}, {"created_at", created}};
    if (!claimed.is_null()) r["claimed_by"] = claimed;
    return r;
}

// Starts each test signed in with three requests on screen: r1 open, r2 claimed under an empty
// name, r3 claimed by "ali". As r1 alone is open, a click on the claim button's label can mean no
// other row.
class QueueFixture : public PagesFixture {
protected:
    void SetUp() override {
        make_app_with_service();
        // The clock moves on 6 seconds below, before the queue is drawn.
        const std::int64_t now = clock.unix_seconds() + 6;
        // The service gets the team and the queue before the sign-in, so whatever the pages load
        // afterwards finds them.
        srv->state({{"team", owner_team()},
                    {"queue",
                     {{"requests",
                       {request("r1", "123456789", "Ayşe", now - 300), request("r2", "222333444", "Bora", now - 59, ""),
                        request("r3", "555666777", "Cem", now + 100, "ali")}}}}});
        sign_in(kQueue);
        // The queue poll comes 5 seconds after the last one.
        clock.advance(6s);
        // The answer to the poll arrives between frames. Once the three requests are in
        // account_ui, the extra frame below draws them for the harness to find.
        ASSERT_TRUE(frames_until(kQueue, [&] { return app->account_ui.queue.size() == 3; }));
        frame(kQueue);
    }
};

TEST_F(QueueFixture, RowsShowTheWaitAndWhoClaimed) {
    // r1 was created 300 seconds before now: 300 / 60 gives 5 minutes.
    EXPECT_TRUE(harness.find("5 dk bekliyor"));
    // The two zeros are r2, whose 59 seconds round down, and r3, whose time lies 100 seconds ahead
    // and counts as no wait instead of a negative one.
    EXPECT_EQ(count_label("0 dk bekliyor"), 2u);
    EXPECT_TRUE(harness.find("Üstlenen: "));  // present and empty
    EXPECT_TRUE(harness.find("Üstlenen: ali"));
    // The claimed rows have no button, not even r2 with its empty claimant: what counts is that
    // claimed_by is present, not that it has text.
    EXPECT_EQ(count_label("Üstlen ve bağlan"), 1u);
}

TEST_F(QueueFixture, AClaimOpensTheSessionWithTheTicketAndReloads) {
    // The setup has already fetched the queue. Without the reset, that earlier GET would satisfy
    // the wait at the end of this test before any reload took place.
    srv->control("POST", "/_fixture/reset_log");
    ASSERT_TRUE(harness.click("Üstlen ve bağlan", draw(kQueue)));
    ASSERT_TRUE(frames_until(kQueue, [&] { return !viewer_tasks.empty(); }));
    EXPECT_EQ(srv->requests("POST /api/v1/team/queue/r1/claim").size(), 1u);
    EXPECT_EQ(viewer_tasks[0].config.target_id, "123456789");
    // The ticket from the claim becomes the password of the session, so the technician types none.
    EXPECT_EQ(viewer_tasks[0].config.password, "ticket-r1");
    EXPECT_FALSE(app->account_ui.queue_error);
    ASSERT_TRUE(wait_requests(kQueue, "GET /api/v1/team/queue", 1));
}

TEST_F(QueueFixture, AFailedClaimShowsTheErrorAboveTheUnchangedRows) {
    // The scripted 409 takes the place of the service's own answer, which would grant the claim as
    // in the test above.
    srv->script({{"route", "POST /api/v1/team/queue/r1/claim"}, {"status", 409}, {"body", {{"error", "already_claimed"}}}});
    srv->control("POST", "/_fixture/reset_log");
    ASSERT_TRUE(harness.click("Üstlen ve bağlan", draw(kQueue)));
    ASSERT_TRUE(frames_until(kQueue, [&] { return app->account_ui.queue_error.has_value(); }));
    // A copy, because the frames that follow may change or empty the optional while the text is
    // still needed for the search.
    const std::string text = *app->account_ui.queue_error;
    frame(kQueue);
    const auto error = harness.find(text);
    const auto row = harness.find("Ayşe");
    ASSERT_TRUE(error && row);
    // y grows downwards, so the error's lower edge must lie above the upper edge of the first row.
    EXPECT_LT(error->max.y, row->min.y);
    // A refused claim leaves the list as it was and starts no viewer, yet it asks for the queue
    // again, so that a request taken by someone else can show its new state.
    EXPECT_EQ(app->account_ui.queue.size(), 3u);
    EXPECT_TRUE(viewer_tasks.empty());
    EXPECT_EQ(srv->requests("POST /api/v1/team/queue/r1/claim").size(), 1u);
    ASSERT_TRUE(wait_requests(kQueue, "GET /api/v1/team/queue", 1));
}

// The claim succeeds with status 200, but "../x" is no device ID. The answer has to be checked
// before it is used: no viewer starts, and neither a session nor a history entry is left behind.
TEST_F(QueueFixture, AClaimNamingABadDeviceIdOpensNothing) {
    srv->script({{"route", "POST /api/v1/team/queue/r1/claim"}, {"status", 200},
                 {"body", {{"device_id", "../x"}, {"ticket", "t"}}}});
    ASSERT_TRUE(harness.click("Üstlen ve bağlan", draw(kQueue)));
    ASSERT_TRUE(wait_requests(kQueue, "POST /api/v1/team/queue/r1/claim", 1));
    // Something that must not happen gives nothing to wait for. The condition stays false, so
    // frames run for the whole 300 ms and the answer has time to arrive after its request was
    // logged; the result is of no interest.
    frames_until(kQueue, [] { return false; }, 300ms);
    EXPECT_TRUE(viewer_tasks.empty());
    EXPECT_TRUE(app->sessions.empty());
    EXPECT_TRUE(app->history.empty());
}

TEST_F(PagesFixture, QueueEmptyShowsOneCardAndTheErrorAboveIt) {
    make_app();
    // The error is written straight into the state, as no service runs here. It must stand above
    // the empty card and not take its place.
    app->account_ui.queue_error = "Sunucuya ulaşılamadı.";
    frame(kQueue);
    frame(kQueue);
    const auto error = harness.find("Sunucuya ulaşılamadı.");
    const auto empty = harness.find("Bekleyen talep yok.");
    ASSERT_TRUE(error && empty);
    EXPECT_LT(error->max.y, empty->min.y);
}

// The steps build on one another: copying the ID, removing the one technician, then deleting the
// team with the two owners still in it.
TEST_F(PagesFixture, TeamAsOwnerShowsEveryOwnerControl) {
    make_app_with_service();
    srv->state({{"team", owner_team()}});
    sign_in(kTeam);
    frame(kTeam);
    EXPECT_TRUE(harness.find("Yönetici"));
    EXPECT_EQ(count_label("Çıkar"), 1u);  // only the technician's row
    EXPECT_FALSE(harness.find("Ekipten ayrıl"));
    EXPECT_TRUE(harness.find("t-1"));
    EXPECT_TRUE(find_id("invite_email"));
    ASSERT_TRUE(harness.click("Kopyala", draw(kTeam)));
    // Copying writes the bare ID once, without its caption, and raises no notice.
    EXPECT_EQ(harness.gui().clipboard_writes, std::vector<std::string>{"t-1"});
    EXPECT_TRUE(app->account_ui.team_notice == std::nullopt);

    ASSERT_TRUE(harness.click("Çıkar", draw(kTeam)));
    ASSERT_TRUE(wait_requests(kTeam, "DELETE /api/v1/team/members/u-8", 1));
    // The card settles on the reloaded team before the next click.
    ASSERT_TRUE(frames_until(kTeam, [&] { return app->account_ui.team.members.size() == 2; }));
    frame(kTeam);

    // Two clicks delete the team.
    ASSERT_TRUE(harness.click("Ekibi sil", draw(kTeam)));
    // The first click changes a flag in account_ui and nothing else. The button's label follows in
    // the next frame, which is why the second click has to look for the question.
    EXPECT_TRUE(app->account_ui.delete_team_armed);
    frame(kTeam);
    EXPECT_TRUE(harness.find("Emin misiniz? Silmek için tekrar tıklayın"));
    // Frames run for 200 ms to show that the first click sends nothing. The log compares the whole
    // route, so the earlier DELETE for the member u-8 does not count here.
    frames_until(kTeam, [] { return false; }, 200ms);
    EXPECT_TRUE(srv->requests("DELETE /api/v1/team").empty());
    ASSERT_TRUE(harness.click("Emin misiniz? Silmek için tekrar tıklayın", draw(kTeam)));
    // The flag falls with the second click itself, before the service has answered.
    EXPECT_FALSE(app->account_ui.delete_team_armed);
    ASSERT_TRUE(wait_requests(kTeam, "DELETE /api/v1/team", 1));
    ASSERT_TRUE(frames_until(kTeam, [&] { return !app->account_ui.team.team.has_value(); }));
    frame(kTeam);
    // With the team gone the card goes back to the form for joining one.
    EXPECT_TRUE(find_id("join_code"));
}

// The owner's team ID (for the branded program) is drawn in the monospace family.
TEST_F(PagesFixture, TeamIdIsDrawnInTheMonospaceFamily) {
    make_app();
    auto& ui = app->account_ui;
    ui.me = core::account::Me{"u-1", kEmail, true, std::nullopt};
    ui.team.team = core::account::TeamInfo{"tm_8F3K2QX9", "Kuzey Bilişim"};
    ui.team.role = "owner";
    ui.team.members = {{"u-1", kEmail, "owner"}};
    frame(kTeam);
    frame(kTeam);
    const auto it = harness.find("tm_8F3K2QX9");
    ASSERT_TRUE(it);
    // The drawn width is compared with the width of the same text measured in the monospace font
    // at size 15. Another family or size would give the ID a different width.
    EXPECT_FLOAT_EQ(it->max.x - it->min.x,
                    app::theme::text_size(app::theme::font(app::theme::Family::Mono, 15), "tm_8F3K2QX9").x);
}

TEST_F(PagesFixture, TeamAsTechnicianShowsOnlyLeave) {
    make_app_with_service();
    json team = owner_team();
    // The role stands in two places, on the team and in the member's own entry. Both are changed,
    // as the badge and the row each show one of them; u-7 stays an owner.
    team["role"] = "member";
    team["members"][0]["role"] = "member";
    srv->state({{"team", team}});
    sign_in(kTeam);
    frame(kTeam);
    EXPECT_EQ(count_label("Teknisyen"), 3u);  // badge, own row and the other technician
    EXPECT_FALSE(harness.find("Çıkar"));
    EXPECT_FALSE(harness.find("t-1"));
    EXPECT_FALSE(harness.find("Kopyala"));
    EXPECT_FALSE(find_id("invite_email"));
    EXPECT_FALSE(harness.find("Ekibi sil"));
    ASSERT_TRUE(harness.click("Ekipten ayrıl", draw(kTeam)));
    // Leaving uses the same route as removing a member, with the account's own ID at the end.
    ASSERT_TRUE(wait_requests(kTeam, "DELETE /api/v1/team/members/u-1", 1));
}

TEST_F(PagesFixture, JoinTrimsTheCodeAndEmptiesTheFieldAtOnce) {
    make_app_with_service();
    sign_in(kTeam);
    frame(kTeam);
    ASSERT_TRUE(type_into_id("join_code", "  yanlis-kod ", kTeam));
    ASSERT_TRUE(harness.click("Katıl", draw(kTeam)));
    // The field empties with the click, before the request is answered, and the trimmed code
    // travels in the body.
    EXPECT_TRUE(app->account_ui.join_code.empty());
    ASSERT_TRUE(wait_requests(kTeam, "POST /api/v1/team/join", 1));
    EXPECT_EQ(body_of(srv->requests("POST /api/v1/team/join")[0]), (json{{"token", "yanlis-kod"}}));
    ASSERT_TRUE(frames_until(kTeam, [&] { return app->account_ui.team_notice.has_value(); }));
    // The join fails, so the notice is an error, and the code does not come back into the field.
    EXPECT_FALSE(app->account_ui.team_notice_is_info);
    EXPECT_TRUE(app->account_ui.join_code.empty());

    // A blank name founds nothing; a name stays in the field until the success empties it.
    app->account_ui.team_input = "   ";
    ASSERT_TRUE(harness.click("Ekip kur", draw(kTeam)));
    frames_until(kTeam, [] { return false; }, 200ms);
    // The log compares the whole route: the earlier POST to /team/join does not count as founding
    // a team.
    EXPECT_TRUE(srv->requests("POST /api/v1/team").empty());
    app->account_ui.team_input = " Acme ";
    ASSERT_TRUE(harness.click("Ekip kur", draw(kTeam)));
    // Trimming is done for the request alone; the field keeps its spaces while the answer is
    // awaited.
    EXPECT_EQ(app->account_ui.team_input, " Acme ");
    ASSERT_TRUE(frames_until(kTeam, [&] { return app->account_ui.team.team.has_value(); }));
    EXPECT_EQ(body_of(srv->requests("POST /api/v1/team")[0]), (json{{"name", "Acme"}}));
    EXPECT_TRUE(app->account_ui.team_input.empty());
    EXPECT_EQ(app->account_ui.team_notice, "Ekip kuruldu.");
    EXPECT_TRUE(app->account_ui.team_notice_is_info);

    // The invitation uses the same team_input as the founding form, which is why the success above
    // has to empty it first.
    app->account_ui.team_input = "yeni@example.com";
    ASSERT_TRUE(harness.click("Davet et", draw(kTeam)));
    // The notice still holds "Ekip kuruldu.", so waiting for any value would end at once; the wait
    // is for the new text.
    ASSERT_TRUE(frames_until(kTeam, [&] { return app->account_ui.team_notice == "Davet e-postası gönderildi."; }));
    frame(kTeam);
    EXPECT_TRUE(harness.find("Davet e-postası gönderildi."));
    EXPECT_TRUE(app->account_ui.team_input.empty());
}

TEST_F(PagesFixture, UsePortalSetsThePortalAddressAndShowsTheSentence) {
    make_app_with_service();
    sign_in(kTeam);
    // The portal's address has to be known before the click, because the refusal carries just the
    // code use_portal and the page builds the address to open from the stored one.
    account(app::account_ui::AccountEvent::PortalUrl{"https://portal.example"});
    frame(kTeam);
    srv->script({{"route", "POST /api/v1/team"}, {"status", 403}, {"body", {{"error", "use_portal"}}}});
    app->account_ui.team_input = "Acme";
    ASSERT_TRUE(harness.click("Ekip kur", draw(kTeam)));
    ASSERT_TRUE(frames_until(kTeam, [&] { return app->account_ui.team_notice.has_value(); }));
    EXPECT_EQ(app->account_ui.open_url, "https://portal.example/remote/ekip");
    // The expected sentence comes from the error table itself, so a new wording there does not
    // break this test.
    const std::string sentence = core::account::account_error_text(
        core::account::AccountError{core::account::AccountError::Api{"use_portal", 403}});
    EXPECT_EQ(app->account_ui.team_notice, sentence);
    frame(kTeam);
    EXPECT_TRUE(harness.find(sentence));

    // The window's next frame on the Settings page hands the address to the browser opener once.
    const auto bin = dir.path() / "bin";
    const auto opened = dir.path() / "opened.txt";
    std::filesystem::create_directories(bin);
    {
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    }
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    // The test's folder comes first in PATH, so its xdg-open is found before an installed one.
    env.set("PATH", bin.string() + ":/usr/bin:/bin");
    app->page = app::Page::Settings;
    const auto window = [this](app::toolkit::Gui& gui) {
        app->logic(gui);
        app->ui(gui);
    };
    harness.frame(window);
    // The address is taken out of the state when it is handed over; left there, it would open
    // again in each later frame.
    EXPECT_FALSE(app->account_ui.open_url);
    // The opener runs on its own: its line is whole once it ends in a line feed.
    std::string all;
    testsupport::eventually(
        [&] {
            all = testsupport::read_text(opened);
            return all.ends_with('\n');
        },
        60s);
    // One more frame with nothing left to open: the file must still hold the single line.
    harness.frame(window);
    all = testsupport::read_text(opened);
    EXPECT_EQ(all, "https://portal.example/remote/ekip\n");
}

}  // namespace
}  // namespace pages_test

namespace pages_test {
namespace {

// A request whose name, note and claimant are the service's texts of any length: the card shows
// them cut, and its draw list keeps within 16-bit indices.
TEST_F(PagesFixture, QueueCardCutsTheCustomersTexts) {
    make_app();
    app->account_ui.me = core::account::Me{"u1", "tek@ornek.com", true, std::nullopt};
    app->account_ui.team.team = core::account::TeamInfo{"t1", "Destek"};
    std::string huge;
    while (huge.size() < 1'000'000) huge += "yazıcı çalışmıyor ";
    // r1 brings the long name and note, r2 the long claimant, which makes the three long texts
    // counted below.
    app->account_ui.queue = {core::account::SupportRequest{"r1", "555666777", huge, huge, 0, std::nullopt},
                             core::account::SupportRequest{"r2", "555666778", "Ali", "", 0, huge}};
    for (int i = 0; i < 3; ++i) frame(kQueue);
    const ImDrawData* data = ImGui::GetDrawData();
    // 16-bit indices reach vertices 0 to 65535. A glyph takes four vertices, so some 16,000
    // letters could fill a list, far fewer than these texts have uncut.
    for (int i = 0; i < data->CmdListsCount; ++i) EXPECT_LT(data->CmdLists[i]->VtxBuffer.Size, 1 << 16);
    int cut = 0;
    for (const auto& item : harness.items()) {
        // Searched anywhere in the label, because the claimant's text comes after "Üstlenen: ".
        if (item.label.find("yazıcı") == std::string::npos) continue;
        // The limit is in characters, not bytes: "ı" takes two bytes in UTF-8. The failure message
        // shows the first 40 bytes of the label.
        EXPECT_LE(app::toolkit::char_count(item.label), app::toolkit::kMessageChars) << item.label.substr(0, 40);
        EXPECT_TRUE(item.label.ends_with("…"));
        ++cut;
    }
    EXPECT_EQ(cut, 3) << "the name, the note and the claimant";
}

}  // namespace
}  // namespace pages_test

namespace pages_test {
namespace {

// Half a point of slack allows for fractions in the measured positions.
bool ends_within(const app::theme::ItemRecord& item, float right) { return item.max.x <= right + 0.5f; }

// A long name ends with "…" before "Üstlen ve bağlan" (its line ends there, it never runs under
// it); a long note wraps there, whole, with the button centred beside the card's texts; a long
// claimant takes at most its share of the card; short texts stay whole.
TEST_F(PagesFixture, QueueCardTextsEndBeforeWhatStandsAtTheRight) {
    make_app();
    app->account_ui.me = core::account::Me{"u1", "tek@ornek.com", true, std::nullopt};
    app->account_ui.team.team = core::account::TeamInfo{"t1", "Destek"};
    const std::string name = "Ayşe Gülizar Çağlayan Öztürk-Karadağlıoğlu Merkez Şube Muhasebe Bölümü";
    const std::string note =
        "Yazıcı sabahtan beri çıktı vermiyor, İnternet bağlantısı da gidip geliyor; öğleden sonra muhasebe "
        "programı da açılmaz oldu, acil bakabilir misiniz? Öğle arasında bilgisayarın başında kimse olmayacak, "
        "parolayı ekip arkadaşım Şükrü Bey'den alabilirsiniz.\nİkinci satır da var.";
    const std::string claimant = "teknik.destek.uzmani.cagri.merkezi.istanbul@ornek-bilisim-hizmetleri.com.tr";
    // The same cards at two widths: the name fits whole at 1280 and has to be cut at 700.
    for (const float width : {1280.f, 700.f}) {
        SCOPED_TRACE(width);
        ImGui::GetIO().DisplaySize = ImVec2(width, 760);
        app->account_ui.queue = {core::account::SupportRequest{"r1", "555666777", name, note, 0, std::nullopt},
                                 core::account::SupportRequest{"r2", "555666778", name, "kısa not", 0, claimant},
                                 core::account::SupportRequest{"r3", "555666779", "Ali", "", 0, std::nullopt}};
        for (int i = 0; i < 3; ++i) frame(kQueue);
        std::vector<app::theme::ItemRecord> names, notes, buttons, claimed;
        for (const auto& item : harness.items()) {
            if (item.label.starts_with("Ayşe")) names.push_back(item);
            if (item.label.starts_with("Yazıcı") || item.label == "kısa not") notes.push_back(item);
            if (item.label == "Üstlen ve bağlan") buttons.push_back(item);
            if (item.label.starts_with("Üstlenen:")) claimed.push_back(item);
        }
        // The counts guard the indices used below. Names: r1 and r2, as r3 is "Ali". Notes: the
        // same two, since an empty note draws nothing. Buttons: r1 and r3, as r2 is claimed.
        ASSERT_EQ(names.size(), 2u);
        ASSERT_EQ(notes.size(), 2u);
        ASSERT_EQ(buttons.size(), 2u);
        ASSERT_EQ(claimed.size(), 1u);
        // The second card has no button, so the first card's button gives the right edge that the
        // claimant must keep to.
        const float card_right = buttons[0].max.x;
        // The first card: name and note end 16 points before its button, the name with "…" when
        // cut (at 1280 points it fits whole), the note wrapped over its lines, whole.
        for (const auto* t : {&names[0], &notes[0]}) EXPECT_TRUE(ends_within(*t, buttons[0].min.x - 16)) << t->label;
        EXPECT_EQ(names[0].label.find('\n'), std::string::npos) << "one line";
        EXPECT_EQ(notes[0].label, note);
        EXPECT_GE(notes[0].max.y - notes[0].min.y, 3 * app::theme::body_size) << "the note is not wrapped";
        // The button stands in the middle of the card's texts, from the name's top to the ID's foot.
        std::optional<app::theme::ItemRecord> first_id;
        // The device ID is drawn in groups of three digits, so 555666777 is looked for with its
        // spaces.
        for (const auto& item : harness.items())
            if (item.label == "555 666 777") first_id = item;
        ASSERT_TRUE(first_id);
        EXPECT_NEAR((buttons[0].min.y + buttons[0].max.y) / 2, (names[0].min.y + first_id->max.y) / 2, 2.f);
        if (width < 1000) {
            EXPECT_TRUE(names[0].label.ends_with("…")) << names[0].label;
        } else {
            EXPECT_EQ(names[0].label, name);
        }
        // The wait beside the name stays whole, before the button too.
        bool wait_seen = false;
        for (const auto& item : harness.items()) {
            // Each card has a wait text. The one less than 10 points in height from the first name
            // belongs to the first card.
            if (item.label.ends_with(" dk bekliyor") && std::abs(item.min.y - names[0].min.y) < 10) {
                wait_seen = true;
                EXPECT_TRUE(ends_within(item, buttons[0].min.x - 16));
                EXPECT_GE(item.min.x, names[0].max.x);
            }
        }
        EXPECT_TRUE(wait_seen);
        // The second: the claimant at most 40 % of the card, ending with "…"; the name before it.
        EXPECT_TRUE(claimed[0].label.ends_with("…")) << claimed[0].label;
        EXPECT_TRUE(ends_within(claimed[0], card_right));
        EXPECT_TRUE(ends_within(names[1], claimed[0].min.x - 16)) << names[1].label;
        EXPECT_EQ(notes[1].label, "kısa not");
        EXPECT_TRUE(harness.find("Ali")) << "a short name is whole";
    }
    // ImGui keeps the display size until it is set again, so the narrow width is not left behind.
    ImGui::GetIO().DisplaySize = ImVec2(1280, 760);
}

}  // namespace
}  // namespace pages_test
