// The account tasks and their starters.
#include "app/account/account_tasks.hpp"
#include "base/utf8.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/small_file.hpp"
#include "core/helpers.hpp"

namespace app::account_ui {

namespace asio = boost::asio;
using core::account::AccountClient;
using core::account::HttpMethod;
using nlohmann::json;

namespace {

using Client = std::shared_ptr<AccountClient>;

// Stamps the event with the generation held in the context, not the client's present one. A task
// that outlives its sign-in therefore still reports under the old number, and is_current can tell
// its result is stale.
void send(const TaskContext& ctx, AccountEvent::Value value) {
    ctx.tx.send(AccountEvent{ctx.generation, std::move(value)});
}

// The record readers fail with base::Error while events carry AccountError. A reply that cannot be
// understood is therefore reported as a network error with the reader's text.
AccountError reader_error(const base::Error& e) { return AccountError::network(e.to_string()); }

std::string trimmed(std::string_view s) { return std::string(base::trim_white_space(s)); }


// The pair stored in session.json, or none when the file is missing, unreadable, not UTF-8 or
// not a token pair; the file itself is never touched here.
std::optional<core::account::Tokens> read_session_file(const std::filesystem::path& path) {
    // A FIFO or a device in its place must not hold up a runtime thread, nor a huge file fill memory.
    auto text = base::read_small_file(path, 1u << 20);
    // There are two levels to test before the text itself: the read may have failed, or it may
    // have succeeded with nothing to return. UTF-8 is checked before parsing, so the parser sees
    // only well-formed text.
    if (!text || !*text || !base::valid_utf8(**text)) return std::nullopt;
    // With exceptions off, broken JSON comes back as a discarded value, so a damaged file ends as
    // "no stored session" and not as a failed task.
    auto value = json::parse(**text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    auto tokens = core::account::read_tokens(value);
    if (!tokens) return std::nullopt;
    return std::move(*tokens);
}

// Cuts the seven characters of the suffix when the root ends in exactly that: "host/api/v1"
// becomes "host", while "host/api/v1/" or a plain "host" is returned unchanged. The result always
// holds a value; the empty case arises in restore_login_task, when there is no root to pass in.
std::optional<std::string> portal_from_root(std::string root) {
    constexpr std::string_view kSuffix = "/api/v1";
    if (root.ends_with(kSuffix)) root.resize(root.size() - kSuffix.size());
    return root;
}

json object() { return json::object(); }

// Address book, devices and team again (both lists asked before either is judged).
asio::awaitable<AccountResult<AccountSnapshot>> reload_snapshot(AccountClient& client) {
    auto book = co_await client.address_book();
    auto devices = co_await client.devices();
    if (!book) co_return std::unexpected(book.error());
    if (!devices) co_return std::unexpected(devices.error());
    // The team is asked for only once both lists are good, and its failure is not an error: the
    // snapshot then carries an empty TeamState, so the address book and devices still reach the
    // window.
    auto team = co_await client.team();
    co_return AccountSnapshot{std::move(*book), std::move(*devices),
                              team ? std::move(*team) : core::account::TeamState{}};
}

void send_snapshot(const TaskContext& ctx, AccountSnapshot snapshot) {
    send(ctx, AccountEvent::Snapshot{std::make_unique<AccountSnapshot>(std::move(snapshot))});
}

// Shared tail of the five address-book and device jobs. The reply's body is dropped, because
// run_account_op_task reads the lists again afterwards. Arguments are taken by value since the
// coroutine keeps them in its own frame across the suspension.
Job authed_job(Client client, HttpMethod method, std::string path, std::optional<json> body) {
    auto reply = co_await client->send_authed(method, std::move(path), std::move(body));
    if (!reply) co_return std::unexpected(reply.error());
    co_return AccountResult<void>{};
}

// A team change, then the whole team again.
asio::awaitable<void> team_change(TaskContext ctx, HttpMethod method, AccountResult<std::string> path,
                                  std::optional<json> body, bool read_reply, std::optional<std::string> notice) {
    // The path arrives as a result so that a caller whose id could not be turned into a path
    // segment needs no error branch of its own. The failure leaves here as a Team event and no
    // request is made.
    if (!path) {
        send(ctx, AccountEvent::Team{std::unexpected(path.error())});
        co_return;
    }
    auto reply = co_await ctx.client->send_authed(method, std::move(*path), std::move(body));
    if (!reply) {
        send(ctx, AccountEvent::Team{std::unexpected(reply.error())});
        co_return;
    }
    if (read_reply) {
        // Read only to be sure the change was understood; the full read below wins.
        if (auto state = core::account::read_team_state(*reply); !state) {
            send(ctx, AccountEvent::Team{std::unexpected(reader_error(state.error()))});
            co_return;
        }
    }
    // The state shown comes from this read, not from the change's reply. If it fails, the window
    // gets an error and the notice is dropped, even though the service has already accepted the
    // change.
    auto team = co_await ctx.client->team();
    if (!team) {
        send(ctx, AccountEvent::Team{std::unexpected(team.error())});
        co_return;
    }
    send(ctx, AccountEvent::Team{TeamUpdate{std::move(*team), std::move(notice)}});
}

// Common path of the calls made without a sign-in. The caller builds the success event beforehand,
// which works because those events carry no data from the reply; on failure it is discarded and
// Error goes out in its place.
asio::awaitable<void> public_call(TaskContext ctx, std::string path, json body, AccountEvent::Value success) {
    auto reply = co_await ctx.client->post_public(std::move(path), std::move(body));
    if (!reply) {
        send(ctx, AccountEvent::Error{reply.error()});
        co_return;
    }
    send(ctx, std::move(success));
}

}  // namespace

bool is_current(const AccountEvent& event, const AccountClient& client) {
    // A task started under generation 4 that reports after the client has moved to 5 is refused
    // here. The portal address does not belong to an account, so its generation is not compared.
    return std::holds_alternative<AccountEvent::PortalUrl>(event.value) || event.generation == client.generation();
}

TaskContext task_context(const AccountUi& ui) {
    // Without a client the generation is 0, the same as the default in TaskContext and
    // AccountEvent.
    return TaskContext{ui.client, ui.tx, ui.client ? ui.client->generation() : 0};
}

// Sends PortalUrl first and then exactly one SessionRestored on every path. An empty `me` covers
// each way of not being signed in: no file, a newer sign-in, a failed renewal or a failed profile
// read.
asio::awaitable<void> restore_login_task(TaskContext ctx) {
    std::optional<std::string> portal;
    if (co_await ctx.client->uses_external_accounts()) {
        // When external accounts are not in use, or the root cannot be had, `portal` stays empty
        // and the event is still sent.
        if (auto root = co_await ctx.client->accounts_url()) portal = portal_from_root(std::move(*root));
    }
    send(ctx, AccountEvent::PortalUrl{std::move(portal)});

    const auto& path = ctx.client->session_path();
    std::optional<core::account::Tokens> stored;
    if (path) stored = read_session_file(*path);
    if (!stored) {
        send(ctx, AccountEvent::SessionRestored{});
        co_return;
    }
    // Copied before the pair is moved into the client, because refresh below needs to be told
    // which access token it is renewing.
    const std::string access = stored->access_token;
    // A sign-in or sign-out made meanwhile owns the pair now.
    if (!co_await ctx.client->install_tokens(ctx.generation, std::move(*stored), /*save=*/false)) {
        send(ctx, AccountEvent::SessionRestored{});
        co_return;
    }
    // The stored access token may be old, so the pair is renewed before the profile is read. A
    // failed renewal is reported as not signed in, without an error text.
    if (auto renewed = co_await ctx.client->refresh(access); !renewed) {
        send(ctx, AccountEvent::SessionRestored{});
        co_return;
    }
    auto me = co_await ctx.client->me();
    // A failed profile read also becomes an empty `me`; the restore never sends Error.
    send(ctx, AccountEvent::SessionRestored{me ? std::optional(std::move(*me)) : std::nullopt});
}

asio::awaitable<void> register_task(TaskContext ctx, std::string email, std::string password) {
    json body = object();
    body["email"] = std::move(email);
    body["password"] = std::move(password);
    co_await public_call(std::move(ctx), "/auth/register", std::move(body), AccountEvent::Registered{});
}

asio::awaitable<void> verify_email_task(TaskContext ctx, std::string code) {
    json body = object();
    // The code the user typed travels under the key "token", here and in reset_confirm_task,
    // whereas login_task and claim_device_task send theirs as "code".
    body["token"] = std::move(code);
    co_await public_call(std::move(ctx), "/auth/verify", std::move(body), AccountEvent::EmailVerified{});
}

asio::awaitable<void> reset_request_task(TaskContext ctx, std::string email) {
    json body = object();
    body["email"] = std::move(email);
    co_await public_call(std::move(ctx), "/auth/reset-request", std::move(body), AccountEvent::ResetRequested{});
}

asio::awaitable<void> reset_confirm_task(TaskContext ctx, std::string code, std::string new_password) {
    json body = object();
    body["new_password"] = std::move(new_password);
    body["token"] = std::move(code);
    co_await public_call(std::move(ctx), "/auth/reset-confirm", std::move(body), AccountEvent::PasswordChanged{});
}

asio::awaitable<void> login_task(TaskContext ctx, std::string email, std::string password,
                                 std::optional<std::string> code) {
    json body = object();
    // Without a second-factor code the key is left out altogether, not sent as null.
    if (code) body["code"] = std::move(*code);
    body["email"] = std::move(email);
    body["password"] = std::move(password);
    auto reply = co_await ctx.client->post_public("/auth/login", std::move(body));
    if (!reply) {
        send(ctx, AccountEvent::Error{reply.error()});
        co_return;
    }
    auto tokens = core::account::read_tokens(*reply);
    if (!tokens) {
        send(ctx, AccountEvent::Error{reader_error(tokens.error())});
        co_return;
    }
    // The generation is compared when the pair is installed, not when the request was sent. If two
    // sign-ins overlap, the reply of the earlier one finds a newer generation and is turned away,
    // whichever reply arrives first.
    if (!co_await ctx.client->install_tokens(ctx.generation, std::move(*tokens), /*save=*/true)) {
        // A later sign-in or a sign-out replaced this one; the window ignores this event.
        send(ctx, AccountEvent::Error{AccountError::logged_out()});
        co_return;
    }
    // The pair is already installed and nothing here takes it out again if this read fails.
    // LoggedIn is sent only with a full profile, so the window never has to show a signed-in
    // account without one.
    auto me = co_await ctx.client->me();
    if (!me) {
        send(ctx, AccountEvent::Error{me.error()});
        co_return;
    }
    send(ctx, AccountEvent::LoggedIn{std::move(*me)});
}

// Sends the device name as "alias". DeviceLinked carries nothing, so the new device appears in the
// window's list only after the lists are fetched again.
asio::awaitable<void> claim_device_task(TaskContext ctx, std::string code, std::string device_name) {
    json body = object();
    body["alias"] = std::move(device_name);
    body["code"] = std::move(code);
    auto reply = co_await ctx.client->send_authed(HttpMethod::Post, "/devices/claim", std::move(body));
    if (!reply) {
        send(ctx, AccountEvent::Error{reply.error()});
        co_return;
    }
    send(ctx, AccountEvent::DeviceLinked{});
}

// Asks one after another and stops at the first list that fails, unlike reload_snapshot, which
// requests both lists before judging them. A failed team read is again replaced by an empty
// TeamState.
asio::awaitable<void> refresh_account_task(TaskContext ctx) {
    auto book = co_await ctx.client->address_book();
    if (!book) {
        send(ctx, AccountEvent::Error{book.error()});
        co_return;
    }
    auto devices = co_await ctx.client->devices();
    if (!devices) {
        send(ctx, AccountEvent::Error{devices.error()});
        co_return;
    }
    auto team = co_await ctx.client->team();
    send_snapshot(ctx, AccountSnapshot{std::move(*book), std::move(*devices),
                                       team ? std::move(*team) : core::account::TeamState{}});
}

asio::awaitable<void> remove_team_member_task(TaskContext ctx, std::string user_id,
                                              std::optional<std::string> notice) {
    // The id becomes part of the URL path, so it must first pass as a single segment. An error is
    // carried inside `path` and reported by team_change.
    auto id = core::account::path_segment(user_id);
    auto path = id ? AccountResult<std::string>("/team/members/" + *id) : std::unexpected(id.error());
    co_await team_change(std::move(ctx), HttpMethod::Delete, std::move(path), std::nullopt, false, std::move(notice));
}

asio::awaitable<void> join_team_task(TaskContext ctx, std::string token, std::optional<std::string> notice) {
    json body = object();
    body["token"] = std::move(token);
    // The reply to joining must itself be a readable team state, hence `true`; otherwise
    // team_change reports an error without reading the team. Creating a team does the same, while
    // inviting, removing and deleting ignore the reply's content.
    co_await team_change(std::move(ctx), HttpMethod::Post, std::string("/team/join"), std::move(body), true,
                         std::move(notice));
}

asio::awaitable<void> invite_team_member_task(TaskContext ctx, std::string email, std::optional<std::string> notice) {
    json body = object();
    body["email"] = std::move(email);
    co_await team_change(std::move(ctx), HttpMethod::Post, std::string("/team/invites"), std::move(body), false,
                         std::move(notice));
}

asio::awaitable<void> create_team_task(TaskContext ctx, std::string name, std::optional<std::string> notice) {
    json body = object();
    body["name"] = std::move(name);
    co_await team_change(std::move(ctx), HttpMethod::Post, std::string("/team"), std::move(body), true,
                         std::move(notice));
}

asio::awaitable<void> delete_team_task(TaskContext ctx, std::optional<std::string> notice) {
    co_await team_change(std::move(ctx), HttpMethod::Delete, std::string("/team"), std::nullopt, false,
                         std::move(notice));
}

Job create_address_book_group_task(Client client, std::string name) {
    json body = object();
    // Trimmed here because the page queues the name as typed. A name of nothing but white space is
    // sent as an empty string, and judging it is left to the service.
    body["name"] = trimmed(name);
    co_return co_await authed_job(std::move(client), HttpMethod::Post, "/address-book/groups", std::move(body));
}

Job delete_address_book_group_task(Client client, std::string id) {
    auto segment = core::account::path_segment(id);
    // An id that does not make a path segment ends the job with that error before any request; the
    // other delete jobs do the same.
    if (!segment) co_return std::unexpected(segment.error());
    co_return co_await authed_job(std::move(client), HttpMethod::Delete, "/address-book/groups/" + *segment,
                                  std::nullopt);
}

Job create_address_book_entry_task(Client client, std::string device_id, std::string alias,
                                   std::optional<std::string> group_id) {
    json body = object();
    body["alias"] = std::move(alias);
    body["device_id"] = std::move(device_id);
    // An entry without a group sends an explicit null, so the key is present in every request.
    body["group_id"] = group_id ? json(std::move(*group_id)) : json(nullptr);
    co_return co_await authed_job(std::move(client), HttpMethod::Post, "/address-book/entries", std::move(body));
}

Job delete_address_book_entry_task(Client client, std::string id) {
    auto segment = core::account::path_segment(id);
    if (!segment) co_return std::unexpected(segment.error());
    co_return co_await authed_job(std::move(client), HttpMethod::Delete, "/address-book/entries/" + *segment,
                                  std::nullopt);
}

Job delete_device_task(Client client, std::string device_id) {
    auto segment = core::account::path_segment(device_id);
    if (!segment) co_return std::unexpected(segment.error());
    co_return co_await authed_job(std::move(client), HttpMethod::Delete, "/devices/" + *segment, std::nullopt);
}

// Not a coroutine itself: it picks the job and returns it unstarted. The fields are moved into the
// job's own by-value parameters, so nothing refers to `op` or `client` once this returns.
// Capturing `client` by reference is fine because visit runs the lambda at once.
Job account_op_job(Client client, AccountOp op) {
    return std::visit(
        [&client](auto& o) -> Job {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, CreateGroup>) {
                return create_address_book_group_task(std::move(client), std::move(o.name));
            } else if constexpr (std::is_same_v<O, DeleteGroup>) {
                return delete_address_book_group_task(std::move(client), std::move(o.id));
            } else if constexpr (std::is_same_v<O, CreateEntry>) {
                return create_address_book_entry_task(std::move(client), std::move(o.device_id), std::move(o.alias),
                                                      std::move(o.group_id));
            } else if constexpr (std::is_same_v<O, DeleteEntry>) {
                return delete_address_book_entry_task(std::move(client), std::move(o.id));
            } else {
                // Makes the last branch explicit. A sixth operation added to AccountOp fails to
                // compile here until it gets a branch of its own, where a plain else would have
                // treated it as a device deletion.
                static_assert(std::is_same_v<O, DeleteDevice>);
                return delete_device_task(std::move(client), std::move(o.device_id));
            }
        },
        op);
}

asio::awaitable<void> run_account_op_task(TaskContext ctx, AccountOp op) {
    // The client is copied, not moved, since the reload below still needs it.
    auto done = co_await account_op_job(ctx.client, std::move(op));
    if (!done) {
        send(ctx, AccountEvent::Error{done.error()});
        co_return;
    }
    // Lists are replaced as a whole, so a successful change is followed by a complete reload and
    // not by a local edit. If only the reload fails, Error is sent although the change itself went
    // through.
    auto snapshot = co_await reload_snapshot(*ctx.client);
    if (!snapshot) {
        send(ctx, AccountEvent::Error{snapshot.error()});
        co_return;
    }
    send_snapshot(ctx, std::move(*snapshot));
}

// Failures end silently at both steps, so the window receives no event and keeps the queue it had.
asio::awaitable<void> load_queue_task(TaskContext ctx) {
    auto reply = co_await ctx.client->team_request(HttpMethod::Get, "/team/queue");
    if (!reply) co_return;
    auto queue = core::account::read_queue(*reply);
    if (!queue) co_return;
    send(ctx, AccountEvent::Queue{std::move(queue->requests)});
}

asio::awaitable<void> load_sessions_task(TaskContext ctx, std::int64_t from) {
    // `from` goes into the query as a plain decimal number. As with the queue, a failed request or
    // an unreadable reply sends nothing.
    auto reply = co_await ctx.client->send_authed(HttpMethod::Get, fmt::format("/team/sessions?from={}", from),
                                                  std::nullopt);
    if (!reply) co_return;
    auto sessions = core::account::read_sessions(*reply);
    if (!sessions) co_return;
    send(ctx, AccountEvent::Sessions{std::move(sessions->sessions)});
}

// Each path sends one Claimed event, with either the claim or the error inside it. Failures do not
// go out as Error, so the window can tie them to the claim.
asio::awaitable<void> claim_request_task(TaskContext ctx, std::string request_id) {
    auto id = core::account::path_segment(request_id);
    if (!id) {
        send(ctx, AccountEvent::Claimed{std::unexpected(id.error())});
        co_return;
    }
    auto reply = co_await ctx.client->team_request(HttpMethod::Post, fmt::format("/team/queue/{}/claim", *id));
    if (!reply) {
        send(ctx, AccountEvent::Claimed{std::unexpected(reply.error())});
        co_return;
    }
    auto claim = core::account::read_claim(*reply);
    if (!claim) {
        send(ctx, AccountEvent::Claimed{std::unexpected(reader_error(claim.error()))});
        co_return;
    }
    send(ctx, AccountEvent::Claimed{std::move(*claim)});
}

asio::awaitable<void> upload_sessions_task(TaskContext ctx, std::vector<app::Record> rows) {
    std::vector<std::string> ids;
    json list = json::array();
    for (auto& row : rows) {
        // The id is copied here because it is moved into the JSON item further down; swapping the
        // two would report empty or unspecified ids. The ids keep the order of the rows.
        ids.push_back(row.id);
        json item = object();
        item["alias"] = std::move(row.alias);
        item["customer"] = std::move(row.customer);
        item["device_id"] = std::move(row.device);
        item["id"] = std::move(row.id);
        item["note"] = std::move(row.note);
        item["secs"] = row.secs;
        item["start"] = row.start;
        list.push_back(std::move(item));
    }
    json body = object();
    body["sessions"] = std::move(list);
    auto reply = co_await ctx.client->send_authed(HttpMethod::Post, "/team/sessions", std::move(body));
    if (!reply) co_return;
    // The ids are reported only after the service has accepted the whole batch. On failure no
    // event is sent, so no row is taken as uploaded.
    send(ctx, AccountEvent::SessionsUploaded{std::move(ids)});
}

asio::awaitable<void> mark_entry_connected_task(Client client, std::string entry_id) {
    auto id = core::account::path_segment(entry_id);
    if (!id) co_return;
    (void)co_await client->send_authed(HttpMethod::Post, fmt::format("/address-book/entries/{}/connected", *id),
                                       std::nullopt);
}

asio::awaitable<void> logout_task(Client client, std::uint64_t generation) {
    // Forget first, so a window closed right after the click leaves no session.json behind.
    auto taken = co_await client->take_tokens_before(generation);
    if (!taken) co_return;
    // The token is passed explicitly because the client no longer holds the pair. Only a 401 leads
    // further: success, another status or a failed connection ends the task, and the local
    // sign-out stands in every case.
    auto reply = co_await client->request(HttpMethod::Post, "/auth/logout", std::nullopt, taken->access_token);
    if (!reply || reply->status != 401) co_return;
    // One renewal with the taken pair, kept only for the repeat; the stored pair stays empty.
    json body = object();
    body["refresh_token"] = taken->refresh_token;
    auto renewed = co_await client->request(HttpMethod::Post, "/auth/refresh", std::move(body), std::nullopt);
    // Anything but a 200 with a readable pair ends the attempt. The logout is repeated once at
    // most, and its result is dropped.
    if (!renewed || renewed->status != 200) co_return;
    auto pair = core::account::read_tokens(renewed->body);
    if (!pair) co_return;
    (void)co_await client->request(HttpMethod::Post, "/auth/logout", std::nullopt, pair->access_token);
}

void spawn_account_task(const AccountUi& ui, asio::awaitable<void> task) {
    // Without an executor the task is destroyed before its first step, so it makes no request and
    // sends no event.
    if (!ui.rt) return;
    // Each task gets a strand of its own. The steps of one task never overlap, but two tasks can
    // run at the same time, so they must share nothing beyond what the client and the sender
    // allow.
    asio::co_spawn(asio::make_strand(ui.rt), std::move(task), [](std::exception_ptr e) {
        // A null pointer means the task ended normally. Otherwise the exception is rethrown only
        // to reach its text for the log; no event is sent from here.
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            core::log_line("app", fmt::format("account task failed: {}", ex.what()));
        } catch (...) {
            core::log_line("app", "account task failed");
        }
    });
}

void spawn_refresh_account(AccountUi& ui) {
    ui.account_busy = true;
    spawn_account_task(ui, refresh_account_task(task_context(ui)));
}

void spawn_load_queue(AccountUi& ui) {
    // The queue belongs to a team, so without an account or a team the old requests are removed at
    // once and no request is made.
    if (!ui.me || !ui.team.team) {
        ui.queue.clear();
        return;
    }
    spawn_account_task(ui, load_queue_task(task_context(ui)));
}

void spawn_load_sessions(AccountUi& ui, std::int64_t from) {
    // Unlike spawn_load_queue, this leaves the sessions already held as they are when there is no
    // account or team.
    if (!ui.me || !ui.team.team) return;
    spawn_account_task(ui, load_sessions_task(task_context(ui), from));
}

void spawn_restore_login(AccountUi& ui) { spawn_account_task(ui, restore_login_task(task_context(ui))); }

void spawn_login(AccountUi& ui, std::string email, std::string password, std::optional<std::string> code) {
    if (!ui.client) return;
    // The generation moves on before the request starts, so results of tasks begun earlier are
    // already stale while the sign-in is under way. The context is built by hand to carry the very
    // number the bump returned.
    TaskContext ctx{ui.client, ui.tx, ui.client->bump_generation()};
    spawn_account_task(ui, login_task(std::move(ctx), std::move(email), std::move(password), std::move(code)));
}

void sign_out(AccountUi& ui) {
    // The local state is cleared before the client is looked at, so the window shows a signed-out
    // account even without a client and without waiting for the service.
    ui.me.reset();
    ui.account_loaded = false;
    ui.address_book.groups.clear();
    ui.address_book.entries.clear();
    ui.devices.clear();
    if (!ui.client) return;
    // The new generation does two things: it makes results still on their way stale, and it marks
    // which pair logout_task may take, so that a sign-in started after this keeps its own.
    const std::uint64_t generation = ui.client->bump_generation();
    spawn_account_task(ui, logout_task(ui.client, generation));
}

void spawn_account_op(AccountUi& ui, AccountOp op) {
    // Runs under the present generation without starting a new one, so an operation that ends
    // after a sign-out has its result ignored.
    spawn_account_task(ui, run_account_op_task(task_context(ui), std::move(op)));
}

}  // namespace app::account_ui
