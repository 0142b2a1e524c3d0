#pragma once
// A failure with a chain of context messages, and the Result type every fallible call returns.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Adds an outer context message ("while doing X"); the original cause stays last.
    Error& context(std::string message) & {
        chain_.insert(chain_.begin(), std::move(message));
        return *this;
    }
    Error&& context(std::string message) && {
        chain_.insert(chain_.begin(), std::move(message));
        return std::move(*this);
    }

    // The outermost message: what the caller that failed last said.
    const std::string& message() const { return chain_.front(); }
    // The innermost message: the original cause.
    const std::string& root_cause() const { return chain_.back(); }
    // Outermost first.
    const std::vector<std::string>& chain() const { return chain_; }
    // "outer: inner: cause".
    std::string to_string() const {
        std::string out;
        for (const auto& m : chain_) {
            if (!out.empty()) out += ": ";
            out += m;
        }
        return out;
    }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Wraps a failed result's error in one more context message; passes success through.
template <class T>
Result<T> with_context(Result<T> r, std::string message) {
    if (!r) r.error().context(std::move(message));
    return r;
}

inline Status ok() { return {}; }

}  // namespace base
