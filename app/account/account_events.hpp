#pragma once
// What the account tasks report to the window, and the address-book and device operations.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/account/account_client.hpp"
#include "core/account/records.hpp"
#include "core/async/ui_sender.hpp"

namespace app::account_ui {

using core::account::AccountError;
using core::account::AccountResult;

// The signed-in account's lists, always fetched and replaced as a whole.
struct AccountSnapshot {
    core::account::AddressBook address_book;
    std::vector<core::account::Device> devices;
    core::account::TeamState team;
    friend bool operator==(const AccountSnapshot&, const AccountSnapshot&) = default;
};

// A team change's new state with the fixed notice its starter chose.
struct TeamUpdate {
    core::account::TeamState state;
    std::optional<std::string> notice;
    friend bool operator==(const TeamUpdate&, const TeamUpdate&) = default;
};

struct AccountEvent {
    struct SessionRestored {
        std::optional<core::account::Me> me;
    };
    struct LoggedIn {
        core::account::Me me;
    };
    struct Registered {};
    struct EmailVerified {};
    struct ResetRequested {};
    struct PasswordChanged {};
    struct Snapshot {
        std::unique_ptr<AccountSnapshot> snapshot;  // never null
    };
    struct Queue {
        std::vector<core::account::SupportRequest> requests;
    };
    struct SessionsUploaded {
        std::vector<std::string> ids;
    };
    struct Sessions {
        std::vector<core::account::TeamSession> sessions;
    };
    struct Claimed {
        AccountResult<core::account::Claim> result;
    };
    struct Team {
        AccountResult<TeamUpdate> result;
    };
    struct DeviceLinked {};
    struct PortalUrl {
        std::optional<std::string> url;
    };
    struct Error {
        AccountError error;
    };

    using Value = std::variant<SessionRestored, LoggedIn, Registered, EmailVerified, ResetRequested, PasswordChanged,
                               Snapshot, Queue, SessionsUploaded, Sessions, Claimed, Team, DeviceLinked, PortalUrl,
                               Error>;

    // The client's sign-in generation when the task was started; the window applies only events
    // of the current generation (PortalUrl always), so nothing of a signed-out or replaced
    // account lands in the state.
    std::uint64_t generation = 0;
    Value value;
};

// Whether the window applies this event: PortalUrl always, the others only when their
// generation is the client's current one.
bool is_current(const AccountEvent& event, const core::account::AccountClient& client);

using AccountSender = core::async::UiSender<AccountEvent>;
using AccountReceiver = core::async::Receiver<AccountEvent>;

// The address-book and device operations the address book page queues; each runs as one job of
// run_account_op_task.
struct CreateGroup {
    std::string name;  // as typed; the job trims it
    friend bool operator==(const CreateGroup&, const CreateGroup&) = default;
};
struct DeleteGroup {
    std::string id;
    friend bool operator==(const DeleteGroup&, const DeleteGroup&) = default;
};
struct CreateEntry {
    std::string device_id;
    std::string alias;
    std::optional<std::string> group_id;  // none: sent as null
    friend bool operator==(const CreateEntry&, const CreateEntry&) = default;
};
struct DeleteEntry {
    std::string id;
    friend bool operator==(const DeleteEntry&, const DeleteEntry&) = default;
};
struct DeleteDevice {
    std::string device_id;
    friend bool operator==(const DeleteDevice&, const DeleteDevice&) = default;
};

using AccountOp = std::variant<CreateGroup, DeleteGroup, CreateEntry, DeleteEntry, DeleteDevice>;

}  // namespace app::account_ui
