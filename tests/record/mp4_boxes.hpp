#pragma once
// Reads ISO base media boxes back for assertions on written recordings.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

struct Box {
    std::string type;
    std::uint64_t offset = 0;  // of the box header in the file
    std::uint64_t size = 0;
    std::span<const std::uint8_t> body;  // after the 8-byte header
};

inline std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
}
inline std::uint64_t be64(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint64_t(be32(b, at)) << 32) | be32(b, at + 4);
}
inline std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// The boxes laid end to end in `data` (which starts at file offset `base`).
inline std::vector<Box> boxes(std::span<const std::uint8_t> data, std::uint64_t base = 0) {
    std::vector<Box> out;
    std::size_t pos = 0;
    while (pos + 8 <= data.size()) {
        const std::uint32_t size = be32(data, pos);
        if (size < 8 || pos + size > data.size()) break;
        out.push_back({std::string(reinterpret_cast<const char*>(&data[pos + 4]), 4), base + pos, size,
                       data.subspan(pos + 8, size - 8)});
        pos += size;
    }
    return out;
}

// Follows a path of box types; stsd and avc1 have fixed fields before their children.
inline std::optional<Box> find_box(std::span<const std::uint8_t> data, std::initializer_list<const char*> path) {
    std::optional<Box> cur;
    std::span<const std::uint8_t> scope = data;
    std::uint64_t base = 0;
    for (const char* type : path) {
        cur.reset();
        for (const auto& b : boxes(scope, base))
            if (b.type == type) {
                cur = b;
                break;
            }
        if (!cur) return std::nullopt;
        std::size_t skip = 0;
        if (cur->type == "stsd") skip = 8;
        if (cur->type == "avc1") skip = 78;
        if (skip > cur->body.size()) return std::nullopt;
        scope = cur->body.subspan(skip);
        base = cur->offset + 8 + skip;
    }
    return cur;
}

}  // namespace testsupport
