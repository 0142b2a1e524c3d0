#pragma once
// File data as the transfer messages carry it.
#include "base/base64.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace core::extras {

inline std::string b64(const std::string& bytes) {
    return base::b64_encode_padded(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace core::extras
