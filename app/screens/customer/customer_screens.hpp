#pragma once
// The customer-side screens: the banner of an incoming session with the strip of received files,
// the consent dialogs, the permanent-password dialog, the quick-support screen and its header. And
// their rules that tests reach on their own: the consent countdown, the banner's subtitle, the
// permanent password's checks, the support-request form and the elevated restart.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/toolkit/gui.hpp"
#include "app/toolkit/text_bounds.hpp"
#include "core/host/host_events.hpp"

namespace app {

// The banner of an incoming session.
struct HostBannerAnswer {
    bool disconnect = false;
    bool toggle_chat = false;
    bool send_file = false;
    bool stop_recording = false;
};
HostBannerAnswer host_banner(const HostSession& session, bool chat_open, std::uint32_t unread,
                             const std::optional<StatusLine>& status_line, bool recording);

// The strip of files received in this session; it may empty the list (its close button).
void received_files_window(bool service_mode, std::vector<ReceivedFile>& files);

enum class ConsentAnswer : std::uint8_t { None, Deny, Allow };

// The consent dialog's content (the frame draws the modal "consent" around it).
ConsentAnswer consent_window(const PendingRequest& request, const std::optional<CustomerUi>& customer,
                             std::chrono::nanoseconds remaining, std::chrono::seconds countdown, Rgba8 accent);

// The recording-consent dialog's content (modal "record-consent").
ConsentAnswer record_consent_window();

// The permanent-password dialog's content (modal "unattended"). `result` holds a value for a new
// password (a text) or the removal (none).
struct UnattendedAnswer {
    std::optional<std::optional<std::string>> result;
    bool close = false;
};
UnattendedAnswer unattended_password_window(UnattendedDialog& dialog, const std::optional<HostSession>& host_session,
                                            bool password_fixed);

// The header of a quick-support or branded copy (top panel "quick_head").
void branded_header(const std::optional<toolkit::Texture>& logo, std::string_view brand_name);

// The quick-support screen (central panel of the customer layout).
void quick_support_screen(std::string_view message, App& app, Rgba8 accent, toolkit::Gui& gui);

}  // namespace app

namespace app::host_ui {

inline constexpr std::string_view kInSessionError = "Bağlantı sürerken değiştirilemez.";
inline constexpr std::string_view kShortPasswordError = "Parola en az 8 karakter olmalı.";
inline constexpr std::string_view kEdgeBlankError = "Parolanın başında veya sonunda boşluk olamaz.";
inline constexpr std::string_view kMismatchError = "Parolalar aynı değil.";
inline constexpr std::size_t kUnattendedMaxChars = 128;
inline constexpr std::size_t kSupportNameMaxChars = 64;
// The technician's queue shows the note whole up to this length.
inline constexpr std::size_t kSupportNoteMaxChars = toolkit::kNoteChars;

// "Reddet (N)", N the whole seconds left plus one.
std::string deny_label(std::chrono::nanoseconds remaining);
// Time left over the countdown, 0..1.
float countdown_fraction(std::chrono::nanoseconds remaining, std::chrono::seconds countdown);

// The banner's second line: a status line set at most 7 whole seconds ago, else
// "Ekranınız paylaşılıyor · MM:SS" since the session started (minutes not wrapped into hours).
std::string banner_subtitle(const HostSession& session, const std::optional<StatusLine>& status_line, SteadyTime now);

// The permanent password's checks, in order: no change during a session, at least 8 characters
// (untrimmed), no white space at either end (viewers trim what they type, so such a password
// could never be entered), both fields equal. None when the password may be set.
std::optional<std::string_view> unattended_error(std::string_view password, std::string_view confirm,
                                                 bool in_session);

// The support-request card's content in a customer copy (sends RequestSupport / CancelSupport).
void support_request_form(CustomerUi& customer, const core::host::HostCommandSender& host_tx);

// Starts the running executable again through pkexec (argv: pkexec, the executable's path) and
// returns whether the start worked. The copy goes on either way: the elevated copy, once the user
// agreed, takes over through the single-instance rule.
bool restart_elevated();

}  // namespace app::host_ui
