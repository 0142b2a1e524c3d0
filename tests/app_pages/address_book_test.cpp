// The address book page on the harness, against the local account service.
#include "tests/app_pages/fixture.hpp"

namespace pages_test {
namespace {

// Draws the address book page frame by frame on the headless harness and checks what is shown,
// what the App's state becomes and what reaches the account service. Some tests fill account_ui by
// hand on an App whose account tasks are parked; the others start the local service, sign in and
// read its request log. Lookups see the items of the last frame drawn, so a test draws before it
// searches. This callable is what the fixture's helpers draw, click and wait with.
const auto kBook = [](app::App& a, app::toolkit::Gui& g) { app::address_book_page(a, g); };

TEST_F(PagesFixture, AddressBookSignedOutShowsOnlyTheHeaderAndTheSignInBox) {
    make_app();
    frame(kBook);
    frame(kBook);
    EXPECT_TRUE(harness.find("Cihazlarım"));
    EXPECT_FALSE(harness.find("+ Grup"));
    EXPECT_FALSE(find_id("book_search"));
    EXPECT_TRUE(harness.find("Adres defterini kullanmak için giriş yapın. Hesap ücretsizdir."));
    ASSERT_TRUE(harness.click("Hesap oluştur", draw(kBook)));
    EXPECT_EQ(app->account_ui.login_mode, app::account_ui::LoginMode::Register);
    EXPECT_TRUE(app->account_ui.login_focus);
    // A message planted by hand, so the check below proves that changing the mode clears it.
    app->account_ui.login_message = "eski";
    ASSERT_TRUE(harness.click("Giriş yap", draw(kBook)));
    EXPECT_EQ(app->account_ui.login_mode, app::account_ui::LoginMode::Login);
    EXPECT_FALSE(app->account_ui.login_message);
}

// The ID under an entry's name is drawn in the monospace family, so the groups of digits line up.
TEST_F(PagesFixture, EntryIdsAreDrawnInTheMonospaceFamily) {
    make_app();
    auto& ui = app->account_ui;
    ui.me = core::account::Me{"u1", kEmail, true, std::nullopt};
    ui.account_loaded = true;
    core::account::Entry a, b;
    a.id = "e1", a.device_id = "111111111", a.alias = "Kasa";
    b.id = "e2", b.device_id = "888000888", b.alias = "Depo";
    ui.address_book.entries = {a, b};
    frame(kBook);
    frame(kBook);
    // Both fonts have the same size, so a difference in measured width can only come from the
    // family.
    const auto mono = app::theme::font(app::theme::Family::Mono, 12.5f);
    const auto lato = app::theme::font(app::theme::Family::Proportional, 12.5f);
    for (const char* id : {"111 111 111", "888 000 888"}) {
        const auto it = harness.find(id);
        ASSERT_TRUE(it) << id;
        EXPECT_FLOAT_EQ(it->max.x - it->min.x, app::theme::text_size(mono, id).x) << id;
        // Without this check the one above would also pass if the two families happened to measure
        // alike.
        EXPECT_NE(it->max.x - it->min.x, app::theme::text_size(lato, id).x) << id;
    }
    // One width for every ID: the rows line up.
    EXPECT_FLOAT_EQ(harness.find("111 111 111")->max.x - harness.find("111 111 111")->min.x,
                    harness.find("888 000 888")->max.x - harness.find("888 000 888")->min.x);
}

TEST_F(PagesFixture, AddingAnEntryWithoutANameSendsTheDigitsAsItsAlias) {
    make_app_with_service();
    sign_in(kBook);
    ASSERT_TRUE(harness.click("+ Deftere ekle", draw(kBook)));
    // The dashes are dropped before sending: "123-456-789" becomes "123456789", which also fills
    // the alias because that field is left blank.
    ASSERT_TRUE(type_into_id("new_entry_id", "123-456-789", kBook));
    ASSERT_TRUE(click_id("Ekle##entry", kBook));
    ASSERT_TRUE(wait_requests(kBook, "POST /api/v1/address-book/entries", 1));
    const auto sent = srv->requests("POST /api/v1/address-book/entries");
    // The wait above is satisfied by one request or more, so the exact count is what catches a
    // double send.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(body_of(sent[0]), (json{{"device_id", "123456789"}, {"alias", "123456789"}, {"group_id", nullptr}}));
    EXPECT_FALSE(app->account_ui.add_entry_open);
    EXPECT_TRUE(app->account_ui.new_entry_id.empty());
    // The row comes with the snapshot that follows.
    ASSERT_TRUE(frames_until(kBook, [&] { return harness.find("123 456 789").has_value(); }));
    // Titles count online entries first and then the total, so one entry that is not online reads
    // 0/1.
    EXPECT_TRUE(harness.find("GRUPSUZ   0/1"));
}

TEST_F(PagesFixture, AnInvalidIdShowsTheRedTextAndSendsNothing) {
    make_app_with_service();
    sign_in(kBook);
    srv->control("POST", "/_fixture/reset_log");
    ASSERT_TRUE(harness.click("+ Deftere ekle", draw(kBook)));
    // Nine digits long, so the length is right and the leading zero is what sets it apart from the
    // accepted 123456789.
    ASSERT_TRUE(type_into_id("new_entry_id", "012345678", kBook));
    ASSERT_TRUE(type_into_id("new_entry_alias", "Ofis", kBook));
    ASSERT_TRUE(click_id("Ekle##entry", kBook));
    frame(kBook);
    EXPECT_EQ(app->account_ui.account_error, "Kimlik 9 haneli bir sayı olmalı.");
    EXPECT_TRUE(harness.find("Kimlik 9 haneli bir sayı olmalı."));
    // Refused input stays in the open form, both fields unchanged, so the user can correct it
    // instead of typing it again.
    EXPECT_TRUE(app->account_ui.add_entry_open);
    EXPECT_EQ(app->account_ui.new_entry_id, "012345678");
    EXPECT_EQ(app->account_ui.new_entry_alias, "Ofis");
    EXPECT_FALSE(app->account_ui.account_busy);
    // The predicate never holds, so this draws frames for the full 200 ms and returns false. A
    // request sent by mistake gets that time to reach the log.
    frames_until(kBook, [] { return false; }, 200ms);
    EXPECT_TRUE(srv->requests("POST /api/v1/address-book/entries").empty());
}

TEST_F(PagesFixture, ABlankGroupNameSendsNothingAndATrimmedOneIsCreated) {
    make_app_with_service();
    sign_in(kBook);
    ASSERT_TRUE(harness.click("+ Grup", draw(kBook)));
    // Only spaces: the name is empty once trimmed, so the click must neither send it nor close the
    // form.
    ASSERT_TRUE(type_into_id("new_group_name", "   ", kBook));
    ASSERT_TRUE(click_id("Ekle##group", kBook));
    frames_until(kBook, [] { return false; }, 200ms);
    EXPECT_TRUE(srv->requests("POST /api/v1/address-book/groups").empty());
    EXPECT_TRUE(app->account_ui.new_group_open);

    // Set directly because typing would add to the spaces still in the field. Trimming both ends
    // leaves "Muhasebe" in the request.
    app->account_ui.new_group_name = "  Muhasebe ";
    ASSERT_TRUE(click_id("Ekle##group", kBook));
    ASSERT_TRUE(wait_requests(kBook, "POST /api/v1/address-book/groups", 1));
    EXPECT_EQ(body_of(srv->requests("POST /api/v1/address-book/groups")[0]), (json{{"name", "Muhasebe"}}));
    EXPECT_FALSE(app->account_ui.new_group_open);
    EXPECT_TRUE(app->account_ui.new_group_name.empty());
    ASSERT_TRUE(frames_until(kBook, [&] { return harness.find("MUHASEBE   0/0").has_value(); }));
    EXPECT_TRUE(harness.find("Henüz kayıtlı cihaz yok."));
    // An empty group keeps its title, but the section for ungrouped entries is left out when it
    // has none.
    EXPECT_FALSE(harness.find("GRUPSUZ   0/0"));
}

TEST_F(PagesFixture, SilOnAGroupAnEntryAndADeviceSendsOneDeleteEach) {
    make_app_with_service();
    // The state is seeded before signing in, so the first snapshot already holds the group, its
    // entry and the device.
    srv->state({{"address_book",
                 {{"groups", {{{"id", "g-1"}, {"name", "Ofis"}}}},
                  {"entries",
                   {{{"id", "e-1"}, {"device_id", "111222333"}, {"alias", "Yazıcı"}, {"notes", ""}, {"tags", json::array()},
                     {"group_id", "g-1"}, {"last_connected_at", nullptr}, {"online", true}, {"own", false},
                     {"unattended", false}}}}}},
                {"devices", {{{"device_id", "444555666"}, {"alias", "Laptop"}, {"unattended", false}, {"online", true}}}}});
    sign_in(kBook);
    frame(kBook);
    ASSERT_TRUE(harness.find("OFIS   1/1"));
    ASSERT_TRUE(delete_by_menu("Yazıcı", kBook));
    ASSERT_TRUE(wait_requests(kBook, "DELETE /api/v1/address-book/entries/e-1", 1));
    // The log shows a request before the App has handled the answer. Waiting for the idle flag and
    // the new count keeps the next delete from starting too early, and "OFIS   0/0" is also the
    // label it has to find.
    ASSERT_TRUE(frames_until(kBook, [&] { return !app->account_ui.account_busy && harness.find("OFIS   0/0"); }));
    ASSERT_TRUE(delete_by_menu("OFIS   0/0", kBook));
    ASSERT_TRUE(wait_requests(kBook, "DELETE /api/v1/address-book/groups/g-1", 1));
    // The account devices' section is closed at first.
    ASSERT_TRUE(frames_until(kBook, [&] { return harness.find("Hesabımdaki cihazlar   1").has_value(); }));
    ASSERT_TRUE(harness.click("Hesabımdaki cihazlar   1", draw(kBook)));
    // delete_by_menu searches the last frame before it draws one, so the opened section must be
    // drawn first or "Laptop" may be missing.
    frame(kBook);
    ASSERT_TRUE(delete_by_menu("Laptop", kBook));
    ASSERT_TRUE(wait_requests(kBook, "DELETE /api/v1/devices/444555666", 1));
    // Leaves time for a repeated delete to arrive; the exact counts below would then fail, while
    // the waits above accept one or more.
    frames_until(kBook, [] { return false; }, 200ms);
    EXPECT_EQ(srv->requests("DELETE /api/v1/address-book/entries/e-1").size(), 1u);
    EXPECT_EQ(srv->requests("DELETE /api/v1/address-book/groups/g-1").size(), 1u);
    EXPECT_EQ(srv->requests("DELETE /api/v1/devices/444555666").size(), 1u);
}

TEST_F(PagesFixture, ConnectOnAnOfflineEntryOpensThePartnerDialogOnTheHomePage) {
    make_app();
    app->account_ui.me = core::account::Me{"u-1", kEmail, true, std::nullopt};
    app->account_ui.account_loaded = true;
    core::account::Entry e;
    e.id = "e-9";
    e.device_id = "123456789";
    e.alias = "Depo";
    e.online = false;
    app->account_ui.address_book.entries = {e};
    app->account_ui.devices = {{"987654321", "Kapalı PC", false, false}};
    app->page = app::Page::AddressBook;
    frame(kBook);
    frame(kBook);
    // The text after ## carries the entry's id, which keeps this button apart from others with the
    // same caption, such as one on the device row.
    ASSERT_TRUE(click_id("Bağlan##entry-e-9", kBook));
    EXPECT_EQ(app->page, app::Page::Connect);
    // The stored digits are regrouped in threes for the home page's field.
    EXPECT_EQ(app->connect_id, "123 456 789");
    EXPECT_TRUE(app->partner_dialog_open);
}

TEST_F(PagesFixture, SearchHidesGroupsWithoutAMatch) {
    make_app();
    app->account_ui.me = core::account::Me{"u-1", kEmail, true, std::nullopt};
    app->account_ui.account_loaded = true;
    // An entry without a group id is listed under "GRUPSUZ"; the last argument feeds the first
    // number in the title.
    auto entry = [](std::string id, std::string dev, std::string alias, std::optional<std::string> group, bool online) {
        core::account::Entry e;
        e.id = std::move(id);
        e.device_id = std::move(dev);
        e.alias = std::move(alias);
        e.group_id = std::move(group);
        e.online = online;
        return e;
    };
    app->account_ui.address_book.groups = {{"g-1", "İzmir"}, {"g-2", "Boş"}};
    app->account_ui.address_book.entries = {entry("e-1", "111111111", "Kalina", "g-1", true),
                                            entry("e-2", "222222222", "ALI", std::nullopt, false),
                                            entry("e-3", "333333333", "Veli", std::nullopt, true)};
    app->account_ui.devices = {{"444444444", "Ev", false, true}};
    frame(kBook);
    frame(kBook);
    // Upper case here does not follow Turkish rules: the "i" of "İzmir" becomes "I", not "İ".
    EXPECT_TRUE(harness.find("İZMIR   1/1"));
    EXPECT_TRUE(harness.find("BOŞ   0/0"));
    EXPECT_TRUE(harness.find("GRUPSUZ   1/2"));
    EXPECT_TRUE(harness.find("Hesabımdaki cihazlar   1"));
    // The search is trimmed, ignores case and matches inside a word: " Ali " finds "Kalina" and
    // "ALI" but not "Veli" or "Ev".
    app->account_ui.book_search = " Ali ";
    frame(kBook);
    frame(kBook);
    EXPECT_TRUE(harness.find("İZMIR   1/1"));
    EXPECT_FALSE(harness.find("BOŞ   0/0"));
    // Both numbers count matches only: online "Veli" drops out and offline "ALI" stays, so 1/2
    // becomes 0/1.
    EXPECT_TRUE(harness.find("GRUPSUZ   0/1"));
    EXPECT_FALSE(harness.find("Hesabımdaki cihazlar   1"));
    EXPECT_FALSE(harness.find("Yükleniyor"));
}

}  // namespace
}  // namespace pages_test

namespace pages_test {
namespace {

TEST_F(PagesFixture, GroupNamesAreDrawnAsTextInTitlesAndTheGroupList) {
    make_app();
    app->account_ui.me = core::account::Me{"u-1", kEmail, true, std::nullopt};
    app->account_ui.account_loaded = true;
    // In Dear ImGui "##" ends the visible part of a label and "%s" is a format specifier, so this
    // name shows whether either is interpreted instead of drawn.
    app->account_ui.address_book.groups = {{"g-1", "Ön##büro %s"}, {"g-2", "Depo"}};
    app->account_ui.add_entry_open = true;
    frame(kBook);
    frame(kBook);
    // The harness keeps a label's whole text as its id.
    EXPECT_TRUE(find_id("ÖN##BÜRO %S   0/0"));
    ASSERT_TRUE(click_id("entry_group", kBook));
    frame(kBook);
    ASSERT_TRUE(find_id("Ön##büro %s"));
    ASSERT_TRUE(click_id("Ön##büro %s", kBook));
    // The form keeps the group's id, not its name.
    EXPECT_EQ(app->account_ui.new_entry_group, "g-1");
    // A group id the book no longer holds shows as "Grupsuz" and is sent as chosen.
    app->account_ui.new_entry_group = "g-9";
    app->account_ui.new_entry_id = "123 456 789";
    ASSERT_TRUE(click_id("Ekle##entry", kBook));
    EXPECT_FALSE(app->account_ui.add_entry_open);
    // The task sits on a context nobody runs, so the busy flag stays up and shows that the send
    // was started.
    EXPECT_TRUE(app->account_ui.account_busy);
}

}  // namespace
}  // namespace pages_test
