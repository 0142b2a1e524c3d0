/*
 * Gives a test a running account service, a runtime and an AccountUi joined by a client and an
 * event channel. A test runs a task to its end with run, or starts one through ui, and the task
 * reports back by events, which next and drain take from the receiving end of that channel.
 * Requests can then be checked on the service side, and the stored pair through tokens or
 * session_path.
 */
#pragma once
// A local account service, a 2-thread runtime and the window's account state wired to them.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/account/account_tasks.hpp"
#include "app/account/account_ui.hpp"
#include "tests/account/fixture.hpp"
#include "tests/support/test_support.hpp"

namespace appaccount {

using app::account_ui::AccountEvent;
using app::account_ui::AccountUi;
using app::account_ui::TaskContext;
using core::account::AccountError;
using nlohmann::json;

inline constexpr char kEmail[] = "tech@example.com";
inline constexpr char kPassword[] = "parola12345";

struct Harness {
    explicit Harness(accounttest::ServerOptions options = {}) : srv(std::move(options)) {
        ui.rt = rt.context().get_executor();
        ui.client = std::make_shared<core::account::AccountClient>(srv.signalling(), session_path());
        auto [tx, rx] = core::async::make_ui_channel<AccountEvent>(nullptr);
        ui.tx = std::move(tx);
        ui.rx = std::move(rx);
    }

    std::filesystem::path session_path() const { return dir / "session.json"; }
    TaskContext ctx() const { return app::account_ui::task_context(ui); }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return rt.run(std::move(task));
    }

    // The next event, waiting at most `limit`.
    std::optional<AccountEvent> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto e = ui.rx.try_recv()) return e;
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::vector<AccountEvent> drain() {
        std::vector<AccountEvent> out;
        while (auto e = ui.rx.try_recv()) out.push_back(std::move(*e));
        return out;
    }

    // Signs in with login_task under the current generation and drains the LoggedIn event.
    void sign_in(const std::string& email = kEmail) {
        run(app::account_ui::login_task(ctx(), email, kPassword, std::nullopt));
        auto e = next();
        // A failed ASSERT returns from sign_in only; the calling test carries on without an
        // account.
        ASSERT_TRUE(e.has_value());
        ASSERT_TRUE(std::holds_alternative<AccountEvent::LoggedIn>(e->value));
        ui.me = std::get<AccountEvent::LoggedIn>(e->value).me;
    }

    std::optional<core::account::Tokens> tokens() { return run(ui.client->current_tokens()); }

    std::vector<json> requests(const std::string& route) const { return srv.requests(route); }

    // Order matters: members are destroyed in reverse, so ui goes first, then the runtime and the
    // service, and the directory with session.json last.
    testsupport::TempDir dir;
    accounttest::AccountServer srv;
    accounttest::TestRuntime rt;
    AccountUi ui;
};

// Returns null both for no event and for another kind. The pointer points into e, so it must not
// outlive it.
template <class T>
const T* as(const std::optional<AccountEvent>& e) {
    return e ? std::get_if<T>(&e->value) : nullptr;
}

using testsupport::eventually;

}  // namespace appaccount
