/*
 * Fixes the JSON exchanged with the signalling server, one direction at a time: client messages
 * are only encoded, server messages only decoded. Encoding is compared with exact texts, including
 * key order and whether an empty optional is left out or written as null. Decoding reads the tag
 * "t" first and then the fields of that message, and the refusal tables hold the exact error of
 * each stage. Two smaller groups cover the names of the enum values and the separate session
 * description object, which travels as a string inside the offer and answer messages.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/net/sdp_json.hpp"
#include "core/net/signal_msg.hpp"

namespace {

using namespace core::net;

// Tail of the error for an unknown server tag, shared by two rows further down. The order is part
// of the expected text, so a tag added to or moved in the decoder's list has to change here too.
const char* const kAllServerTags =
    "one of `challenge`, `registered`, `ice_servers`, `presence`, `claim_code`, `session_created`, "
    "`incoming_request`, `connect_accepted`, `connect_denied`, `pake_confirm`, `sdp_offer`, `sdp_answer`, "
    "`ice_candidate`, `relay_data`, `bye`, `error`, `support_queued`, `support_claimed`";

// ClientMsg is a variant, so each row also shows which tag belongs to which struct.
TEST(EncodeClientMsg, GoldenTexts) {
    struct Case {
        ClientMsg msg;
        std::string text;
    };
    // Empty optionals are treated in two ways. ConnectRequest leaves out "token" and "entitlement"
    // altogether, each independently of the other, while ConsentDecision and Bye keep their keys
    // and write null. The sdp field is an opaque string: a JSON text put there is escaped once
    // more, so its \r becomes \\r. Inside the rows, the unqualified ConsentDecision is the enum
    // and client::ConsentDecision the message. The literal after \x9F is split because the
    // following e would count as a hex digit.
    const Case cases[] = {
        {client::Register{1, "PUB", "SIG"}, R"({"t":"register","version":1,"device_pubkey":"PUB","sig":"SIG"})"},
        {client::QueryPresence{"123456789"}, R"({"t":"query_presence","device_id":"123456789"})"},
        {client::CreateClaimCode{}, R"({"t":"create_claim_code"})"},
        {client::ConnectRequest{"123456789", "VPK", "QW", std::nullopt, std::nullopt},
         R"({"t":"connect_request","target_id":"123456789","viewer_pubkey":"VPK","pake_msg":"QW"})"},
        {client::ConnectRequest{"123456789", "VPK", "QW", "tok", std::nullopt},
         R"({"t":"connect_request","target_id":"123456789","viewer_pubkey":"VPK","pake_msg":"QW","token":"tok"})"},
        {client::ConnectRequest{"123456789", "VPK", "QW", std::nullopt, "ent"},
         R"({"t":"connect_request","target_id":"123456789","viewer_pubkey":"VPK","pake_msg":"QW","entitlement":"ent"})"},
        {client::ConnectRequest{"1", "V", "P", "tok", "ent"},
         R"({"t":"connect_request","target_id":"1","viewer_pubkey":"V","pake_msg":"P","token":"tok","entitlement":"ent"})"},
        {client::ConsentDecision{"s1", ConsentDecision::AutoByPassword, "QkI", std::nullopt},
         R"({"t":"consent_decision","session_id":"s1","decision":"auto_by_password","pake_msg":"QkI","reason":null})"},
        {client::ConsentDecision{"s1", ConsentDecision::Deny, std::nullopt, DenyReason::Locked},
         R"({"t":"consent_decision","session_id":"s1","decision":"deny","pake_msg":null,"reason":"locked"})"},
        {client::ConsentDecision{"s1", ConsentDecision::Accept, std::nullopt, std::nullopt},
         R"({"t":"consent_decision","session_id":"s1","decision":"accept","pake_msg":null,"reason":null})"},
        {client::PakeConfirm{"s1", "MAC"}, R"({"t":"pake_confirm","session_id":"s1","mac":"MAC"})"},
        {client::SdpOffer{"s1", R"({"type":"offer","sdp":"v=0\r\n"})", "M"},
         R"({"t":"sdp_offer","session_id":"s1","sdp":"{\"type\":\"offer\",\"sdp\":\"v=0\\r\\n\"}","mac":"M"})"},
        {client::SdpAnswer{"s1", "x", "M"}, R"({"t":"sdp_answer","session_id":"s1","sdp":"x","mac":"M"})"},
        {client::IceCandidate{"s1", "candidate:1"}, R"({"t":"ice_candidate","session_id":"s1","candidate":"candidate:1"})"},
        {client::RelayData{"s1", 18446744073709551615u, "AAE"},
         R"({"t":"relay_data","session_id":"s1","seq":18446744073709551615,"data":"AAE"})"},
        {client::Bye{"s1", DenyReason::Denied}, R"({"t":"bye","session_id":"s1","reason":"denied"})"},
        {client::Bye{"s1", std::nullopt}, R"({"t":"bye","session_id":"s1","reason":null})"},
        {client::Bye{"s1", DenyReason::ConsentTimeout}, R"({"t":"bye","session_id":"s1","reason":"consent_timeout"})"},
        {client::Bye{"s1", DenyReason::WrongPassword}, R"({"t":"bye","session_id":"s1","reason":"wrong_password"})"},
        {client::Bye{"s1", DenyReason::Busy}, R"({"t":"bye","session_id":"s1","reason":"busy"})"},
        {client::Bye{"s1", DenyReason::UserEnded}, R"({"t":"bye","session_id":"s1","reason":"user_ended"})"},
        {client::SupportRequest{"team", "Ayşe", "ekran \"donuyor\"\n\\ \x01"},
         "{\"t\":\"support_request\",\"team_id\":\"team\",\"name\":\"Ay\xC5\x9F" "e\","
         "\"note\":\"ekran \\\"donuyor\\\"\\n\\\\ \\u0001\"}"},
        {client::SupportCancel{}, R"({"t":"support_cancel"})"},
    };
    // Prints the expected text of the failing row, which identifies it, since the loop gives no
    // index.
    for (const auto& c : cases) EXPECT_EQ(encode_client_msg(c.msg), c.text) << c.text;
}

TEST(EncodeClientMsg, ControlCharactersUseShortOrLowerHexEscapes) {
    std::string all;
    // Appending one char at a time keeps the NUL at c = 0, which a string literal conversion would
    // have cut off.
    for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
    const auto text = encode_client_msg(client::QueryPresence{all});
    EXPECT_EQ(text,
              "{\"t\":\"query_presence\",\"device_id\":\""
              "\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
              "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
              "\\u001e\\u001f\"}");
}

TEST(ServerErrorCodeNames, WireAndDisplay) {
    // Each code has two spellings: the snake_case one used in messages and a CamelCase one for
    // display. A new code needs a row here, as the loop only checks what is listed.
    const std::pair<ServerErrorCode, std::pair<const char*, const char*>> table[] = {
        {ServerErrorCode::BadVersion, {"bad_version", "BadVersion"}},
        {ServerErrorCode::AuthFailed, {"auth_failed", "AuthFailed"}},
        {ServerErrorCode::NotRegistered, {"not_registered", "NotRegistered"}},
        {ServerErrorCode::RateLimited, {"rate_limited", "RateLimited"}},
        {ServerErrorCode::TargetOffline, {"target_offline", "TargetOffline"}},
        {ServerErrorCode::TargetBusy, {"target_busy", "TargetBusy"}},
        {ServerErrorCode::UnknownSession, {"unknown_session", "UnknownSession"}},
        {ServerErrorCode::TooLarge, {"too_large", "TooLarge"}},
        {ServerErrorCode::BadMessage, {"bad_message", "BadMessage"}},
        {ServerErrorCode::Timeout, {"timeout", "Timeout"}},
        {ServerErrorCode::Replaced, {"replaced", "Replaced"}},
        {ServerErrorCode::Forbidden, {"forbidden", "Forbidden"}},
        {ServerErrorCode::Internal, {"internal", "Internal"}},
    };
    for (const auto& [code, names] : table) {
        EXPECT_EQ(wire_value(code), names.first);
        EXPECT_EQ(display_name(code), names.second);
        // The wire name must lead back to the same code, so two codes cannot share one.
        EXPECT_EQ(server_error_code_from_wire(names.first), code);
    }
    // Display names are not accepted from the wire, and an unknown name gives nullopt rather than
    // a fallback code.
    EXPECT_EQ(server_error_code_from_wire("RateLimited"), std::nullopt);
    // One value is tried for each of the other two enums; their remaining names appear in the
    // message tables.
    EXPECT_EQ(consent_decision_from_wire("auto_by_password"), ConsentDecision::AutoByPassword);
    EXPECT_EQ(deny_reason_from_wire("user_ended"), DenyReason::UserEnded);
}

// Declared outside the test, while the refusal table has its own local struct holding an error
// text in place of the message.
struct DecodeOk {
    std::string text;
    ServerMsg msg;
};

TEST(DecodeServerMsg, AcceptedTexts) {
    // For "ice" and "reason" a missing key and an explicit null mean the same, as the paired rows
    // show. IceCreds is filled in the order urls, username, credential, ttl, whatever the order in
    // the text. Ranges are checked but meaning is not: version 4294967295 and an empty url list
    // are accepted. Unknown keys are skipped even when repeated, as "extra" is, and the tag may
    // come last. An sdp value is unescaped once and handed on as text, without being parsed.
    const DecodeOk cases[] = {
        {R"({"t":"challenge","version":4294967295,"nonce":"Tk9OQ0U"})", server::Challenge{4294967295u, "Tk9OQ0U"}},
        {R"({"t":"registered","device_id":"123456789"})", server::Registered{"123456789", std::nullopt}},
        {R"({"t":"registered","device_id":"123456789","ice":null})", server::Registered{"123456789", std::nullopt}},
        {R"({"t":"registered","device_id":"1","ice":{"ttl":60,"urls":["stun:a","turn:b"],"username":"u","credential":"c"}})",
         server::Registered{"1", IceCreds{{"stun:a", "turn:b"}, "u", "c", 60}}},
        {R"({"t":"ice_servers","urls":[],"username":"","credential":"","ttl":18446744073709551615})",
         server::IceServers{{}, "", "", 18446744073709551615u}},
        {R"({"t":"presence","device_id":"1","online":false})", server::Presence{"1", false}},
        {R"({"t":"claim_code","code":"ABC","expires_in":600})", server::ClaimCode{"ABC", 600}},
        {R"({"t":"session_created","session_id":"s"})", server::SessionCreated{"s"}},
        {R"({"t":"incoming_request","session_id":"s","viewer_id":"2","viewer_pubkey":"K","pake_msg":"P","extra":[1,{"a":2}],"extra":3})",
         server::IncomingRequest{"s", "2", "K", "P"}},
        {R"({"session_id":"s","host_pubkey":"H","decision":"accept","pake_msg":"P","t":"connect_accepted"})",
         server::ConnectAccepted{"s", "H", ConsentDecision::Accept, "P"}},
        {R"({"t":"connect_accepted","session_id":"s","host_pubkey":"H","decision":"auto_by_password","pake_msg":"P"})",
         server::ConnectAccepted{"s", "H", ConsentDecision::AutoByPassword, "P"}},
        {R"({"t":"connect_denied","session_id":"s","reason":"busy"})", server::ConnectDenied{"s", DenyReason::Busy}},
        {R"({"t":"connect_denied","session_id":"s"})", server::ConnectDenied{"s", std::nullopt}},
        {R"({"t":"pake_confirm","session_id":"s","mac":"M"})", server::PakeConfirm{"s", "M"}},
        {R"({"t":"sdp_offer","session_id":"s","sdp":"{\"type\":\"offer\"}","mac":"M"})",
         server::SdpOffer{"s", R"({"type":"offer"})", "M"}},
        {R"({"t":"sdp_answer","session_id":"s","sdp":"x","mac":"M"})", server::SdpAnswer{"s", "x", "M"}},
        {R"({"t":"ice_candidate","session_id":"s","candidate":"c"})", server::IceCandidate{"s", "c"}},
        {R"({"t":"relay_data","session_id":"s","seq":18446744073709551615,"data":"AA"})",
         server::RelayData{"s", 18446744073709551615u, "AA"}},
        {R"({"t":"bye","session_id":"s"})", server::Bye{"s", std::nullopt}},
        {R"({"t":"bye","session_id":"s","reason":null})", server::Bye{"s", std::nullopt}},
        {R"({"t":"bye","session_id":"s","reason":"user_ended"})", server::Bye{"s", DenyReason::UserEnded}},
        {R"({"t":"error","code":"rate_limited","message":"slow down"})",
         server::Error{ServerErrorCode::RateLimited, "slow down"}},
        {R"({"t":"support_queued","request_id":"r","team_name":"Destek"})", server::SupportQueued{"r", "Destek"}},
        {R"({"t":"support_claimed","request_id":"r","by":"Mehmet","ticket":"T1"})",
         server::SupportClaimed{"r", "Mehmet", "T1"}},
        {" \r\n\t{\"t\":\"session_created\",\"session_id\":\"s\"}\n \r\t", server::SessionCreated{"s"}},
    };
    for (const auto& c : cases) {
        auto r = decode_server_msg(c.text);
        // Ends the test at the first refused row, because the next line dereferences the result.
        ASSERT_TRUE(r) << c.text << " -> " << r.error().message();
        EXPECT_EQ(*r, c.msg) << c.text;
    }
}

// The full message is compared, so a change in wording or in which check runs first shows up here.
TEST(DecodeServerMsg, RefusedTextsWithTheirErrors) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Syntax and tag errors end in a position, field errors do not, even when the bad field is an
    // enum such as "reason". The position follows the cause: an unknown tag points at its value,
    // column 6, and a repeated tag at its second key, column 12. The value 18446744073709551616 is
    // one above the u64 maximum and is therefore described as floating point, whereas 4294967296
    // for a u32 is still an integer with an invalid value. A complete session_created object is 40
    // characters long, so a second one starts at column 41.
    const Case cases[] = {
        {R"({"t":"nope","session_id":"s"})", std::string("unknown variant `nope`, expected ") + kAllServerTags +
                                                 " at line 1 column 6"},
        {R"({"t":"Bye","session_id":"s"})", std::string("unknown variant `Bye`, expected ") + kAllServerTags +
                                                " at line 1 column 6"},
        {R"({"session_id":"s"})", "missing field `t` at line 1 column 1"},
        {R"({"t":"bye","t":"bye","session_id":"s"})", "duplicate field `t` at line 1 column 12"},
        {R"({"t":1})", "invalid type: integer `1`, expected a string at line 1 column 6"},
        {R"(["bye","s"])", "invalid type: sequence, expected a map at line 1 column 1"},
        {R"({"t":"relay_data","session_id":"s","data":"d"})", "missing field `seq`"},
        {R"({"t":"relay_data","session_id":"s","seq":-1,"data":"d"})", "invalid value: integer `-1`, expected u64"},
        {R"({"t":"relay_data","session_id":"s","seq":1.5,"data":"d"})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"t":"relay_data","session_id":"s","seq":"1","data":"d"})", "invalid type: string \"1\", expected u64"},
        {R"({"t":"relay_data","session_id":"s","seq":18446744073709551616,"data":"d"})",
         "invalid type: floating point `18446744073709551616`, expected u64"},
        {R"({"t":"challenge","version":4294967296,"nonce":"n"})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"t":"challenge","version":1e0,"nonce":"n"})", "invalid type: floating point `1e0`, expected u32"},
        {R"({"t":"registered","device_id":"1","ice":{"urls":[],"username":"u","credential":"c"}})", "missing field `ttl`"},
        {R"({"t":"registered","device_id":"1","ice":{"urls":[1],"username":"u","credential":"c","ttl":1}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"t":"registered","device_id":"1","ice":"none"})", "invalid type: string \"none\", expected struct IceCreds"},
        {R"({"t":"error","code":"weird","message":"m"})",
         "unknown variant `weird`, expected one of `bad_version`, `auth_failed`, `not_registered`, `rate_limited`, "
         "`target_offline`, `target_busy`, `unknown_session`, `too_large`, `bad_message`, `timeout`, `replaced`, "
         "`forbidden`, `internal`"},
        {R"({"t":"bye","session_id":"s","reason":"tired"})",
         "unknown variant `tired`, expected one of `denied`, `consent_timeout`, `wrong_password`, `locked`, `busy`, "
         "`user_ended`"},
        {R"({"t":"bye","session_id":"s","reason":5})", "invalid type: integer `5`, expected a string"},
        {R"({"t":"connect_accepted","session_id":"s","host_pubkey":"H","decision":"maybe","pake_msg":"P"})",
         "unknown variant `maybe`, expected one of `accept`, `deny`, `auto_by_password`"},
        {R"({"t":"connect_accepted","session_id":"s","host_pubkey":"H","decision":null,"pake_msg":"P"})",
         "invalid type: null, expected a string"},
        {R"({"t":"session_created","session_id":null})", "invalid type: null, expected a string"},
        {R"({"t":"session_created","session_id":"a","session_id":"b"})", "duplicate field `session_id`"},
        {R"({"t":"presence","device_id":"1","online":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"t":"presence","device_id":"1","online":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"t":"ice_servers","urls":"stun:a","username":"u","credential":"c","ttl":1})",
         "invalid type: string \"stun:a\", expected a sequence"},
        {R"({"t":"session_created","session_id":"s"}{"t":"session_created","session_id":"s"})",
         "trailing characters at line 1 column 41"},
        {"{\"t\":\"session_created\",\"session_id\":\"s\"}\n,", "trailing characters at line 2 column 1"},
        {R"({"t":"session_created","session_id":"s")", "EOF while parsing an object at line 1 column 40"},
    };
    for (const auto& c : cases) {
        auto r = decode_server_msg(c.text);
        // Must come before error() is read, since an accepted text has no error to compare.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
}

TEST(DecodeServerMsg, NestingLimitIs128Levels) {
    // The arrays hang under the unknown key "x", which shows that skipped content counts towards
    // the limit. with_depth(3) ends in "x":[[]]}.
    auto with_depth = [](std::size_t levels) {  // the message object itself is level 1
        return R"({"t":"presence","device_id":"1","online":true,"x":)" + std::string(levels - 1, '[') +
               std::string(levels - 1, ']') + "}";
    };
    // Server messages may be one level deeper than session messages, whose decoder already refuses
    // 128.
    EXPECT_TRUE(decode_server_msg(with_depth(128)));
    auto r = decode_server_msg(with_depth(129));
    ASSERT_FALSE(r);
    // The text before the first bracket is 50 characters long. The object is level 1, so the 128th
    // bracket opens level 129 and stands at column 50 + 128 = 178.
    EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 178");
}

TEST(SessionDescriptionJson, WritesTypeFirstAndReadsAnyOrder) {
    // The expected text is a raw literal, so its \r\n are the JSON escapes of the real line breaks
    // in the input, not line breaks themselves.
    EXPECT_EQ(encode_session_description({SdpType::Offer, "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"}),
              R"({"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"})");
    // An empty sdp is written as an empty string, and the key is not dropped.
    EXPECT_EQ(encode_session_description({SdpType::Answer, ""}), R"({"type":"answer","sdp":""})");

    struct Case {
        const char* text;
        // When this is set the text must decode to it and the error column is left unused; when it
        // is nullopt the error must match exactly.
        std::optional<SessionDescription> ok;
        const char* error;
    };
    // Type names are case-sensitive and not uniform: "Unspecified" has a capital while "offer" has
    // none, so "Offer" is refused. The type is read like an ordinary field, which is why its error
    // has no position, unlike that of an unknown message tag. A bare SDP text is not JSON and
    // fails on its first character. In the last row the object fills 25 columns and a space
    // follows, so the stray x is at 27.
    const Case cases[] = {
        {R"({"sdp":"v=0\r\n","type":"answer"})", SessionDescription{SdpType::Answer, "v=0\r\n"}, ""},
        {R"({"type":"Unspecified","sdp":""})", SessionDescription{SdpType::Unspecified, ""}, ""},
        {R"({"type":"pranswer","sdp":"","x":1})", SessionDescription{SdpType::Pranswer, ""}, ""},
        {R"({"type":"rollback","sdp":""})", SessionDescription{SdpType::Rollback, ""}, ""},
        {R"({"type":"Offer","sdp":""})", std::nullopt,
         "unknown variant `Offer`, expected one of `Unspecified`, `offer`, `pranswer`, `answer`, `rollback`"},
        {R"({"type":"offer"})", std::nullopt, "missing field `sdp`"},
        {R"({"type":"offer","sdp":"a","sdp":"b"})", std::nullopt, "duplicate field `sdp`"},
        {"v=0\r\n", std::nullopt, "expected value at line 1 column 1"},
        {R"({"type":"offer","sdp":""} x)", std::nullopt, "trailing characters at line 1 column 27"},
    };
    for (const auto& c : cases) {
        auto r = decode_session_description(c.text);
        if (c.ok) {
            ASSERT_TRUE(r) << c.text << " -> " << r.error().message();
            EXPECT_EQ(*r, *c.ok);
        } else {
            ASSERT_FALSE(r) << c.text;
            // The expected error is a C string; it is compared by content because message() yields
            // a string object.
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

}  // namespace
