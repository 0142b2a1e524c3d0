#pragma once
// The sessions of the machine (the terminal-services view) and the choice of the target session.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "winsvc/error.hpp"

namespace winsvc {

inline constexpr std::uint32_t kNoSession = 0xFFFFFFFF;

enum class SessionState { Active, Connected, ConnectQuery, Shadow, Disconnected, Idle, Listen, Reset, Down, Init };

struct SessionInfo {
    std::uint32_t id = 0;
    SessionState state = SessionState::Disconnected;
    std::string user;        // empty: nobody signed in
    std::string home;        // the user's profile folder
    std::string display;     // the session's desktop: its X display
    std::string xauthority;  // and the X authority file for it
};

class SessionSource {
public:
    virtual ~SessionSource() = default;
    // kNoSession while no session is attached to the console.
    virtual std::uint32_t active_console_session() = 0;
    virtual Result<std::vector<SessionInfo>> enumerate_sessions() = 0;
    virtual Result<SessionInfo> query_session(std::uint32_t id) = 0;
};

// Sessions from a JSON file read afresh on every call:
// {"console": 1, "sessions": [{"id": 1, "state": "active", "user": "...", "home": "...",
//  "display": ":0", "xauthority": "..."}]}
std::filesystem::path sessions_file();  // TAVRUNE_SESSIONS_FILE, else the built-in path
std::unique_ptr<SessionSource> make_file_session_source(std::filesystem::path file);
Result<std::vector<SessionInfo>> parse_sessions(std::string_view text, std::uint32_t* console);

bool session_has_user(SessionSource& sessions, std::uint32_t id);
std::uint32_t choose_target_session(SessionSource& sessions);

}  // namespace winsvc
