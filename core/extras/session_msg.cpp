/*
 * Converts session messages between typed variants and JSON objects whose "t" field names the
 * message. Encoding goes from the variant's index to a tag and then to the matching fields
 * overload. Decoding parses the text once, finds the tag's position in the family's array, and
 * lets a switch on that position build the message. The tag arrays, the variant orders and the
 * case numbers therefore have to change together, as do the keys in a fields overload and those in
 * the matching case. The classify functions try one parsed text against several families, whose
 * tags do not overlap.
 */
#include "core/extras/session_msg.hpp"

#include <array>

#include "core/json/strict_json.hpp"

namespace core::extras {

namespace {

using core::json::FieldReader;
using core::json::ObjectFields;
using core::json::Value;
using core::json::Writer;

// Tags in variant order; a variant's index in its family is its position here.
constexpr std::array<std::string_view, 4> kControlTags = {"ping", "pong", "idr", "bye"};
constexpr std::array<std::string_view, 4> kInputTags = {"move", "btn", "key", "wheel"};
// decode_extra_value switches on these positions, so "fopen" at index 6 is built by case 6. A tag
// inserted in the middle shifts the later cases and must match the order of the Extra variant.
constexpr std::array<std::string_view, 14> kExtraTags = {"clip", "chat",  "quality", "info", "monitors",
                                                         "monitor", "fopen", "fdata", "fend", "fack",
                                                         "freq", "rreq",  "rok",     "rstop"};

// Nesting of 128 levels is refused, so 127 is the deepest accepted.
constexpr std::size_t kMaxDepth = kSessionMsgDepthRefused - 1;

// ---- Writing ----

void fields(Writer& w, const Ping& m) { w.field_u64("ts", m.ts); }
void fields(Writer& w, const Pong& m) { w.field_u64("ts", m.ts); }
// A message without fields still needs an overload, since the visit in encode_tagged must compile
// for each alternative. The result is an object holding just the tag.
void fields(Writer&, const Idr&) {}
void fields(Writer&, const Bye&) {}

void fields(Writer& w, const Move& m) {
    w.field_i64("x", m.x);
    w.field_i64("y", m.y);
}
void fields(Writer& w, const Button& m) {
    w.field_u64("b", m.b);
    w.field_bool("down", m.down);
}
void fields(Writer& w, const Key& m) {
    w.field_u64("sym", m.sym);
    w.field_bool("down", m.down);
}
void fields(Writer& w, const Wheel& m) { w.field_i64("dy", m.dy); }

// A monitor is an element of a list, not a message, so it is written as a plain object without a
// tag.
void write_monitor(Writer& w, const Monitor& m) {
    w.begin_object();
    w.field_i64("x", m.x);
    w.field_i64("y", m.y);
    w.field_i64("w", m.w);
    w.field_i64("h", m.h);
    w.field_bool("primary", m.primary);
    w.end_object();
}

void fields(Writer& w, const Clip& m) { w.field("text", m.text); }
void fields(Writer& w, const Chat& m) { w.field("text", m.text); }
void fields(Writer& w, const Quality& m) {
    w.field_u64("kbps", m.kbps);
    w.field_u64("fps", m.fps);
}
void fields(Writer& w, const SessionInfo& m) { w.field_bool("unattended", m.unattended); }
// The list is written by hand because its elements are objects; current follows it as an ordinary
// field.
void fields(Writer& w, const Monitors& m) {
    w.key("list");
    w.begin_array();
    for (const auto& mon : m.list) write_monitor(w, mon);
    w.end_array();
    w.field_u64("current", m.current);
}
void fields(Writer& w, const SelectMonitor& m) { w.field_u64("index", m.index); }
void fields(Writer& w, const FileOpen& m) {
    w.field_u64("id", m.id);
    w.field("name", m.name);
    w.field_u64("size", m.size);
}
// The data is carried as text. It is expected to be base64 already, as the file sender produces
// it, and is not encoded here.
void fields(Writer& w, const FileData& m) {
    w.field_u64("id", m.id);
    w.field("data", m.data);
}
void fields(Writer& w, const FileEnd& m) { w.field_u64("id", m.id); }
void fields(Writer& w, const FileAck& m) {
    w.field_u64("id", m.id);
    w.field_bool("ok", m.ok);
    w.field("msg", m.msg);
}
void fields(Writer&, const FileRequest&) {}
void fields(Writer&, const RecordRequest&) {}
void fields(Writer& w, const RecordConsent& m) { w.field_bool("ok", m.ok); }
void fields(Writer&, const RecordStop&) {}

// Ping{5} has index 0 in its family, so it becomes an object with "t" set to "ping" and "ts" set
// to 5.
template <std::size_t N, class Variant>
std::string encode_tagged(const std::array<std::string_view, N>& tags, const Variant& v) {
    Writer w;
    w.begin_object();
    // The checked at() throws if a variant has more alternatives than the array has tags, so a
    // forgotten tag cannot read past the end.
    w.field("t", tags.at(v.index()));
    std::visit([&w](const auto& m) { fields(w, m); }, v);
    w.end_object();
    return std::move(w).str();
}

// ---- Reading ----

// Builds one variant of `Family` from the listed keys of the object.
template <class Family, class Msg, class Fill>
base::Result<Family> build(const Value& root, std::vector<std::string_view> keys, Fill&& fill) {
    // Picking the keys comes first: if the object does not yield them, fill is never run.
    auto f = ObjectFields::pick(root, std::move(keys));
    if (!f) return std::unexpected(std::move(f.error()));
    FieldReader r(*f);
    // fill reads its fields without checking each one. The reader's error is looked at once
    // afterwards, and the message is thrown away if there is one.
    Msg m = fill(r);
    if (r.error()) return std::unexpected(*r.error());
    // The alternative is named explicitly, so types with the same shape, such as Clip and Chat,
    // cannot be mixed up.
    return Family(std::in_place_type<Msg>, std::move(m));
}

// The single place where text is parsed, so the depth limit is the same for every decoder and both
// classify functions.
base::Result<Value> parse_text(std::string_view text) { return core::json::parse(text, kMaxDepth); }

base::Result<Monitor> read_monitor(const Value& v) {
    auto f = ObjectFields::pick(v, {"x", "y", "w", "h", "primary"}, "struct Monitor");
    if (!f) return std::unexpected(std::move(f.error()));
    FieldReader r(*f);
    // Braces evaluate the reads from left to right, so they follow the order in which
    // write_monitor writes the fields.
    Monitor m{r.i32("x"), r.i32("y"), r.i32("w"), r.i32("h"), r.boolean("primary")};
    if (r.error()) return std::unexpected(*r.error());
    return m;
}

// Hands errors to the caller's reader instead of returning them. An empty result can thus mean an
// empty list or a failure, and build tells them apart by the reader's error.
std::vector<Monitor> read_monitor_list(FieldReader& r) {
    const Value* list = r.value("list");
    if (!list) return {};
    if (list->kind != core::json::Kind::Array) {
        r.fail(core::json::invalid_type(*list, "a sequence"));
        return {};
    }
    std::vector<Monitor> out;
    // The items are already parsed and in memory, so the reservation follows the real count and
    // not a number the peer merely claims.
    out.reserve(list->items.size());
    for (const auto& item : list->items) {
        auto m = read_monitor(item);
        if (!m) {
            // One bad monitor rejects the whole list; the monitors read before it are not kept.
            r.fail(std::move(m.error()));
            return {};
        }
        out.push_back(*m);
    }
    return out;
}

}  // namespace

std::string encode_control(const Control& c) { return encode_tagged(kControlTags, c); }
std::string encode_input_event(const InputEvent& e) { return encode_tagged(kInputTags, e); }
std::string encode_extra(const Extra& e) { return encode_tagged(kExtraTags, e); }
// These shorthands go through encode_control, so their texts have the same form as any other
// control message.
std::string encode_ping(std::uint64_t ts) { return encode_control(Ping{ts}); }
std::string encode_pong(std::uint64_t ts) { return encode_control(Pong{ts}); }
std::string encode_idr() { return encode_control(Idr{}); }
std::string encode_control_bye() { return encode_control(Bye{}); }

namespace {

// Family readers over an already parsed text (the parse rules are the same for every family).
base::Result<Control> decode_control_value(const Value& root) {
    const auto tag = core::json::read_tag(root, "t", kControlTags);
    if (!tag) return std::unexpected(tag.error());
    // The default case stands for the last tag, "bye". A tag added after it would land there too
    // until it gets its own case.
    switch (*tag) {
        case 0: return build<Control, Ping>(root, {"ts"}, [](FieldReader& r) { return Ping{r.u64("ts")}; });
        case 1: return build<Control, Pong>(root, {"ts"}, [](FieldReader& r) { return Pong{r.u64("ts")}; });
        case 2: return Control(Idr{});
        default: return Control(Bye{});
    }
}

base::Result<InputEvent> decode_input_event_value(const Value& root) {
    const auto tag = core::json::read_tag(root, "t", kInputTags);
    if (!tag) return std::unexpected(tag.error());
    switch (*tag) {
        case 0:
            return build<InputEvent, Move>(root, {"x", "y"}, [](FieldReader& r) { return Move{r.i32("x"), r.i32("y")}; });
        // The button is read as an 8-bit value, though the writer uses one 64-bit call for all
        // unsigned widths.
        case 1:
            return build<InputEvent, Button>(root, {"b", "down"},
                                             [](FieldReader& r) { return Button{r.u8("b"), r.boolean("down")}; });
        case 2:
            return build<InputEvent, Key>(root, {"sym", "down"},
                                          [](FieldReader& r) { return Key{r.u32("sym"), r.boolean("down")}; });
        default: return build<InputEvent, Wheel>(root, {"dy"}, [](FieldReader& r) { return Wheel{r.i32("dy")}; });
    }
}

// Checks the form of a message and not its meaning: limits on file size, open transfers or names
// are applied later by the code that acts on it.
base::Result<Extra> decode_extra_value(const Value& root) {
    const auto tag = core::json::read_tag(root, "t", kExtraTags);
    if (!tag) return std::unexpected(tag.error());
    switch (*tag) {
        case 0: return build<Extra, Clip>(root, {"text"}, [](FieldReader& r) { return Clip{r.text("text")}; });
        case 1: return build<Extra, Chat>(root, {"text"}, [](FieldReader& r) { return Chat{r.text("text")}; });
        case 2:
            return build<Extra, Quality>(root, {"kbps", "fps"},
                                         [](FieldReader& r) { return Quality{r.u32("kbps"), r.u32("fps")}; });
        case 3:
            return build<Extra, SessionInfo>(root, {"unattended"},
                                             [](FieldReader& r) { return SessionInfo{r.boolean("unattended")}; });
        case 4:
            // Filled step by step, since the list needs its own function; both reads share one
            // reader, so a fault in either rejects the message.
            return build<Extra, Monitors>(root, {"list", "current"}, [](FieldReader& r) {
                Monitors m;
                m.list = read_monitor_list(r);
                m.current = r.u32("current");
                return m;
            });
        case 5:
            return build<Extra, SelectMonitor>(root, {"index"},
                                               [](FieldReader& r) { return SelectMonitor{r.u32("index")}; });
        // The size needs 64 bits, because accepted files may reach 16 GiB and 32 bits end just
        // below 4 GiB.
        case 6:
            return build<Extra, FileOpen>(root, {"id", "name", "size"}, [](FieldReader& r) {
                return FileOpen{r.u32("id"), r.text("name"), r.u64("size")};
            });
        // The base64 text is passed on undecoded; the receiving side decodes it, where a fault can
        // fail the one transfer it belongs to.
        case 7:
            return build<Extra, FileData>(root, {"id", "data"},
                                          [](FieldReader& r) { return FileData{r.u32("id"), r.text("data")}; });
        case 8: return build<Extra, FileEnd>(root, {"id"}, [](FieldReader& r) { return FileEnd{r.u32("id")}; });
        case 9:
            return build<Extra, FileAck>(root, {"id", "ok", "msg"}, [](FieldReader& r) {
                return FileAck{r.u32("id"), r.boolean("ok"), r.text("msg")};
            });
        // Messages without fields are built directly, as there is nothing to read beyond the tag.
        case 10: return Extra(FileRequest{});
        case 11: return Extra(RecordRequest{});
        case 12:
            return build<Extra, RecordConsent>(root, {"ok"}, [](FieldReader& r) { return RecordConsent{r.boolean("ok")}; });
        default: return Extra(RecordStop{});
    }
}

}  // namespace

// A timestamp ahead of the clock gives 0 instead of wrapping to a huge number: 1500 and 1200 give
// 300, while 1000 and 1200 give 0.
std::uint64_t pong_round_trip_us(std::uint64_t now_us, std::uint64_t ts) { return now_us > ts ? now_us - ts : 0; }

// Unlike the classify functions, the decode functions return the reason for a rejection.
base::Result<Control> decode_control(std::string_view text) {
    auto root = parse_text(text);
    if (!root) return std::unexpected(std::move(root.error()));
    return decode_control_value(*root);
}

base::Result<InputEvent> decode_input_event(std::string_view text) {
    auto root = parse_text(text);
    if (!root) return std::unexpected(std::move(root.error()));
    return decode_input_event_value(*root);
}

base::Result<Extra> decode_extra(std::string_view text) {
    auto root = parse_text(text);
    if (!root) return std::unexpected(std::move(root.error()));
    return decode_extra_value(*root);
}

// The text is parsed once; a syntax fault rejects it for every family alike.
std::optional<HostReceived> classify_on_host(std::string_view text) {
    const auto root = parse_text(text);
    if (!root) return std::nullopt;
    // As no tag belongs to two families, the order of attempts does not change the result. A
    // "move" with a bad field fails here, is then refused by the other two families for its tag,
    // and ends as none.
    if (auto e = decode_input_event_value(*root)) return HostReceived(std::move(*e));
    if (auto c = decode_control_value(*root)) return HostReceived(std::move(*c));
    if (auto x = decode_extra_value(*root)) return HostReceived(std::move(*x));
    return std::nullopt;
}

// Input events are not tried on this side, so a "move" or "key" text sent to a viewer gives none.
std::optional<ViewerReceived> classify_on_viewer(std::string_view text) {
    const auto root = parse_text(text);
    if (!root) return std::nullopt;
    if (auto c = decode_control_value(*root)) return ViewerReceived(std::move(*c));
    if (auto x = decode_extra_value(*root)) return ViewerReceived(std::move(*x));
    return std::nullopt;
}

}  // namespace core::extras
