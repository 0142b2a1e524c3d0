/*
 * Reads the machine's sessions from a JSON file and chooses the one the host should run in.
 * parse_sessions does the validation for both the console lookup and the session list, and
 * query_session searches that list. Because each call reads the file again, two calls within one
 * decision can see different contents. The helpers at the end use only the SessionSource
 * interface, so they work with any source.
 */
#include "winsvc/sessions.hpp"

#include <cstdlib>
#include <utility>

#include "winsvc/constants.hpp"
#include "winsvc/files.hpp"
#include "winsvc/json.hpp"

namespace winsvc {
namespace {

// Matching is exact and case-sensitive. An unknown name gives nullopt, which makes parse_sessions
// reject the whole document.
std::optional<SessionState> state_from(std::string_view s) {
    static constexpr std::pair<std::string_view, SessionState> kNames[] = {
        {"active", SessionState::Active},         {"connected", SessionState::Connected},
        {"connect_query", SessionState::ConnectQuery}, {"shadow", SessionState::Shadow},
        {"disconnected", SessionState::Disconnected}, {"idle", SessionState::Idle},
        {"listen", SessionState::Listen},         {"reset", SessionState::Reset},
        {"down", SessionState::Down},             {"init", SessionState::Init},
    };
    for (const auto& [name, state] : kNames) {
        if (name == s) return state;
    }
    return std::nullopt;
}

class FileSessionSource final : public SessionSource {
public:
    explicit FileSessionSource(std::filesystem::path file) : file_(std::move(file)) {}

    std::uint32_t active_console_session() override {
        // Stays kNoSession when the file can't be read or its text isn't a JSON object. The parse
        // result is dropped because only the console id is wanted.
        std::uint32_t console = kNoSession;
        auto text = read_file(file_);
        if (text) (void)parse_sessions(*text, &console);
        return console;
    }

    Result<std::vector<SessionInfo>> enumerate_sessions() override {
        auto text = read_file(file_);
        if (!text) return std::unexpected(text.error());
        return parse_sessions(*text, nullptr);
    }

    Result<SessionInfo> query_session(std::uint32_t id) override {
        auto list = enumerate_sessions();
        if (!list) return std::unexpected(list.error());
        for (auto& s : *list) {
            // Ids are not checked for duplicates, so the first entry with a given id is the one
            // returned.
            if (s.id == id) return s;
        }
        return fail("session {} not found", id);
    }

private:
    std::filesystem::path file_;
};

}  // namespace

std::filesystem::path sessions_file() {
    const char* v = std::getenv("TAVRUNE_SESSIONS_FILE");
    // A variable set to an empty string counts as unset.
    if (v && *v) return v;
    return std::string(kSessionsFileDefault);
}

std::unique_ptr<SessionSource> make_file_session_source(std::filesystem::path file) {
    return std::make_unique<FileSessionSource>(std::move(file));
}

// All or nothing: one bad entry fails the whole list. `console` may be null when the caller
// doesn't need it.
Result<std::vector<SessionInfo>> parse_sessions(std::string_view text, std::uint32_t* console) {
    auto doc = parse_json(text);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_object()) return fail("sessions: expected an object");
    // Written before the list is checked, so the caller gets the console id even if the sessions
    // are then rejected. A missing or unusable value becomes kNoSession.
    if (console) {
        const JsonValue* c = doc->find("console");
        *console = c ? c->as_u32().value_or(kNoSession) : kNoSession;
    }
    const JsonValue* list = doc->find("sessions");
    if (!list || list->kind != JsonValue::Kind::Array) return fail("sessions: missing list");
    std::vector<SessionInfo> out;
    for (const auto& item : list->items) {
        if (!item.is_object()) return fail("sessions: expected an object per session");
        const JsonValue* id = item.find("id");
        const JsonValue* state = item.find("state");
        if (!id || !id->as_u32()) return fail("sessions: bad id");
        if (!state || !state->is_string() || !state_from(state->text)) return fail("sessions: bad state");
        SessionInfo s;
        s.id = *id->as_u32();
        s.state = *state_from(state->text);
        // These fields are optional: a missing or non-string value becomes empty text rather than
        // an error. For "user" that means nobody is signed in.
        auto text_of = [&](const char* key) {
            const JsonValue* v = item.find(key);
            return v && v->is_string() ? v->text : std::string();
        };
        s.user = text_of("user");
        s.home = text_of("home");
        s.display = text_of("display");
        s.xauthority = text_of("xauthority");
        out.push_back(std::move(s));
    }
    return out;
}

// A failed query counts as having no user, so callers need no error path of their own.
bool session_has_user(SessionSource& sessions, std::uint32_t id) {
    auto s = sessions.query_session(id);
    return s && !s->user.empty();
}

// An active console with a signed-in user wins, wherever it stands in the list. Otherwise the last
// other active session with a nonzero id is taken. With console 1 active but without a user, and
// sessions 2 and 3 active, the result is 3; if 1 has a user, it is 1. When nothing qualifies the
// console id is returned, which may be kNoSession.
std::uint32_t choose_target_session(SessionSource& sessions) {
    const std::uint32_t console = sessions.active_console_session();
    auto list = sessions.enumerate_sessions();
    if (!list) return console;
    std::optional<std::uint32_t> remembered;
    for (const auto& s : *list) {
        if (s.id == console) {
            if (s.state == SessionState::Active && session_has_user(sessions, console)) return console;
            // Keeps the console out of `remembered`, where it could replace another active session
            // found earlier.
            continue;
        }
        if (s.id != 0 && s.state == SessionState::Active) remembered = s.id;
    }
    return remembered.value_or(console);
}

}  // namespace winsvc
