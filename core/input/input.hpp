#pragma once
// Replays the viewer's pointer, button, wheel and key actions on the host's display (XTest).
// Ctrl+Alt+Delete is not injected: it sets the host service's named event instead.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/clock.hpp"
#include "platform/named_event.hpp"
#include "core/capture/capture.hpp"
#include "core/extras/session_msg.hpp"
#include "core/input/input_hold.hpp"

namespace core::input {

// The per-session state of input injection; one per host media session, fresh when streaming
// starts. Dropping it releases every key and button it still holds down on the host.
class InputInjector {
public:
    // `sas_event` is the named event set for Ctrl+Alt+Delete; `clock` times the desktop binding.
    explicit InputInjector(std::string sas_event = std::string(platform::kSasEventName), const base::Clock& clock = base::system_clock());
    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;
    InputInjector(InputInjector&&) noexcept;
    InputInjector& operator=(InputInjector&&) noexcept;
    ~InputInjector();

    std::optional<std::chrono::steady_clock::time_point> last_attach;
    bool ctrl_down = false;
    bool alt_down = false;
    // While it is on, every event is dropped; a session shares one between its injectors.
    SharedInputHold hold = std::make_shared<InputHold>();

    struct Platform;  // the display connection and what is held down on it

private:
    friend void inject_input(InputInjector& injector, const core::extras::InputEvent& event);
    friend bool start_input_hold(InputInjector& injector);
    std::string sas_event_;
    const base::Clock* clock_;
    std::unique_ptr<Platform> platform_;
};

// Turns one event into at most one synthesised input action (or the Ctrl+Alt+Delete request);
// nothing while the injector's hold is on.
void inject_input(InputInjector& injector, const core::extras::InputEvent& event);

// Turns the injector's hold on and releases every key and button it holds down on the host, so
// that the host's user meets a free pointer and keyboard; false (nothing released) when the hold
// was on already.
bool start_input_hold(InputInjector& injector);

// --- The rules, pure so they can be checked without a display ---

// Frame pixels to desktop pixels through the capture geometry; without one (or with a zero
// output size) the position is taken as a desktop position.
std::pair<std::int32_t, std::int32_t> map_pointer(const std::optional<core::capture::CaptureGeometry>& geometry,
                                                  std::int32_t x, std::int32_t y);

// The position limited to a desktop of vw x vh at the origin; none when the desktop is empty.
std::optional<std::pair<std::int32_t, std::int32_t>> clamp_to_desktop(std::int32_t x, std::int32_t y, std::int32_t vw,
                                                                      std::int32_t vh);

// The X button of a viewer button number (1 left, 2 middle, 3 right); none for any other.
std::optional<unsigned> button_for(std::uint8_t b);

// Wheel delta in 120ths of a notch: -120 x sign(dy) x min(|dy|, 10).
std::int32_t wheel_delta(std::int32_t dy);

// How a wheel delta is sent on X: `clicks` presses of button 4 (away from the user) or 5.
struct WheelClicks {
    unsigned button = 5;
    int clicks = 0;
    friend bool operator==(const WheelClicks&, const WheelClicks&) = default;
};
WheelClicks wheel_clicks(std::int32_t delta);

// What a Key event asks for.
struct SendNothing {
    friend bool operator==(const SendNothing&, const SendNothing&) = default;
};
struct SetSasEvent {
    friend bool operator==(const SetSasEvent&, const SetSasEvent&) = default;
};
struct NamedKey {
    std::uint32_t keysym = 0;  // the key to press, after folding left/right variants
    bool down = false;
    friend bool operator==(const NamedKey&, const NamedKey&) = default;
};
// A character: with Ctrl or Alt held it goes as the key that names it (no shift state applied),
// otherwise as the character itself.
struct CharKey {
    std::uint32_t keysym = 0;  // the keysym of the code point
    bool shortcut = false;
    bool down = false;
    friend bool operator==(const CharKey&, const CharKey&) = default;
};
using KeyPlan = std::variant<SendNothing, SetSasEvent, NamedKey, CharKey>;

// Updates the tracked Ctrl and Alt state and says what the key does.
KeyPlan plan_key(bool& ctrl_down, bool& alt_down, const core::extras::Key& key);

// The key to press for a named keysym; none when it is not one of the named keys.
std::optional<std::uint32_t> named_key(std::uint32_t sym);

// The code point of a character keysym (Latin-1, or 0x1000000 + c up to U+FFFF); none otherwise.
std::optional<std::uint32_t> char_code(std::uint32_t sym);

}  // namespace core::input
