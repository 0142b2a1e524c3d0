#pragma once
// One running copy per Windows session and configuration folder: a loopback TCP port derived from
// both. A later copy that finds the port taken asks the holder to show its window, or, when it may
// take over, asks it to quit and binds the port itself.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <sys/types.h>

#include "core/async/ui_sender.hpp"
#include "platform/files.hpp"

namespace app {

// The 5 bytes that make the holder of the port quit.
inline constexpr std::string_view kQuitMessage = "QUIT\n";

// "{session id}|{TAVRUNE_CONFIG_DIR}", the folder part empty when unset or not valid UTF-8.
std::string instance_key(std::uint32_t session_id, const std::optional<std::string>& config_dir_env);

// The key of this process now: its session ID and the current TAVRUNE_CONFIG_DIR.
std::string current_instance_key();

// 40000 + (FNV-1a 64 of the key's bytes mod 20000).
std::uint16_t instance_port(std::string_view key);

// A listening socket on 127.0.0.1:port (close-on-exec, SO_REUSEADDR); none when the port is taken
// or the socket cannot be made.
std::optional<platform::FileHandle> bind_instance_listener(std::uint16_t port);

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
    // Every pause above goes through this; tests count the time instead of waiting it.
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
};

// Connects to the holder of the port: with `may_take_over` sends "QUIT\n" and then tries to bind
// the freed port; without, sends nothing (the holder then raises its window). The listener when
// this copy took the port, else none (this copy gives way).
std::optional<platform::FileHandle> claim_instance(std::uint16_t port, bool may_take_over,
                                                   const ClaimTimings& timings = {});

// What the start-up does about the instance port: give way (the program ends with exit code 0),
// or start, with the listener when this copy holds the port.
struct InstanceStart {
    bool start = false;
    // None only when the port stays held by a socket that no copy listens on.
    std::optional<platform::FileHandle> listener;
    explicit operator bool() const { return start; }
};

// The single-instance rule of the start-up: this copy starts when it binds the port, or takes it
// over (only elevated and not started by the service); it gives way to another copy, which a copy
// started by the service does only after its pause.
InstanceStart take_instance_port(std::uint16_t port, bool service_mode, bool elevated, const ClaimTimings& timings = {});

// The owner of the peer's end of an accepted loopback connection, as the kernel's socket tables
// show it; none when the peer's socket is not found or has no inode (already closed).
std::optional<uid_t> loopback_peer_uid(int connection);

// Whether a peer running as `peer` may make a listener running as `self` quit.
bool quit_peer_trusted(uid_t peer, uid_t self);

enum class ListenerAnswer { Quit, Raise };

// Reads one message of an accepted connection (300 ms receive time-out) and decides: Quit only for
// exactly "QUIT\n" from a trusted peer, Raise for everything else. Does not close the connection.
ListenerAnswer answer_instance_connection(int connection);

// The body of the listener thread: accepts forever; Quit logs and ends the process with code 0,
// Raise sets the flag, asks for a repaint and closes the connection.
[[noreturn]] void single_instance_listener(platform::FileHandle listener, std::shared_ptr<std::atomic<bool>> raise_flag,
                                           core::async::Repaint repaint);

}  // namespace app
