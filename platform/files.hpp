#pragma once
// File access the transfer code needs beyond the standard library: files created only when new and
// never through a link, plain descriptor reads and writes, the downloaded-from-elsewhere mark, and
// the profile folders that stand in for the Windows user and public profiles.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace platform {

// An open file descriptor; closed when dropped.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { close(); }

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Hands the descriptor over; the handle is empty afterwards.
    int release() { return std::exchange(fd_, -1); }
    void close();

    // Writes every byte (retrying short writes and interrupts).
    std::error_code write_all(std::span<const std::uint8_t> bytes);
    // Reads up to `buffer.size()` bytes; 0 at the end of the file.
    std::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> buffer);
    // The size from the file's metadata.
    std::expected<std::uint64_t, std::error_code> size() const;

private:
    int fd_ = -1;
};

// Creates `path` for writing only when nothing exists there, and never through a symbolic link
// (O_CREAT|O_EXCL|O_NOFOLLOW). std::errc::file_exists tells a taken name from other failures.
std::expected<FileHandle, std::error_code> create_new_file(const std::filesystem::path& path);

// An exclusive lock on a whole file, kept until its handle is closed or the process ends (the
// stand-in for a file opened without sharing; here flock). The file is created, owner only, when
// missing, never through a symbolic link.
struct FileLocked {
    FileHandle handle;
};
// Another open handle (of this or another process) holds the lock.
struct FileLockHeld {};
using FileLockResult = std::variant<FileLocked, FileLockHeld, std::error_code>;
FileLockResult try_lock_file(const std::filesystem::path& path);

// Opens an existing file for reading.
std::expected<FileHandle, std::error_code> open_for_reading(const std::filesystem::path& path);

// Name and content of the mark that tells other programs a file came from another computer.
inline constexpr char kZoneAttribute[] = "user.zone_identifier";
inline constexpr std::string_view kZoneIdentifier = "[ZoneTransfer]\r\nZoneId=3\r\n";

// Puts the mark on a regular file (not through a link); the error when the file system refuses.
std::error_code mark_from_internet(const std::filesystem::path& path);
// The same on an open file, wherever its name now leads.
std::error_code mark_from_internet(const FileHandle& file);
// The mark's content, or none.
std::optional<std::string> read_internet_mark(const std::filesystem::path& path);

// The home folder of the superuser, which plays the part of the system profile; none when unknown.
std::optional<std::filesystem::path> system_profile_dir();
// The public profile folder used when no user profile applies: PUBLIC, else /var/lib/Tavrune/Public.
std::filesystem::path public_profile_dir();

}  // namespace platform
