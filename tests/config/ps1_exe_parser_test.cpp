/*
 * Checks how a PS-X EXE image becomes a PS1Executable and how its payload is later cut to a
 * configured text size. Images come from make_exe, with single header words patched by put32, and
 * go through parse_buffer or, from disk, parse_file. Failures are pinned by their exact message
 * text. The bound tests parse a good image first and then hand the result to
 * apply_static_analysis_bound, which edits header and payload together.
 */
#include "disc/ps1_exe_parser.h"

#include <gtest/gtest.h>

#include "config_test_support.h"

using Kestrovan::apply_static_analysis_bound;
using Kestrovan::PS1Executable;
using Kestrovan::PS1ExeParser;
using kvcfg::make_exe;
using kvcfg::put32;

namespace {

struct ExeCase {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* message;  // expected failure text; null when it must parse
};

// Takes the image by value and returns it, so calls can be nested to patch several header words
// inside one table entry.
std::vector<uint8_t> with_word(std::vector<uint8_t> b, size_t off, uint32_t v)
{
    put32(b, off, v);
    return b;
}

} // namespace

TEST(PS1ExeParser, HeaderValidationCases)
{
    auto bad_magic = make_exe(0x80010000, 0x80010000, 4);
    // The NUL in the middle ends the text quoted in the message, which is why XYZ does not appear
    // there.
    std::memcpy(bad_magic.data(), "PS-X\0XYZ", 8);
    // A fourth make_exe argument sets the payload bytes really present when they differ from the
    // header's size: 0x1000 against 0x1200 gives 6144 expected and 6656 found. The cases with
    // sizes 0 and 0x200001 mismatch too, yet must report the header size first. The RAM limit is
    // exclusive: 0x80010000 + 0x1F0000 ends exactly at 0x80200000 and parses, one byte more does
    // not. A BSS may start right at the code's end, 0x80010800, but not before the code, even if
    // it ends before the code begins.
    const ExeCase cases[] = {
        {"smallest file", make_exe(0x80010000, 0x80010000, 4), nullptr},
        {"buffer too small", std::vector<uint8_t>(2051, 0), "Buffer too small: 2051 bytes (minimum 2052 bytes)"},
        {"magic shown up to its NUL", bad_magic, "Invalid magic identifier. Expected 'PS-X EXE', got 'PS-X'"},
        {"load address outside KSEG0", make_exe(0xA0010000, 0x80010000, 4),
         "Invalid load address 0xA0010000. Must be in KSEG0 (0x80000000-0x9FFFFFFF)"},
        {"empty payload", make_exe(0x80010000, 0x80010000, 0, 4), "Invalid file size: 0 bytes"},
        {"payload beyond RAM size", make_exe(0x80000000, 0x80000000, 0x200001, 4),
         "Suspicious file size: 2097153 bytes (> 2MB). PS1 only has 2MB RAM"},
        {"load region one byte too long", make_exe(0x80010000, 0x80010000, 0x1F0001),
         "Load region overflows RAM: 0x80010000-0x80200001 (beyond 0x80200000)"},
        {"load region reaching RAM end", make_exe(0x80010000, 0x80010000, 0x1F0000), nullptr},
        {"entry point outside KSEG0", make_exe(0x80010000, 0xBFC00000, 4),
         "Invalid entry point 0xBFC00000. Must be in KSEG0"},
        {"file longer than header says", make_exe(0x80010000, 0x80010000, 0x1000, 0x1200),
         "File size mismatch: header specifies 6144 bytes total (2048 + 4096), got 6656"},
        {"BSS at the end of the code", with_word(with_word(make_exe(0x80010000, 0x80010000, 0x800), 0x28, 0x80010800),
                                                  0x2C, 0x100),
         nullptr},
        {"BSS before the code", with_word(with_word(make_exe(0x80010000, 0x80010000, 0x800), 0x28, 0x8000F000),
                                           0x2C, 0x100),
         "BSS section [0x8000F000, 0x8000F100) begins before code [0x80010000, 0x80010800)"},
    };
    for (const ExeCase& c : cases) {
        std::string message;
        auto program = PS1ExeParser::parse_buffer(c.bytes, message);
        if (c.message) {
            EXPECT_FALSE(program) << c.what;
            EXPECT_EQ(message, c.message) << c.what;
        } else {
            // The text is shown but not required to be empty, because a successful parse may leave
            // a warning in it.
            EXPECT_TRUE(program) << c.what << ": " << message;
        }
    }
}

TEST(PS1ExeParser, BareRamAddressesGetTheKseg0Segment)
{
    // The load address and entry point would fail the KSEG0 check as written, so the segment has
    // to be added before that check. 0x00010000 becomes 0x80010000.
    auto b = make_exe(0x00010000, 0x00010000, 0x100);
    put32(b, 0x14, 0x00001234);  // gp
    put32(b, 0x30, 0x001FFFF0);  // stack base
    // 0x00200000 is the first address past 2 MB, the boundary for adding the segment.
    put32(b, 0x34, 0x00200000);  // beyond RAM: left alone
    put32(b, 0x38, 0x001FFF00);
    std::string message;
    auto p = PS1ExeParser::parse_buffer(b, message);
    ASSERT_TRUE(p) << message;
    EXPECT_EQ(p->header.load_address, 0x80010000u);
    EXPECT_EQ(p->header.initial_pc, 0x80010000u);
    EXPECT_EQ(p->header.initial_gp, 0x80001234u);
    EXPECT_EQ(p->header.stack_base, 0x801FFFF0u);
    EXPECT_EQ(p->header.stack_offset, 0x00200000u);
    EXPECT_EQ(p->header.extra_address, 0x801FFF00u);
    EXPECT_EQ(p->payload.size(), 0x100u);
}

TEST(PS1ExeParser, EntryOutsideLoadedRangeOnlyWarns)
{
    std::string message;
    // The entry lies in KSEG0 but past the exclusive end 0x80010000 + 0x800. Success must be read
    // from the returned value, since the message is filled here as well.
    auto p = PS1ExeParser::parse_buffer(make_exe(0x80010000, 0x80100000, 0x800), message);
    ASSERT_TRUE(p);
    EXPECT_EQ(message, "Warning: Entry point 0x80100000 is outside loaded range [0x80010000, 0x80010800). This may "
                       "indicate overlay-based loading.");
}

TEST(PS1ExeParser, BssOverPayloadMustBeZeroToTheEnd)
{
    // BSS starts inside the payload: everything from there on must be zero,
    // even bytes past the BSS size.
    auto b = make_exe(0x80010000, 0x80010000, 0x800);
    // Payload offset 0x400, halfway into the 0x800 bytes; the BSS itself covers only offsets 0x400
    // to 0x40F.
    put32(b, 0x28, 0x80010400);
    put32(b, 0x2C, 0x10);
    std::string message;
    EXPECT_TRUE(PS1ExeParser::parse_buffer(b, message)) << message;

    // Last payload byte, far past the BSS end at 0x80010410, yet it must still cause the refusal.
    b[2048 + 0x7FF] = 1;
    EXPECT_FALSE(PS1ExeParser::parse_buffer(b, message));
    EXPECT_EQ(message, "BSS section [0x80010400, 0x80010410) overlaps non-zero code/data [0x80010000, 0x80010800)");
}

TEST(PS1ExeParser, ValidateChecksThePayloadLength)
{
    std::string message;
    auto p = PS1ExeParser::parse_buffer(make_exe(0x80010000, 0x80010000, 0x100), message);
    ASSERT_TRUE(p);
    // Parsing has already matched the two lengths, so they are made to disagree afterwards to
    // reach this check in validate.
    p->payload.pop_back();
    EXPECT_FALSE(p->validate(message));
    EXPECT_EQ(message, "Code data size mismatch: header specifies 256 bytes, got 255");
}

class PS1ExeFile : public kvcfg::ProjectDir {};

TEST_F(PS1ExeFile, ParseFileReportsOpenAndSizeFailures)
{
    std::string message;
    const auto missing = dir_ / "missing.exe";
    EXPECT_FALSE(PS1ExeParser::parse_file(missing, message));
    EXPECT_EQ(message, "Failed to open file: " + missing.string());

    // One byte below the minimum of a 2048-byte header plus one 4-byte word. The wording differs
    // from the buffer case: "File" instead of "Buffer".
    kvcfg::write_bytes(dir_ / "short.exe", std::vector<uint8_t>(2051, 0));
    EXPECT_FALSE(PS1ExeParser::parse_file(dir_ / "short.exe", message));
    EXPECT_EQ(message, "File too small: 2051 bytes (minimum 2052 bytes)");

    kvcfg::write_bytes(dir_ / "ok.exe", make_exe(0x80010000, 0x80010000, 4));
    auto p = PS1ExeParser::parse_file(dir_ / "ok.exe", message);
    ASSERT_TRUE(p) << message;
    EXPECT_EQ(p->payload.size(), 4u);
}

TEST_F(PS1ExeFile, OversizedFileIsRefusedByItsHeader)
{
    // Far larger than RAM: the size check fails without the file being read.
    auto b = make_exe(0x80010000, 0x80010000, 0x1000, 0x1000);
    kvcfg::write_bytes(dir_ / "big.exe", b);
    // The cast is needed because shifting a 32-bit int by 32 is undefined. The result is 4 GiB,
    // whose low 32 bits are zero, so the full number in the message also shows that the size is
    // not cut to 32 bits.
    std::filesystem::resize_file(dir_ / "big.exe", uint64_t(1) << 32);
    std::string message;
    EXPECT_FALSE(PS1ExeParser::parse_file(dir_ / "big.exe", message));
    EXPECT_EQ(message, "File size mismatch: header specifies 6144 bytes total (2048 + 4096), got 4294967296");
}

TEST(ApplyStaticAnalysisBound, Cases)
{
    struct Case {
        uint32_t size, pc, text_size;
        bool ok;
        // Compared only when ok is true; refused rows just hold 0.
        uint32_t size_after;
        const char* message;
    };
    // For size 0x1F800, the next 4 KiB boundary is 0x20000: that bound is accepted and leaves the
    // size alone, while 0x20004 is refused. A smaller bound cuts the payload and must be
    // page-aligned, so 0x10000 passes and 0x10800 fails; the exact size 0x1F800 cuts nothing and
    // needs no alignment. The end is exclusive: 0x80010000 + 0x8000 equals the entry 0x80018000
    // and so leaves it out. 0x1F0004 also exceeds the EXE size, but the RAM limit is reported
    // first.
    const Case cases[] = {
        {0x1F800, 0x80010000, 0x20000, true, 0x1F800, ""},
        {0x1F800, 0x80010000, 0x20004, false, 0,
         "game.text_size 0x20004 exceeds PS-X EXE size 0x1F800 and is not its canonical page-rounded reservation"},
        {0x1F800, 0x80010000, 0x10000, true, 0x10000, ""},
        {0x1F800, 0x80010000, 0x10800, false, 0, "truncated game.text_size 0x10800 must be 4 KiB page-aligned"},
        {0x1F800, 0x80010000, 0x1F800, true, 0x1F800, ""},
        {0x1F800, 0x80010000, 0, false, 0, "game.text_size must be nonzero"},
        {0x1F800, 0x80010000, 0x1002, false, 0, "game.text_size 0x1002 is not instruction-aligned"},
        {0x1F800, 0x80010000, 0x1F0004, false, 0, "game.text_size 0x1F0004 extends past PS1 RAM"},
        {0x1F800, 0x80018000, 0x8000, false, 0, "game.text_size 0x8000 excludes entry_pc 0x80018000"},
        {0x800, 0x80010000, 0x1000, true, 0x800, ""},
    };
    for (const Case& c : cases) {
        std::string message;
        auto p = PS1ExeParser::parse_buffer(make_exe(0x80010000, c.pc, c.size), message);
        ASSERT_TRUE(p) << message;
        // Accepted rows expect an empty text, so nothing from the parse may remain.
        message.clear();
        EXPECT_EQ(apply_static_analysis_bound(*p, c.text_size, message), c.ok) << std::hex << c.text_size;
        EXPECT_EQ(message, c.message) << std::hex << c.text_size;
        if (c.ok) {
            EXPECT_EQ(p->header.payload_size, c.size_after);
            EXPECT_EQ(p->payload.size(), c.size_after);
        }
    }
}

TEST(ApplyStaticAnalysisBound, RefusesAPayloadThatDisagreesWithItsHeader)
{
    std::string message;
    auto p = PS1ExeParser::parse_buffer(make_exe(0x80010000, 0x80010000, 0x2000), message);
    ASSERT_TRUE(p);
    // 0x1000 would be a valid bound for the 0x2000-byte image; only the shortened payload makes
    // the call fail, and the header must keep its old size.
    p->payload.resize(0x1800);
    EXPECT_FALSE(apply_static_analysis_bound(*p, 0x1000, message));
    EXPECT_EQ(message, "cannot apply analysis bound: EXE payload is 6144 bytes, header is 8192");
    EXPECT_EQ(p->header.payload_size, 0x2000u);
}
