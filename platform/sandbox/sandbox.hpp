#pragma once
// A helper program that handles outside data in a process of its own, with no rights beyond one
// message channel and one block of shared memory. The parent side starts and ends it; the child
// side takes over what it was handed and drops every other right before it touches the data.
//
// Linux: a socket pair for the messages, a sealed memfd for the memory, an empty environment and
// no other descriptor; the child sets no-new-privileges and a seccomp filter. A Windows build
// would sit beside it with a restricted token and a job object.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/error.hpp"

namespace platform {

// A fixed-size block of memory mapped here and handed to a sandboxed child, which maps the same
// pages. Its size cannot change once created, so neither side can pull pages from under the other.
class SharedMemory {
public:
    static base::Result<SharedMemory> create(std::size_t size);
    SharedMemory(SharedMemory&&) noexcept;
    SharedMemory& operator=(SharedMemory&&) noexcept;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
    ~SharedMemory();

    std::span<std::uint8_t> bytes() const { return {base_, size_}; }
    int native_handle() const { return fd_; }

private:
    SharedMemory(int fd, std::uint8_t* base, std::size_t size) : fd_(fd), base_(base), size_(size) {}
    int fd_ = -1;
    std::uint8_t* base_ = nullptr;
    std::size_t size_ = 0;
};

// Why a message exchange with the child failed.
enum class ChildTrouble {
    Gone,     // it ended, or its end of the channel closed
    Stalled,  // it did not answer within the limit
};

struct ChildFailure {
    ChildTrouble trouble;
    std::string text;
};

// What a child may take of the machine beyond its sandbox.
struct ChildLimits {
    // Bytes of address space, set on the child before it can see any outside data; 0: none. Not
    // set in sanitizer builds, whose runtime reserves terabytes of shadow memory.
    std::size_t address_space = 0;
};

// The parent's handle of one sandboxed child. Destroying it ends the child at once and reaps it.
class SandboxedProcess {
public:
    // Starts `program` (an absolute path, argv[0] only) with an empty environment; the child holds
    // nothing but its end of the channel and `memory`, within `limits`.
    static base::Result<SandboxedProcess> start(const std::filesystem::path& program, const SharedMemory& memory,
                                                const ChildLimits& limits = {});

    SandboxedProcess(SandboxedProcess&&) noexcept;
    SandboxedProcess& operator=(SandboxedProcess&&) noexcept;
    SandboxedProcess(const SandboxedProcess&) = delete;
    SandboxedProcess& operator=(const SandboxedProcess&) = delete;
    ~SandboxedProcess();

    // One message to the child (never blocks: one request is outstanding at a time).
    std::expected<void, ChildFailure> send(std::span<const std::uint8_t> message);
    // The child's next message, which must be exactly `out.size()` bytes (at most 256), within `limit`.
    std::expected<void, ChildFailure> receive(std::span<std::uint8_t> out, std::chrono::milliseconds limit);
    // Ends the child (killed, not asked) and waits for it, so it leaves no zombie. Idempotent.
    void stop();

    // The child's process ID while it runs; -1 after stop().
    int id() const { return pid_; }

private:
    SandboxedProcess(int pid, int channel) : pid_(pid), channel_(channel) {}
    int pid_ = -1;
    int channel_ = -1;
};

// ---- the child's side ----

// What the parent handed to the child.
struct ChildLink {
    int channel = -1;
    std::span<std::uint8_t> memory;

    // Reads one message of exactly `out.size()` bytes; false at the end of the channel or on a
    // message of another size.
    bool receive(std::span<std::uint8_t> out) const;
    // False when the parent is gone.
    bool send(std::span<const std::uint8_t> message) const;
};

// Takes over the channel and the shared memory, closes every other descriptor and drops every
// right the child does not need: no core dumps or tracing by others, no new privileges, and a
// system-call filter that leaves reading and writing its channel, managing its own memory and
// ending. Once it returns, any other system call ends the process. The child is also the first
// process the kernel ends when memory runs out.
base::Result<ChildLink> enter_sandbox();

// Ends the sandboxed process at once. Nothing runs at exit (no handlers, no flushing, no runtime
// checks), since none of that could do its work inside the filter.
[[noreturn]] void leave_sandbox(int code);

}  // namespace platform
