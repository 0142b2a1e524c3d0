#include "core/net/h264_nal.hpp"

namespace core::net {
namespace {

constexpr std::uint8_t kTypeAud = 9;
constexpr std::uint8_t kTypeStapA = 24;
constexpr std::uint8_t kTypeFuA = 28;
constexpr std::uint8_t kFuEnd = 0x40;

void put_start_code(std::vector<std::uint8_t>& out) {
    out.insert(out.end(), std::begin(kAnnexBStartCode), std::end(kAnnexBStartCode));
}

bool unpack_stap_a(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
    const std::size_t mark = out.size();
    std::size_t pos = 1;
    while (pos < payload.size()) {
        if (pos + 2 > payload.size()) {
            out.resize(mark);
            return false;
        }
        const std::size_t size = (static_cast<std::size_t>(payload[pos]) << 8) | payload[pos + 1];
        pos += 2;
        if (size > payload.size() - pos) {
            out.resize(mark);
            return false;
        }
        put_start_code(out);
        out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(pos),
                   payload.begin() + static_cast<std::ptrdiff_t>(pos + size));
        pos += size;
    }
    return true;
}

void unpack_fu_a(std::span<const std::uint8_t> payload, FragmentBuffer& fragments, std::vector<std::uint8_t>& out) {
    if (!fragments) fragments.emplace();
    fragments->insert(fragments->end(), payload.begin() + 2, payload.end());
    if ((payload[1] & kFuEnd) == 0) return;
    put_start_code(out);
    out.push_back(static_cast<std::uint8_t>((payload[0] & 0x60) | (payload[1] & 0x1F)));
    out.insert(out.end(), fragments->begin(), fragments->end());
    fragments.reset();
}

}  // namespace

bool has_idr_nal(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i + 3 < n;) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            if ((bytes[i + 3] & 0x1F) == 5) return true;
            i += 3;
        } else {
            ++i;
        }
    }
    return false;
}

bool depacketize_h264(std::span<const std::uint8_t> payload, FragmentBuffer& fragments, std::vector<std::uint8_t>& out) {
    if (payload.empty()) return false;
    const std::uint8_t type = payload[0] & 0x1F;
    // FU-A first: an end fragment may carry no data (indicator and header only) and still closes
    // its NAL unit.
    if (type == kTypeFuA) {
        if (payload.size() < 2) return false;
        unpack_fu_a(payload, fragments, out);
        return true;
    }
    if (payload.size() < 2 || (payload.size() == 2 && type != kTypeAud)) return false;
    if (type >= 1 && type <= 23) {
        put_start_code(out);
        out.insert(out.end(), payload.begin(), payload.end());
        return true;
    }
    if (type == kTypeStapA) return unpack_stap_a(payload, out);
    return false;
}

}  // namespace core::net
