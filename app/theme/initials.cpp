// What the avatar shows: the first alphabetic or numeric character of the initials, upper-cased
// with the root locale's full mapping (so "ß" gives "SS" and "ı" gives "I" whatever the process
// locale), or a monitor for a device ID.
#include <string>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "app/theme/widgets.hpp"

namespace app::theme {

namespace {

// "Alphabetic or numeric": u_isalnum misses characters such as "²" (category No).
bool alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto cat = static_cast<UCharCategory>(u_charType(c));
    return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

bool qualifies(UChar32 c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c <= 0xA9) return false;
    return alphanumeric(c);
}

std::string upper_root(UChar32 c) {
    UChar in[2];
    int32_t in_len = 0;
    UBool err = false;
    U16_APPEND(in, in_len, 2, c, err);
    UChar out[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToUpper(out, 8, in, in_len, "", &status);
    std::string utf8;
    if (U_FAILURE(status) || err) {
        return "?";
    }
    char buf[32];
    int32_t len = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(buf, sizeof buf, &len, out, n, &status);
    if (U_FAILURE(status)) return "?";
    utf8.assign(buf, static_cast<std::size_t>(len));
    return utf8;
}

}  // namespace

AvatarContent avatar_content(std::string_view initials) {
    const auto* s = reinterpret_cast<const uint8_t*>(initials.data());
    const auto length = static_cast<int32_t>(initials.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0) continue;  // an invalid byte never qualifies
        if (!qualifies(c)) continue;
        if (c >= '0' && c <= '9') return MonitorGlyph{};
        if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 'A'));
        return upper_root(c);
    }
    return std::string("?");
}

}  // namespace app::theme
