// Statistics: the stack's stats structure turned into entries of named text fields.
#include "core/net/webrtc_peer_impl.hpp"

namespace core::net {

namespace {

std::string value_text(const GValue* v) {
    // Strings are copied as they are, because gst_value_serialize would add quotes and escapes
    // where it finds special characters. A null string becomes empty text.
    if (G_VALUE_HOLDS_STRING(v)) {
        const char* s = g_value_get_string(v);
        return s ? s : "";
    }
    if (G_VALUE_HOLDS_ENUM(v)) {
        GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(G_VALUE_TYPE(v)));
        const GEnumValue* ev = g_enum_get_value(klass, g_value_get_enum(v));
        // A value unknown to the enum class is written as its number. The nick belongs to the
        // class, so it is copied before the class reference is released.
        std::string out = ev ? ev->value_nick : std::to_string(g_value_get_enum(v));
        g_type_class_unref(klass);
        return out;
    }
    return take_gstring(gst_value_serialize(v));
}

}  // namespace

// ---- PeerConnection -------------------------------------------------------------------------

asio::awaitable<base::Result<std::vector<StatsEntry>>> PeerConnection::stats() {
    if (!core_->open()) co_return base::fail("connection closed");
    PromiseWait wait;
    // The null pad asks for the statistics of the whole connection, not of one pad.
    g_signal_emit_by_name(core_->webrtc, "get-stats", nullptr, wait.get());
    auto reply = co_await wait.reply();
    if (!reply) co_return std::unexpected(reply.error());
    std::vector<StatsEntry> out;
    // A reply without a structure gives an empty list, not an error.
    if (!*reply) co_return out;
    const GstStructure* s = *reply;
    const int n = gst_structure_n_fields(s);
    for (int i = 0; i < n; ++i) {
        const char* name = gst_structure_nth_field_name(s, i);
        const GValue* v = gst_structure_get_value(s, name);
        // Only fields that are structures themselves become entries; the rest are skipped.
        if (!v || !GST_VALUE_HOLDS_STRUCTURE(v)) continue;
        const GstStructure* st = gst_value_get_structure(v);
        StatsEntry e;
        e.id = name;
        e.type = gst_structure_get_name(st);
        const int m = gst_structure_n_fields(st);
        for (int k = 0; k < m; ++k) {
            const char* fname = gst_structure_nth_field_name(st, k);
            e.fields.emplace_back(fname, value_text(gst_structure_get_value(st, fname)));
        }
        // The entry's own id replaces the outer field name. This has to follow the loop, since
        // field() looks among the fields just filled in.
        if (auto id = e.field("id")) e.id = *id;
        out.push_back(std::move(e));
    }
    co_return out;
}

asio::awaitable<std::optional<SelectedPair>> PeerConnection::selected_pair() {
    auto s = co_await stats();
    // A failed query and a missing pair look the same to the caller.
    if (!s) co_return std::nullopt;
    co_return selected_pair_from_stats(*s);
}

}  // namespace core::net
