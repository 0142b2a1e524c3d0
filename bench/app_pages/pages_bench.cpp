// One headless frame of the history page (5,000 Records, 500 access-log entries), the address book
// (1,000 entries in 20 groups) and the queue (200 requests), with an App whose tasks are faked.
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <unistd.h>

#include "app/app.hpp"
#include "app/screen_set.hpp"
#include "app/screens/main_window/history_pages.hpp"
#include "app/theme/layout.hpp"
#include "tests/ui_harness/harness.hpp"

namespace {

// Times headless frames of three pages over lists filled before the timed loop starts. Each
// benchmark builds a Bench, writes its data straight into the App's fields, then calls frame()
// once per iteration. The App is created with starters that do nothing, so the host, viewer, login
// and update functions it is given start no real work.
app::Starters quiet_starters() {
    app::Starters s;
    s.run_host = [](boost::asio::any_io_executor, core::host::HostConfig, core::host::HostEventSender,
                    core::host::HostCommandReceiver) {};
    s.start_viewer_session = [](boost::asio::any_io_executor, app::ViewerTask) {};
    s.restore_login_task = [](app::account_ui::AccountUi&) {};
    s.run_update_check = [](boost::asio::any_io_executor, std::string, core::update::SharedUpdateStatus) {};
    return s;
}

struct Bench {
    Bench() {
        // mkdtemp rewrites the X's in place, so this must be a writable array. Both variables are
        // set before App::create, so whatever is read from the environment during creation sees
        // them.
        char folder[] = "/tmp/pages-bench-XXXXXX";
        if (::mkdtemp(folder) != nullptr) ::setenv("TAVRUNE_CONFIG_DIR", folder, 1);
        ::setenv("TAVRUNE_SERVER", "ws://127.0.0.1:9", 1);
        app = app::App::create({}, harness.gui(), clock, quiet_starters());
        // Nothing runs this io_context, so work posted to it stays queued and takes no frame time.
        app->account_ui.rt = parked.get_executor();
        app->account_ui.me = core::account::Me{"u-1", "tek@ornek.com", true, std::nullopt};
        app->account_ui.account_loaded = true;
    }
    void frame(void (*page)(app::App&, app::toolkit::Gui&)) {
        harness.frame([&](app::toolkit::Gui& gui) {
            app::theme::central_panel("page", {}, [&] { page(*app, gui); });
        });
    }
    // The app is built from the clock and the harness, so they are declared first; as the last
    // member, app is also destroyed first.
    base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)),
                            std::chrono::steady_clock::time_point(std::chrono::hours(10))};
    ui_harness::Harness harness{ImVec2(1280, 760)};
    boost::asio::io_context parked;
    std::unique_ptr<app::App> app;
};

void BM_HistoryPage(benchmark::State& state) {
    Bench b;
    for (int i = 0; i < 5000; ++i) {
        app::Record r;
        // Newest first, an hour apart: record 4999 starts about 208 days before the clock's fixed
        // time.
        r.start = 1'800'000'000 - i * 3600;
        r.secs = 600 + static_cast<std::uint64_t>(i);
        r.device = "123456789";
        r.alias = "Cihaz " + std::to_string(i);
        r.customer = "Müşteri " + std::to_string(i % 40);
        b.app->history.push_back(std::move(r));
    }
    for (int i = 0; i < 500; ++i)
        b.app->audit.push_back({1'800'000'000 - i, app::host_ui::AuditKind::Allowed, "123456789", "ayrıntı"});
    // Both lists are filled for either argument; only the tab differs, so the two results compare
    // the tabs on equal data.
    b.app->history_tab = state.range(0) == 0 ? app::HistoryTab::Connections : app::HistoryTab::Accesses;
    for (auto _ : state) b.frame(app::history_page);
}
BENCHMARK(BM_HistoryPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_AddressBookPage(benchmark::State& state) {
    Bench b;
    auto& book = b.app->account_ui.address_book;
    for (int g = 0; g < 20; ++g) book.groups.push_back({"g-" + std::to_string(g), "Grup " + std::to_string(g)});
    for (int i = 0; i < 1000; ++i) {
        core::account::Entry e;
        e.id = "e-" + std::to_string(i);
        e.device_id = std::to_string(100000000 + i);
        e.alias = "Bilgisayar " + std::to_string(i);
        // Gives each of the 20 groups 50 entries.
        e.group_id = "g-" + std::to_string(i % 20);
        e.online = i % 3 == 0;
        book.entries.push_back(std::move(e));
    }
    // Ignoring case, this text begins the aliases numbered 1, 10 to 19 and 100 to 199, which is
    // 111 of 1,000.
    b.app->account_ui.book_search = state.range(0) == 0 ? "" : "bilgisayar 1";
    for (auto _ : state) b.frame(app::address_book_page);
}
BENCHMARK(BM_AddressBookPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_QueuePage(benchmark::State& state) {
    Bench b;
    for (int i = 0; i < 200; ++i)
        b.app->account_ui.queue.push_back({"r-" + std::to_string(i), "123456789", "Müşteri " + std::to_string(i),
                                           i % 2 ? "Yazıcı çalışmıyor" : "", 1'800'000'000 - i * 60, std::nullopt});
    for (auto _ : state) b.frame(app::queue_page);
}
BENCHMARK(BM_QueuePage)->Unit(benchmark::kMillisecond);

}  // namespace
