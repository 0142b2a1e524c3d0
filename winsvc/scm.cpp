/*
 * Keeps services as folders under one root, each with a definition, a status record, a control
 * socket and, while a deletion is pending, a marker file. A caller connects first, then opens or
 * creates a service, and the later operations act on that held folder. Starting spawns the program
 * with the socket's path in its environment and polls the status file until the program reports
 * under its own pid. Stopping goes over the socket instead. A recorded state counts only together
 * with a check of the process, so a crashed service reads as stopped.
 */
#include "winsvc/scm.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "winsvc/constants.hpp"
#include "winsvc/files.hpp"
#include "winsvc/json.hpp"
#include "winsvc/process.hpp"
#include "winsvc/scm_store.hpp"

namespace winsvc {
namespace scmstore {

// These words are the file format: read_status compares against the same ones, so both must change
// together.
std::string state_name(ServiceState s) {
    switch (s) {
        case ServiceState::Stopped: return "stopped";
        case ServiceState::StartPending: return "start_pending";
        case ServiceState::StopPending: return "stop_pending";
        case ServiceState::Running: return "running";
    }
    return "stopped";
}

// The start time is stored beside the pid so that a later reader can detect that the pid has been
// reused.
Status write_status(const std::filesystem::path& service_dir, const StatusRecord& r) {
    const JsonValue v = json_object({
        {"state", json_string(state_name(r.state))},
        {"pid", json_number(r.pid)},
        {"start_time", json_number(static_cast<std::int64_t>(r.start_time))},
        {"controls_accepted", json_number(r.controls_accepted)},
        {"exit_code", json_number(r.win32_exit_code)},
    });
    return write_file_atomic(service_dir / kStatusFile, json_write(v) + "\n", 0600);
}

// Null when the file cannot be read, is not a JSON object or has no state string. An unknown state
// word reads as stopped, and a number that cannot be converted becomes 0.
std::optional<StatusRecord> read_status(const std::filesystem::path& service_dir) {
    auto text = read_file(service_dir / kStatusFile);
    if (!text) return std::nullopt;
    auto doc = parse_json(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    StatusRecord r;
    const JsonValue* state = doc->find("state");
    if (!state || !state->is_string()) return std::nullopt;
    if (state->text == "running") r.state = ServiceState::Running;
    else if (state->text == "start_pending") r.state = ServiceState::StartPending;
    else if (state->text == "stop_pending") r.state = ServiceState::StopPending;
    else r.state = ServiceState::Stopped;
    if (const JsonValue* v = doc->find("pid")) r.pid = static_cast<pid_t>(v->as_i64().value_or(0));
    if (const JsonValue* v = doc->find("start_time")) r.start_time = static_cast<std::uint64_t>(v->as_i64().value_or(0));
    if (const JsonValue* v = doc->find("controls_accepted")) r.controls_accepted = v->as_u32().value_or(0);
    if (const JsonValue* v = doc->find("exit_code")) r.win32_exit_code = v->as_u32().value_or(0);
    return r;
}

// Errors are ignored, so files that are already gone do no harm and a second call is fine.
void remove_service_files(const std::filesystem::path& service_dir) {
    std::error_code ec;
    for (const char* f : {kDefinitionFile, kStatusFile, kDeleteMarker}) std::filesystem::remove(service_dir / f, ec);
    std::filesystem::remove(service_dir, ec);  // only when empty: the socket may still be there
}

Result<sockaddr_un> control_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as the array is refused too, because the last byte must stay zero. With the
    // 108 bytes of Linux the longest path has 107 characters.
    if (path.size() >= sizeof addr.sun_path) return fail(winapi_error(ENAMETOOLONG));
    path.copy(addr.sun_path, path.size());
    return addr;
}

}  // namespace scmstore

namespace {

using namespace scmstore;

// Limits how long start() waits for the new process to report.
constexpr auto kStartTimeout = std::chrono::seconds(10);
// Covers the whole wait for a reply, not each poll.
constexpr auto kControlTimeout = std::chrono::seconds(3);

// The description stands apart from the definition so that change_config can replace the latter
// and keep the former.
struct Definition {
    ServiceDefinition def;
    std::string description;
};

// Only an unreadable file or one that is not a JSON object fails; a missing or non-string field
// becomes an empty string.
std::optional<Definition> read_definition(const std::filesystem::path& dir) {
    auto text = read_file(dir / kDefinitionFile);
    if (!text) return std::nullopt;
    auto doc = parse_json(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    Definition d;
    auto get = [&](const char* key) -> std::string {
        const JsonValue* v = doc->find(key);
        return v && v->is_string() ? v->text : std::string();
    };
    d.def.name = get("name");
    d.def.display_name = get("display_name");
    d.def.image_path = get("image_path");
    d.description = get("description");
    return d;
}

// Type, start type, error control and account are fixed texts that read_definition does not read
// back.
Status write_definition(const std::filesystem::path& dir, const Definition& d) {
    const JsonValue v = json_object({
        {"name", json_string(d.def.name)},
        {"display_name", json_string(d.def.display_name)},
        {"type", json_string("own_process")},
        {"start_type", json_string("auto")},
        {"error_control", json_string("normal")},
        {"image_path", json_string(d.def.image_path)},
        {"account", json_string("LocalSystem")},
        {"description", json_string(d.description)},
    });
    auto r = write_file_atomic(dir / kDefinitionFile, json_write(v) + "\n", 0600);
    if (!r) return fail(Error("IO error in winapi call", r.error().message()));
    return {};
}

// A status that claims a live process is believed only while that process lives.
ServiceState effective_state(const std::filesystem::path& dir) {
    const auto st = read_status(dir);
    if (!st || st->state == ServiceState::Stopped) return ServiceState::Stopped;
    // A pending start without a pid is still believed, since the record is written before the
    // process exists. Without this exception a second start() in that gap would not be refused. A
    // "running" record whose process 812 has died reads as stopped.
    if (st->pid <= 0 || !process_alive(st->pid, st->start_time)) {
        return st->state == ServiceState::StartPending && st->pid <= 0 ? ServiceState::StartPending
                                                                       : ServiceState::Stopped;
    }
    return st->state;
}

// Holds at most one service, as a path. Definitions are not cached: each operation that needs one
// reads the file again and so sees changes made by others.
class FileServiceManager final : public ServiceManager {
public:
    explicit FileServiceManager(std::filesystem::path root) : root_(std::move(root)) {}

    // A missing root without create_access is no error here; open_service then reports ENOENT.
    Status connect(bool create_access) override {
        std::error_code ec;
        if (create_access && !std::filesystem::exists(root_, ec)) {
            std::filesystem::create_directories(root_, ec);
            if (ec) return fail(winapi_error(ec.value()));
            ::chmod(root_.c_str(), 0700);
        }
        if (std::filesystem::exists(root_, ec) && ::access(root_.c_str(), R_OK | W_OK | X_OK) != 0) {
            return fail(winapi_error(errno));
        }
        connected_ = true;
        return {};
    }

    // A folder without a readable definition counts as not installed. After a failure the service
    // held before stays held.
    Status open_service(std::string_view name) override {
        if (!connected_) return fail(winapi_error(EBADF));
        const auto dir = root_ / std::string(name);
        if (!read_definition(dir)) return fail(winapi_error(ENOENT));
        service_ = dir;
        return {};
    }

    Status create_service(const ServiceDefinition& def) override {
        if (!connected_) return fail(winapi_error(EBADF));
        const auto dir = root_ / def.name;
        std::error_code ec;
        // The definition file decides, not the folder, so a folder left behind with only a socket
        // in it can be used again.
        if (std::filesystem::exists(dir / kDefinitionFile, ec)) return fail(winapi_error(EEXIST));
        std::filesystem::create_directories(dir, ec);
        if (ec) return fail(winapi_error(ec.value()));
        ::chmod(dir.c_str(), 0700);
        auto r = write_definition(dir, Definition{def, {}});
        if (!r) return r;
        service_ = dir;
        return {};
    }

    // Reads the stored record first so that the description survives the change.
    Status change_config(const ServiceDefinition& def) override {
        auto d = held();
        if (!d) return std::unexpected(d.error());
        if (marked_for_delete()) return fail(winapi_error(EIDRM));
        d->def = def;
        return write_definition(*service_, *d);
    }

    Status set_description(std::string_view text) override {
        auto d = held();
        if (!d) return std::unexpected(d.error());
        d->description = std::string(text);
        return write_definition(*service_, *d);
    }

    // Success means that the service accepted the control, not that it has stopped; query_state
    // shows when it has.
    Status control_stop() override {
        if (!service_) return fail(winapi_error(EBADF));
        if (effective_state(*service_) == ServiceState::Stopped) return fail(winapi_error(ESRCH));
        return send_control(1);
    }

    Result<ServiceState> query_state() override {
        if (!service_) return fail(winapi_error(EBADF));
        return effective_state(*service_);
    }

    // All checks come before the first write, so a refused start leaves the status record as it
    // was.
    Status start() override {
        auto d = held();
        if (!d) return std::unexpected(d.error());
        if (marked_for_delete()) return fail(winapi_error(EIDRM));
        if (effective_state(*service_) != ServiceState::Stopped) return fail(winapi_error(EALREADY));
        const auto argv = split_image_path(d->def.image_path);
        if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return fail(winapi_error(ENOEXEC));
        // Must come before the spawn: written later, it could overwrite the report of a quick
        // service, and wait_started would miss it.
        if (auto r = write_status(*service_, StatusRecord{ServiceState::StartPending}); !r) {
            return fail(Error("IO error in winapi call", r.error().message()));
        }
        const std::string control = (*service_ / kControlSocket).string();
        // with_env replaces an inherited entry, so a manager that itself runs as a service does
        // not pass on its own socket.
        auto env = with_env(current_environment(), std::string(kScmControlEnv), &control);
        auto pid = spawn_detached(argv, env);
        if (!pid) {
            (void)write_status(*service_, StatusRecord{});
            return fail(Error("IO error in winapi call", pid.error().message()));
        }
        return wait_started(*pid);
    }

    Status delete_service() override {
        if (!service_) return fail(winapi_error(EBADF));
        if (marked_for_delete()) return fail(winapi_error(EIDRM));
        // With no live process the files can go at once. remove_service_files leaves the socket,
        // which keeps the folder from being removed, so the socket is deleted next and the folder
        // tried again.
        if (effective_state(*service_) == ServiceState::Stopped) {
            remove_service_files(*service_);
            std::error_code ec;
            std::filesystem::remove(*service_ / kControlSocket, ec);
            std::filesystem::remove(*service_, ec);
            return {};
        }
        // Removed by the service's final status report, like a running service under Windows.
        auto r = write_file_atomic(*service_ / kDeleteMarker, "", 0600);
        if (!r) return fail(Error("IO error in winapi call", r.error().message()));
        // The service may have made its last report between our look and the marker; then no one
        // else would see the marker.
        if (effective_state(*service_) == ServiceState::Stopped) remove_service_files(*service_);
        return {};
    }

    void close() override {
        service_.reset();
        connected_ = false;
    }

private:
    // Fails with EBADF when nothing is open and with ENOENT when the definition has disappeared
    // since it was opened.
    Result<Definition> held() {
        if (!service_) return fail(winapi_error(EBADF));
        auto d = read_definition(*service_);
        if (!d) return fail(winapi_error(ENOENT));
        return *d;
    }

    bool marked_for_delete() const {
        std::error_code ec;
        return service_ && std::filesystem::exists(*service_ / kDeleteMarker, ec);
    }

    // Success needs a record with this very pid, so one left by an earlier run does not count. A
    // service that reported and has already stopped still counts as started. Reaching the deadline
    // does not end the process.
    Status wait_started(pid_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        // Taken once, as the identity for the later checks; null means the process was already
        // gone or a zombie at this point.
        const auto started = process_start_time(pid);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto st = read_status(*service_);
            if (st && st->pid == pid && st->state != ServiceState::StartPending) return {};
            if (!started || !process_alive(pid, *started)) {
                // The process ended without reporting (for instance it could not run).
                const auto again = read_status(*service_);
                // The process may have reported and ended between the first read and the liveness
                // check, so the record is read once more before the start is called failed.
                if (again && again->pid == pid && again->state != ServiceState::StartPending) return {};
                (void)write_status(*service_, StatusRecord{});
                return fail(winapi_error(ESRCH));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return fail(winapi_error(ETIMEDOUT));
    }

    // Sends one line, "1 0" for a stop, and expects a line with a decimal result, where 0 means
    // accepted.
    Status send_control(std::uint32_t code) {
        const auto path = (*service_ / kControlSocket).string();
        auto addr = control_address(path);
        if (!addr) return fail(std::move(addr.error()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(winapi_error(errno));
        // Closes the socket on every path from here on. The status is built before the call, so
        // errno still belongs to the operation that failed.
        auto done = [fd](Status s) {
            ::close(fd);
            return s;
        };
        if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) return done(fail(winapi_error(errno)));
        const std::string req = std::to_string(code) + " 0\n";
        // MSG_NOSIGNAL turns a peer that has closed its end into an error return; otherwise
        // SIGPIPE could end this process.
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
            return done(fail(winapi_error(errno)));
        }
        std::string reply;
        const auto deadline = std::chrono::steady_clock::now() + kControlTimeout;
        // The reply may arrive in pieces, so reading goes on until the line feed.
        while (reply.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return done(fail(winapi_error(ETIMEDOUT)));
            pollfd p{fd, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the deadline check, which decides
            // whether to give up.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[64];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return done(fail(winapi_error(n == 0 ? ECONNRESET : errno)));
            reply.append(buf, static_cast<std::size_t>(n));
        }
        // Conversion stops at the line feed, so "5\n" gives 5 and is reported as a refusal with
        // that code.
        const unsigned long result = std::strtoul(reply.c_str(), nullptr, 10);
        if (result != 0) return done(fail(Error("IO error in winapi call", fmt::format("control refused (code {})", result))));
        return done({});
    }

    std::filesystem::path root_;
    bool connected_ = false;
    // The folder of the open service; empty until open_service or create_service succeeds and
    // again after close().
    std::optional<std::filesystem::path> service_;
};

}  // namespace

std::filesystem::path scm_root() {
    const char* v = std::getenv("TAVRUNE_SCM_ROOT");
    // An empty variable counts as unset.
    if (v && *v) return v;
    return std::string(kScmRootDefault);
}

std::unique_ptr<ServiceManager> make_file_service_manager(std::filesystem::path root) {
    return std::make_unique<FileServiceManager>(std::move(root));
}

// Builds the text that split_image_path takes apart again: "/opt/my app/svc" is quoted because of
// its blank, while /opt/svc becomes plain /opt/svc run. A quote inside the path is refused because
// the splitter knows no escape for it.
Result<std::string> image_path_for(const std::filesystem::path& exe) {
    const std::string p = exe.string();
    for (const char c : p) {
        if (c == '"' || static_cast<unsigned char>(c) < 0x20) return fail("{} cannot be written as a service command line", p);
    }
    const bool blanks = p.find(' ') != std::string::npos || p.find('\t') != std::string::npos;
    return (blanks ? "\"" + p + "\"" : p) + " run";
}

// Only the first item can be quoted; quotes further on are ordinary characters. An empty result,
// as for blank text or an unclosed quote, makes start() fail with ENOEXEC.
std::vector<std::string> split_image_path(std::string_view image) {
    std::vector<std::string> out;
    std::size_t i = 0;
    auto skip_blanks = [&] {
        while (i < image.size() && (image[i] == ' ' || image[i] == '\t')) ++i;
    };
    skip_blanks();
    if (i < image.size() && image[i] == '"') {
        const auto end = image.find('"', i + 1);
        if (end == std::string_view::npos) return {};
        // For "/a b/svc" run the closing quote is at index 9, so the eight characters from index 1
        // are taken and the loop below goes on at 10 and finds run.
        out.emplace_back(image.substr(i + 1, end - i - 1));
        i = end + 1;
    }
    while (true) {
        skip_blanks();
        if (i >= image.size()) break;
        const auto start = i;
        while (i < image.size() && image[i] != ' ' && image[i] != '\t') ++i;
        out.emplace_back(image.substr(start, i - start));
    }
    return out;
}

}  // namespace winsvc
