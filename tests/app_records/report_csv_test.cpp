/*
 * Pins down the CSV report byte for byte: how a cell is escaped, how records become rows, how the
 * file is named, and which Turkish message an export returns on success or failure. Once the exact
 * bytes are fixed, report_csv_content itself supplies the expected text for exported files. Dates
 * are taken at UTC+3, and several sample times sit near midnight there, where the UTC date
 * differs. Exports are aimed at temporary folders, with manual clocks choosing the day in the
 * name.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/records/history.hpp"
#include "base/clock.hpp"
#include "core/extras/files.hpp"
#include "tests/app_records/test_clock.hpp"
#include "tests/support/test_support.hpp"

namespace {

using app::csv_escape;
using app::Record;
using testsupport::read_text;

TEST(CsvEscape, Table) {
    // A semicolon or quote makes the cell quoted, since the semicolon separates cells; a comma
    // does not. CR and LF each become a space, so a CRLF pair gives two. A leading =, +, -, @ or
    // tab gets an apostrophe, which lands inside the quotes when both rules apply. Only the first
    // character counts, so a blank before = passes.
    const std::pair<std::string, std::string> cases[] = {
        // The plain rules.
        {"a;b", "\"a;b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"iki\nsatır", "iki satır"},
        {"a\r\nb", "a  b"},
        {"a, b ", "a, b "},
        {"", ""},
        {"12;3", "\"12;3\""},
        {"x;\"\ny", "\"x;\"\" y\""},
        // Cells a spreadsheet would take for a formula are kept as text.
        {"=HYPERLINK(\"http://x\";\"y\")", "\"'=HYPERLINK(\"\"http://x\"\";\"\"y\"\")\""},
        {"=1+1", "'=1+1"},
        {"+90 555", "'+90 555"},
        {"-", "'-"},
        {"@x", "'@x"},
        {"\tsekme", "'\tsekme"},
        {"a=b", "a=b"},
        {" =x", " =x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(csv_escape(in), out) << in;
}

Record rec(std::int64_t start, std::uint64_t secs, std::string device, std::string alias, std::string customer,
           std::string note) {
    // The id and synced values are fixed because no report column shows them.
    return Record{"", false, start, secs, std::move(device), std::move(alias), std::move(customer), std::move(note)};
}

TEST(ReportCsv, ExactBytes) {
    // Minutes round up: 61 seconds give 2, 120 also give 2, and 0 stays 0. Start 0 shows as 03:00
    // because of the UTC+3 offset. Rows keep the order of the list, which is not sorted by start
    // here.
    const std::vector<Record> records = {
        rec(1'772'656'200, 61, "123456789", "Kasa", "Market; A", "not \"1\""),
        rec(0, 0, "12;3", "", "", "-"),
        rec(1'772'658'000, 120, "987654321", "=cmd", "", "satır\nsatır"),
    };
    EXPECT_EQ(app::report_csv_content(records),
              "\xEF\xBB\xBF"
              "Tarih;Müşteri;Cihaz;Cihaz kimliği;Süre (dk);Not\n"
              "04.03.2026 23:30;\"Market; A\";Kasa;123456789;2;\"not \"\"1\"\"\"\n"
              "01.01.1970 03:00;;;\"12;3\";0;'-\n"
              "05.03.2026 00:00;;'=cmd;987654321;2;satır satır\n");
    EXPECT_EQ(app::report_csv_content({}), "\xEF\xBB\xBFTarih;Müşteri;Cihaz;Cihaz kimliği;Süre (dk);Not\n");
}

TEST(ReportCsv, FileNameUsesTheDateAtUtcPlusThree) {
    // This second is 21:00 UTC on 4 March, which is midnight of 5 March at UTC+3. One second less
    // still belongs to the 4th.
    EXPECT_EQ(app::report_file_name("gecmis", 1'772'658'000), "tavrune-gecmis-2026-03-05.csv");
    EXPECT_EQ(app::report_file_name("gecmis", 1'772'657'999), "tavrune-gecmis-2026-03-04.csv");
    EXPECT_EQ(app::report_file_name("ekip", 0), "tavrune-ekip-1970-01-01.csv");
}

TEST(ReportCsv, ExportWritesIntoTheDownloadsFolderAndReplacesTheSameDaysFile) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    env.set("TAVRUNE_USER_PROFILE", (dir / "profil").string());
    const auto folder = core::extras::received_files_dir();
    ASSERT_EQ(folder, dir / "profil" / "Downloads" / "Tavrune");

    auto morning = clock_at(1'772'658'000 + 3'600);  // 5 March 01:00 at UTC+3
    const std::vector<Record> first = {rec(1, 61, "111111111", "", "", "")};
    // The morning export happens at 22:00 UTC on 4 March, so a name built from the UTC date would
    // not match.
    const auto path = folder / "tavrune-gecmis-2026-03-05.csv";
    EXPECT_EQ(app::export_report_csv(first, "gecmis", folder, morning), "Kaydedildi: " + path.string());
    EXPECT_EQ(read_text(path), app::report_csv_content(first));

    auto evening = clock_at(1'772'658'000 + 20 * 3'600);  // the same day at UTC+3
    const std::vector<Record> second = {rec(2, 0, "222222222", "", "", "")};
    EXPECT_EQ(app::export_report_csv(second, "gecmis", folder, evening), "Kaydedildi: " + path.string());
    EXPECT_EQ(read_text(path), app::report_csv_content(second));
    // A single entry means the second export replaced the first and left neither a temporary nor a
    // second copy.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

TEST(ReportCsv, AFolderThatCannotBeCreatedGivesTheFailureText) {
    testsupport::TempDir dir;
    // Nothing can be created below a regular file, so making the Downloads folder fails whatever
    // the permissions are.
    testsupport::write_text(dir / "profil", "a file where the profile folder should be");
    testsupport::ScopedEnv env;
    env.set("TAVRUNE_USER_PROFILE", (dir / "profil").string());
    auto clock = clock_at(1'772'658'000);
    const std::vector<Record> records = {rec(1, 61, "111111111", "", "", "")};
    EXPECT_EQ(app::export_report_csv(records, "ekip", core::extras::received_files_dir(), clock), "Dosya yazılamadı.");
    // The short form falls back on its default folder and clock, and has to fail with the same
    // text.
    EXPECT_EQ(app::export_report_csv(records, "ekip"), "Dosya yazılamadı.");
    EXPECT_EQ(testsupport::read_text(dir / "profil"), "a file where the profile folder should be");
}

TEST(ReportCsv, AFileThatCannotBeWrittenGivesTheFailureText) {
    testsupport::TempDir dir;
    auto clock = clock_at(1'772'658'000);
    // A folder holds the report's name: the rename over it fails.
    std::filesystem::create_directories(dir / "tavrune-gecmis-2026-03-05.csv" / "x");
    // Even a report without records has to be written, so the empty list does not hide the
    // failure. The clock makes the name match the folder above.
    EXPECT_EQ(app::export_report_csv({}, "gecmis", dir.path(), clock), "Dosya yazılamadı.");
}

}  // namespace
