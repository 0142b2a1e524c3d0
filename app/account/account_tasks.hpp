#pragma once
// The account tasks: short coroutines on the runtime that make their requests, send at most one
// AccountEvent (the restore two) and end; and the starters the window uses.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/account/account_events.hpp"
#include "app/account/account_ui.hpp"
#include "app/records/history.hpp"
#include "core/account/account_client.hpp"

namespace app::account_ui {

// What every reporting task owns: the shared client, its own sender and the sign-in generation
// read on the GUI thread when it was started.
struct TaskContext {
    std::shared_ptr<core::account::AccountClient> client;
    AccountSender tx;
    std::uint64_t generation = 0;
};

// Clones of the client and sender with the client's current generation.
TaskContext task_context(const AccountUi& ui);

// Notices the team page passes.
inline constexpr std::string_view kJoinedNotice = "Ekibe katıldınız.";
inline constexpr std::string_view kInvitedNotice = "Davet e-postası gönderildi.";
inline constexpr std::string_view kTeamCreatedNotice = "Ekip kuruldu.";

boost::asio::awaitable<void> restore_login_task(TaskContext ctx);
boost::asio::awaitable<void> register_task(TaskContext ctx, std::string email, std::string password);
boost::asio::awaitable<void> verify_email_task(TaskContext ctx, std::string code);
boost::asio::awaitable<void> reset_request_task(TaskContext ctx, std::string email);
boost::asio::awaitable<void> reset_confirm_task(TaskContext ctx, std::string code, std::string new_password);
// Installs the new pair only while `ctx.generation` is the newest (started by spawn_login).
boost::asio::awaitable<void> login_task(TaskContext ctx, std::string email, std::string password,
                                        std::optional<std::string> code);
boost::asio::awaitable<void> claim_device_task(TaskContext ctx, std::string code, std::string device_name);
boost::asio::awaitable<void> refresh_account_task(TaskContext ctx);

boost::asio::awaitable<void> remove_team_member_task(TaskContext ctx, std::string user_id,
                                                     std::optional<std::string> notice);
boost::asio::awaitable<void> join_team_task(TaskContext ctx, std::string token, std::optional<std::string> notice);
boost::asio::awaitable<void> invite_team_member_task(TaskContext ctx, std::string email,
                                                     std::optional<std::string> notice);
boost::asio::awaitable<void> create_team_task(TaskContext ctx, std::string name, std::optional<std::string> notice);
boost::asio::awaitable<void> delete_team_task(TaskContext ctx, std::optional<std::string> notice);

// The five jobs: nothing on success, or the error.
using Job = boost::asio::awaitable<AccountResult<void>>;
Job create_address_book_group_task(std::shared_ptr<core::account::AccountClient> client, std::string name);
Job delete_address_book_group_task(std::shared_ptr<core::account::AccountClient> client, std::string id);
Job create_address_book_entry_task(std::shared_ptr<core::account::AccountClient> client, std::string device_id,
                                   std::string alias, std::optional<std::string> group_id);
Job delete_address_book_entry_task(std::shared_ptr<core::account::AccountClient> client, std::string id);
Job delete_device_task(std::shared_ptr<core::account::AccountClient> client, std::string device_id);
// The job an operation yields when given the client.
Job account_op_job(std::shared_ptr<core::account::AccountClient> client, AccountOp op);

// The job, then the address book, the devices and the team again: Snapshot or Error.
boost::asio::awaitable<void> run_account_op_task(TaskContext ctx, AccountOp op);

boost::asio::awaitable<void> load_queue_task(TaskContext ctx);
boost::asio::awaitable<void> load_sessions_task(TaskContext ctx, std::int64_t from);
boost::asio::awaitable<void> claim_request_task(TaskContext ctx, std::string request_id);
// The rows (unsynced history records, newest first, at most 100; `synced` is not sent) go as one
// POST "/team/sessions"; success reports their ids, failure nothing.
boost::asio::awaitable<void> upload_sessions_task(TaskContext ctx, std::vector<app::Record> rows);
// No sender: the result is dropped.
boost::asio::awaitable<void> mark_entry_connected_task(std::shared_ptr<core::account::AccountClient> client,
                                                       std::string entry_id);
// Takes out the pair installed before `generation` (see AccountClient::take_tokens_before), then
// tells the service with it.
boost::asio::awaitable<void> logout_task(std::shared_ptr<core::account::AccountClient> client,
                                         std::uint64_t generation);

// Starts a task on a strand of `ui.rt`; a task never lets an exception out.
void spawn_account_task(const AccountUi& ui, boost::asio::awaitable<void> task);

// Sets account_busy, then starts refresh_account_task.
void spawn_refresh_account(AccountUi& ui);
// Signed in and in a team: starts load_queue_task; otherwise empties `queue`.
void spawn_load_queue(AccountUi& ui);
// Signed in and in a team: starts load_sessions_task.
void spawn_load_sessions(AccountUi& ui, std::int64_t from);
// Starts restore_login_task (App::new, once).
void spawn_restore_login(AccountUi& ui);
// A new sign-in generation, then login_task with it. The caller trims the e-mail and the code.
void spawn_login(AccountUi& ui, std::string email, std::string password, std::optional<std::string> code);
// "Çıkış": a new sign-in generation, the local account forgotten at once (me, account_loaded,
// the address book's groups and entries, devices), then logout_task.
void sign_out(AccountUi& ui);
// The address book page's queued operation.
void spawn_account_op(AccountUi& ui, AccountOp op);

}  // namespace app::account_ui
