#pragma once
// Reading SDP texts line by line: the fingerprint check and the candidate dump both split the
// same way.
#include <string>
#include <string_view>
#include <vector>

namespace core::net {

// The lines of an SDP text, split at line feeds with a carriage return before one removed. A text
// ending in a line feed has no empty last line.
std::vector<std::string_view> sdp_lines(std::string_view sdp);

// The "a=candidate" lines of an SDP text, without line ends.
std::vector<std::string> candidate_lines(std::string_view sdp);

}  // namespace core::net
