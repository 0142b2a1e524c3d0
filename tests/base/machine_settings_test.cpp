/*
 * Checks the string store kept in the file that TAVRUNE_MACHINE_FILE names. Each test points that
 * variable into its own temporary folder before it reads or writes, so the tests share no store.
 * Writes are judged by reading values back or by comparing the whole file, and a refused write
 * must leave the file as it was.
 */
#include <gtest/gtest.h>

#include "platform/machine_settings.hpp"
#include "tests/support/test_support.hpp"

namespace {

TEST(MachineSettings, WriteThenReadKeepsOtherValues) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    // The folder sub does not exist yet, so the first write has to create it as well.
    env.set("TAVRUNE_MACHINE_FILE", (dir / "sub" / "machine.json").string());
    EXPECT_FALSE(platform::read_machine_string("server"));
    ASSERT_TRUE(platform::write_machine_string("server", "wss://example.test"));
    ASSERT_TRUE(platform::write_machine_string("ca_file", "/tmp/ca.pem"));
    ASSERT_TRUE(platform::write_machine_string("server", "ws://127.0.0.1:9"));
    EXPECT_EQ(platform::read_machine_string("server"), "ws://127.0.0.1:9");
    EXPECT_EQ(platform::read_machine_string("ca_file"), "/tmp/ca.pem");
    EXPECT_FALSE(platform::read_machine_string("portal"));
}

TEST(MachineSettings, NonTextValuesAndBrokenFilesReadAsMissing) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    const auto file = dir / "machine.json";
    env.set("TAVRUNE_MACHINE_FILE", file.string());
    // updates holds a number, which reads as missing without spoiling server beside it.
    testsupport::write_text(file, R"({"updates": 0, "server": "x"})");
    EXPECT_FALSE(platform::read_machine_string("updates"));
    EXPECT_EQ(platform::read_machine_string("server"), "x");
    testsupport::write_text(file, "{broken");
    EXPECT_FALSE(platform::read_machine_string("server"));
    // An unreadable store is never overwritten.
    EXPECT_FALSE(platform::write_machine_string("server", "y"));
    EXPECT_EQ(testsupport::read_text(file), "{broken");
}

TEST(MachineSettings, TextThatIsNotUtf8IsRefusedAndTheStoreKept) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    const auto file = dir / "machine.json";
    env.set("TAVRUNE_MACHINE_FILE", file.string());
    ASSERT_TRUE(platform::write_machine_string("server", "wss://a.test"));
    const auto before = testsupport::read_text(file);
    // The byte ff occurs nowhere in UTF-8, and c3 opens a two-byte sequence that is cut short
    // here; values and names are both checked.
    EXPECT_FALSE(platform::write_machine_string("server", "wss://\xff.test"));
    EXPECT_FALSE(platform::write_machine_string("\xc3", "x"));
    EXPECT_EQ(testsupport::read_text(file), before);
}

}  // namespace
