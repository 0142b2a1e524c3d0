#pragma once
// Text from outside (the clipboard) may be any bytes; ImGui expects UTF-8.
#include <string>
#include <string_view>

namespace app::toolkit {

// Valid UTF-8 passes unchanged; each maximal invalid subsequence becomes U+FFFD.
std::string repair_utf8(std::string_view bytes);

}  // namespace app::toolkit
