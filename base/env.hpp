#pragma once
// Environment access: a variable counts as set when present, even with an empty value.
#include <optional>
#include <string>

namespace base {

std::optional<std::string> env_var(const char* name);

// Set and non-empty.
std::optional<std::string> env_nonempty(const char* name);

}  // namespace base
