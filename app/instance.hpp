#pragma once
// One running copy per Windows session and configuration folder: a loopback TCP port derived from
// both, and a lock file in the folder. The copy on the port greets every connection with who it
// is. A later copy that finds the port held by a copy of its own session and folder asks it to
// show its window, or, when it may take over, asks it to quit and binds the port itself. A port
// held by anything else does not stop a copy: it runs without the port, and its lock still shows
// it to the copies after it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <sys/types.h>

#include "core/async/ui_sender.hpp"
#include "platform/files.hpp"

namespace app {

// The 5 bytes that make the holder of the port quit.
inline constexpr std::string_view kQuitMessage = "QUIT\n";
// The 5 bytes of a copy that leaves the holder as it is: one the service started that gives way
// (a service pass is no user's start), or one that met a copy of another session or folder.
inline constexpr std::string_view kPassMessage = "PASS\n";

// "{session id}|{TAVRUNE_CONFIG_DIR}", the folder part empty when unset or not valid UTF-8.
std::string instance_key(std::uint32_t session_id, const std::optional<std::string>& config_dir_env);

// The key of this process now: its session ID and the current TAVRUNE_CONFIG_DIR.
std::string current_instance_key();

// 40000 + (FNV-1a 64 of the key's bytes mod 20000).
std::uint16_t instance_port(std::string_view key);

// The whole FNV-1a 64 of the key as 16 lowercase hex digits: the name a copy greets with and
// gives its lock file. Copies whose keys share a port still tell each other apart by it.
std::string instance_id(std::string_view key);

// "TAVRUNE-REMOTE {id}\n": the listener's first bytes on every connection.
std::string instance_greeting(std::string_view id);

// Where this copy's single-instance rule looks.
struct InstancePlace {
    std::uint16_t port = 0;
    std::string id;
    // "instance-{id}.lock" in the configuration folder; empty: no lock file.
    std::filesystem::path lock_file;
    // This program's executable: a listener that does not greet but runs it is an older copy,
    // from before copies greeted.
    std::optional<std::filesystem::path> program;
};

InstancePlace instance_place(std::string_view key, const std::filesystem::path& config_folder,
                             std::optional<std::filesystem::path> program);

// A listening socket on 127.0.0.1:port (close-on-exec, SO_REUSEADDR); none when the port is taken
// or the socket cannot be made.
std::optional<platform::FileHandle> bind_instance_listener(std::uint16_t port);

// The bound listener with the id it greets with.
struct InstanceListener {
    platform::FileHandle socket;
    std::string id;
};

// What a copy that found the port taken does. Tests shorten the pauses.
struct ClaimTimings {
    int bind_tries = 40;
    std::chrono::milliseconds bind_pause{200};
    // How long the taking-over copy keeps its connection open after "QUIT\n" for the holder to
    // see who asked before it closes.
    std::chrono::milliseconds quit_linger{2000};
    // How long a copy started by the service waits before it gives way: the service starts a
    // copy again at its next pass when the last one has ended.
    std::chrono::milliseconds service_give_way_pause{30000};
    // How long a copy waits for the holder's greeting; a copy's listener thread sends it at once.
    std::chrono::milliseconds greeting_wait{3000};
    // Every pause above but the greeting's goes through this; tests count the time instead of
    // waiting it.
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
};

// Connects to the holder of the port, known to be a copy: with `may_take_over` sends "QUIT\n" and
// then tries to bind the freed port; without, sends nothing (the holder then raises its window).
// The listener when this copy took the port, else none (this copy gives way).
std::optional<platform::FileHandle> claim_instance(std::uint16_t port, bool may_take_over,
                                                   const ClaimTimings& timings = {});

// What the holder of the port said first on a connection.
struct Greeted {
    std::string id;
};
// Nothing within the wait, or the connection closed (`garbage` false); or bytes that are no
// greeting (`garbage` true).
struct NoGreeting {
    bool garbage = false;
};
using HolderAnswer = std::variant<Greeted, NoGreeting>;

// Reads the holder's greeting from a connection, at most `wait` long. Reads no byte past it.
HolderAnswer read_greeting(int connection, std::chrono::milliseconds wait);

// What the start-up does about the instance port: give way (the program ends with exit code 0),
// or start, with the listener when this copy holds the port.
struct InstanceStart {
    bool start = false;
    // None when the port stays held by something that is no copy of this session and folder.
    std::optional<InstanceListener> listener;
    // Held for the life of the process: later copies of this session and folder find this one by
    // it, also when it runs without the port.
    std::optional<platform::FileHandle> lock;
    explicit operator bool() const { return start; }
};

// The single-instance rule of the start-up. This copy starts when it binds the port and takes the
// lock, or takes both over (only elevated and not started by the service). It gives way to a copy
// of its session and folder: one that greets on the port with its id, one that holds the lock (also
// without the port), or an older copy of this program that does not greet; a copy started by the
// service does so only after its pause and without making the other show its window. A port held
// by anything else is logged and this copy runs without it.
InstanceStart take_instance_port(const InstancePlace& place, bool service_mode, bool elevated,
                                 const ClaimTimings& timings = {});

// The owner of the peer's end of an accepted loopback connection, as the kernel's socket tables
// show it; none when the peer's socket is not found or has no inode (already closed).
std::optional<uid_t> loopback_peer_uid(int connection);

// Whether a peer running as `peer` may make a listener running as `self` quit.
bool quit_peer_trusted(uid_t peer, uid_t self);

enum class ListenerAnswer { Quit, Raise, Stay };

// Reads one message of an accepted connection (300 ms receive time-out) and decides: Quit only for
// exactly "QUIT\n" from a trusted peer, Stay for exactly "PASS\n", Raise for everything else. Does
// not close the connection.
ListenerAnswer answer_instance_connection(int connection);

// The body of the listener thread: accepts forever and greets each connection; Quit logs and ends
// the process with code 0, Raise sets the flag and asks for a repaint, and the connection closes.
[[noreturn]] void single_instance_listener(InstanceListener listener, std::shared_ptr<std::atomic<bool>> raise_flag,
                                           core::async::Repaint repaint);

}  // namespace app
