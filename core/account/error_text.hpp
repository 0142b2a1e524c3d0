#pragma once
// The Turkish sentence the window shows for an account failure.
#include <string>

#include "core/account/account_client.hpp"

namespace core::account {

// A pure function of AccountError::code(); the status and the Network text are never shown.
std::string account_error_text(const AccountError& error);

}  // namespace core::account
