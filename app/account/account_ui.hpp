#pragma once
// The account screens' state inside App.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "app/account/account_events.hpp"
#include "core/account/account_client.hpp"
#include "core/account/records.hpp"

namespace app::account_ui {

// The form shown in the sign-in window; none (an empty optional) closes it.
enum class LoginMode : std::uint8_t { Login = 0, Register = 1, Verify = 2, ResetRequest = 3, ResetConfirm = 4 };

struct AccountUi {
    boost::asio::any_io_executor rt;  // the runtime's executor; every task is started through it
    core::account::AddressBook address_book;
    std::vector<core::account::Device> devices;
    std::string login_email;
    std::string login_password;  // also the new password in the reset-confirm mode
    std::string login_code;
    std::string new_group_name;
    std::string new_entry_id;
    std::string new_entry_alias;
    std::string book_search;
    core::account::TeamState team;
    std::vector<core::account::SupportRequest> queue;
    std::vector<std::string> uploaded_ids;
    std::vector<core::account::TeamSession> team_sessions;
    std::string team_input;
    std::string join_code;
    std::optional<core::account::Me> me;  // present = signed in
    std::optional<std::string> login_message;
    bool login_message_is_info = false;
    std::optional<std::string> new_entry_group;
    std::optional<std::string> open_url;
    std::optional<core::account::Claim> pending_claim;
    std::optional<std::string> queue_error;
    std::optional<std::string> team_notice;
    bool team_notice_is_info = false;
    std::optional<std::string> account_error;
    std::optional<std::string> portal_url;
    std::shared_ptr<core::account::AccountClient> client;
    AccountSender tx;
    AccountReceiver rx;
    bool account_loaded = false;
    bool account_busy = false;
    bool login_focus = false;
    bool delete_team_armed = false;
    bool new_group_open = false;
    bool add_entry_open = false;
    bool two_factor = false;
    std::optional<LoginMode> login_mode;
};

}  // namespace app::account_ui
