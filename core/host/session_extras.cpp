/*
 * Turns the viewer's texts into actions on the host. start_session_extras queues the opening texts
 * and builds the session's state; after that a received text goes through parse_channel_msg, which
 * deals with input and key-frame requests itself and returns pings, goodbyes and extras to its
 * caller. The caller hands extras on to handle_extra. Answers to the viewer are queued on the
 * outbox held in SessionExtras, notices for the host go out as events, and the quality and monitor
 * choices are written into the shared capture settings.
 */
#include "core/host/session_extras.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "core/host/host_state.hpp"

namespace core::host {

namespace ex = core::extras;

SessionExtras start_session_extras(core::capture::SharedSettings settings, TextSender outbox, bool unattended,
                                   ExtrasTransport transport, MonitorLister monitors) {
    // Queued before the clipboard watcher gets its copy of the outbox, so no clipboard text can
    // get ahead of it.
    outbox.send(ex::encode_extra(ex::SessionInfo{unattended}));
    auto log = [events = std::move(transport.events)](std::string line) {
        send_host_event(events, event::Log{std::move(line)});
    };
    // The outbox is copied here rather than moved, because the session state built next takes the
    // original.
    auto clipboard = ex::start_clipboard_sync(ex::ClipOutlet{outbox, transport.max_message, std::move(log)});
    SessionExtras extras{ex::new_incoming_files(ex::received_files_dir()), std::move(clipboard), std::move(settings),
                         std::move(outbox), std::move(monitors)};
    // Has to follow the construction of extras: the settings, the outbox and the lister have been
    // moved into it by now.
    send_monitors(extras);
    return extras;
}

void send_monitors(const SessionExtras& extras) {
    // An unset lister counts as having no displays, which sends an empty list with current 0.
    auto list = extras.monitors ? extras.monitors() : std::vector<ex::Monitor>{};
    std::uint32_t current = 0;
    if (!list.empty()) {
        const auto last = static_cast<std::uint32_t>(list.size() - 1);
        // Only the reported index is limited, the stored setting stays as it is: a choice of 3
        // with two displays is reported as 1. The empty check above keeps size() - 1 from wrapping
        // round.
        current = std::min(extras.settings->monitor.load(), last);
    }
    extras.outbox.send(ex::encode_extra(ex::Monitors{std::move(list), current}));
}

namespace {

void note_move(const ex::InputEvent& event, const HostEventSender& events, std::uint64_t& move_count) {
    const auto* move = std::get_if<ex::Move>(&event);
    if (!move) return;
    ++move_count;
    // The counter goes up before the test, so moves 1, 31, 61 and so on are logged. It belongs to
    // the caller and must live as long as the session for the spacing to hold.
    if (move_count % 30 == 1) {
        send_host_event(events, event::Log{fmt::format("move #{} requested ({},{})", move_count, move->x, move->y)});
    }
}

ChannelMsg on_control(const ex::Control& control, const core::capture::SharedFlag& key_frame_wanted) {
    return std::visit(
        [&](const auto& c) -> ChannelMsg {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, ex::Ping>) {
                return channel::Ping{c.ts};
            } else if constexpr (std::is_same_v<C, ex::Pong>) {
                return channel::Nothing{};
            } else if constexpr (std::is_same_v<C, ex::Idr>) {
                // Only raises the flag; the key frame itself is left to whoever holds the other
                // end of this shared flag.
                key_frame_wanted->store(true);
                return channel::Nothing{};
            } else {
                // A new kind of control message stops the build here instead of being taken for a
                // goodbye.
                static_assert(std::is_same_v<C, ex::Bye>);
                return channel::Bye{};
            }
        },
        control);
}

}  // namespace

ChannelMsg parse_channel_msg(std::span<const std::uint8_t> bytes, core::input::InputInjector& injector,
                             const core::capture::SharedFlag& key_frame_wanted, const HostEventSender& events,
                             std::uint64_t& move_count) {
    // A view onto the caller's bytes, with the length given explicitly, so the message needs no
    // terminating zero.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto received = ex::classify_on_host(text);
    if (!received) return channel::Nothing{};
    if (auto* input = std::get_if<ex::InputEvent>(&*received)) {
        note_move(*input, events, move_count);
        core::input::inject_input(injector, *input);
        return channel::Nothing{};
    }
    if (auto* control = std::get_if<ex::Control>(&*received)) return on_control(*control, key_frame_wanted);
    // Input and control have returned by now, so an extra is what remains; std::get would throw on
    // any further family added to the variant.
    auto& extra = std::get<ex::Extra>(*received);
    // The host's user answers the recording question alone: the viewer's input stops before it is
    // asked. A repeat while it waits asks nothing more (the user's answer must end the hold).
    if (std::holds_alternative<ex::RecordRequest>(extra) && !core::input::start_input_hold(injector)) {
        return channel::Nothing{};
    }
    return channel::Extra{std::move(extra)};
}

namespace {

// Passes a message to the incoming-file state together with the outbox. An empty outcome means
// there is nothing to tell the host; otherwise it becomes a FileIncoming, FileReceived or Log
// event.
void on_incoming(SessionExtras& extras, const ex::Extra& extra, const HostEventSender& events) {
    auto outcome = ex::open_incoming_file(extras.incoming, extra, extras.outbox);
    if (!outcome) return;
    send_host_event(events, ex::incoming_file_event<HostEvent, event::FileIncoming, event::FileReceived, event::Log>(
                                std::move(*outcome)));
}

// Has one overload for each kind of extra, so a new kind does not compile until it is handled
// here. `whole` refers to the same object as the alternative being visited: a handler that moves a
// field out must not read `whole` afterwards.
struct ExtraVisitor {
    SessionExtras& extras;
    const HostEventSender& events;
    const ex::Extra& whole;

    void operator()(ex::Clip& c) const { ex::apply_remote_clip(extras.clipboard.last_text(), std::move(c.text)); }
    void operator()(ex::Chat& c) const { send_host_event(events, event::Chat{std::move(c.text)}); }
    void operator()(const ex::Quality& q) const {
        // Values outside the bounds are pulled to the nearest one: a request for 100 kbit/s at 90
        // fps stores 300 and 60.
        extras.settings->kbps.store(std::clamp(q.kbps, kMinKbps, kMaxKbps));
        extras.settings->fps.store(std::clamp(q.fps, kMinFps, kMaxFps));
        send_host_event(events, event::Log{fmt::format("quality set to {} kbit/s, {} fps", q.kbps, q.fps)});
    }
    // SessionInfo and Monitors are texts the host itself sends, so one coming from the viewer is
    // ignored.
    void operator()(const ex::SessionInfo&) const {}
    void operator()(const ex::Monitors&) const {}
    void operator()(const ex::SelectMonitor& s) const {
        extras.settings->monitor.store(s.index);
        // Answers the choice with a fresh list, so the viewer learns which index is reported as
        // current after limiting.
        send_monitors(extras);
    }
    void operator()(const ex::FileOpen&) const { on_incoming(extras, whole, events); }
    void operator()(const ex::FileData&) const { on_incoming(extras, whole, events); }
    void operator()(const ex::FileEnd&) const { on_incoming(extras, whole, events); }
    void operator()(const ex::RecordConsent&) const { on_incoming(extras, whole, events); }
    // The viewer's acknowledgement is what reports a file as sent, with its own message and
    // verdict.
    void operator()(ex::FileAck& a) const { send_host_event(events, event::FileSent{std::move(a.msg), a.ok}); }
    void operator()(const ex::FileRequest&) const { send_host_event(events, event::FileRequested{}); }
    void operator()(const ex::RecordRequest&) const { send_host_event(events, event::RecordRequested{}); }
    void operator()(const ex::RecordStop&) const { send_host_event(events, event::RecordStopped{}); }
};

}  // namespace

void handle_extra(SessionExtras& extras, ex::Extra extra, const HostEventSender& events) {
    // The file handlers read the extra whole; only the others move their fields out of it.
    std::visit(ExtraVisitor{extras, events, extra}, extra);
}

}  // namespace core::host
