// The per-frame event pump. A placeholder until the event pump lands.
#include "app/app.hpp"

namespace app {

void App::logic(toolkit::Gui&) {}

}  // namespace app
