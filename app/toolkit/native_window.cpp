// The native window: filled in next.
#include "app/toolkit/native.hpp"

namespace app::toolkit {

base::Status run_native(const WindowOptions&, AppCreator) { return base::fail("the native window is not available yet"); }

}  // namespace app::toolkit
