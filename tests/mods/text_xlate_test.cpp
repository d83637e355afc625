// Text translation: tables from the translations folder, strings swapped at
// dispatch, the fixed-address passes, VRAM glyph patches on real uploads and
// the JSON report (checked with python3's json module).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "captured_output.h"
#include "case_names.h"
#include "fresh_process.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "machine/cpu_state.h"
#include "machine/memory.h"
#include "mods/mod_runtime.h"
#include "mods/text_xlate.h"
#include "mods_folder.h"
#include "other_user.h"
#include "platform/process.h"
#include "test_files.h"

namespace {

using namespace modtest;
using Bytes = std::vector<uint8_t>;

// SetUpTestSuite assigns the path through the returned reference, and SetUp and TearDownTestSuite
// read it. The fixtures derived from TextXlate inherit the suite setup, so the path is assigned
// again for each of those suites.
std::string& bios_file()
{
    static std::string path;
    return path;
}

// "テキスト" style kana: katakana pairs (lead 0x83) that pass the capture filter.
const Bytes kKana = {0x83, 0x65, 0x83, 0x4C, 0x83, 0x58, 0x83, 0x67};

// Two uppercase digits per byte with no separators, so kKana becomes 8365834C83588367, ready to be
// put into a src_hex string.
std::string hex(const Bytes& b)
{
    std::string s;
    // Two digits and the NUL that snprintf adds.
    char t[3];
    for (uint8_t x : b) {
        std::snprintf(t, sizeof t, "%02X", x);
        s += t;
    }
    return s;
}

// Each test starts with freshly initialised memory, a reset translator and a zeroed CPU. A test
// writes tables with file(), loads them with init(), places game strings with poke(), calls the
// dispatch hook and then looks at registers, RAM or the JSON report.
class TextXlate : public ModsFolder {
protected:
    static void SetUpTestSuite()
    {
        // memory_init takes a file path, so a zero-filled image of PSX_BIOS_SIZE bytes is written
        // once per suite and shared by its tests.
        bios_file() = kvtest::make_temp_dir("xlate_bios") + "/bios.bin";
        std::FILE* f = std::fopen(bios_file().c_str(), "wb");
        const std::vector<uint8_t> zero(PSX_BIOS_SIZE, 0);
        std::fwrite(zero.data(), 1, zero.size(), f);
        std::fclose(f);
    }
    static void TearDownTestSuite() { unlink(bios_file().c_str()); }
    void SetUp() override
    {
        ModsFolder::SetUp();
        // PSX_LANG overrides the language a test asks for and PSX_XLATE_CAPTURE turns capturing
        // on, so values inherited from the shell would change the results.
        unsetenv("PSX_LANG");
        unsetenv("PSX_XLATE_CAPTURE");
        memory_init(bios_file().c_str());
        text_xlate_reset_for_tests();
        ram = memory_get_ram_ptr();
        cpu = CPUState{};
        // Register 29 is the MIPS stack pointer. Replaced strings are copied below it, so it needs
        // a value high in RAM; left at zero there would be no room for a copy.
        cpu.gpr[29] = 0x801FFF00;
    }
    void TearDown() override
    {
        // Tests set these with setenv, which lasts for the whole process, so they are cleared
        // again before another suite runs.
        unsetenv("PSX_LANG");
        unsetenv("PSX_XLATE_CAPTURE");
        text_xlate_reset_for_tests();
        ModsFolder::TearDown();
    }
    void file(const std::string& name, const std::string& text) { write_text(root / "translations" / name, text); }
    // Loads and returns the summary line.
    std::string init(const std::string& lang)
    {
        // The loader reports on stderr, so the capture has to begin before the load. The text
        // returned also holds any "skipped" lines that precede the summary.
        kvtest::CapturedStderr captured_err;
        text_xlate_init(root.string(), lang);
        return captured_err.text();
    }
    void poke(uint32_t a, const Bytes& b)
    {
        // The mask keeps the low 21 bits, an offset into 2 MiB of RAM, so 0x100 and 0x80000100
        // name the same byte and a run past the end wraps to the start.
        for (size_t i = 0; i < b.size(); ++i)
            ram[(a + i) & 0x1FFFFF] = b[i];
    }
    Bytes peek(uint32_t a, size_t n)
    {
        Bytes out;
        for (size_t i = 0; i < n; ++i)
            out.push_back(ram[(a + i) & 0x1FFFFF]);
        return out;
    }
    std::string json(const char* query, int32_t size = 1 << 16)
    {
        // One byte more than the size passed on, all zero. The length is then capped at size - 1,
        // so the string never takes in more than the text part of the buffer.
        std::vector<char> buf(size_t(size) + 1, 0);
        const int32_t n = text_xlate_debug_json(query, buf.data(), size);
        return std::string(buf.data(), size_t(std::min(n, size - 1)));
    }
    // Start of the emulated RAM, indexed by offset and not by a 0x80000000 address; poke() and
    // peek() do that conversion.
    uint8_t* ram = nullptr;
    CPUState cpu{};
};

// python3 -c "import json,sys; json.loads(sys.stdin.read())" on the text.
bool python_parses(const std::string& text)
{
    // The process id keeps test processes running at the same time from overwriting each other's
    // file.
    const std::string path = testing::TempDir() + "kv_xlate_json_" + std::to_string(getpid()) + ".json";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    // With -c, Python puts the first argument after the script in sys.argv[1], so the script opens
    // the file written above. Invalid JSON raises an exception, which makes Python exit with a
    // nonzero code.
    const char* argv[] = {"/usr/bin/python3", "-c", "import json,sys; json.load(open(sys.argv[1],'rb'))",
                          path.c_str(), nullptr};
    int64_t pid = 0;
    int32_t code = -1;
    // The && chain waits only for a child that was started. A failed start, a failed wait and a
    // nonzero exit all come out as false.
    const bool ok = platform_process_start(argv, -1, &pid) == 0 && platform_process_wait(pid, &code) == 0 && code == 0;
    unlink(path.c_str());
    return ok;
}

// ---- tables ----

TEST_F(TextXlate, LanguagesFilesAndTheSummaryLine)
{
    file("b.toml", "[[entry]]\nsrc_hex = \"8365\"\nen = \"later\"\n"
                   "[[glyph_label]]\naddr = 0x80001000\nsrc_hex = \"8140\"\nen = \"ABCD\"\nwidth = 9\n"
                   "[[msg_sep]]\naddr = 0x80002000\n");
    // For "de" the count of 3 is made of 8365 and "83 65" here plus 8365 in b.toml. The five-digit
    // hex and the empty de text add nothing. All three spell the bytes 83 65, which is why the
    // stats show a single table entry.
    file("a.toml", "[[entry]]\nsrc_hex = \"8365\"\nde = \"DE\"\nen = \"EN\"\n"
                   "[[entry]]\nsrc_hex = \"83 65\"\nen = \"blank\"\n"
                   "[[entry]]\nsrc_hex = \"83658\"\nen = \"five\"\nram_addr = \"0x80003000\"\n"
                   "[[entry]]\nsrc_hex = \"834C\"\nde = \"\"\nen = \"skipped for de\"\n");
    file("c.txt", "ignored");
    file("d.toml", "not = [valid");
    const std::string dir = (root / "translations").string();
    // The table that is no TOML is named, with the library's message.
    const std::string said = init("de");
    const std::string skipped = "[xlate] skipped " + dir + "/d.toml: [error] toml::parse_array: ";
    // Only the start is compared, because the rest of the line is the TOML library's own wording.
    EXPECT_EQ(said.compare(0, skipped.size(), skipped), 0) << said;
    const std::string loaded = "[xlate] loaded 3 entries + 1 glyph-labels + 0 vram-patches + 0 msg-inplace from 2 "
                               "file(s) in " + dir + " (lang=de apply=on)\n";
    EXPECT_EQ(said.substr(said.find("[xlate] loaded")), loaded) << said;
    EXPECT_NE(json("stats").find("\"table_entries\":1"), std::string::npos);  // one source, three definitions

    // "jp" loads strings (in English where it has none) but nothing to
    // patch, and applies nothing.
    kvtest::CapturedStderr captured_err;
    // The fourth entry is 834C: its empty text is only for de, so jp falls back to the English
    // one.
    text_xlate_set_language("jp");
    const std::string jp = captured_err.text();
    EXPECT_EQ(jp.substr(jp.find("[xlate] loaded")),
              "[xlate] loaded 4 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 2 file(s) in " + dir +
                  " (lang=jp apply=off)\n");
    kvtest::CapturedStderr captured_err2;
    text_xlate_set_language("jp");  // unchanged: no reload
    EXPECT_EQ(captured_err2.text(), "");

    // Set after two loads, so this also shows that the variable is read again on each language
    // change and not just at the start.
    setenv("PSX_LANG", "es", 1);
    kvtest::CapturedStderr captured_err3;
    text_xlate_set_language("fr");
    EXPECT_NE(captured_err3.text().find("(lang=es apply=on)"), std::string::npos);
    kvtest::CapturedStderr captured_err4;
    // Asking for fr resolves to es, the language already loaded, so the unchanged case applies and
    // nothing is printed.
    text_xlate_set_language("fr");
    EXPECT_EQ(captured_err4.text(), "");  // es still wins
    EXPECT_EQ(json("stats").find("{\"lang\":\"es\""), 0u);
}

// A table name where no table can be read (a link whose target is gone, a
// loop, a folder, a pipe) is named like a table the reader refuses, and the
// pipe is never waited on; the tables beside it load.
struct UnreadableTableCase {
    const char* name;
    // Puts the unreadable object at the table's path. A plain function pointer accepts only
    // lambdas that capture nothing.
    void (*place)(const fs::path& at);
    // The whole reason expected between the table's path and the end of the line.
    const char* why;
};

// GoogleTest would otherwise print the raw bytes of the struct, pointers included, when it
// describes a parameter.
void PrintTo(const UnreadableTableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableTable : public TextXlate, public ::testing::WithParamInterface<UnreadableTableCase> {};

TEST_P(UnreadableTable, IsNamedLikeARefusedTable)
{
    // A good table beside the bad one, so the count of one file below shows that loading went on
    // after the refusal.
    file("a.toml", "[[entry]]\nsrc_hex = \"8365\"\nen = \"EN\"\n");
    const fs::path at = root / "translations" / "b.toml";
    GetParam().place(at);
    const std::string said = init("en");
    EXPECT_NE(said.find("[xlate] skipped " + at.string() + ": " + GetParam().why + "\n"), std::string::npos) << said;
    EXPECT_NE(said.find("[xlate] loaded 1 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 1 file(s)"),
              std::string::npos)
        << said;
}

// The link targets are relative to the translations folder: b.toml pointing at b.toml is a loop on
// its own, and gone.toml is never created.
INSTANTIATE_TEST_SUITE_P(
    Kinds, UnreadableTable,
    ::testing::Values(
        UnreadableTableCase{"ALinkLeadingNowhere", [](const fs::path& at) { fs::create_symlink("gone.toml", at); },
                            "No such file or directory"},
        UnreadableTableCase{"ALinkLoop", [](const fs::path& at) { fs::create_symlink("b.toml", at); },
                            "Too many levels of symbolic links"},
        UnreadableTableCase{"AFolder", [](const fs::path& at) { fs::create_directories(at); }, "not a regular file"},
        UnreadableTableCase{"AFifo", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); },
                            "not a regular file"}),
    [](const ::testing::TestParamInfo<UnreadableTableCase>& i) { return std::string(i.param.name); });

// A translations folder that cannot be looked into (a link to a drive not
// mounted, a loop, a file, a folder that may not be searched or listed) is
// named with the reason, and nothing is applied; one that is not there is
// no tables, silently (NoFolderLeavesApplyOffSilently).
struct UnreadableFolderCase {
    const char* name;
    // Called when the folder already exists and holds a valid a.toml; it breaks that folder or
    // puts something else in its place.
    void (*place)(const fs::path& at);
    const char* why;  // after "<folder>: "
    bool as_user;     // the look is refused by permission bits
};

void PrintTo(const UnreadableFolderCase& c, std::ostream* os) { *os << c.name; }

class UnreadableTranslations : public TextXlate, public ::testing::WithParamInterface<UnreadableFolderCase> {};

TEST_P(UnreadableTranslations, AreNamedAndNothingIsApplied)
{
    const UnreadableFolderCase& c = GetParam();
    const fs::path at = root / "translations";
    // With a valid table in place beforehand, "nothing applied" has to come from the folder being
    // unreachable and not from a lack of entries.
    file("a.toml", "[[entry]]\nsrc_hex = \"8365\"\nen = \"EN\"\n");
    c.place(at);
    std::string said;
    if (!c.as_user) {
        said = init("en");
        EXPECT_NE(json("stats").find("\"apply\":false"), std::string::npos);
    } else {
        // The other user must be able to enter the root folder, so that only the mode of the
        // translations folder itself can refuse the look.
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
        // Opened before the switch of user. The child writes through the descriptor and so needs
        // no permission on the file, whose mode 0600 would refuse it.
        const int out_fd = open((root / "said.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int dir_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_fd, 0);
        ASSERT_GE(out_fd, 0);
        // The result returns in two ways: the text through the file, and 0 or 1 for whether all of
        // it was written, which the parent asserts before it reads the file.
        const int status = kvtest::as_unprivileged(dir_fd, [this, out_fd] {
            std::string text;
            {
                kvtest::CapturedStderr captured_err;
                text_xlate_init(".", "en");
                text = captured_err.text();
            }
            // The finding travels back as text too: the extra line makes the exact comparison at
            // the end of the test fail in the parent.
            if (json("stats").find("\"apply\":false") == std::string::npos)
                text += "applied\n";
            return write(out_fd, text.data(), text.size()) == ssize_t(text.size()) ? 0 : 1;
        });
        close(out_fd);
        close(dir_fd);
        // Restored before the assertion on status, which may leave the test early, so that the
        // folder can be cleaned up either way.
        chmod(at.c_str(), 0755);
        ASSERT_EQ(status, 0);
        said = kvtest::read_file((root / "said.txt").string());
        fs::remove(root / "said.txt");
    }
    // The child names the folder from the one it works in.
    const std::string folder = c.as_user ? std::string("./translations") : at.string();
    // Equality, not a search: a summary line or a second message would fail the test as well.
    EXPECT_EQ(said, "[xlate] no tables loaded: " + folder + ": " + c.why + "\n");
}

// Renames the folder, with its a.toml, to a sibling called "drive", which frees the name
// "translations" for a link or a file.
void move_to_drive(const fs::path& at) { fs::rename(at, at.parent_path() / "drive"); }

// The last two cases turn on the bits for other users. 0644 gives them read without search, so
// names can be listed but no entry opened; 0311 gives search without read, so the folder cannot be
// listed. The superuser is not held back by these bits, hence as_user.
INSTANTIATE_TEST_SUITE_P(
    Kinds, UnreadableTranslations,
    ::testing::Values(
        UnreadableFolderCase{"ALinkToADriveNotMounted",
                             [](const fs::path& at) {
                                 move_to_drive(at);
                                 fs::create_symlink("unmounted/translations", at);
                             },
                             "a link to unmounted/translations, which is not there", false},
        UnreadableFolderCase{"ALinkLoop",
                             [](const fs::path& at) {
                                 move_to_drive(at);
                                 // Two links that point at each other: translations to
                                 // translations.loop and back.
                                 fs::create_symlink("translations.loop", at);
                                 fs::create_symlink("translations", at.string() + ".loop");
                             },
                             "a link that cannot be followed: Too many levels of symbolic links", false},
        UnreadableFolderCase{"AFileWhereTheFolderShouldBe",
                             [](const fs::path& at) {
                                 move_to_drive(at);
                                 // The content looks like a table, but it is the folder's own name
                                 // that is a file, so it must not be read as one.
                                 write_text(at, "[[entry]]\n");
                             },
                             "not a folder", false},
        UnreadableFolderCase{"AFolderThatMayNotBeSearched", [](const fs::path& at) { chmod(at.c_str(), 0644); },
                             "Permission denied", true},
        UnreadableFolderCase{"AFolderThatMayNotBeListed", [](const fs::path& at) { chmod(at.c_str(), 0311); },
                             "Permission denied", true}),
    kvtest::CaseName());

TEST_F(TextXlate, NoFolderLeavesApplyOffSilently)
{
    // Empty means that even the summary line is left out, unlike a folder that holds tables.
    EXPECT_EQ(init("en"), "");
    EXPECT_NE(json("stats").find("\"apply\":false"), std::string::npos);
}

TEST_F(TextXlate, InvalidPatchItemsAreSkipped)
{
    // Only the third item is loaded. The first ends at column 1030 (1000 + 30), past the 1024
    // columns of VRAM, and has no bytes. The second gives 2 source bytes where 2 x 1 pixels need
    // 4. The label's source of 4 bytes is longer than its width of 3.
    file("p.toml", "[[vram_patch]]\nx = 1000\ny = 0\nw = 30\nh = 1\nsrc_hex = \"\"\nen_hex = \"\"\n"
                   "[[vram_patch]]\nx = 0\ny = 0\nw = 2\nh = 1\nsrc_hex = \"0100\"\nen_hex = \"02000300\"\n"
                   "[[vram_patch]]\nx = 0\ny = 0\nw = 2\nh = 1\nsrc_hex = \"01000100\"\nen_hex = \"02000300\"\n"
                   "[[glyph_label]]\naddr = 0x80001000\nsrc_hex = \"81408140\"\nen = \"A\"\nwidth = 3\n");
    EXPECT_NE(init("en").find("0 glyph-labels + 1 vram-patches"), std::string::npos);
}

// ---- records, capture and transcoding ----

TEST_F(TextXlate, RecordLengthsAndTerminators)
{
    SjRecord r;
    // Two bytes before the terminator are too short for a record; the four bytes of the next
    // string are enough.
    poke(0x10, {'A', 'B', 0});
    EXPECT_FALSE(sj_read_record(ram, 0x80000010, r));
    poke(0x20, {'A', 'B', 'C', 'D', 0});
    ASSERT_TRUE(sj_read_record(ram, 0x80000020, r));
    EXPECT_EQ(r.length, 4u);
    // The terminator kinds checked here are 1 for a NUL and 2 for the pair FF FF. Neither is
    // counted in the length.
    EXPECT_EQ(r.term, 1);
    poke(0x30, {0x83, 0x65, 0x83, 0x4C, 0xFF, 0xFF});
    // 0xA0000030 is the uncached mirror of 0x80000030, so the record must be found through either
    // address.
    ASSERT_TRUE(sj_read_record(ram, 0xA0000030, r));
    EXPECT_EQ(r.length, 4u);
    EXPECT_EQ(r.term, 2);
    for (uint32_t len : {511u, 512u}) {
        poke(0x1000, Bytes(len, 'x'));
        poke(0x1000 + len, {0});
        EXPECT_EQ(sj_read_record(ram, 0x80001000, r), len == 511) << len;
    }
    // A two-byte character that would end past the 511th byte refuses the
    // record without writing past it.
    for (uint32_t before : {509u, 510u, 511u}) {
        // With 509 bytes in front the pair ends exactly at 511 and fits. With 510 it would end at
        // 512, and with 511 its first byte is already one too many.
        poke(0x1000, Bytes(before, 'x'));
        poke(0x1000 + before, {0x83, 0x65, 0});
        EXPECT_EQ(sj_read_record(ram, 0x80001000, r), before == 509) << before;
    }
    // The end of RAM's window ends a record; nothing past it is read.
    poke(0x1FFFFC, {'x', 'y', 'z', 'w'});
    // 0x7FFFFC masks to 0x1FFFFC, the last four bytes of the 2 MiB. No terminator follows them;
    // the window ends at 0x800000, and the next address, 0x80800000, is refused outright.
    ASSERT_TRUE(sj_read_record(ram, 0x807FFFFC, r));
    EXPECT_EQ(r.length, 4u);
    EXPECT_FALSE(sj_read_record(ram, 0x80800000, r));
}

TEST_F(TextXlate, CaptureWorthiness)
{
    EXPECT_TRUE(sj_capture_worthy(kKana.data(), uint32_t(kKana.size())));
    const Bytes ascii = {'H', 'e', 'l', 'l', 'o'};
    EXPECT_FALSE(sj_capture_worthy(ascii.data(), uint32_t(ascii.size())));
    const Bytes kanji = {0x88, 0x9F, 0x88, 0xA0, 0x88, 0xA1};  // no kana pairs
    EXPECT_FALSE(sj_capture_worthy(kanji.data(), uint32_t(kanji.size())));
}

TEST_F(TextXlate, TranscodeTable)
{
    // Each ASCII character becomes a two-byte full-width one: A is 82 60, z is 82 9A, 0 is 82 4F
    // and ! is 81 49.
    EXPECT_EQ(sj_transcode("Az0!", false), (Bytes{0x82, 0x60, 0x82, 0x9A, 0x82, 0x4F, 0x81, 0x49}));
    // The three UTF-8 bytes are a full-width A and give the same pair as a plain one. The space
    // and the # both become the full-width space 81 40, while the line feed stays a single byte.
    EXPECT_EQ(sj_transcode("\xEF\xBC\xA1 #\n", false), (Bytes{0x82, 0x60, 0x81, 0x40, 0x81, 0x40, 0x0A}));
    // Bytes that are not valid UTF-8 give one full-width space each, so bad input still yields
    // whole pairs.
    EXPECT_EQ(sj_transcode("\x80\xF0", false), (Bytes{0x81, 0x40, 0x81, 0x40}));
    // SetUp does not clear PSX_XLATE_LE, so a process of its own keeps the setting away from other
    // tests. With it set, each pair is stored low byte first: 82 60 becomes 60 82.
    KV_IN_FRESH_PROCESS({
        setenv("PSX_XLATE_LE", "1", 1);
        file("t.toml", "[[entry]]\nsrc_hex = \"" + hex(kKana) + "\"\nen = \"A\"\n");
        init("en");
        poke(0x100, kKana);
        poke(0x108, {0});
        cpu.gpr[4] = 0x80000100;
        text_xlate_on_dispatch(&cpu, 0x80010000);
        EXPECT_EQ(peek(cpu.gpr[4], 3), (Bytes{0x60, 0x82, 0x00}));
    });
}

TEST_F(TextXlate, DispatchCapturesAndReplaces)
{
    // The second source is the last six bytes of the first, so one string in RAM can match both
    // entries, depending on where a register points.
    file("t.toml", "[[entry]]\nsrc_hex = \"" + hex(kKana) + "\"\nen = \"Hi\\nyou\"\n"
                   "[[entry]]\nsrc_hex = \"" + hex({0x83, 0x4C, 0x83, 0x58, 0x83, 0x67}) + "\"\nen = \"Yo\"\n");
    setenv("PSX_XLATE_CAPTURE", "1", 1);
    init("en");
    poke(0x100, kKana);
    poke(0x108, {0});
    // Registers 4 and 5 are the first two argument registers, and 31 is the return address that
    // the capture reports as "ra".
    cpu.gpr[4] = 0x80000100;
    cpu.gpr[5] = 0x80000102;  // mid-string: replaced, never captured
    cpu.gpr[31] = 0x80012345;
    // Deliberately not a multiple of 8, to exercise the rounding: 0x801FFF04 - 0x900 is
    // 0x801FF604, which rounds down to 0x801FF600.
    const uint32_t sp = 0x801FFF04;
    cpu.gpr[29] = sp;
    text_xlate_on_dispatch(&cpu, 0x80010000);

    // The first copy sits 2304 bytes below sp, rounded down to 8; the second
    // directly below it, so both strings survive.
    const uint32_t first = (sp - 0x900) & ~7u;
    EXPECT_EQ(cpu.gpr[4], first);
    const Bytes hi = {0x82, 0x67, 0x82, 0x89, 0x81, 0x40, 0x82, 0x99, 0x82, 0x8F, 0x82, 0x95};
    Bytes want = hi;
    want.erase(want.begin() + 4, want.begin() + 6);  // the line feed is dropped for a NUL source
    want.insert(want.begin() + 4, hi.begin() + 4, hi.begin() + 4);
    EXPECT_EQ(peek(first, 2), (Bytes{0x82, 0x67}));
    // H and i take four bytes. The next one is 82, the lead byte of y; a space in place of the
    // line feed would put 81 here.
    EXPECT_EQ(peek(first + 4, 1), (Bytes{0x82}));
    EXPECT_NE(cpu.gpr[5], first);
    // "Yo" takes two pairs and a NUL, five bytes, so the second copy has to end before the first
    // begins.
    EXPECT_LT(cpu.gpr[5] + 6, first + 1);
    EXPECT_EQ(peek(cpu.gpr[5], 5), (Bytes{0x82, 0x78, 0x82, 0x8F, 0x00}));
    EXPECT_EQ(peek(0x80000100, 8), kKana);  // the game's string is untouched

    const std::string captured = json("all");
    EXPECT_TRUE(python_parses(captured)) << captured;
    EXPECT_NE(captured.find("\"addr\":\"80000100\",\"pc\":\"80010000\",\"ra\":\"80012345\",\"len\":8,\"count\":1"),
              std::string::npos);
    EXPECT_EQ(captured.find("80000102"), std::string::npos);

    // A register at a recent copy is left alone.
    const uint32_t copy = cpu.gpr[4];
    text_xlate_on_dispatch(&cpu, 0x80010000);
    EXPECT_EQ(cpu.gpr[4], copy);
    // Too low a stack: nothing replaced.
    cpu.gpr[4] = 0x80000100;
    // The register is back on the game's string, so only the stack pointer can stop the
    // replacement. 0xF00 - 0x900 is 0x600, still an address in RAM, and yet it is refused.
    cpu.gpr[29] = 0x80000F00;
    text_xlate_on_dispatch(&cpu, 0x80010000);
    EXPECT_EQ(cpu.gpr[4], 0x80000100u);
}

TEST_F(TextXlate, FfffSourcesKeepLineBreaksAndControlBytesBlockNulSources)
{
    // A 07 between two kana pairs. The source has an entry in the table, so a lookup by bytes
    // alone would replace it.
    const Bytes ctrl = {0x83, 0x65, 0x07, 0x83, 0x4C};
    file("t.toml", "[[entry]]\nsrc_hex = \"" + hex(kKana) + "\"\nen = \"A\\nB\"\n"
                   "[[entry]]\nsrc_hex = \"" + hex(ctrl) + "\"\nen = \"C\"\n"
                   "[[entry]]\nsrc_hex = \"834C8358\"\nen = \"" + std::string(257, 'x') + "\"\n");
    init("en");
    poke(0x100, kKana);
    poke(0x108, {0xFF, 0xFF});
    poke(0x200, ctrl);
    poke(0x205, {0});
    poke(0x300, {0x83, 0x4C, 0x83, 0x58, 0});
    cpu.gpr[4] = 0x80000100;
    cpu.gpr[5] = 0x80000200;
    cpu.gpr[6] = 0x80000300;
    text_xlate_on_dispatch(&cpu, 0x80010000);
    // With an FF FF terminator the line feed is written as FE FF between the two letters, and the
    // copy ends in FF FF like its source.
    EXPECT_EQ(peek(cpu.gpr[4], 8), (Bytes{0x82, 0x60, 0xFE, 0xFF, 0x82, 0x61, 0xFF, 0xFF}));
    EXPECT_EQ(cpu.gpr[5], 0x80000200u);
    EXPECT_EQ(cpu.gpr[6], 0x80000300u);  // 514 bytes do not fit
}

// ---- fixed-address passes ----

TEST_F(TextXlate, FixedPassesWriteOnceTheGuardsMatch)
{
    // Width counts bytes including the NUL: 9 holds four pairs, so the eleven letters are cut to
    // ABCD, and 1 holds no pair at all. The entries with ram_addr are overwritten in place, and
    // there the length of the source sets the room.
    file("t.toml",
         "[[glyph_label]]\naddr = 0x80001000\nsrc_hex = \"AA\"\nen = \"ABCD\"\nwidth = 9\n"
         "[[glyph_label]]\naddr = 0x80001100\nsrc_hex = \"AA\"\nen = \"ABCDEFGHIJK\"\nwidth = 9\n"
         "[[glyph_label]]\naddr = 0x80001200\nsrc_hex = \"AA\"\nen = \"A\"\nwidth = 1\n"
         "[[entry]]\nsrc_hex = \"010203040506\"\nen = \"AB\"\nram_addr = 0x80002000\n"
         "[[entry]]\nsrc_hex = \"0102030405\"\nen = \"ABC\"\nram_addr = 0x80002100\nterm = \"ffff\"\n"
         "[[entry]]\nsrc_hex = \"0708\"\nen = \"AB\"\nram_addr = 0x807FFFFE\n"
         "[[msg_sep]]\naddr = 0x80003000\n[[msg_sep]]\naddr = 0x80003100\n");
    init("en");
    for (uint32_t a : {0x1000u, 0x1100u, 0x1200u})
        poke(a, {0xAA});
    // The last byte is 9 where the entry expects 6. One differing byte must hold the write back.
    poke(0x2000, {1, 2, 3, 4, 5, 9});  // not yet the expected bytes
    poke(0x2100, {1, 2, 3, 4, 5});
    poke(0x1FFFFE, {7, 8});
    poke(0x3000, {0x40, 0x81});
    poke(0x3100, {0x81, 0x40});
    text_xlate_on_dispatch(&cpu, 0x80010000);  // the first call runs the passes

    // These passes store each pair low byte first, without PSX_XLATE_LE being set.
    EXPECT_EQ(peek(0x1000, 10), (Bytes{0x60, 0x82, 0x61, 0x82, 0x62, 0x82, 0x63, 0x82, 0, 0}));
    EXPECT_EQ(peek(0x1100, 9), (Bytes{0x60, 0x82, 0x61, 0x82, 0x62, 0x82, 0x63, 0x82, 0}));
    EXPECT_EQ(peek(0x1200, 1), (Bytes{0xAA}));
    EXPECT_EQ(peek(0x2000, 6), (Bytes{1, 2, 3, 4, 5, 9}));
    // ABC needs six bytes and the source has five, so only two pairs fit. The FF FF after them
    // reaches one byte past the source.
    EXPECT_EQ(peek(0x2100, 6), (Bytes{0x60, 0x82, 0x61, 0x82, 0xFF, 0xFF}));
    // Its terminator would fall past the end of RAM: it waits.
    EXPECT_EQ(peek(0x1FFFFE, 2), (Bytes{7, 8}));
    // The separator is replaced only when it is stored as 40 81. The same pair in the other order,
    // at 0x3100, stays.
    EXPECT_EQ(peek(0x3000, 2), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(peek(0x3100, 2), (Bytes{0x81, 0x40}));

    poke(0x2000, {1, 2, 3, 4, 5, 6});
    // The call above was the first, so these are calls 2 to 512. The passes run again on call 513,
    // which is 512 calls after the first.
    for (int i = 0; i < 511; ++i)
        text_xlate_on_dispatch(&cpu, 0x80010000);
    EXPECT_EQ(peek(0x2000, 6), (Bytes{1, 2, 3, 4, 5, 6}));  // not before the 512th call
    text_xlate_on_dispatch(&cpu, 0x80010000);
    // AB takes four of the six source bytes, one full-width space pads the rest, and the NUL goes
    // into the seventh byte.
    EXPECT_EQ(peek(0x2000, 7), (Bytes{0x60, 0x82, 0x61, 0x82, 0x40, 0x81, 0x00}));
    const std::string stats = json("stats");
    EXPECT_TRUE(python_parses(stats)) << stats;
    // The label of width 1 is the pending one; below, it is the entry at the end of RAM. The
    // separators are not part of the msg_inplace count.
    EXPECT_NE(stats.find("\"glyph_labels\":3,\"glyph_patched\":2,\"glyph_pending\":1"), std::string::npos);
    EXPECT_NE(stats.find("\"msg_inplace\":3,\"msg_inplace_patched\":2,\"msg_inplace_pending\":1"),
              std::string::npos);
}

// ---- VRAM patches on real uploads ----

void gp0(std::initializer_list<uint32_t> words)
{
    // An upload is the command word, then y and x, height and width, and the pixels two to a word
    // with the left one in the low half. The order matters, since the port takes them as one
    // stream.
    for (uint32_t w : words)
        gpu_write_gp0(w);
}

TEST_F(TextXlate, VramPatchesPaintOnlyWhollyCoveredMatchingUploads)
{
    // The hex holds 16-bit pixels low byte first: 11002200 is 0x0011, 0x0022 and is to become
    // 0x0033, 0x00AA.
    file("v.toml", "[[vram_patch]]\nx = 10\ny = 20\nw = 2\nh = 1\nsrc_hex = \"11002200\"\nen_hex = \"3300AA00\"\n");
    init("en");
    gpu_init();
    // gr_init is handed the GPU's VRAM, so gpu_init comes first.
    gr_init(gpu_get_vram());
    gr_set_backend(GR_BACKEND_SOFTWARE);
    // Covers only the first pixel: not painted.
    gp0({0xA0000000u, 20u << 16 | 10u, 1u << 16 | 1u, 0x0011u});
    EXPECT_EQ(gr_vram_read(10, 20), 0x0011);
    gp0({0xA0000000u, 20u << 16 | 10u, 1u << 16 | 2u, 0x00220011u});
    EXPECT_EQ(gr_vram_read(10, 20), 0x0033);
    EXPECT_EQ(gr_vram_read(11, 20), 0x00AA);
    // A 4 x 2 block from (8, 19). The patch at (10, 20) is its second row, columns 2 and 3, which
    // are pixels 6 and 7 and so the fourth data word. The upload puts 0x0022 back at (11, 20), so
    // reading 0x00AA proves a new paint.
    gp0({0xA0000000u, 19u << 16 | 8u, 2u << 16 | 4u, 0, 0, 0, 0x00220011u});
    EXPECT_EQ(gr_vram_read(11, 20), 0x00AA);  // painted again
    const std::string v = json("vpatch");
    EXPECT_TRUE(python_parses(v)) << v;
    // Two uploads were painted. The one that covered a single pixel is not counted.
    EXPECT_EQ(v, "{\"applied_now\":0,\"patches\":[{\"x\":10,\"y\":20,\"w\":2,\"h\":1,\"applied\":2}]}");
}

// ---- the report ----

TEST_F(TextXlate, ReportIsValidJsonForEveryQueryAndSmallBuffers)
{
    // After TOML decoding the label holds a quote, a backslash and the control character U+0001,
    // all of which JSON must escape.
    file("t.toml", "[[glyph_label]]\naddr = 0x80001000\nsrc_hex = \"AA\"\nen = \"q\\\"b\\\\c\\u0001\"\nwidth = 8\n"
                   "[[vram_patch]]\nx = 0\ny = 0\nw = 1\nh = 1\nsrc_hex = \"0100\"\nen_hex = \"0200\"\n");
    setenv("PSX_XLATE_CAPTURE", "1", 1);
    init("en");
    for (uint32_t i = 0; i < 40; ++i) {
        Bytes s = kKana;
        // The two suffix letters make all 40 strings different: 0 gives aA, 26 gives aB. With the
        // NUL a string is 11 bytes and fits its 16-byte slot.
        s.push_back(uint8_t('a' + i % 26));
        s.push_back(uint8_t('A' + i / 26));
        s.push_back(0);
        poke(0x4000 + i * 16, s);
        cpu.gpr[4] = 0x80004000 + i * 16;
        text_xlate_on_dispatch(&cpu, 0x80010000);
    }
    const std::string glyph = json("glyph");
    EXPECT_NE(glyph.find("\"en\":\"q\\\"b\\\\c\\u0001\""), std::string::npos) << glyph;
    // A null query is tried too and must still give valid JSON.
    for (const char* q : std::initializer_list<const char*>{"stats", "vpatch", "glyph", "todo", "all", "reload", nullptr})
        for (int32_t size : {1 << 16, 1024, 600}) {
            const std::string text = json(q, size);
            EXPECT_TRUE(python_parses(text)) << (q ? q : "null") << " " << size << ": " << text;
        }
    const std::string todo = json("todo", 1024);
    EXPECT_LT(todo.size(), 1024u);
    EXPECT_NE(todo.find("\"hex\":\"8365834c83588367"), std::string::npos);
    // A label that doubles when escaped, at every buffer size to 2000 or to
    // one past the whole answer: whole JSON or nothing. (A reload reads
    // the table again at each size.)
    file("t.toml", "[[glyph_label]]\naddr = 0x80001000\nsrc_hex = \"AA\"\nen = '" + std::string(300, '\\') +
                       "'\nwidth = 8\n[[glyph_label]]\naddr = 0x80001100\nsrc_hex = \"AB\"\nen = \"" +
                       std::string(300, 'x') + "\"\nwidth = 8\n");
    init("en");
    for (const char* q : std::initializer_list<const char*>{"stats", "vpatch", "glyph", "todo", "all", "reload"}) {
        const int32_t whole = int32_t(json(q, 1 << 16).size());
        ASSERT_GT(whole, 0) << q;
        // The text plus its NUL needs whole + 1 bytes, so that is the smallest size that must
        // return everything. Larger sizes add nothing, and 2000 bounds the time for long answers.
        const int32_t last = std::min(2000, whole + 1);
        for (int32_t size = 1; size <= last; ++size) {
            // Filled with # so that the NUL checked below can only have been written by the call.
            std::vector<char> buf(size_t(size) + 1, '#');
            const int32_t n = text_xlate_debug_json(q, buf.data(), size);
            ASSERT_GE(n, 0);
            ASSERT_LT(n, size) << q;
            ASSERT_EQ(buf[size_t(n)], '\0') << q << " " << size;
            const std::string text(buf.data(), size_t(n));
            // Empty is allowed when nothing whole fits; a cut-off text is not.
            if (!text.empty())
                ASSERT_TRUE(nlohmann::json::accept(text)) << q << " " << size << ": " << text;
            if (size == whole + 1)
                EXPECT_EQ(int32_t(text.size()), whole) << q;
        }
    }
    // The 300 backslashes take 600 characters once escaped, so that label cannot fit and the list
    // comes back empty, not cut. At 700 bytes one of the two labels fits.
    EXPECT_EQ(json("glyph", 600), "[]");
    EXPECT_EQ(nlohmann::json::parse(json("glyph", 700)).size(), 1u);
    char tiny[4];
    // A null buffer or a size of zero leaves no room even for a NUL, and the call returns 0.
    EXPECT_EQ(text_xlate_debug_json("stats", nullptr, 10), 0);
    EXPECT_EQ(text_xlate_debug_json("stats", tiny, 0), 0);
}

TEST_F(TextXlate, TodoForgetsStringsAReloadTranslates)
{
    file("t.toml", "");
    setenv("PSX_XLATE_CAPTURE", "1", 1);
    init("en");
    poke(0x100, kKana);
    poke(0x108, {0});
    cpu.gpr[4] = 0x80000100;
    text_xlate_on_dispatch(&cpu, 0x80010000);
    EXPECT_NE(json("todo"), "[]");
    file("t.toml", "[[entry]]\nsrc_hex = \"" + hex(kKana) + "\"\nen = \"Text\"\n");
    kvtest::CapturedStderr captured_err;
    EXPECT_EQ(json("reload"), "{\"reloaded\":true,\"entries\":1}");
    captured_err.text();
    // No dispatch happens after the reload, so it is the reload itself that drops the string now
    // that it has a translation.
    EXPECT_EQ(json("todo"), "[]");
}

} // namespace
