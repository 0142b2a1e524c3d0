#pragma once
// Fixed names and the Linux places that stand for the Windows ones.
#include <string_view>

namespace winsvc {

inline constexpr std::string_view kServiceName = "TavruneRemote";
inline constexpr std::string_view kDisplayName = "Tavrune Remote host";
inline constexpr std::string_view kDescription = "Keeps the Tavrune Remote host available, including at the lock screen.";
inline constexpr std::string_view kAppFileName = "tavrune-remote";
inline constexpr std::string_view kUsageLine = "usage: tavrune-svc install [--app] | uninstall | run";

// ProgramData when the variable is unset.
inline constexpr std::string_view kProgramDataDefault = "/var/lib";
// The Ctrl+Alt+Del log stays at this path whatever ProgramData says.
inline constexpr std::string_view kSasLogPath = "/var/lib/Tavrune/sas.log";
inline constexpr std::string_view kSasEventName = "/TavruneSAS";

// Service definitions and their status; TAVRUNE_SCM_ROOT names another folder.
inline constexpr std::string_view kScmRootDefault = "/var/lib/tavrune-scm";
// The sessions the display manager publishes; TAVRUNE_SESSIONS_FILE names another file.
inline constexpr std::string_view kSessionsFileDefault = "/run/tavrune/sessions.json";
// SystemRoot when the variable is unset; the session mover lies under it in System32.
inline constexpr std::string_view kSystemRootDefault = "/usr/lib/tavrune";
// Stand-in for the policy key that allows services to generate Ctrl+Alt+Del.
inline constexpr std::string_view kMachineFileDefault = "/etc/tavrune/machine.json";
inline constexpr std::string_view kSasPolicyValue = "SoftwareSASGeneration";

// What the service manager hands to the service process: the path of its control socket.
inline constexpr std::string_view kScmControlEnv = "TAVRUNE_SCM_CONTROL";

}  // namespace winsvc
