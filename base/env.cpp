/*
 * Reads environment variables as owned copies, so a result stays valid when the environment is
 * changed later on.
 */
#include "base/env.hpp"

#include <cstdlib>

namespace base {

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> env_nonempty(const char* name) {
    auto v = env_var(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

}  // namespace base
