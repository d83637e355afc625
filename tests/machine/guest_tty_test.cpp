#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captured_output.h"
#include "machine/guest_tty.h"

namespace {

std::string feed(const std::string& text)
{
    kvtest::CapturedStderr captured_err;
    for (unsigned char c : text)
        psx_guest_tty_putchar(c);
    return captured_err.text();
}

// Each test starts from the TTY of a fresh machine.
class GuestTty : public ::testing::Test {
protected:
    void SetUp() override { psx_guest_tty_reset(); }
};

} // namespace

TEST_F(GuestTty, LinesOnStandardError)
{
    const std::string full(256, 'x');
    struct Case {
        const char* name;
        std::string input;
        std::string printed;
    } cases[] = {
        {"carriage return dropped", "AB\r\n", "tty: AB\n"},
        {"empty line", "\n", "tty: \n"},
        {"no line feed, nothing printed", "hello", ""},
        {"two lines", "one\ntwo\n", "tty: one\ntty: two\n"},
        {"full line then line feed prints once", full + "\n", "tty: " + full + "\n"},
        {"carriage return after a full line starts an empty line", full + "\rZ\n",
         "tty: " + full + "\ntty: Z\n"},
        // Text from the disc cannot drive the terminal: control bytes other
        // than tab are shown escaped, everything else as it stands.
        {"escape sequence shown escaped", "\x1b[2J\x1b]0;title\x07ok\n", "tty: \\x1b[2J\\x1b]0;title\\x07ok\n"},
        {"tab kept, delete and low controls escaped", "a\tb\x7f\x01\x1f\n", "tty: a\tb\\x7f\\x01\\x1f\n"},
        {"a zero byte does not cut the line", std::string("A\0B\n", 4), "tty: A\\x00B\n"},
        {"bytes above 0x7f pass", "\xe3\x81\x82\n", "tty: \xe3\x81\x82\n"},
        // The UTF-8 forms of the C1 controls CSI and OSC are commands to a
        // UTF-8 terminal.
        {"two-byte C1 controls escaped", "\xc2\x9b" "2J\xc2\x9d" "0;t\x07\xc2\x80\xc2\x9f\n",
         "tty: \\xc2\\x9b2J\\xc2\\x9d0;t\\x07\\xc2\\x80\\xc2\\x9f\n"},
        {"0xC2 before a C1 pair", "\xc2\xc2\x9b\n", "tty: \xc2\\xc2\\x9b\n"},
        // Shift-JIS kanji (lead bytes 0x81-0x9F), a half-width katakana
        // 0xC2 before ordinary text, and UTF-8 Latin-1 letters stay as sent.
        {"Shift-JIS text passes", "\x93\xfa\x96\x7b\x8c\xea\x82\xa0\xc2\x41\n",
         "tty: \x93\xfa\x96\x7b\x8c\xea\x82\xa0\xc2\x41\n"},
        {"UTF-8 letters after 0xC2 pass", "\xc2\xa9\xc3\xa9\n", "tty: \xc2\xa9\xc3\xa9\n"},
        {"full line of escapes", std::string(256, '\x1b') + "\n", "tty: " + [] {
             std::string s;
             for (int i = 0; i < 256; ++i)
                 s += "\\x1b";
             return s;
         }() + "\n"},
    };
    for (const Case& c : cases) {
        psx_guest_tty_reset();
        EXPECT_EQ(feed(c.input), c.printed) << c.name;
    }
}

TEST_F(GuestTty, RingKeepsTheRawBytesOfEscapedText)
{
    feed("\x1b[31mred\n");
    uint8_t buf[16] = {};
    ASSERT_EQ(psx_guest_tty_snapshot(buf, sizeof buf, nullptr), 9u);
    EXPECT_EQ(std::string((const char*)buf, 9), "\x1b[31mred\n");
}

TEST_F(GuestTty, HighBitsOfTheCharacterAreIgnored)
{
    kvtest::CapturedStderr captured_err;
    psx_guest_tty_putchar(0x141); // 'A'
    psx_guest_tty_putchar(0xFF0A); // line feed
    EXPECT_EQ(captured_err.text(), "tty: A\n");
}

TEST_F(GuestTty, OverlongLineBreaksAt256)
{
    std::string input;
    for (int i = 0; i < 300; ++i)
        input += (char)('a' + i % 26);
    EXPECT_EQ(feed(input.substr(0, 256)), "");
    EXPECT_EQ(feed(input.substr(256, 1)), "tty: " + input.substr(0, 256) + "\n");
    EXPECT_EQ(feed(input.substr(257)), "");
    EXPECT_EQ(feed("\n"), "tty: " + input.substr(256) + "\n");
}

TEST_F(GuestTty, SnapshotKeepsTheLast64KiB)
{
    std::string input;
    for (int i = 0; i < 70000; ++i)
        input += (char)(i % 251 == 0 ? '\n' : 'A' + i % 23);
    feed(input);

    std::vector<uint8_t> buf(100000, 0xEE);
    uint64_t total = 0;
    EXPECT_EQ(psx_guest_tty_snapshot(buf.data(), buf.size(), &total), 65536u);
    EXPECT_EQ(total, 70000u);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 65536), input.substr(4464));
    EXPECT_EQ(buf[65536], 0xEE);

    // A smaller capacity takes the newest characters.
    std::vector<uint8_t> small(10);
    EXPECT_EQ(psx_guest_tty_snapshot(small.data(), small.size(), nullptr), 10u);
    EXPECT_EQ(std::string(small.begin(), small.end()), input.substr(70000 - 10));
}

TEST_F(GuestTty, SnapshotWithoutBufferReportsCount)
{
    feed("hello");
    uint64_t total = 0;
    EXPECT_EQ(psx_guest_tty_snapshot(nullptr, 100, &total), 5u);
    EXPECT_EQ(total, 5u);
    EXPECT_EQ(psx_guest_tty_snapshot(nullptr, 3, nullptr), 3u);
    EXPECT_EQ(psx_guest_tty_snapshot(nullptr, 0, nullptr), 0u);
}

TEST_F(GuestTty, ResetEmptiesLineAndCount)
{
    EXPECT_EQ(feed("AB"), "");
    psx_guest_tty_reset();
    uint64_t total = 99;
    EXPECT_EQ(psx_guest_tty_snapshot(nullptr, 100, &total), 0u);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(feed("C\n"), "tty: C\n");

    uint8_t buf[2];
    EXPECT_EQ(psx_guest_tty_snapshot(buf, sizeof buf, &total), 2u);
    EXPECT_EQ(total, 2u);
    EXPECT_EQ(buf[0], 'C');
    EXPECT_EQ(buf[1], '\n');
}
