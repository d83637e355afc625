// The launcher's fonts and pictures as a player's kit holds them, damaged
// in the ways files get damaged, and the text of every language it offers.
// The kit runs are this test program itself, linked into a folder of its
// own beside an assets/ folder (the launcher finds its files beside the
// executable) and started as a child that opens the real launcher window on
// the tests' X server: a file that stopped or held the launcher shows as a
// child that crashed or never ended, not as a test program that did.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "case_names.h"
#include "disc_builder.h"
#include "fake_mod_provider.h"
#include "font_builder.h"
#include "launcher/launcher_ui.h"
#include "launcher_test_util.h"
#include "picture_samples.h"
#include "platform/sdl_input.h"
#include "platform/sdl_video.h"
#include "png_writer.h"
#include "test_files.h"
#include "typed_text.h"
#include "xvfb_server.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

const char kChildTest[] = "LauncherKitChild.DISABLED_RunsTheLauncher";
const char kLato[] = "/usr/share/fonts/truetype/lato/Lato-Regular.ttf";
const char kDejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A kit run that has not ended by then is held by something; a run of the
// launcher takes a second or two, ten times that on a loaded machine.
constexpr auto kHeldAfter = std::chrono::seconds(60);

Bytes read_all(const char* path)
{
    const std::string s = kvtest::read_file(path);
    return Bytes(s.begin(), s.end());
}

// A small 32-bit TGA (what the kit's pictures are), or only its header
// with the size it claims.
Bytes tga(int w, int h, bool pixels = true)
{
    Bytes t = kvtest::tga_header(2, w, h, 32);
    if (pixels)
        for (int i = 0; i < w * h; i++)
            t.insert(t.end(), {0x20, 0x40, 0x80, 0xFF});
    return t;
}

// A Japanese stand-in for the kit's subset: kana and the two kanji the
// pages' checks look for.
Bytes japanese_subset()
{
    kvtest::FontSpec spec;
    spec.code_points = {0x3042, 0x3044, 0x65E5};
    return kvtest::build_font(spec);
}

struct Damage {
    const char* name;
    // Puts a damaged file at path; good is what the file would hold.
    std::function<void(const std::string& path, const Bytes& good)> make;
};

void PrintTo(const Damage& c, std::ostream* os) { *os << c.name; }

void write(const std::string& path, const Bytes& b) { kvlaunch::write_bytes(path, b); }

// The kit: a folder holding this program and assets/fonts, assets/img.
class Kit {
public:
    Kit() : dir_("kit")
    {
        char self[PATH_MAX];
        if (!realpath("/proc/self/exe", self))
            std::abort();
        exe_ = dir_.path("launcher");
        std::error_code ec;
        fs::create_hard_link(self, exe_, ec);
        if (ec)
            fs::copy_file(self, exe_, ec);
        fs::create_directories(dir_.path("assets/fonts"));
        fs::create_directories(dir_.path("assets/img"));
    }
    bool ready() const { return fs::exists(exe_); }
    std::string path(const std::string& rel) const { return dir_.path(rel); }
    // A file of the kit as it should be, or with the damage done to it.
    void place(const std::string& rel, const Bytes& good, const Damage* damage) const
    {
        if (damage)
            damage->make(path(rel), good);
        else
            write(path(rel), good);
    }

    // Runs the launcher in the kit with a language; the child's report as
    // key=value, or "held"/"crashed" set when it never ended or died.
    std::map<std::string, std::string> run(const std::string& language) const
    {
        std::map<std::string, std::string> out;
        const std::string report = dir_.path("report.txt"), log = dir_.path("child.log");
        std::remove(report.c_str());
        setenv("KV_KIT_REPORT", report.c_str(), 1);
        setenv("KV_KIT_LANGUAGE", language.c_str(), 1);
        setenv("KV_KIT_ICON", dir_.path("kestrovan.png").c_str(), 1);
        const std::string filter = std::string("--gtest_filter=") + kChildTest;
        char* argv[] = {const_cast<char*>(exe_.c_str()), const_cast<char*>(filter.c_str()),
                        const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, exe_.c_str(), &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        if (spawned != 0) {
            out["crashed"] = "cannot start";
            return out;
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + kHeldAfter;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                out["held"] = "still running after " + std::to_string(kHeldAfter.count()) + " s";
                out["log"] = kvtest::read_file(log);
                return out;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        out["log"] = kvtest::read_file(log);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            out["crashed"] = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                 : "status " + std::to_string(WEXITSTATUS(status));
            return out;
        }
        std::istringstream lines(kvtest::read_file(report));
        for (std::string line; std::getline(lines, line);) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos)
                out[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return out;
    }

private:
    kvlaunch::TempDir dir_;
    std::string exe_;
};

class OnXServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(kvtest::XvfbEnvironment::ensure(), "");
        for (const char* v : {"LNG_SCRIPT", "LNG_SMOKE_FRAMES", "LNG_FORCE_SCALE", "LNG_FORCE_USABLE_BOUNDS"})
            unsetenv(v);
    }
};

class LauncherKit : public OnXServer {
protected:
    void SetUp() override
    {
        OnXServer::SetUp();
        ASSERT_TRUE(kit_.ready());
    }
    Kit kit_;
};

using Report = std::map<std::string, std::string>;

std::string value(const Report& r, const char* key)
{
    const auto it = r.find(key);
    return it == r.end() ? "" : it->second;
}

// A run that ended by itself, drew its frames and closed.
void expect_ran(const Report& r)
{
    ASSERT_EQ(value(r, "held"), "") << value(r, "log");
    ASSERT_EQ(value(r, "crashed"), "") << value(r, "log");
    EXPECT_EQ(value(r, "rc"), std::to_string(LAUNCHER_RESULT_CLOSED)) << value(r, "log");
    EXPECT_EQ(value(r, "frames"), "3") << value(r, "log");
}

// ---- damaged fonts ------------------------------------------------------------------

const Damage kFontDamage[] = {
    {"empty", [](const std::string& p, const Bytes&) { write(p, {}); }},
    {"garbage", [](const std::string& p, const Bytes&) { write(p, kvtest::noise_bytes(64 << 10)); }},
    {"cut_short",
     [](const std::string& p, const Bytes& good) { write(p, Bytes(good.begin(), good.begin() + (long)good.size() / 2)); }},
    // The real font with the file grown far past any font (sparse, so it
    // costs no disc space).
    {"oversized",
     [](const std::string& p, const Bytes& good) {
         write(p, good);
         ASSERT_EQ(::truncate(p.c_str(), (off_t)64 << 20), 0);
     }},
    {"a_fifo", [](const std::string& p, const Bytes&) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
    // A whole font whose character maps the builder would search without
    // end: segment maps asking for 65,535 search rounds, group maps
    // claiming more groups than the file holds.
    {"character_maps_searched_without_end",
     [](const std::string& p, const Bytes& good) {
         Bytes f = good;
         const uint32_t cmap = kvtest::font_table(f, "cmap").off;
         ASSERT_NE(cmap, 0u);
         const uint32_t records = (uint32_t)f[cmap + 2] << 8 | f[cmap + 3];
         for (uint32_t i = 0; i < records; i++) {
             const uint32_t rec = cmap + 4 + 8 * i;
             const uint32_t sub = cmap + ((uint32_t)f[rec + 4] << 24 | (uint32_t)f[rec + 5] << 16 |
                                          (uint32_t)f[rec + 6] << 8 | f[rec + 7]);
             const uint32_t format = (uint32_t)f[sub] << 8 | f[sub + 1];
             if (format == 4)
                 kvtest::put_u16be(f, sub + 10, 0xFFFF);
             else if (format == 12)
                 kvtest::put_u32be(f, sub + 12, 0x7FFFFFFFu);
         }
         write(p, f);
     }},
    // Fonts that stopped or held the font builder: a CFF glyph ending in a
    // hint mask (an assert: SIGABRT), CFF subroutines nested ten deep (no
    // window ever), a CFF glyph of 20 million lines (seconds and hundreds
    // of megabytes), one glyph of 131,072 points for every code point of
    // the text (minutes), an outline above a box at the baseline (an
    // assert).
    {"cff_glyph_ending_in_a_hint_mask",
     [](const std::string& p, const Bytes&) { write(p, kvtest::build_font_hint_mask_past_the_end()); }},
    {"cff_subroutines_nested_ten_deep",
     [](const std::string& p, const Bytes&) { write(p, kvtest::build_font_nested_subroutines(1800)); }},
    {"cff_glyph_of_millions_of_lines",
     [](const std::string& p, const Bytes&) { write(p, kvtest::build_font_subroutine_lines(10, 6)); }},
    {"one_glyph_of_131072_points_for_every_text_code_point",
     [](const std::string& p, const Bytes&) {
         write(p, kvtest::build_font_one_glyph_everywhere(16384, 8, {0x0020, 0x00FF, 0x2010, 0x2027, 0x2713, 0x2713,
                                                                      0x3042, 0x3042}));
     }},
    {"outline_above_a_box_at_the_baseline",
     [](const std::string& p, const Bytes&) { write(p, kvtest::build_font_outline_above_its_box()); }},
    // Composites over empty parts, which the builder visits one by one at
    // every level for each code point (seconds to minutes) though they
    // yield no point.
    {"composite_of_300_empty_parts_three_levels_deep",
     [](const std::string& p, const Bytes&) { write(p, kvtest::build_font_composites_of_empty_parts(300, 3)); }},
    {"composite_of_three_empty_parts_fifteen_levels_deep",
     [](const std::string& p, const Bytes&) { write(p, kvtest::build_font_composites_of_empty_parts(3, 15)); }},
    // A CID-keyed glyph for every code point of the text and the symbols,
    // whose Private DICT the builder scans again in every run of its
    // program.
    {"cid_glyph_scanning_a_private_dict_of_32768_operands_each_run",
     [](const std::string& p, const Bytes&) {
         write(p, kvtest::build_font_cid_private_dict_scanned(32768, {0x0020, 0x00FF, 0x2000, 0x27BF, 0x3042, 0x3042}));
     }},
};

class KitFonts : public LauncherKit, public ::testing::WithParamInterface<Damage> {
protected:
    // The kit's text, Japanese and symbol fonts, good or each damaged.
    void place(const Damage* damage)
    {
        const std::pair<const char*, Bytes> files[] = {
            {"assets/fonts/LatoLatin-Regular.ttf", read_all(kLato)},
            {"assets/fonts/NotoSansJP-Subset.ttf", japanese_subset()},
            {"assets/fonts/NotoSansSymbols2-Regular.ttf", read_all(kDejaVu)},
        };
        for (const auto& [rel, good] : files) {
            ASSERT_GT(good.size(), 100u);
            kit_.place(rel, good, damage);
        }
    }
};

// With the kit's fonts whole, the launcher draws with them: the text face,
// the Japanese subset for a Japanese game, and the symbols.
TEST_F(KitFonts, WholeFontsOfTheKitAreUsed)
{
    place(nullptr);
    const auto r = kit_.run("ja");
    expect_ran(r);
    const std::string sources = value(r, "sources");
    EXPECT_EQ(sources.find("LatoLatin-Regular.ttf"), 0u) << sources;
    EXPECT_NE(sources.find("; NotoSansJP-Subset.ttf"), std::string::npos) << sources;
    EXPECT_NE(sources.find("; NotoSansSymbols2-Regular.ttf"), std::string::npos) << sources;
    EXPECT_EQ(sources.find("NotoSansCJK"), std::string::npos) << sources;
}

// Each kit font damaged: the launcher opens with the next font of each
// role (Debian's Lato, Noto Sans CJK, DejaVu Sans) and draws its frames.
TEST_P(KitFonts, ADamagedFontGivesWayToTheNext)
{
    place(&GetParam());
    const auto r = kit_.run("ja");
    expect_ran(r);
    const std::string sources = value(r, "sources");
    EXPECT_EQ(sources.find("Lato-Regular.ttf"), 0u) << sources;
    EXPECT_NE(sources.find("; NotoSansCJK-Regular.ttc"), std::string::npos) << sources;
    EXPECT_NE(sources.find("; DejaVuSans.ttf"), std::string::npos) << sources;
    EXPECT_EQ(sources.find("NotoSansJP-Subset"), std::string::npos) << sources;
    EXPECT_EQ(value(r, "japanese"), "1");
    EXPECT_EQ(value(r, "check_mark"), "1");
}

INSTANTIATE_TEST_SUITE_P(Kit, KitFonts, ::testing::ValuesIn(kFontDamage), kvtest::CaseName());

// ---- damaged pictures -----------------------------------------------------------------

// Every picture the frame loop loads for this profile, and the window icon.
const char* const kPictures[] = {"assets/img/boxart.tga",      "assets/img/pad.tga",
                                 "assets/img/brand_mark.tga",  "assets/img/memcard.tga",
                                 "assets/img/verdict_ok.tga",  "assets/img/verdict_warn.tga",
                                 "assets/img/verdict_bad.tga", "assets/img/verdict_none.tga",
                                 "kestrovan.png"};

const Damage kPictureDamage[] = {
    {"a_fifo", [](const std::string& p, const Bytes&) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
    {"a_link_to_a_fifo",
     [](const std::string& p, const Bytes&) {
         ASSERT_EQ(::mkfifo((p + ".fifo").c_str(), 0644), 0);
         ASSERT_EQ(::symlink((p + ".fifo").c_str(), p.c_str()), 0);
     }},
    {"a_folder", [](const std::string& p, const Bytes&) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
    {"empty", [](const std::string& p, const Bytes&) { write(p, {}); }},
    {"garbage", [](const std::string& p, const Bytes&) { write(p, kvtest::noise_bytes(4096)); }},
    // Past the file bound: a picture no box art comes near (sparse).
    {"oversized_file",
     [](const std::string& p, const Bytes& good) {
         write(p, good);
         ASSERT_EQ(::truncate(p.c_str(), (off_t)300 << 20), 0);
     }},
    // A header claiming more pixels a side than any box art has.
    {"wider_than_any_box_art", [](const std::string& p, const Bytes&) { write(p, tga(8193, 1)); }},
};

// Bytes under a picture's name that are no TGA or PNG (pictures of other
// formats, and a Radiance HDR file a full image library never finishes
// reading), and TGAs shorter than the pixels they declare.
Bytes one_byte_short(Bytes b)
{
    b.pop_back();
    return b;
}

std::vector<Damage> picture_damage()
{
    std::vector<Damage> out(std::begin(kPictureDamage), std::end(kPictureDamage));
    for (const kvtest::ForeignPicture& f : kvtest::foreign_pictures()) {
        const Bytes bytes = f.bytes;
        out.push_back({f.name, [bytes](const std::string& p, const Bytes&) { write(p, bytes); }});
    }
    const struct {
        const char* name;
        Bytes bytes;
    } short_tgas[] = {
        {"tga_header_alone_declaring_8192_a_side", kvtest::tga_header(2, 8192, 8192, 32)},
        {"run_length_tga_header_alone_declaring_8192_a_side", kvtest::tga_header(10, 8192, 8192, 32)},
        {"tga_one_byte_short", one_byte_short(tga(4, 3))},
    };
    for (const auto& t : short_tgas) {
        const Bytes bytes = t.bytes;
        out.push_back({t.name, [bytes](const std::string& p, const Bytes&) { write(p, bytes); }});
    }
    return out;
}

class KitPictures : public LauncherKit, public ::testing::WithParamInterface<Damage> {
protected:
    void place(const Damage* damage)
    {
        for (const char* rel : kPictures)
            kit_.place(rel, tga(4, 3), damage);
    }
};

TEST_F(KitPictures, WholePicturesAreLoaded)
{
    place(nullptr);
    const auto r = kit_.run("");
    expect_ran(r);
    EXPECT_EQ(value(r, "boxart"), "4x3");
    EXPECT_EQ(value(r, "icon"), "4x3");
}

// Each picture damaged: the launcher still opens and draws its frames,
// with empty boxes where the pictures would be.
TEST_P(KitPictures, ADamagedPictureLeavesItsBoxEmpty)
{
    place(&GetParam());
    const auto r = kit_.run("");
    expect_ran(r);
    EXPECT_EQ(value(r, "boxart"), "0x0");
    EXPECT_EQ(value(r, "icon"), "none");
}

INSTANTIATE_TEST_SUITE_P(Kit, KitPictures, ::testing::ValuesIn(picture_damage()), kvtest::CaseName());

// ---- the window icon --------------------------------------------------------------------

class KitIcon : public LauncherKit, public ::testing::WithParamInterface<int> {};

// A whole icon far larger than a window system takes as one property (an X
// server refuses a 2048 x 2048 one, and Xlib's default answer ends the
// program): the launcher opens with it shrunk to 256 pixels a side.
TEST_P(KitIcon, ALargeIconIsShrunkAndTheLauncherRuns)
{
    const int side = GetParam();
    for (const char* rel : kPictures)
        kit_.place(rel, tga(4, 3), nullptr);
    std::vector<uint32_t> px((size_t)side * (size_t)side, 0xFF2060A0u);
    ASSERT_TRUE(png_write_argb(kit_.path("kestrovan.png").c_str(), px.data(), side, side));
    const auto r = kit_.run("");
    expect_ran(r);
    EXPECT_EQ(value(r, "icon"), "256x256");
    EXPECT_EQ(value(r, "icon_pixel"), "2060a0ff");
}

INSTANTIATE_TEST_SUITE_P(Kit, KitIcon, ::testing::Values(1024, 2048, 4096),
                         [](const ::testing::TestParamInfo<int>& i) { return "side_" + std::to_string(i.param); });

// ---- the languages the launcher offers ----------------------------------------------------

struct LanguageText {
    const char* name;
    const char* code;   // as game.toml lists it
    const char* title;  // the game's title in that language
    const char* text;   // everyday words of the language, not in the title
    const char* disc = nullptr;  // the chosen disc's file name, shown on the game panel
};

void PrintTo(const LanguageText& c, std::ostream* os) { *os << c.name; }

class LauncherLanguages : public OnXServer, public ::testing::WithParamInterface<LanguageText> {};

// With each language chosen, the launcher's build has a glyph for every
// character of a title and of common words in it: none is drawn as ImGui's
// fallback mark.
TEST_P(LauncherLanguages, TitleAndWordsDrawWithoutFallbackMarks)
{
    const LanguageText& c = GetParam();
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("LNG_SMOKE_FRAMES", "1", 1);
    launcher_platform_set_quit_sdl(1);
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    info.title = c.title;
    DudedoLauncherCSettings block = kvlaunch::zero_settings();
    kvlaunch::choose_second_language(&info, &block, c.code);
    kvlaunch::TempDir discs("languages");
    const std::string disc = c.disc ? discs.path(c.disc) : std::string();
    if (c.disc)
        kvtest::write_text(disc, "FILE \"missing.bin\" BINARY\n");
    char out[512] = "";
    ASSERT_EQ(dudedo_launcher_run_window("Languages", &block, &info, nullptr, c.disc ? disc.c_str() : nullptr, out,
                                         sizeof out),
              LAUNCHER_RESULT_CLOSED);
    EXPECT_EQ(launcher_font_missing_code_point(c.title), 0u) << std::hex << "U+" << launcher_font_missing_code_point(c.title);
    EXPECT_EQ(launcher_font_missing_code_point(c.text), 0u) << std::hex << "U+" << launcher_font_missing_code_point(c.text);
    if (c.disc) {
        EXPECT_EQ(launcher_font_missing_code_point(c.disc), 0u)
            << std::hex << "U+" << launcher_font_missing_code_point(c.disc);
    }
    EXPECT_EQ(std::string(launcher_font_face()).rfind("Lato-Regular.ttf", 0), 0u) << launcher_font_face();
}

INSTANTIATE_TEST_SUITE_P(
    Languages, LauncherLanguages,
    ::testing::Values(
        LanguageText{"english", "en", "Vale's Cairn", "Param\u00E8tres \u00B7 Sprache \u2014 \u00D1and\u00FA"},
        LanguageText{"japanese", "ja", "\u98A8\u306E\u8C37\u306E\u4F1D\u8AAC",
                     "\u8A2D\u5B9A \u4FDD\u5B58 \u8AAD\u307F\u8FBC\u307F \u8A00\u8A9E \u30B2\u30FC\u30E0\u958B\u59CB"},
        LanguageText{"korean", "ko", "\uBC14\uB78C\uC758 \uB098\uB77C: \uC804\uC124",
                     "\uC124\uC815 \uC800\uC7A5 \uBD88\uB7EC\uC624\uAE30 \uC5B8\uC5B4 \uAC8C\uC784 \uC2DC\uC791"},
        LanguageText{"chinese", "zh", "\u4ED9\u5251\u5947\u4FA0\u4F20",
                     "\u8BBE\u7F6E \u4FDD\u5B58 \u8BFB\u53D6 \u8BED\u8A00 \u5F00\u59CB\u6E38\u620F"},
        // A title may use a character outside the common set.
        LanguageText{"chinese_simplified_rare_title", "zh-Hans", "\u9F98\u4E4B\u4F20\u8BF4",
                     "\u8BBE\u7F6E \u4FDD\u5B58 \u8BFB\u53D6 \u8BED\u8A00"},
        LanguageText{"chinese_china", "zh_CN", "\u4ED9\u5251\u5947\u4FA0\u4F20",
                     "\u8BBE\u7F6E \u4FDD\u5B58 \u8BFB\u53D6 \u8BED\u8A00"},
        LanguageText{"chinese_traditional", "zh-Hant", "\u4ED9\u528D\u5947\u4FE0\u50B3",
                     "\u8A2D\u5B9A \u5132\u5B58 \u8B80\u53D6 \u8A9E\u8A00 \u958B\u59CB\u904A\u6232"},
        LanguageText{"chinese_taiwan", "zh-TW", "\u4ED9\u528D\u5947\u4FE0\u50B3",
                     "\u8A2D\u5B9A \u5132\u5B58 \u8B80\u53D6 \u8A9E\u8A00"},
        LanguageText{"chinese_hong_kong", "zh-HK", "\u4ED9\u528D\u5947\u4FE0\u50B3",
                     "\u8A2D\u5B9A \u5132\u5B58 \u8B80\u53D6 \u8A9E\u8A00"},
        // A game's title and the player's disc read in any script whatever
        // the language chosen.
        LanguageText{"english_with_korean_title", "en", "\uBC14\uB78C\uC758 \uB098\uB77C: \uC804\uC124",
                     "Settings \u00B7 Save \u2014 Load", "\uBC14\uB78C\uC758 \uB098\uB77C (\uB514\uC2A4\uD06C 1).cue"},
        LanguageText{"english_with_japanese_title", "en", "\u98A8\u306E\u8C37\u306E\u4F1D\u8AAC",
                     "Settings \u00B7 Save \u2014 Load", "\u30C7\u30A3\u30B9\u30AF\u7B2C\u4E8C\u5DFB.cue"},
        LanguageText{"english_with_simplified_title", "en", "\u4ED9\u5251\u5947\u4FA0\u4F20",
                     "Settings \u00B7 Save \u2014 Load", "\u9F98\u4E4B\u4F20\u8BF4.cue"},
        LanguageText{"french_with_korean_title", "fr", "\uBC14\uB78C\uC758 \uB098\uB77C: \uC804\uC124",
                     "Param\u00E8tres \u00B7 \u00C9cran \u2014 Fran\u00E7ais"},
        LanguageText{"french_with_japanese_title", "fr", "\u98A8\u306E\u8C37\u306E\u4F1D\u8AAC",
                     "Param\u00E8tres \u00B7 \u00C9cran \u2014 Fran\u00E7ais"},
        LanguageText{"french_with_simplified_title", "fr", "\u9F98\u4E4B\u4F20\u8BF4",
                     "Param\u00E8tres \u00B7 \u00C9cran \u2014 Fran\u00E7ais"},
        // Japanese chosen draws in the kit's Japanese face; a Korean title
        // still reads.
        LanguageText{"japanese_with_korean_title", "ja", "\uBC14\uB78C\uC758 \uB098\uB77C",
                     "\u8A2D\u5B9A \u4FDD\u5B58 \u8AAD\u307F\u8FBC\u307F"}),
    kvtest::CaseName());

// ---- names in the scripts of the faces ----------------------------------------------------

struct NameInScript {
    const char* name;
    const char* code;  // the language chosen, as game.toml lists it
    const char* text;  // a name in the script
};

void PrintTo(const NameInScript& c, std::ostream* os) { *os << c.name; }

class LauncherNameScripts : public OnXServer, public ::testing::WithParamInterface<NameInScript> {};

// The file names of the player's disc, memory cards and save, in a script
// the faces the launcher loads hold (Lato, DejaVu Sans), draw with their
// letters whatever the language chosen: none is drawn as ImGui's fallback
// mark. The title is Latin and one name at a time carries the script, so
// each name's own letters must reach the atlas.
TEST_P(LauncherNameScripts, DiscCardsAndSaveDrawWithoutFallbackMarks)
{
    const NameInScript& c = GetParam();
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("LNG_SMOKE_FRAMES", "1", 1);
    launcher_platform_set_quit_sdl(1);
    kvlaunch::TempDir dir("names");
    const std::string name = c.text;
    const std::string latin_disc = dir.path("Vale's Cairn.iso");
    kvtest::write_text(latin_disc, "");
    enum Place { disc, card_1, card_2, save };
    for (Place place : {disc, card_1, card_2, save}) {
        const std::string shown = place == disc     ? name + ".iso"
                                  : place == card_1 ? name + " 1.mcd"
                                  : place == card_2 ? name + " 2.mcd"
                                                    : name + ".srm";
        SCOPED_TRACE(shown);
        const std::string disc_path = place == disc ? dir.path(shown) : latin_disc;
        if (place == disc)
            kvtest::write_text(disc_path, "");
        const std::string save_path = dir.path(place == save ? shown : "Vale's Cairn.srm");
        DudedoLauncherCGameInfo info = kvlaunch::psx_info();
        info.title = "Vale's Cairn";
        info.save_ram_path = save_path.c_str();
        DudedoLauncherCSettings block = kvlaunch::zero_settings();
        kvlaunch::choose_second_language(&info, &block, c.code);
        for (int slot = 0; slot < 2; slot++) {
            const bool in_script = (slot == 0 && place == card_1) || (slot == 1 && place == card_2);
            std::snprintf(block.memcard_path[slot], sizeof block.memcard_path[slot], "%s",
                          dir.path(in_script ? shown : "Card " + std::to_string(slot + 1) + ".mcd").c_str());
        }
        char out[512] = "";
        ASSERT_EQ(dudedo_launcher_run_window("Names", &block, &info, nullptr, disc_path.c_str(), out, sizeof out),
                  LAUNCHER_RESULT_CLOSED);
        EXPECT_EQ(launcher_font_missing_code_point(shown.c_str()), 0u)
            << shown << ": U+" << std::hex << launcher_font_missing_code_point(shown.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, LauncherNameScripts,
    ::testing::Values(
        NameInScript{"cyrillic_and_polish_in_english", "en",
                     "\u041b\u0435\u0433\u0435\u043d\u0434\u0430 \u0141\u00f3d\u017a"},
        NameInScript{"russian_in_french", "fr",
                     "\u0421\u043a\u0430\u0437\u0430\u043d\u0438\u0435 \u043e \u0432\u0435\u0442\u0440\u0435"},
        NameInScript{"polish_in_english", "en", "Gra\u017c\u0105ce \u015bwiat\u0142a \u0106ma \u0179d\u017ab\u0142o"},
        NameInScript{"czech_in_english", "en", "P\u0159\u00edb\u011bh v\u011btru \u010c\u00e1rka \u0158\u016f\u017ee"},
        NameInScript{"greek_in_english", "en",
                     "\u039f \u03b8\u03c1\u03cd\u03bb\u03bf\u03c2 \u03c4\u03bf\u03c5 "
                     "\u03b1\u03bd\u03ad\u03bc\u03bf\u03c5"},
        NameInScript{"vietnamese_in_english", "en",
                     "Huy\u1ec1n tho\u1ea1i c\u1ee7a gi\u00f3 \u0110\u01b0\u1eddng \u01a0i"},
        // The CJK faces hold Greek and Cyrillic letters, not all of them.
        NameInScript{"greek_in_korean", "ko",
                     "\u039f \u03b8\u03c1\u03cd\u03bb\u03bf\u03c2 \u03c4\u03bf\u03c5 "
                     "\u03b1\u03bd\u03ad\u03bc\u03bf\u03c5"},
        NameInScript{"ukrainian_in_japanese", "ja", "\u0407\u0436\u0430\u043a \u0456 \u0491\u0430\u043d\u043e\u043a"},
        // Scripts DejaVu Sans holds and Lato does not.
        NameInScript{"armenian_in_english", "en", "\u0540\u0565\u0584\u056b\u0561\u0569"},
        NameInScript{"armenian_in_japanese", "ja", "\u0540\u0565\u0584\u056b\u0561\u0569"},
        NameInScript{"georgian_in_english", "en", "\u10d6\u10e6\u10d0\u10de\u10e0\u10d8\u10e1"}),
    kvtest::CaseName());

// ---- every text the pages draw that the launcher did not write ------------------------------

// A name in Cyrillic that Latin-1 does not hold, as a downloaded translation
// mod calls itself.
const char kRussian[] = "\u0420\u0443\u0441\u0441\u043a\u0438\u0439 \u043f\u0435\u0440\u0435\u0432\u043e\u0434";

struct ShownText {
    const char* name;
    // Puts the name in one place of the model (and the folder), and says
    // what the page draws.
    std::function<std::string(LauncherModel*, kvtest::FakeModProvider&, kvlaunch::TempDir&, const std::string&)> place;
};

void PrintTo(const ShownText& c, std::ostream* os) { *os << c.name; }

class LauncherShownTexts : public OnXServer, public ::testing::WithParamInterface<ShownText> {};

// The title is Latin and the name is in one place at a time: a mod's or a
// feature's name on the mod pages, the built-in browser's folder field and
// its listing, the reason beside PLAY, the mod pages' status line, a path
// on the first-run page and a file named in the disc verdict. Each draws
// with its letters after a few frames of the real launcher window.
// The launcher's model of the PS1 game "Vale's Cairn" with the provider's
// mods, for windows on the tests' X server.
std::unique_ptr<LauncherModel> vales_cairn_model(kvtest::FakeModProvider& mods)
{
    setenv("SDL_VIDEODRIVER", "x11", 1);
    launcher_platform_set_quit_sdl(1);
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    info.title = "Vale's Cairn";
    info.mod_provider = mods.table();
    DudedoLauncherCSettings block = kvlaunch::zero_settings();
    std::unique_ptr<LauncherModel> m = kvlaunch::make_model();
    launcher_model_init(m.get(), &block, &info, nullptr);
    return m;
}

// The launcher window at 1100 x 880, whatever the screen's usable size.
bool open_launcher_window(LauncherPlatform* p, const char* title)
{
    setenv("LNG_FORCE_USABLE_BOUNDS", "4000x4000", 1);
    const bool open = launcher_platform_open(p, title, 1100, 880) != 0;
    unsetenv("LNG_FORCE_USABLE_BOUNDS");
    return open;
}

// Frames of the launcher on the model, as the variable (LNG_SMOKE_FRAMES
// or LNG_SCRIPT) says, then the window closed.
void run_launcher(LauncherPlatform* p, LauncherModel* m, const char* variable, const std::string& value)
{
    setenv(variable, value.c_str(), 1);
    const LauncherTheme theme = launcher_theme_for_system("psx");
    launcher_backend_run(p, m, &theme);
    unsetenv(variable);
    launcher_platform_close(p);
}

TEST_P(LauncherShownTexts, DrawWithoutFallbackMarks)
{
    kvlaunch::TempDir dir("shown");
    kvtest::FakeModProvider mods;
    std::unique_ptr<LauncherModel> m = vales_cairn_model(mods);
    const std::string shown = GetParam().place(m.get(), mods, dir, kRussian);
    LauncherPlatform p{};
    ASSERT_TRUE(open_launcher_window(&p, "Shown texts"));
    run_launcher(&p, m.get(), "LNG_SMOKE_FRAMES", "3");
    builtin_picker_cancel();
    EXPECT_EQ(launcher_font_missing_code_point(shown.c_str()), 0u)
        << shown << ": U+" << std::hex << launcher_font_missing_code_point(shown.c_str());
}

std::string mods_page_with(LauncherModel* m, kvtest::FakeModProvider& mods, const std::string& package_name,
                           const std::string& feature_name)
{
    kvtest::FakeModPackage package;
    package.rec = kvtest::fake_mod_package("ru", "1.0.0", package_name.c_str());
    package.versions = {"1.0.0"};
    kvtest::FakeModFeature feature;
    feature.rec = kvtest::fake_mod_feature("text", feature_name.c_str());
    package.features.push_back(feature);
    mods.packages.push_back(package);
    launcher_model_set_view(m, LAUNCHER_VIEW_MODS);
    return package_name == "Translation" ? feature_name : package_name;
}

// The built-in browser open on a folder named in the script, holding a disc
// named in it.
std::string browser_in(LauncherModel* m, kvlaunch::TempDir& dir, const std::string& name, bool folder)
{
    const std::string where = dir.path(folder ? name : "Discs");
    std::filesystem::create_directories(where);
    kvtest::write_text(where + "/" + (folder ? std::string("Disc") : name) + ".cue", "");
    const char* patterns[1] = {"*.cue"};
    open_builtin_file_picker(m, BUILTIN_PICKER_GAME, "Select game file", patterns, 1, "Disc images", 0);
    builtin_picker_set_folder(where.c_str());
    return folder ? where : name + ".cue";
}

INSTANTIATE_TEST_SUITE_P(
    Names, LauncherShownTexts,
    ::testing::Values(
        ShownText{"mod_name",
                  [](LauncherModel* m, kvtest::FakeModProvider& mods, kvlaunch::TempDir&, const std::string& name) {
                      return mods_page_with(m, mods, name, "Menus and dialogue");
                  }},
        ShownText{"feature_name",
                  [](LauncherModel* m, kvtest::FakeModProvider& mods, kvlaunch::TempDir&, const std::string& name) {
                      return mods_page_with(m, mods, "Translation", name);
                  }},
        ShownText{"browser_folder",
                  [](LauncherModel* m, kvtest::FakeModProvider&, kvlaunch::TempDir& dir, const std::string& name) {
                      return browser_in(m, dir, name, true);
                  }},
        ShownText{"browser_listing",
                  [](LauncherModel* m, kvtest::FakeModProvider&, kvlaunch::TempDir& dir, const std::string& name) {
                      return browser_in(m, dir, name, false);
                  }},
        ShownText{"reason_beside_play",
                  [](LauncherModel* m, kvtest::FakeModProvider&, kvlaunch::TempDir&, const std::string& name) {
                      const std::string why = "the mod choices cannot be saved in /games/" + name + "/mods/state.toml";
                      std::snprintf(m->play_refusal, sizeof m->play_refusal, "%s", why.c_str());
                      return why;
                  }},
        ShownText{"mods_status_line",
                  [](LauncherModel* m, kvtest::FakeModProvider&, kvlaunch::TempDir&, const std::string& name) {
                      const std::string line = "mod package ru 1.0.0 is not loaded: /games/" + name + "/manifest.toml";
                      m->mod_error = line;
                      launcher_model_set_view(m, LAUNCHER_VIEW_MODS);
                      return line;
                  }},
        ShownText{"first_run_page",
                  [](LauncherModel* m, kvtest::FakeModProvider&, kvlaunch::TempDir& dir, const std::string& name) {
                      const std::string bios = dir.path(name + "/SCPH1001.BIN");
                      std::snprintf(m->settings.bios_path, sizeof m->settings.bios_path, "%s", bios.c_str());
                      m->wizard_open = 1;
                      return bios;
                  }},
        // The texts the fields and the binding pages hold, written by the
        // player in an earlier run or read from a device or a file.
        ShownText{"mods_search_field",
                  [](LauncherModel* m, kvtest::FakeModProvider& mods, kvlaunch::TempDir&, const std::string&) {
                      mods_page_with(m, mods, "Pack", "Menus and dialogue");
                      const std::string typed = "ab\u0439\u0432\u03b1\u00e1";
                      std::snprintf(m->mod_search, sizeof m->mod_search, "%s", typed.c_str());
                      return typed;
                  }},
        ShownText{"hotkey_name",
                  [](LauncherModel* m, kvtest::FakeModProvider&, kvlaunch::TempDir&, const std::string&) {
                      // A key captured on a Cyrillic layout, as config.ini holds it.
                      std::snprintf(m->hotkey_names[15], sizeof m->hotkey_names[15], "%s", "\u0419");
                      launcher_model_set_view(m, LAUNCHER_VIEW_SETTINGS);
                      return std::string("\u0419");
                  }},
        ShownText{"audio_output_name",
                  [](LauncherModel* m, kvtest::FakeModProvider&, kvlaunch::TempDir&, const std::string& name) {
                      static std::string s_device;
                      static const char* s_devices[1];
                      s_device = name + " (USB)";
                      s_devices[0] = s_device.c_str();
                      m->audio_devices = s_devices;
                      m->audio_device_count = 1;
                      std::snprintf(m->settings.audio_device, sizeof m->settings.audio_device, "%s", s_devices[0]);
                      launcher_model_set_view(m, LAUNCHER_VIEW_SETTINGS);
                      return s_device;
                  }},
        ShownText{"disc_verdict",
                  [](LauncherModel* m, kvtest::FakeModProvider&, kvlaunch::TempDir&, const std::string& name) {
                      const std::string why = "the cue sheet names a missing track: " + name + " (Track 2).bin";
                      m->rom_set = 1;
                      m->disc_check.verdict = 3;
                      std::snprintf(m->disc_check.message, sizeof m->disc_check.message, "%s", why.c_str());
                      return why;
                  }}),
    kvtest::CaseName());

// ---- what the player types and what the devices name ----------------------------------------

struct PlayerText {
    const char* name;
    // The window's page (on an open window, with SDL up); what the pads
    // are named is up to the case.
    std::function<void(LauncherModel*)> page;
    // The script's clicks that put the keyboard in the field ("" when the
    // case types nothing).
    const char* clicks;
    // What the field or the page draws once the player has typed.
    std::function<std::string(const LauncherModel*)> shown;
};

void PrintTo(const PlayerText& c, std::ostream* os) { *os << c.name; }

class LauncherPlayerTexts : public OnXServer, public ::testing::WithParamInterface<PlayerText> {};

// Letters neither the launcher's own texts nor Latin-1 hold: Cyrillic and
// Greek, typed after the field's own "ab".
const char kTyped[] = "\u0439\u0432\u03b1\u00e1";
// A gamepad SDL names in Cyrillic.
const char kPadName[] = "\u0413\u0435\u0439\u043c\u043f\u0430\u0434 \u03a9";

// The player clicks into a field of the real launcher window and types
// (SDL's text events, after the script's clicks); a gamepad's own name
// shows as SDL gives it. Each draws with its letters, not ImGui's fallback
// mark, in the frames that follow: the atlas is built again with them.
// A click that missed its field (the page's layout changed) shows as text
// that never arrived.
TEST_P(LauncherPlayerTexts, DrawWithTheirLetters)
{
    const PlayerText& c = GetParam();
    kvtest::FakeModProvider mods;
    kvtest::FakeModPackage package;
    package.rec = kvtest::fake_mod_package("ru", "1.0.0", "Pack");
    package.versions = {"1.0.0"};
    mods.packages.push_back(package);
    std::unique_ptr<LauncherModel> m = vales_cairn_model(mods);
    LauncherPlatform p{};
    ASSERT_TRUE(open_launcher_window(&p, "Typed texts"));
    const SDL_JoystickID pad = platform_sdl_attach_virtual_gamepad(kPadName);
    ASSERT_NE(pad, 0u) << SDL_GetError();
    c.page(m.get());
    kvtest::TypeOnKey typing("F12", kTyped);
    run_launcher(&p, m.get(), "LNG_SCRIPT",
                 std::string("wait:3;") + c.clicks + (*c.clicks ? "wait:2;key:F12;" : "") + "wait:3;quit");
    platform_sdl_detach_virtual_gamepad(pad);
    EXPECT_EQ(typing.typed(), *c.clicks ? 1 : 0);
    const std::string shown = c.shown(m.get());
    EXPECT_EQ(launcher_font_missing_code_point(shown.c_str()), 0u)
        << shown << ": U+" << std::hex << launcher_font_missing_code_point(shown.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LauncherPlayerTexts,
    ::testing::Values(
        // The issue's own case: "ab" and the typed letters, in the search box
        // at the right of the Mods page's buttons.
        PlayerText{"typed_into_mods_search",
                   [](LauncherModel* m) {
                       std::snprintf(m->mod_search, sizeof m->mod_search, "ab");
                       launcher_model_set_view(m, LAUNCHER_VIEW_MODS);
                   },
                   "click:680,208;",
                   [](const LauncherModel* m) {
                       EXPECT_EQ(std::string(m->mod_search), std::string("ab") + kTyped)
                           << "the typing reached the search box";
                       return std::string(m->mod_search);
                   }},
        // Player 1's gamepad, SDL's name for it in the Rename Gamepad field
        // (its button beside the input source), and the letters typed after it.
        PlayerText{"typed_into_rename_gamepad",
                   [](LauncherModel* m) {
                       launcher_model_set_source(m, 0, 2, 0, kPadName, "0300000000000000000000000000abcd");
                       launcher_model_set_view(m, LAUNCHER_VIEW_CONTROLLER);
                   },
                   "click:439,216;wait:3;click:680,445;",
                   [](const LauncherModel*) { return std::string(kPadName) + kTyped; }},
        // A gamepad SDL names: listed among the input sources.
        PlayerText{"gamepad_name",
                   [](LauncherModel* m) { launcher_model_set_view(m, LAUNCHER_VIEW_CONTROLLER); }, "",
                   [](const LauncherModel*) { return std::string(kPadName); }}),
    kvtest::CaseName());

// The kit's faces in place of Debian's: a text face and a symbol face that
// hold no Cyrillic or Greek. A name in those scripts takes them from
// Debian's Lato, after the kit's faces, which still draw the launcher's
// words.
TEST_F(KitFonts, NamesInScriptsTheKitsFacesLackDrawFromTheSystemsFaces)
{
    kvtest::FontSpec latin;
    latin.code_points.clear();
    for (uint32_t cp = 0x20; cp <= 0x7E; cp++)
        latin.code_points.push_back(cp);
    kvtest::FontSpec marks;
    marks.code_points = {0x2713};
    kit_.place("assets/fonts/LatoLatin-Regular.ttf", kvtest::build_font(latin), nullptr);
    kit_.place("assets/fonts/NotoSansSymbols2-Regular.ttf", kvtest::build_font(marks), nullptr);
    setenv("KV_KIT_TITLE", "\u041b\u0435\u0433\u0435\u043d\u0434\u0430 \u03b8\u03c1\u03cd\u03bb\u03bf\u03c2", 1);
    const auto r = kit_.run("");
    unsetenv("KV_KIT_TITLE");
    expect_ran(r);
    const std::string sources = value(r, "sources");
    EXPECT_EQ(sources.find("LatoLatin-Regular.ttf"), 0u) << sources;
    EXPECT_NE(sources.find("; NotoSansSymbols2-Regular.ttf"), std::string::npos) << sources;
    EXPECT_EQ(value(r, "title_missing"), "0") << sources;
}

// ---- the kit's child ------------------------------------------------------------------------

// Run only as the kit's launcher (see Kit::run): the box art as the frame
// loop loads it, then three frames of the launcher, and a report.
TEST(LauncherKitChild, DISABLED_RunsTheLauncher)
{
    const char* report = std::getenv("KV_KIT_REPORT");
    ASSERT_NE(report, nullptr);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    launcher_platform_set_quit_sdl(1);
    LauncherPlatform p{};
    ASSERT_TRUE(launcher_platform_open(&p, "Kit", 640, 480));
    LauncherTexture art = launcher_texture_load(asset("assets/img/boxart.tga"));
    const std::string boxart = std::to_string(art.id ? art.width : 0) + "x" + std::to_string(art.id ? art.height : 0);
    launcher_texture_free(&art);
    // The icon as it reached the window.
    launcher_platform_set_icon(&p, std::getenv("KV_KIT_ICON"));
    std::string icon = "none", icon_pixel;
    int iw = 0, ih = 0;
    uint8_t first[4] = {0};
    if (platform_sdl_last_window_icon(p.window, &iw, &ih, first)) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", first[0], first[1], first[2], first[3]);
        icon = std::to_string(iw) + "x" + std::to_string(ih);
        icon_pixel = hex;
    }
    launcher_platform_close(&p);

    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    if (const char* title = std::getenv("KV_KIT_TITLE"))
        info.title = title;
    const char* language = std::getenv("KV_KIT_LANGUAGE");
    DudedoLauncherCSettings block = kvlaunch::zero_settings();
    if (language && *language)
        kvlaunch::choose_second_language(&info, &block, language);
    info.icon_path = std::getenv("KV_KIT_ICON");
    setenv("LNG_SMOKE_FRAMES", "3", 1);
    char out[64] = "";
    const int32_t rc = dudedo_launcher_run_window("Kit", &block, &info, nullptr, nullptr, out, sizeof out);
    FILE* f = std::fopen(report, "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f,
                 "rc=%d\nframes=%d\nsources=%s\nboxart=%s\njapanese=%d\ncheck_mark=%d\nicon=%s\nicon_pixel=%s\n"
                 "title_missing=%x\n",
                 rc, launcher_frames_drawn(), launcher_font_sources(), boxart.c_str(), launcher_font_has_glyph(0x3042),
                 launcher_font_has_glyph(0x2713), icon.c_str(), icon_pixel.c_str(),
                 launcher_font_missing_code_point(info.title));
    std::fclose(f);
}

} // namespace
