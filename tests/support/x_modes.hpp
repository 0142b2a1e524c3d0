#pragma once
// A screen mode change on a private Xvfb, as a customer's own display settings make one: the
// server's one output is switched to a mode of the new size and the screen takes that size. Xvfb
// grows no screen beyond the size it was started with, so a test starts it at the largest size it
// needs. Include last: Xlib's macros break other headers.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstring>
#include <string>

namespace testsupport {

// The modes made here belong to `d`'s connection: the screen goes back to its first size when
// that connection closes, so keep it open for as long as the new size should hold.
inline bool set_screen_mode(Display* d, int width, int height) {
    const Window root = DefaultRootWindow(d);
    XRRScreenResources* res = XRRGetScreenResources(d, root);
    if (!res || res->ncrtc < 1 || res->noutput < 1) {
        if (res) XRRFreeScreenResources(res);
        return false;
    }
    RRCrtc crtc = res->crtcs[0];
    RROutput output = res->outputs[0];
    RRMode mode = 0;
    for (int i = 0; i < res->nmode; ++i) {
        if (static_cast<int>(res->modes[i].width) == width && static_cast<int>(res->modes[i].height) == height)
            mode = res->modes[i].id;
    }
    if (!mode) {
        std::string name = std::to_string(width) + "x" + std::to_string(height);
        XRRModeInfo info;
        std::memset(&info, 0, sizeof info);
        info.width = static_cast<unsigned>(width);
        info.height = static_cast<unsigned>(height);
        info.hTotal = static_cast<unsigned>(width);
        info.vTotal = static_cast<unsigned>(height);
        info.dotClock = static_cast<unsigned long>(width) * static_cast<unsigned long>(height) * 60;
        info.name = name.data();
        info.nameLength = static_cast<unsigned>(name.size());
        mode = XRRCreateMode(d, root, &info);
        XRRAddOutputMode(d, output, mode);
    }
    // Off first: the screen cannot shrink under a mode larger than the new size.
    XRRSetCrtcConfig(d, res, crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    XRRSetScreenSize(d, root, width, height, width * 254 / 960, height * 254 / 960);
    const Status st = XRRSetCrtcConfig(d, res, crtc, CurrentTime, 0, 0, mode, RR_Rotate_0, &output, 1);
    XRRFreeScreenResources(res);
    XSync(d, False);
    return st == RRSetConfigSuccess;
}

}  // namespace testsupport
