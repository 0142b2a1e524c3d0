// Account-service replies under random bodies: every record reader and key reader must refuse or
// read, never crash or throw, and what compact JSON writes must parse back to the same value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/account/records.hpp"

namespace {

namespace acc = core::account;

[[noreturn]] void fault(const char* what, std::string_view text) {
    std::fprintf(stderr, "fuzz fault: %s\ninput (%zu bytes): ", what, text.size());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const nlohmann::json body = acc::parse_body(text);
    (void)acc::read_me(body);
    (void)acc::read_devices(body);
    (void)acc::read_claim(body);
    (void)acc::read_team_state(body);
    (void)acc::read_sessions(body);
    (void)acc::read_queue(body);
    (void)acc::read_address_book(body);
    if (auto tokens = acc::read_tokens(body)) {
        // What session.json keeps must read back as the same tokens.
        auto written = acc::write_tokens(*tokens);
        if (!written) fault("tokens that were read cannot be written", text);
        auto again = acc::read_tokens(acc::parse_body(*written));
        if (!again || !(*again == *tokens)) fault("written tokens do not read back", text);
    }
    (void)acc::info_accounts_url(body);
    (void)acc::read_entitlement_reply(body);
    (void)acc::presence_online(body);
    (void)acc::claim_device_id(body);
    (void)acc::reply_error_code(body);
    if (auto compact = acc::to_compact_json(body)) {
        if (acc::parse_body(*compact) != body) fault("compact JSON does not parse back to its value", text);
    }
    return 0;
}
