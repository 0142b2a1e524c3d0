/*
 * Checks the JSON texts of session messages in three families, Control, InputEvent and Extra, each
 * with its own encoder and decoder. Writer tests fix the exact output, key order included, and the
 * Extra ones also decode it again. Reader tables pair a text with the message it must give, or
 * with nullopt when it must be refused. The classify tests then show how one incoming text is
 * matched against the families: the host takes input, control and extra, the viewer only control
 * and extra.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/extras/session_msg.hpp"

namespace {

using namespace core::extras;

// Timestamps cover the full u64 range and are written as plain integers, never as floating point.
// The helpers without a struct argument must agree with encode_control, as the two bye lines show.
TEST(SessionMsgWriters, FixedControlTexts) {
    EXPECT_EQ(encode_ping(0), R"({"t":"ping","ts":0})");
    EXPECT_EQ(encode_ping(18446744073709551615u), R"({"t":"ping","ts":18446744073709551615})");
    EXPECT_EQ(encode_pong(123456), R"({"t":"pong","ts":123456})");
    EXPECT_EQ(encode_idr(), R"({"t":"idr"})");
    EXPECT_EQ(encode_control_bye(), R"({"t":"bye"})");
    EXPECT_EQ(encode_control(Bye{}), R"({"t":"bye"})");
    EXPECT_EQ(encode_control(Pong{7}), R"({"t":"pong","ts":7})");
}

TEST(SessionMsgWriters, InputEventTexts) {
    // The minimum is spelled as a subtraction because 2147483648 does not fit a 32-bit int
    // literal, so writing it directly would negate a wider type.
    EXPECT_EQ(encode_input_event(Move{-2147483647 - 1, 2147483647}), R"({"t":"move","x":-2147483648,"y":2147483647})");
    EXPECT_EQ(encode_input_event(Button{3, true}), R"({"t":"btn","b":3,"down":true})");
    // The key symbol goes out in decimal: 0x1000000 is 16777216 and 0x11F is 287, together
    // 16777503.
    EXPECT_EQ(encode_input_event(Key{0x1000000 + 0x11F, false}), R"({"t":"key","sym":16777503,"down":false})");
    EXPECT_EQ(encode_input_event(Wheel{-3}), R"({"t":"wheel","dy":-3})");
}

TEST(SessionMsgWriters, ExtraTexts) {
    // Each row serves both directions: the message must encode to the text, and the text must
    // decode to an equal message.
    struct Case {
        Extra extra;
        std::string text;
    };
    const Case cases[] = {
        {Clip{"satır 1\nsatır \"2\"\t\\"}, "{\"t\":\"clip\",\"text\":\"sat\xC4\xB1r 1\\nsat\xC4\xB1r \\\"2\\\"\\t\\\\\"}"},
        {Chat{"merhaba"}, R"({"t":"chat","text":"merhaba"})"},
        {Quality{4294967295u, 30}, R"({"t":"quality","kbps":4294967295,"fps":30})"},
        {SessionInfo{true}, R"({"t":"info","unattended":true})"},
        {Monitors{{{0, 0, 1920, 1080, true}, {-1280, 100, 1280, 1024, false}}, 1},
         R"({"t":"monitors","list":[{"x":0,"y":0,"w":1920,"h":1080,"primary":true},{"x":-1280,"y":100,"w":1280,"h":1024,"primary":false}],"current":1})"},
        {Monitors{{}, 0}, R"({"t":"monitors","list":[],"current":0})"},
        {SelectMonitor{2}, R"({"t":"monitor","index":2})"},
        {FileOpen{7, "rapor.pdf", 18446744073709551615u}, R"({"t":"fopen","id":7,"name":"rapor.pdf","size":18446744073709551615})"},
        {FileData{7, "AAEC"}, R"({"t":"fdata","id":7,"data":"AAEC"})"},
        {FileEnd{7}, R"({"t":"fend","id":7})"},
        {FileAck{7, true, ""}, R"({"t":"fack","id":7,"ok":true,"msg":""})"},
        {FileAck{7, false, "disk dolu"}, R"({"t":"fack","id":7,"ok":false,"msg":"disk dolu"})"},
        {FileRequest{}, R"({"t":"freq"})"},
        {RecordRequest{}, R"({"t":"rreq"})"},
        {RecordConsent{false}, R"({"t":"rok","ok":false})"},
        {RecordStop{}, R"({"t":"rstop"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_extra(c.extra), c.text);
        auto back = decode_extra(c.text);
        // Stops the test before the result is dereferenced, since a refused text has no message to
        // compare.
        ASSERT_TRUE(back) << c.text << " -> " << back.error().message();
        EXPECT_EQ(*back, c.extra);
    }
}

TEST(SessionMsgReaders, ControlTable) {
    struct Case {
        std::string text;
        // nullopt means the text must be refused; the reason is not checked here.
        std::optional<Control> ok;
    };
    // Key order does not matter and unknown keys are skipped, but a known key may occur only once,
    // even with equal values, as in "ts":1,"ts":1. A timestamp must be an integer literal: 1.0 is
    // refused although it is whole, and 18446744073709551616, one above the u64 maximum, no longer
    // counts as an integer. Anything but whitespace after the object refuses the whole text.
    const Case cases[] = {
        {R"({"t":"ping","ts":18446744073709551615})", Ping{18446744073709551615u}},
        {R"({"ts":5,"t":"pong"})", Pong{5}},
        {R"({"t":"idr","x":1})", Idr{}},
        {R"({"t":"idr","x":1,"x":[{}]})", Idr{}},  // unknown keys skipped even when repeated
        {" \t\r\n{\"t\":\"bye\"}\r\n\t ", Bye{}},
        {R"({"t":"ping","ts":18446744073709551616})", std::nullopt},
        {R"({"t":"ping","ts":-1})", std::nullopt},
        {R"({"t":"ping","ts":1.0})", std::nullopt},
        {R"({"t":"ping","ts":null})", std::nullopt},
        {R"({"t":"ping"})", std::nullopt},
        {R"({"t":"ping","ts":1,"ts":1})", std::nullopt},
        {R"({"t":"Ping","ts":1})", std::nullopt},
        {R"({"t":"bye","t":"bye"})", std::nullopt},
        {R"({"t":"bye"}{"t":"bye"})", std::nullopt},
        {R"({"t":"bye"},)", std::nullopt},
        {R"({"t":"bye"}\f)", std::nullopt},
        {R"({"t":null})", std::nullopt},
        {R"({"bye":1})", std::nullopt},
        {R"(["bye"])", std::nullopt},
        {R"({"t":"move","x":1,"y":2})", std::nullopt},  // another family's tag
    };
    for (const auto& c : cases) {
        auto r = decode_control(c.text);
        // The success branch asserts first so that the decoder's error is printed instead of
        // reading an empty result.
        if (c.ok) {
            ASSERT_TRUE(r) << c.text << " -> " << r.error().message();
            EXPECT_EQ(*r, *c.ok) << c.text;
        } else {
            EXPECT_FALSE(r) << c.text;
        }
    }
}

TEST(SessionMsgReaders, InputEventTable) {
    struct Case {
        std::string text;
        std::optional<InputEvent> ok;
    };
    // Each field is held to its own range. Coordinates are i32, so 2147483648 is one too many. The
    // button number ends at 255, with 256 refused, yet values with no particular meaning to the
    // decoder, such as 0 or 4, pass. Key symbols end at 4294967295. Numbers do not stand in for
    // booleans, nor do strings.
    const Case cases[] = {
        {R"({"t":"move","x":-2147483648,"y":2147483647})", Move{-2147483647 - 1, 2147483647}},
        {R"({"t":"move","x":2147483648,"y":0})", std::nullopt},
        {R"({"t":"move","x":-2147483649,"y":0})", std::nullopt},
        {R"({"t":"move","x":1})", std::nullopt},
        {R"({"t":"btn","b":0,"down":true})", Button{0, true}},
        {R"({"t":"btn","b":4,"down":false})", Button{4, false}},
        {R"({"t":"btn","b":255,"down":false})", Button{255, false}},
        {R"({"t":"btn","b":256,"down":true})", std::nullopt},
        {R"({"t":"btn","b":1,"down":1})", std::nullopt},
        {R"({"t":"btn","b":1,"down":"true"})", std::nullopt},
        {R"({"t":"key","sym":4294967295,"down":true})", Key{4294967295u, true}},
        {R"({"t":"key","sym":4294967296,"down":true})", std::nullopt},
        {R"({"t":"wheel","dy":-3})", Wheel{-3}},
        {R"({"t":"wheel","dy":-3.0})", std::nullopt},
        {R"({"t":"ping","ts":1})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = decode_input_event(c.text);
        if (c.ok) {
            ASSERT_TRUE(r) << c.text << " -> " << r.error().message();
            EXPECT_EQ(*r, *c.ok) << c.text;
        } else {
            EXPECT_FALSE(r) << c.text;
        }
    }
}

TEST(SessionMsgReaders, ExtraTable) {
    struct Case {
        std::string text;
        std::optional<Extra> ok;
    };
    // Objects inside a list follow the same rules as the message: order is free and extra keys are
    // skipped, but a missing "primary" or a repeated "x" refuses the whole message. The decoder
    // checks shape, not content, so the unpadded "AAE" is kept as it stands. The expected bytes
    // "\xC3\xA7" "ay" are split because the letter a would otherwise be read as part of the hex
    // escape.
    const Case cases[] = {
        {R"({"text":"selam","t":"chat"})", Chat{"selam"}},
        {R"({"t":"chat","text":"\u00e7ay \ud83d\ude00"})", Chat{"\xC3\xA7" "ay \xF0\x9F\x98\x80"}},
        {R"({"t":"quality","kbps":4294967295,"fps":60})", Quality{4294967295u, 60}},
        {R"({"t":"quality","kbps":2000.0,"fps":30})", std::nullopt},
        {R"({"t":"quality","kbps":2e3,"fps":30})", std::nullopt},
        {R"({"t":"quality","kbps":-1,"fps":30})", std::nullopt},
        {R"({"t":"quality","kbps":"2000","fps":30})", std::nullopt},
        {R"({"t":"monitors","list":[],"current":0})", Monitors{{}, 0}},
        {R"({"t":"monitors","current":0,"list":[{"primary":true,"h":2,"w":1,"y":-5,"x":-4,"extra":null}]})",
         Monitors{{{-4, -5, 1, 2, true}}, 0}},
        {R"({"t":"monitors","list":[{"x":0,"y":0,"w":1,"h":1}],"current":0})", std::nullopt},
        {R"({"t":"monitors","list":[{"x":0,"y":0,"w":1,"h":1,"primary":true,"x":0}],"current":0})", std::nullopt},
        {R"({"t":"monitors","list":[1],"current":0})", std::nullopt},
        {R"({"t":"monitors","list":{},"current":0})", std::nullopt},
        {R"({"t":"monitors","list":null,"current":0})", std::nullopt},
        {R"({"t":"monitor","index":0})", SelectMonitor{0}},
        {R"({"t":"fopen","id":4294967295,"name":"a.txt","size":18446744073709551615})",
         FileOpen{4294967295u, "a.txt", 18446744073709551615u}},
        {R"({"t":"fopen","id":4294967296,"name":"a.txt","size":1})", std::nullopt},
        {R"({"t":"fdata","id":1,"data":"AAE"})", FileData{1, "AAE"}},  // unpadded: still a message
        {R"({"t":"fend","id":1})", FileEnd{1}},
        {R"({"t":"fack","id":1,"ok":false,"msg":"hata"})", FileAck{1, false, "hata"}},
        {R"({"t":"fack","id":1,"ok":false,"msg":null})", std::nullopt},  // null is accepted for no field
        {R"({"t":"freq","id":1})", FileRequest{}},
        {R"({"t":"rreq"})", RecordRequest{}},
        {R"({"t":"rok","ok":true})", RecordConsent{true}},
        {R"({"t":"rstop"})", RecordStop{}},
        {R"({"t":"info","unattended":false})", SessionInfo{false}},
        {R"({"t":"info","unattended":null})", std::nullopt},
        {R"({"t":"clip","text":"a"} {"t":"clip","text":"b"})", std::nullopt},
        {R"({"t":"chat"})", std::nullopt},
        {R"({"t":"Chat","text":"a"})", std::nullopt},
    };
    // Equality is checked on the whole variant, so a row fails if the right fields arrive under
    // the wrong message type.
    for (const auto& c : cases) {
        auto r = decode_extra(c.text);
        if (c.ok) {
            ASSERT_TRUE(r) << c.text << " -> " << r.error().message();
            EXPECT_EQ(*r, *c.ok) << c.text;
        } else {
            EXPECT_FALSE(r) << c.text;
        }
    }
}

// The nesting sits under the unknown key "n", so only the depth can cause a refusal. For levels =
// 3 the text ends in "n":[[]]}: the object plus two arrays.
std::string nested_chat(std::size_t levels) {  // the message object is level 1
    return R"({"t":"chat","text":"x","n":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(SessionMsgReaders, NestingOf128LevelsIsRefused) {
    // 127 levels is the deepest text accepted here. Skipped values still count towards the depth,
    // because the whole text is parsed before fields are picked.
    EXPECT_TRUE(decode_extra(nested_chat(127)));
    EXPECT_FALSE(decode_extra(nested_chat(128)));
}

// Only the unknown tag comes with a line and column; errors on ordinary fields name the value or
// the field alone. The tag list in the text follows the decoder's own order.
TEST(SessionMsgReaders, ErrorTextsNameTheProblem) {
    EXPECT_EQ(decode_control(R"({"t":"ping","ts":-1})").error().message(), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(decode_control(R"({"t":"pong","x":1})").error().message(), "missing field `ts`");
    EXPECT_EQ(decode_control(R"({"t":"move"})").error().message(),
              "unknown variant `move`, expected one of `ping`, `pong`, `idr`, `bye` at line 1 column 6");
}

TEST(SessionMsgClassify, HostOrderIsInputControlExtra) {
    // Names the family that took the text, or "dropped" when none did.
    auto kind = [](std::string_view text) -> std::string {
        const auto r = classify_on_host(text);
        if (!r) return "dropped";
        // The result is a variant of families, and each family is a variant of messages. This
        // visit opens only the outer layer.
        return std::visit(
            [](const auto& v) -> std::string {
                using T = std::decay_t<decltype(v)>;
                // The visitor gets a const reference, so T is the decayed type; without that,
                // neither comparison would match and each text would count as "extra".
                if constexpr (std::is_same_v<T, InputEvent>) return "input";
                else if constexpr (std::is_same_v<T, Control>) return "control";
                else return "extra";
            },
            *r);
    };
    EXPECT_EQ(kind(R"({"t":"move","x":1,"y":2})"), "input");
    EXPECT_EQ(kind(R"({"t":"ping","ts":1})"), "control");
    EXPECT_EQ(kind(R"({"t":"freq"})"), "extra");
    // The tag belongs to input but 256 is out of range for the button. Falling through to the
    // other families does not rescue it, since neither knows the tag.
    EXPECT_EQ(kind(R"({"t":"btn","b":256,"down":true})"), "dropped");
    // Two messages run together are refused as a whole, so the first one is not acted on.
    EXPECT_EQ(kind(R"({"t":"move","x":1,"y":2}{"t":"move","x":1,"y":2})"), "dropped");
    EXPECT_EQ(kind("not json"), "dropped");
    EXPECT_EQ(kind(R"({"t":"ice_candidate"})"), "dropped");

    const auto r = classify_on_host(R"({"t":"key","sym":65507,"down":true})");
    ASSERT_TRUE(r);
    // The expected key is wrapped in InputEvent because the comparison is between two variants.
    EXPECT_EQ(std::get<InputEvent>(*r), InputEvent(Key{65507, true}));
}

TEST(SessionMsgClassify, ViewerNeverReadsInput) {
    // These are valid input messages, accepted by the host, and they are refused here because of
    // the side that receives them.
    EXPECT_FALSE(classify_on_viewer(R"({"t":"move","x":1,"y":2})"));
    EXPECT_FALSE(classify_on_viewer(R"({"t":"wheel","dy":1})"));
    const auto pong = classify_on_viewer(R"({"t":"pong","ts":9})");
    ASSERT_TRUE(pong);
    EXPECT_EQ(std::get<Control>(*pong), Control(Pong{9}));
    const auto mons = classify_on_viewer(R"({"t":"monitors","list":[],"current":0})");
    ASSERT_TRUE(mons);
    EXPECT_EQ(std::get<Extra>(*mons), Extra(Monitors{{}, 0}));
}

// The arguments are the current time and the timestamp echoed in the pong.
TEST(SessionMsgClassify, PongRoundTripNeverWraps) {
    EXPECT_EQ(pong_round_trip_us(1000, 400), 600u);
    EXPECT_EQ(pong_round_trip_us(1000, 1000), 0u);
    // A timestamp later than now gives 0. Plain unsigned subtraction would wrap to 1001 here,
    // which looks like a believable round trip.
    EXPECT_EQ(pong_round_trip_us(1000, 18446744073709551615u), 0u);
}

}  // namespace
