/*
 * Wraps a stdio stream with a large buffer and counts the bytes appended, so that callers know the
 * offset of the next write without asking the stream. write() appends at that position, while
 * overwrite() seeks back, patches earlier bytes and returns to the end. Errors become texts built
 * from errno.
 */
#include "core/record/recording_file.hpp"

#include <cerrno>
#include <cstring>
#include <stdio.h>
#include <string>

#include "platform/desktop_user.hpp"

namespace core::record {
namespace {

constexpr std::size_t kBufferSize = 1 << 20;

// Call it right after the failing call, before anything else can change errno.
std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

base::Result<RecordingFile> RecordingFile::create(const std::filesystem::path& path) {
    // Made by the person at the desktop, in their videos folder: theirs to open and delete.
    auto file = platform::desktop_user()->create_file(path);
    if (!file) return base::fail("cannot create the recording file: {}", file.error().message());
    // Until fdopen succeeds, the file object still owns the descriptor. It is released only
    // afterwards, leaving fclose as its one closer.
    std::FILE* f = ::fdopen(file->fd(), "wb");
    if (!f) return base::fail(errno_text("cannot create the recording file"));
    (void)file->release();
    // Has to come before the first write on the stream; with a null buffer the library allocates
    // the memory itself.
    std::setvbuf(f, nullptr, _IOFBF, kBufferSize);
    return RecordingFile(f);
}

base::Status RecordingFile::write(std::span<const std::uint8_t> bytes) {
    if (!file_) return base::fail("the recording file is closed");
    if (bytes.empty()) return base::ok();
    // Cleared so that a failure that sets no errno isn't reported with an older error.
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size())
        return base::fail(errno_text("cannot write the recording file"));
    position_ += bytes.size();
    return base::ok();
}

base::Status RecordingFile::overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (!file_) return base::fail("the recording file is closed");
    if (offset + bytes.size() > position_) return base::fail("overwrite past the end of the recording file");
    errno = 0;
    if (::fseeko(file_.get(), static_cast<off_t>(offset), SEEK_SET) != 0)
        return base::fail(errno_text("cannot seek in the recording file"));
    const bool wrote = std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) == bytes.size();
    // Kept because the seek back may change errno. That seek runs even after a failed write, so
    // that the stream returns to the end.
    const int write_errno = errno;
    if (::fseeko(file_.get(), static_cast<off_t>(position_), SEEK_SET) != 0)
        return base::fail(errno_text("cannot seek in the recording file"));
    if (!wrote) {
        errno = write_errno;
        return base::fail(errno_text("cannot write the recording file"));
    }
    return base::ok();
}

base::Status RecordingFile::flush() {
    if (!file_) return base::fail("the recording file is closed");
    errno = 0;
    // Hands the buffered bytes to the operating system; it does not force them onto the disk.
    if (std::fflush(file_.get()) != 0) return base::fail(errno_text("cannot flush the recording file"));
    return base::ok();
}

}  // namespace core::record
