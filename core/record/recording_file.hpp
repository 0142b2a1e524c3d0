#pragma once
// The open file of one recording: buffered writes, a byte position of our own, error texts from errno.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>

#include "base/error.hpp"

namespace core::record {

class RecordingFile {
public:
    // Creates the file, truncating one that exists.
    static base::Result<RecordingFile> create(const std::filesystem::path& path);

    base::Status write(std::span<const std::uint8_t> bytes);
    // Overwrites bytes at an earlier position and returns to the end.
    base::Status overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    base::Status flush();
    // Bytes written so far (the offset of the next write).
    std::uint64_t position() const { return position_; }

private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    explicit RecordingFile(std::FILE* f) : file_(f) {}
    std::unique_ptr<std::FILE, Closer> file_;
    std::uint64_t position_ = 0;
};

}  // namespace core::record
