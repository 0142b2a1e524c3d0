#pragma once
// The Linux form of the secure attention sequence: Ctrl+Alt+Delete pressed on the console
// session's X display through XTest. Nothing here reaches a reboot path.
#include <memory>

#include "winsvc/sas.hpp"

namespace winsvc {

std::unique_ptr<SasSender> load_x11_sas_sender();

}  // namespace winsvc
