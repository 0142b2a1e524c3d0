// The updater engine.
#include "core/update/update.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <system_error>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "core/account/account_client.hpp"
#include "core/helpers.hpp"
#include "core/json/strict_json.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace core::update {

namespace asio = boost::asio;
using core::account::HttpClient;
using core::account::HttpMethod;
using core::account::HttpRequest;

namespace {

constexpr std::size_t kManifestDepth = 64;

// Called before each use of libsodium here. call_once makes concurrent first callers wait until
// the library is ready. sodium_init returns 1 when it was already set up, so only a negative value
// is a failure, and then the process stops rather than go on without working hashes and
// signatures.
void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) {
            std::fputs("libsodium could not be initialised\n", stderr);
            std::abort();
        }
    });
}

// Reads one dot-separated part as a number; whatever is not purely digits counts as 0 as a whole,
// so "+7" gives 7 but "3-beta" gives 0, not 3.
std::uint64_t version_part(std::string_view part) {
    part = base::trim_white_space(part);
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return 0;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so n never wraps. With n = 1844674407370955161 a next digit of
        // 5 just reaches the 64-bit maximum, while a 6 makes the part 0.
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
        n = n * 10 + d;
    }
    return n;
}

void log_with(const UpdateOptions& options, std::string_view message) {
    if (options.log) {
        options.log(message);
    } else {
        core::log_line(kLogTarget, message);
    }
}

std::string status_text(std::uint16_t status) { return fmt::format("HTTP status {}", status); }

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// A fresh folder only this user can enter, then the file created there as new (never through a
// link), written whole and executable by its owner only.
base::Result<std::filesystem::path> store_installer(const std::filesystem::path& temp_dir, const std::string& name,
                                                    const std::string& body) {
    // mkdtemp replaces the X characters in this string with the name it chose and creates the
    // folder with mode 0700, so the path is built from it only afterwards.
    std::string pattern = (temp_dir / "tavrune-update-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        return base::fail("cannot create a folder in {}: {}", temp_dir.string(), std::strerror(errno));
    }
    const std::filesystem::path folder = pattern;
    const std::filesystem::path path = folder / name;
    auto file = platform::create_new_file(path);
    if (!file) return base::fail("cannot create {}: {}", path.string(), file.error().message());
    const auto* data = reinterpret_cast<const std::uint8_t*>(body.data());
    if (auto ec = file->write_all({data, body.size()})) {
        file->close();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return base::fail("cannot write {}: {}", path.string(), ec.message());
    }
    // Works on the open descriptor, so the mode goes to the very file just written. The sync comes
    // before the path is handed out, so a reported installer has reached the disk.
    if (::fchmod(file->fd(), S_IRWXU) != 0 || ::fsync(file->fd()) != 0) {
        // Saved first, because closing and removing may overwrite errno.
        const std::string why = std::strerror(errno);
        file->close();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return base::fail("cannot finish {}: {}", path.string(), why);
    }
    file->close();
    return path;
}

// The installer write on a thread of its own, so no runtime worker blocks on the disk. The thread
// owns its inputs and the shared result; a task that ends meanwhile leaves it to finish alone.
struct StoreJob {
    // Guards `result`: the writer fills it and then sets this flag, and the reader touches it only
    // after seeing the flag set.
    std::atomic<bool> done{false};
    std::optional<base::Result<std::filesystem::path>> result;
};

std::shared_ptr<StoreJob> start_store(std::filesystem::path temp_dir, std::string name, std::string body) {
    auto job = std::make_shared<StoreJob>();
    // The detached thread holds its own reference to the job, so the result has a place to go even
    // when the waiting coroutine is gone.
    std::thread([job, temp_dir = std::move(temp_dir), name = std::move(name), body = std::move(body)] {
        job->result.emplace(store_installer(temp_dir, name, body));
        // Pairs with the acquire load in store_off_runtime, which makes the filled result visible
        // there.
        job->done.store(true, std::memory_order_release);
    }).detach();
    return job;
}

asio::awaitable<base::Result<std::filesystem::path>> store_off_runtime(std::filesystem::path temp_dir,
                                                                       std::string name, std::string body) {
    auto job = start_store(std::move(temp_dir), std::move(name), std::move(body));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Polls every 5 ms and suspends in between, so the executor's thread stays free for other
    // work.
    while (!job->done.load(std::memory_order_acquire)) {
        timer.expires_after(std::chrono::milliseconds(5));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // An error here means the wait was cancelled. Only the waiting ends; the thread still
        // finishes its write.
        if (ec) co_return base::fail("the update task was stopped");
    }
    // The thread no longer touches the result once `done` is set, so it can be moved out.
    co_return std::move(*job->result);
}

// Name and expected hash travel together, so the download is checked against the hash of the very
// file that was asked for.
struct Chosen {
    std::string name;
    std::string hash;
};

Chosen choose_installer(const Manifest& m, const std::optional<std::filesystem::path>& exe) {
    // Without a known folder there is nothing to look beside, so the setup program is taken.
    if (!exe || !exe->has_parent_path() || exe->parent_path().empty()) return {m.setup, m.setup_sha256};
    std::error_code ec;
    // An uninstaller next to the executable selects the setup program; otherwise the MSI is
    // chosen. The error code form keeps a failed lookup from throwing and counts it as absent.
    if (std::filesystem::is_regular_file(exe->parent_path() / "unins000.exe", ec)) return {m.setup, m.setup_sha256};
    return {m.msi, m.msi_sha256};
}

asio::awaitable<CheckOutcome> download_stage(const std::string& base, const Manifest& m, UpdateStatusCell& cell,
                                             const UpdateOptions& options) {
    // Published before the request, so a reader sees the state during the whole transfer.
    set_update_status(cell, UpdateStatus{UpdateStatus::Downloading{m.version}});
    const auto exe = options.executable ? options.executable : platform::executable_path();
    const Chosen chosen = choose_installer(m, exe);
    // Checked before first use, because the name becomes part of both the URL and the path on
    // disk.
    if (!is_safe_installer_name(chosen.name)) co_return CheckOutcome{CheckOutcome::DownloadFailed{std::string(kBadInstallerName)}};

    const HttpClient client = update_http_client(options.timeout, options.max_installer);
    HttpRequest req;
    req.method = HttpMethod::Get;
    req.url = fmt::format("{}/download/{}", base, chosen.name);
    auto res = co_await client.send(std::move(req));
    if (!res) co_return CheckOutcome{CheckOutcome::DownloadFailed{res.error().to_string()}};
    if (!is_success(res->status)) co_return CheckOutcome{CheckOutcome::DownloadFailed{status_text(res->status)}};

    // Computed while the body is still here; it is moved into the store below. Nothing is written
    // unless the hash matches, so a damaged download never reaches the disk.
    std::string digest = sha256_hex(res->body);
    if (!hash_text_matches(digest, chosen.hash)) co_return CheckOutcome{CheckOutcome::DownloadFailed{std::string(kHashMismatch)}};

    // The caller's folder wins, then the system's temporary folder, and /tmp when that lookup
    // fails.
    const std::filesystem::path temp = options.temp_dir ? *options.temp_dir : [] {
        std::error_code ec;
        auto p = std::filesystem::temp_directory_path(ec);
        return ec ? std::filesystem::path("/tmp") : p;
    }();
    auto stored = co_await store_off_runtime(temp, chosen.name, std::move(res->body));
    if (!stored) co_return CheckOutcome{CheckOutcome::DownloadFailed{stored.error().to_string()}};

    log_with(options, fmt::format("{} downloaded to {}", m.version, stored->string()));
    // Carries the digest computed here, in lower case, not the manifest's spelling of it.
    co_return CheckOutcome{CheckOutcome::ReadyInstaller{UpdateStatus::Ready{*stored, m.version, std::move(digest)}}};
}

// Turns the build's hex text into key bytes. A missing setting, a wrong length or one bad digit
// gives no key at all, and verify_manifest then refuses every manifest.
std::optional<PublicKey> build_key() {
#ifdef TAVRUNE_UPDATE_PUBLIC_KEY
    constexpr std::string_view hex = TAVRUNE_UPDATE_PUBLIC_KEY;
    if (hex.size() != 64) return std::nullopt;
    PublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        unsigned value = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            const char c = hex[2 * i + k];
            unsigned d = 0;
            if (c >= '0' && c <= '9') {
                d = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                d = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                d = static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
            // The high digit comes first: "a7" gives 10, then 10 * 16 + 7 = 167.
            value = value * 16 + d;
        }
        key[i] = static_cast<std::uint8_t>(value);
    }
    return key;
#else
    return std::nullopt;
#endif
}

// The prefix of the signed text. A signature made under another prefix does not verify, so builds
// with different contexts do not accept each other's manifests.
std::string build_context() {
#ifdef TAVRUNE_UPDATE_CONTEXT
    return TAVRUNE_UPDATE_CONTEXT;
#else
    return "tavrune-update-v1:";
#endif
}

}  // namespace

// Remembers how many exceptions were already in flight, so a lock taken during some other
// unwinding does not mark the cell as broken when it is released normally.
UpdateStatusCell::Lock::Lock(UpdateStatusCell& cell)
    : cell_(cell), guard_(cell.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

UpdateStatusCell::Lock::~Lock() {
    // Leaving by an exception may have left the value half-changed.
    if (std::uncaught_exceptions() > exceptions_at_entry_) cell_.broken_ = true;
}

std::unique_ptr<UpdateStatusCell::Lock> UpdateStatusCell::lock() {
    std::unique_ptr<Lock> held(new Lock(*this));
    // Read only after the mutex is taken. On a broken cell the local lock is destroyed on return,
    // which frees the mutex again. Callers must test for null, and a lock they get is held as long
    // as the pointer lives.
    if (broken_) return nullptr;
    return held;
}

std::optional<UpdateStatus> UpdateStatusCell::read() {
    auto held = lock();
    if (!held) return std::nullopt;
    // The copy is made before `held` goes away, so the caller gets a consistent value without
    // holding the lock.
    return held->value();
}

bool UpdateStatusCell::broken() {
    // Takes the mutex directly, because lock() gives nothing on a broken cell.
    std::lock_guard guard(mutex_);
    return broken_;
}

SharedUpdateStatus make_update_status() { return std::make_shared<UpdateStatusCell>(); }

void set_update_status(UpdateStatusCell& cell, UpdateStatus value) {
    // A broken cell drops the new value silently and keeps what it had.
    if (auto held = cell.lock()) held->value() = std::move(value);
}

// Drops every leading v, then makes one number per part: "v1.10.0" gives 1, 10, 0. The list always
// has at least one entry, so an empty text gives a single 0 and "1." gives 1, 0.
std::vector<std::uint64_t> parse_version(std::string_view text) {
    while (text.starts_with('v')) text.remove_prefix(1);
    std::vector<std::uint64_t> parts;
    for (;;) {
        const auto dot = text.find('.');
        parts.push_back(version_part(text.substr(0, dot)));
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts;
}

// Parts compare as numbers, so "1.10" is newer than "1.9", and "1.2.0" is newer than "1.2". Equal
// lists are not newer, which also makes "2.0-beta" no newer than "2.0".
bool is_newer_version(std::string_view offered, std::string_view current) {
    // Lexicographic comparison of the lists is exactly the rule: the first unequal pair decides,
    // and of two lists where one is a prefix of the other the longer is greater.
    return parse_version(offered) > parse_version(current);
}

base::Result<Manifest> parse_manifest(std::string_view text) {
    auto value = core::json::parse(text, kManifestDepth);
    if (!value) return std::unexpected(std::move(value.error()).context("invalid update manifest"));
    if (!value->is_object()) {
        return std::unexpected(core::json::invalid_type(*value, "a map").context("invalid update manifest"));
    }
    // Runs over all members, known or not, before fields are picked, so no repeated name can leave
    // open which value counts. The set holds views of the keys in `value`, which outlives it.
    std::set<std::string_view> seen;
    for (const auto& m : value->members) {
        if (!seen.insert(m.key).second) {
            return base::fail("invalid update manifest: duplicate field `{}` at line {} column {}", m.key,
                              m.key_pos.line, m.key_pos.column);
        }
    }
    auto fields = core::json::ObjectFields::pick(
        *value, {"version", "notes", "setup", "setup_sha256", "msi", "msi_sha256", "sig"});
    if (!fields) return std::unexpected(std::move(fields.error()).context("invalid update manifest"));
    core::json::FieldReader r(*fields);
    // For optional fields: absent gives an empty text, but a present value of the wrong type is
    // still an error, noted in the reader like those of the required fields.
    auto defaulted = [&](std::string_view key) -> std::string {
        const core::json::Value* v = fields->get(key);
        if (!v) return {};
        auto t = core::json::read_text(*v);
        if (!t) {
            r.fail(std::move(t.error()));
            return {};
        }
        return std::move(*t);
    };
    Manifest m;
    m.version = r.text("version");
    m.notes = defaulted("notes");
    m.setup = r.text("setup");
    m.setup_sha256 = r.text("setup_sha256");
    m.msi = r.text("msi");
    m.msi_sha256 = r.text("msi_sha256");
    // A manifest without a signature still parses; verify_manifest turns it down afterwards.
    m.sig = defaulted("sig");
    // Tested once after the last field, so a partly filled manifest is never returned.
    if (auto e = r.error()) return std::unexpected(base::Error(*e).context("invalid update manifest"));
    return m;
}

// Builds the exact bytes the signature covers: the context directly followed by the version, then
// the rest separated by bars, as in "ctx:1.2|a.exe|H1|b.msi|H2". Order and separators must match
// the signer's byte for byte. The notes are not part of it, so a change to them leaves the
// signature valid.
std::string signed_text(std::string_view context, const Manifest& m) {
    return fmt::format("{}{}|{}|{}|{}|{}", context, m.version, m.setup, m.setup_sha256, m.msi, m.msi_sha256);
}

// Refuses whatever cannot be checked: no key, a signature that does not decode, or one of the
// wrong length.
bool verify_manifest(const Manifest& m, const std::optional<PublicKey>& key, std::string_view context) {
    if (!key) return false;
    const auto sig = base::b64_decode_padded(m.sig);
    // The verify call takes no signature length and reads exactly crypto_sign_BYTES, so a shorter
    // buffer would be read past its end.
    if (!sig.bytes || sig.bytes->size() != crypto_sign_BYTES) return false;
    ensure_sodium();
    const std::string message = signed_text(context, m);
    return crypto_sign_verify_detached(sig.bytes->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key->data()) == 0;
}

// Allows ASCII letters, digits, dot, underscore and hyphen, so the name stays a single component
// of a URL and of a path. "tool-1.2.msi" passes; "../x" fails on its slash, and the two names made
// only of dots that mean folders are refused separately.
bool is_safe_installer_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

std::string sha256_hex(std::string_view bytes) {
    ensure_sodium();
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string out;
    out.reserve(digest.size() * 2);
    // Two digits for each byte, so 5 becomes "05". Without the padding the text could be shorter
    // than 64 characters and never match.
    for (auto b : digest) out += fmt::format("{:02x}", b);
    return out;
}

// Ignores ASCII case, because sha256_hex writes lower case while a manifest may use upper. Nothing
// is trimmed: a stray space makes the hash differ.
bool hash_text_matches(std::string_view computed, std::string_view expected) {
    // Also keeps the index below within both texts.
    if (computed.size() != expected.size()) return false;
    for (std::size_t i = 0; i < computed.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(computed[i]) != lower(expected[i])) return false;
    }
    return true;
}

std::string update_base_url(std::string_view signalling_address) {
    std::string web = core::account::web_base_from_server(signalling_address);
    // The callers append "/api/v1/update" or "/download/" and a name, so an API path already in
    // the base is cut off along with all that follows it.
    if (const auto at = web.find("/api/v1"); at != std::string::npos) web.resize(at);
    return web;
}

// Sets only what is fixed at build time; all else keeps the defaults of UpdateOptions.
UpdateOptions product_update_options() {
    UpdateOptions options;
    options.public_key = build_key();
    options.context = build_context();
    return options;
}

HttpClient update_http_client(std::chrono::milliseconds timeout, std::uint64_t max_body) {
    auto client = HttpClient::create(timeout, max_body);
    // The callers have no way to report a missing client, so failing to create one ends the
    // process.
    if (!client) {
        std::fputs("http client\n", stderr);
        std::abort();
    }
    return std::move(*client);
}

// Makes one pass: fetch, parse, verify, compare, download. Only the download stage writes to the
// cell; the outcome is left to the caller to publish. `options` is a reference, so it must outlive
// the coroutine.
asio::awaitable<CheckOutcome> check_once(std::string signalling_address, SharedUpdateStatus cell,
                                         const UpdateOptions& options) {
    if (!cell) cell = make_update_status();  // nobody reads it, but the stages may write
    const HttpClient client = update_http_client(options.timeout, options.max_manifest);
    const std::string base = update_base_url(signalling_address);
    HttpRequest req;
    req.method = HttpMethod::Get;
    req.url = fmt::format("{}/api/v1/update", base);
    auto res = co_await client.send(std::move(req));
    if (!res) co_return CheckOutcome{CheckOutcome::ManifestFailed{res.error().to_string()}};
    // Tested before the general status check, since a server without an update to offer is no
    // failure.
    if (res->status == 404) co_return CheckOutcome{CheckOutcome::NoUpdate{}};
    if (!is_success(res->status)) co_return CheckOutcome{CheckOutcome::ManifestFailed{status_text(res->status)}};

    auto manifest = parse_manifest(res->body);
    if (!manifest) co_return CheckOutcome{CheckOutcome::ManifestFailed{manifest.error().to_string()}};
    // Comes before the version or a file name is acted on. A manifest with a bad signature is
    // therefore a failure even when its version is old.
    if (!verify_manifest(*manifest, options.public_key, options.context)) {
        co_return CheckOutcome{CheckOutcome::ManifestFailed{std::string(kSignatureMismatch)}};
    }
    if (!is_newer_version(manifest->version)) co_return CheckOutcome{CheckOutcome::NoUpdate{}};
    co_return co_await download_stage(base, *manifest, *cell, options);
}

// Takes the build's own key and context, and hands the options over by value so that they live in
// the other coroutine's frame.
asio::awaitable<void> run_update_check(std::string signalling_address, SharedUpdateStatus cell) {
    co_await run_update_check(std::move(signalling_address), std::move(cell), product_update_options());
}

asio::awaitable<void> run_update_check(std::string signalling_address, SharedUpdateStatus cell,
                                       UpdateOptions options) {
    if (!cell) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    timer.expires_after(options.first_delay);
    // Cancellation arrives as an error code instead of an exception, so the task ends quietly here
    // and after the wait at the end of the loop.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    for (;;) {
        // The cell is passed as a copy of the pointer, because later passes need it too. The
        // options live in this frame and outlast the call.
        CheckOutcome outcome = co_await check_once(signalling_address, cell, options);
        bool ready = false;
        std::visit(
            [&](auto& o) {
                using O = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<O, CheckOutcome::ReadyInstaller>) {
                    set_update_status(*cell, UpdateStatus{std::move(o.ready)});
                    ready = true;
                } else if constexpr (std::is_same_v<O, CheckOutcome::NoUpdate>) {
                    set_update_status(*cell, UpdateStatus{UpdateStatus::UpToDate{}});
                } else if constexpr (std::is_same_v<O, CheckOutcome::ManifestFailed>) {
                    // Only this failure is logged; a failed download shows in the status alone.
                    log_with(options, fmt::format("check failed: {}", o.text));
                    set_update_status(*cell, UpdateStatus{UpdateStatus::Failed{o.text}});
                } else {
                    // An outcome type added later stops the build here instead of being treated as
                    // a failed download.
                    static_assert(std::is_same_v<O, CheckOutcome::DownloadFailed>);
                    set_update_status(*cell, UpdateStatus{UpdateStatus::Failed{o.text}});
                }
            },
            outcome.value);
        // Ends for good once an installer is ready, so no later pass can replace that status.
        if (ready) co_return;
        // Counted from the end of the check, not its start. A failed check waits just as long as
        // one that found nothing.
        timer.expires_after(options.period);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

}  // namespace core::update
