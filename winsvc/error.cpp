/*
 * Builds the text side of the error chain: an OS error number becomes one line of text, and a
 * chain becomes a printable report. winapi_error makes a two-entry chain, so its report has a
 * single cause.
 */
#include "winsvc/error.hpp"

#include <cstring>

namespace winsvc {

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r returns the text, which may not be in buf.
    const char* text = ::strerror_r(code, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, code);
}

Error os_error(int code) { return Error(os_error_text(code)); }

Error winapi_error(int code) { return Error("IO error in winapi call", os_error_text(code)); }

std::string error_report(const Error& e) {
    const auto& chain = e.chain();
    std::string out = "Error: " + chain.front();
    if (chain.size() > 1) {
        out += "\n\nCaused by:";
        const bool numbered = chain.size() > 2;
        for (std::size_t i = 1; i < chain.size(); ++i) {
            if (numbered) {
                // Numbers start at 0 and are right-aligned in five columns: a chain of "a", "b",
                // "c" prints "    0: b" and "    1: c".
                out += fmt::format("\n{:>5}: {}", i - 1, chain[i]);
            } else {
                out += "\n    " + chain[i];
            }
        }
    }
    out += "\n";
    return out;
}

}  // namespace winsvc
