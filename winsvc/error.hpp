#pragma once
// The service program's own error chain (it links none of the desktop program's libraries).
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace winsvc {

class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }
    Error(std::string message, std::string cause) {
        chain_.push_back(std::move(message));
        chain_.push_back(std::move(cause));
    }

    // Wraps the error in an outer message; the old message becomes its first cause.
    Error& context(std::string outer) & {
        chain_.insert(chain_.begin(), std::move(outer));
        return *this;
    }
    Error&& context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }

    const std::string& message() const { return chain_.front(); }
    // Outermost first: the message, then its causes.
    const std::vector<std::string>& chain() const { return chain_; }

private:
    std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
    if (!r) r.error().context(std::move(outer));
    return r;
}

// "Permission denied (os error 13)": the system's text for the code, then the code.
std::string os_error_text(int code);
Error os_error(int code);
// A failing service-manager call: "IO error in winapi call", caused by the system error.
Error winapi_error(int code);

// What a failing command prints: "Error: " and the message; the causes follow after an empty
// line and "Caused by:", indented by four blanks, numbered when there are two or more.
std::string error_report(const Error& e);

}  // namespace winsvc
