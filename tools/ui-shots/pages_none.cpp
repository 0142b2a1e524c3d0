// Without the pages library, ui-shots has no page screens.
#include "tools/ui-shots/screens.hpp"

namespace ui_shots {

std::vector<ScreenEntry> page_screens() { return {}; }

}  // namespace ui_shots
