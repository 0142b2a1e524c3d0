#include <gtest/gtest.h>

#include <string>

#include "core/extras/file_name.hpp"

namespace core::extras {
namespace {

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

struct NameCase {
    std::string received;
    std::string stored;
};

TEST(SanitizeFileName, Table) {
    const std::string turkish200 = repeat("ğüşıöçĞÜŞİÖÇabcdefgh", 10);  // 200 characters
    const std::string turkish120 = repeat("ğüşıöçĞÜŞİÖÇabcdefgh", 6);
    const std::string ascii300 = repeat("abcdefghij", 30);
    const NameCase cases[] = {
        {"..\\..\\Windows\\win.ini", "win.ini"},
        {"../../Windows/win.ini", "win.ini"},
        {"..\\..\\x", "x"},
        {"a*b?c.txt", "a_b_c.txt"},
        {"report:final.txt", "report_final.txt"},
        {"C:evil.exe", "evil.exe"},
        {"C:\\a\\b.txt", "b.txt"},
        {"\\\\server\\share\\doc.txt", "doc.txt"},
        {"\\\\server\\share", "file"},
        {"dir\\.", "dir"},
        {"dir\\..", "file"},
        {" .hidden. ", "hidden"},
        {"...", "file"},
        {"", "file"},
        {". . .", "file"},
        {" . .. \xC2\xA0. ", "file"},
        {"<a>|\"b\".txt", "_a___b_.txt"},
        {"tab\there\x7F\xC2\x85.txt", "tab_here__.txt"},
        {"bad\xFF\xFEname", "bad\xEF\xBF\xBD\xEF\xBF\xBDname"},
        {"\xE3\x80\x80wide blank\xE3\x80\x80", "wide blank"},
        {"con.txt", "_con.txt"},
        {"CON.txt", "_CON.txt"},
        {"NUL", "_NUL"},
        {"Com1.log", "_Com1.log"},
        {"LPT9", "_LPT9"},
        {"conin$.x", "_conin$.x"},
        {"CONOUT$", "_CONOUT$"},
        {"aux.tar.gz", "_aux.tar.gz"},
        {"COM10.txt", "COM10.txt"},
        {"CONSOLE", "CONSOLE"},
        {"COM\xC2\xB9", "COM\xC2\xB9"},
        {"rapor ğüşıöç.pdf", "rapor ğüşıöç.pdf"},
        {ascii300, ascii300.substr(0, 120)},
        {turkish200, turkish120},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_file_name(c.received), c.stored) << "received: " << c.received;
    }
}

// Format characters that reorder or hide what a file manager shows go; visible letters stay.
TEST(SanitizeFileName, DropsBidiAndInvisibleFormatCharacters) {
    const NameCase cases[] = {
        {"fatura\u202Efdp.exe", "faturafdp.exe"},            // right-to-left override: shown as faturaexe.pdf
        {"fatura\u202Bgpj.\u202Cscr", "faturagpj.scr"},      // embedding and its pop
        {"a\u202Ab\u202Dc.txt", "abc.txt"},                   // left-to-right embedding and override
        {"\u2066\u2067\u2068rapor\u2069.pdf", "rapor.pdf"},  // isolates
        {"ra\u200Bpor\u200C\u200D.pdf", "rapor.pdf"},        // zero-width space, non-joiner, joiner
        {"\u200Erapor\u200F.pdf", "rapor.pdf"},               // direction marks
        {"\u061Crapor.pdf", "rapor.pdf"},                      // Arabic letter mark
        {"r\u2060a\u2061p\u2062o\u2063r\u2064.pdf", "rapor.pdf"},  // word joiner, invisible operators
        {"\uFEFFrapor.pdf", "rapor.pdf"},                      // byte-order mark
        {"rapor.pdf\u200B", "rapor.pdf"},
        {"\u200B.exe", "exe"},                                  // the dot trim sees through them
        {"\u202E\u200B\uFEFF", "file"},                       // nothing visible left
        {"con\u200B.txt", "_con.txt"},                          // the device name check sees through them
        {std::string(130, 'a') + "\u202E" + "b", std::string(120, 'a')},  // the 120 count what is kept
        {"çağrı\u2068 ğüş\u2069.pdf", "çağrı ğüş.pdf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_file_name(c.received), c.stored) << "received: " << c.received;
    }
}

// 120 characters of CJK or emoji are more bytes than a file name may take: the stem is cut at a
// character boundary, the extension stays.
TEST(SanitizeFileName, NamesOfMoreBytesThanAFileNameMayHaveAreCutKeepingTheExtension) {
    const std::string cjk = "\u6587";       // 3 bytes
    const std::string emoji = "\U0001F600";  // 4 bytes
    struct Case {
        std::string received;
        std::string stored;
    };
    const Case cases[] = {
        {repeat(cjk, 116) + ".txt", repeat(cjk, 83) + ".txt"},   // 352 bytes: the stem gives way
        {repeat(cjk, 120), repeat(cjk, 85)},                       // 255 bytes exactly
        {repeat(emoji, 116) + ".pdf", repeat(emoji, 62) + ".pdf"},
        {repeat(emoji, 130), repeat(emoji, 63)},                   // 120 characters, then 252 bytes
        {"aux." + repeat(cjk, 100) + ".log", "_aux." + repeat(cjk, 82) + ".log"},
        // An "extension" too long to be one is cut like the rest.
        {"a." + repeat(cjk, 120), "a." + repeat(cjk, 84)},
        // What fits stays as it was.
        {repeat("\u00E7", 120), repeat("\u00E7", 120)},
    };
    for (const auto& c : cases) {
        const std::string stored = sanitize_file_name(c.received);
        EXPECT_EQ(stored, c.stored) << "received: " << c.received;
        EXPECT_LE(stored.size(), 255u);
        EXPECT_EQ(utf8_lossy(stored), stored) << "cut inside a character";
    }
}

TEST(NumberedFileName, SplitsAtTheLastDot) {
    EXPECT_EQ(numbered_file_name("report.pdf", 1), "report (1).pdf");
    EXPECT_EQ(numbered_file_name("notes", 2), "notes (2)");
    EXPECT_EQ(numbered_file_name("a.tar.gz", 999), "a.tar (999).gz");
    // A long name gives room for its number from its stem.
    const std::string long_name = sanitize_file_name(repeat("\u6587", 116) + ".txt");
    EXPECT_EQ(numbered_file_name(long_name, 999), repeat("\u6587", 81) + " (999).txt");
    EXPECT_EQ(numbered_file_name(repeat("\u00E7", 127), 1), repeat("\u00E7", 125) + " (1)");
}

TEST(LastPathComponent, LikeTheFileName) {
    EXPECT_EQ(last_path_component("/tmp/a/report.pdf"), "report.pdf");
    EXPECT_EQ(last_path_component("dir/"), "dir");
    EXPECT_EQ(last_path_component("dir/."), "dir");
    EXPECT_EQ(last_path_component("/"), std::nullopt);
    EXPECT_EQ(last_path_component(""), std::nullopt);
    EXPECT_EQ(last_path_component("a/.."), std::nullopt);
    EXPECT_EQ(last_path_component("/tmp/bad\xFFname"), "bad\xEF\xBF\xBDname");
}

}  // namespace
}  // namespace core::extras
