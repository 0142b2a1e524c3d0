#pragma once
// The updater engine: a signed manifest from the update service, the installer download checked
// against its SHA-256, and the shared status the window reads.
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "core/account/http.hpp"

namespace core::update {

inline constexpr std::string_view kCurrentVersion = "0.2.0";
inline constexpr std::string_view kLogTarget = "update";
inline constexpr std::size_t kContextSize = 18;

inline constexpr std::string_view kSignatureMismatch = "update manifest signature does not match";
inline constexpr std::string_view kBadInstallerName = "bad installer name";
inline constexpr std::string_view kHashMismatch = "installer hash does not match";

struct UpdateStatus {
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    struct UpToDate {
        friend bool operator==(const UpToDate&, const UpToDate&) = default;
    };
    struct Downloading {
        std::string version;
        friend bool operator==(const Downloading&, const Downloading&) = default;
    };
    // The verified installer; `sha256` (64 lower-case hex digits) lets the start check it again.
    struct Ready {
        std::filesystem::path path;
        std::string version;
        std::string sha256;
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    struct Installing {
        std::string version;
        friend bool operator==(const Installing&, const Installing&) = default;
    };
    struct Failed {
        std::string text;
        friend bool operator==(const Failed&, const Failed&) = default;
    };

    std::variant<None, UpToDate, Downloading, Ready, Installing, Failed> value;

    friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// One UpdateStatus behind a lock that breaks when a holder leaves by an exception: from then on
// nobody gets the value (writes are dropped, readers skip their work).
class UpdateStatusCell {
public:
    class Lock {
    public:
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        Lock(Lock&&) = delete;
        ~Lock();
        UpdateStatus& value() { return cell_.value_; }
        UpdateStatus* operator->() { return &cell_.value_; }

    private:
        friend class UpdateStatusCell;
        explicit Lock(UpdateStatusCell& cell);
        UpdateStatusCell& cell_;
        std::unique_lock<std::mutex> guard_;
        int exceptions_at_entry_;
    };

    UpdateStatusCell() = default;
    explicit UpdateStatusCell(UpdateStatus initial) : value_(std::move(initial)) {}

    // The held lock, or none when the lock is broken.
    std::unique_ptr<Lock> lock();
    // A copy of the value, or none when the lock is broken.
    std::optional<UpdateStatus> read();
    bool broken();

private:
    std::mutex mutex_;
    bool broken_ = false;
    UpdateStatus value_;
};

using SharedUpdateStatus = std::shared_ptr<UpdateStatusCell>;

// A new cell holding None.
SharedUpdateStatus make_update_status();

// Replaces the value whole; dropped when the lock is broken.
void set_update_status(UpdateStatusCell& cell, UpdateStatus value);

// Leading "v"s removed, split at ".", each part trimmed and read as u64 ("+" allowed; anything
// else, empty or too large: 0).
std::vector<std::uint64_t> parse_version(std::string_view text);
// Whether `offered` is strictly greater than `current`, element by element, longer list greater.
bool is_newer_version(std::string_view offered, std::string_view current = kCurrentVersion);

struct Manifest {
    std::string version;
    std::string notes;
    std::string setup;
    std::string setup_sha256;
    std::string msi;
    std::string msi_sha256;
    std::string sig;
    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Strict reading: an object, one value only, any key given twice refused, listed keys typed.
base::Result<Manifest> parse_manifest(std::string_view text);

// The context followed by version|setup|setup_sha256|msi|msi_sha256, as received.
std::string signed_text(std::string_view context, const Manifest& m);

using PublicKey = std::array<std::uint8_t, 32>;

// Ed25519 over signed_text; false for a "sig" that is not padded base64 of 64 bytes, or no key.
bool verify_manifest(const Manifest& m, const std::optional<PublicKey>& key, std::string_view context);

// Non-empty, only ASCII letters, digits, ".", "_" and "-", and not "." or "..".
bool is_safe_installer_name(std::string_view name);

// 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
// Equal length and characters, ASCII letter case ignored, no trimming.
bool hash_text_matches(std::string_view computed, std::string_view expected);

// "{scheme}://{authority}" of the signalling address.
std::string update_base_url(std::string_view signalling_address);

struct UpdateOptions {
    std::optional<PublicKey> public_key;  // none: no manifest verifies
    std::string context;                  // kContextSize bytes
    std::chrono::milliseconds first_delay = std::chrono::seconds(90);
    std::chrono::milliseconds period = std::chrono::seconds(21600);
    std::chrono::milliseconds timeout = std::chrono::seconds(600);
    std::uint64_t max_manifest = 64 * 1024;
    std::uint64_t max_installer = 256ull * 1024 * 1024;
    // Where fresh private download folders are made; none: the system's temporary folder.
    std::optional<std::filesystem::path> temp_dir;
    // The running executable; none: platform::executable_path().
    std::optional<std::filesystem::path> executable;
    // Log lines (target "update"); none: the program's log file.
    std::function<void(std::string_view)> log;
};

// The product's values: key and context from the build, the Part's delays and limits.
UpdateOptions product_update_options();

// An HTTPS client with the given time-out, trusting the extra roots; aborts with "http client".
core::account::HttpClient update_http_client(std::chrono::milliseconds timeout = std::chrono::seconds(600),
                                             std::uint64_t max_body = core::account::kDefaultMaxBody);

// Outcome of one check.
struct CheckOutcome {
    struct NoUpdate {};
    struct ManifestFailed {
        std::string text;
    };
    struct DownloadFailed {
        std::string text;
    };
    struct ReadyInstaller {
        UpdateStatus::Ready ready;
    };
    std::variant<NoUpdate, ManifestFailed, DownloadFailed, ReadyInstaller> value;
};

// One check: manifest stage, then (for a newer version) the download stage, which sets
// Downloading in the cell first.
boost::asio::awaitable<CheckOutcome> check_once(std::string signalling_address, SharedUpdateStatus cell,
                                                const UpdateOptions& options);

// The updater task: waits first_delay, checks, then every period until an installer is ready.
boost::asio::awaitable<void> run_update_check(std::string signalling_address, SharedUpdateStatus cell);
boost::asio::awaitable<void> run_update_check(std::string signalling_address, SharedUpdateStatus cell,
                                              UpdateOptions options);

}  // namespace core::update
