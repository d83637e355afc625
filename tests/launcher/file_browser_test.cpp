// File requests of the launcher pages: the desktop dialog by a fake zenity,
// the built-in browser's listing, start folder, typed paths and refusals,
// and its modal window in a real launcher frame.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "captured_output.h"
#include "case_names.h"
#include "disc_builder.h"
#include "fake_dialog.h"
#include "fake_mod_provider.h"
#include "headless_gui.h"
#include "imgui.h"
#include "launcher/launcher_file_listing.h"
#include "launcher/launcher_mod_pages.h"
#include "launcher/launcher_model_internal.h"
#include "launcher/launcher_ui.h"
#include "launcher_test_util.h"
#include "platform/message_box.h"
#include "test_files.h"

namespace {

// The array has no end marker, so calls that pass it also pass the count 3 by hand; a pattern
// added here is not seen until those counts grow with it.
const char* const kPsx[] = {"*.cue", "*.bin", "*.car"};

// Restores an environment variable when the test ends.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name)
    {
        // The pointer from getenv refers to the live environment, which a later setenv may change,
        // so the text is copied into old_. had_ is kept apart from the text: a variable that was
        // set but empty comes back as empty, not as unset.
        const char* v = std::getenv(name);
        had_ = v != nullptr;
        if (had_)
            old_ = v;
    }
    // Runs also when an ASSERT returns early from the test body, so the tests that follow in the
    // same process see the environment as it was.
    ~EnvGuard()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; a string literal does.
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// The order of the members matters: info and settings are built before m and destroyed after it,
// so the addresses that launcher_model_init receives in the constructor are valid for as long as
// the model exists.
struct Model {
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    DudedoLauncherCSettings settings = kvlaunch::zero_settings();
    std::unique_ptr<LauncherModel> m = kvlaunch::make_model();
    Model() { launcher_model_init(m.get(), &settings, &info, nullptr); }
};

// Gives the browser's current listing as text, one entry to a line, with folders marked by
// "[Folder] " in front. The count that builtin_picker_list_text returns is dropped here, so a test
// that must notice an unreadable folder calls it directly and looks for -1.
std::string listing()
{
    char text[4096];
    builtin_picker_list_text(text, sizeof text);
    return text;
}

// One installed package with one enabled feature that asks for one
// resource (a file or a folder).
void give_one_resource(kvtest::FakeModProvider& mods, const char* id, const char* label, const char* format,
                       const char* patterns)
{
    kvtest::FakeModPackage p;
    // The package id "p" and the feature id "f" are fixed here and turn up again in the provider
    // calls the tests expect, such as "feature_resource_set_path p f rom" followed by the path.
    // Changing them breaks those strings.
    p.rec = kvtest::fake_mod_package("p", "1.0.0", "Pack", "");
    p.versions = {"1.0.0"};
    kvtest::FakeModFeature f;
    f.rec = kvtest::fake_mod_feature("f", "Voices", "");
    f.rec.enabled = 1;
    DudedoLauncherCModResource res;
    // The record is a plain local, so the fields that are not filled in below would hold leftover
    // bytes without this. The strcpy calls that follow check no length: callers must pass texts
    // that fit the record's fixed arrays.
    std::memset(&res, 0, sizeof res);
    std::strcpy(res.id, id);
    std::strcpy(res.label, label);
    std::strcpy(res.format, format);
    std::strcpy(res.file_patterns, patterns);
    f.resources = {res};
    p.features = {f};
    // Assigning the whole list drops any packages the provider held before, so the page has
    // exactly one resource button to find.
    mods.packages = {p};
}

} // namespace

TEST(BuiltinPicker, PatternsMatchTheFileNameInAnyCase)
{
    const char* const star[] = {"*"};
    const char* const exact[] = {"SYSTEM.CNF"};
    const char* const empty[] = {""};
    // The paths are judged as text; none of these files is created. "/x.cue/notes" fails because
    // only the last part of the path counts, and "/d/game.cue2" fails because the pattern must
    // reach the end of the name. A lone empty pattern and no list at all both let everything
    // through.
    const struct {
        const char* const* patterns;
        int count;
        const char* path;
        int want;
    } cases[] = {
        {kPsx, 3, "/d/Disc.CUE", 1},     {kPsx, 3, "/d/game.cue2", 0},   {kPsx, 3, "/d/notes.txt", 0},
        {kPsx, 3, "/x.cue/notes", 0},    {kPsx, 3, "/d/a.BIN", 1},       {star, 1, "/d/anything", 1},
        {exact, 1, "/d/system.cnf", 1},  {exact, 1, "/d/system.cnf.bak", 0}, {empty, 1, "/d/anything", 1},
        {nullptr, 0, "/d/anything", 1},
    };
    for (const auto& c : cases) {
        // The patterns belong to the one browser shared by the whole process, so it is opened anew
        // for each row before builtin_picker_matches is asked. A null model is enough as long as
        // nothing is handed on.
        open_builtin_file_picker(nullptr, BUILTIN_PICKER_GAME, nullptr, c.patterns, c.count, nullptr, 0);
        EXPECT_EQ(builtin_picker_matches(c.path), c.want) << c.path;
    }
    // The browser's state outlives the test, so it is closed here to keep an open request from
    // reaching the next one.
    builtin_picker_cancel();
}

// One pattern rule for every file request: a file the desktop dialog
// answers with is judged as the built-in browser lists and accepts it.
// Names of several dots ("kit.tar.gz", "SLUS_012.34") are where the two
// used to part.
struct PatternCase {
    const char* name;
    const char* file;
    // Holds plain C strings so that data() can be passed straight to the launcher's functions as
    // their pattern array, with size() as the count.
    std::vector<const char*> patterns;
    bool accepted;
};

// GoogleTest finds this overload by the argument's type, so it has to stand in the same namespace
// as PatternCase. With it a failing case is reported by its readable name instead of a dump of the
// struct's bytes.
void PrintTo(const PatternCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class OnePatternRule : public ::testing::TestWithParam<PatternCase> {};

TEST_P(OnePatternRule, TheDialogAndTheBrowserJudgeAlike)
{
    const PatternCase& c = GetParam();
    kvlaunch::TempDir dir("bpick_rule");
    // The fake tool gets a folder of its own, because the listing checked further down must hold
    // the case's file and nothing else.
    kvlaunch::TempDir tools("bpick_rule_tools");
    const std::string file = dir.path(c.file);
    kvtest::write_text(file, "x");
    const int32_t n = (int32_t)c.patterns.size();

    // The desktop dialog answers with the file.
    g_headless = 0;
    {
        kvtest::FakeDialog tool(tools.dir(), "zenity", {file});
        // Filled beforehand so that a refusal has to clear it. For "kit.gz" under "*.tar.gz" the
        // call returns 0 and the buffer must read "", which a function that merely left it alone
        // would fail.
        char out[512] = "stale";
        // Has to exist before the call, since the refusal is reported on stderr and its text is
        // compared below.
        kvtest::CapturedStderr captured_err;
        const int32_t rc = launcher_try_pick_file("Select file", c.patterns.data(), n, "Files", out, sizeof out);
        const std::string err = captured_err.text();
        EXPECT_EQ(rc, c.accepted ? 1 : 0) << err;
        EXPECT_EQ(std::string(out), c.accepted ? file : std::string());
        EXPECT_EQ(err.find("That file type is not allowed") != std::string::npos, !c.accepted) << err;
        // The dialog itself lists the file (its filter's globs, matched
        // with case as GTK and Qt match them; no filter lists everything)
        // exactly when the rule takes it.
        const std::string filter_arg = "--file-filter=Files | ";
        // Stands when the tool was given no filter argument: then the dialog shows every file.
        // Otherwise the loop puts in its place what follows "Files | ", a list of globs parted by
        // spaces.
        std::string globs_text = "*";
        for (const std::string& a : tool.args(1))
            if (a.rfind(filter_arg, 0) == 0)
                globs_text = a.substr(filter_arg.size());
        std::istringstream globs(globs_text);
        bool listed = false;
        // fnmatch returns 0 for a match and, with no flags, heeds case. "GAME.CUE" under the
        // pattern "*.cue" therefore counts as listed only if the globs passed to the tool
        // themselves cover both cases.
        for (std::string glob; std::getline(globs, glob, ' ');)
            listed = listed || fnmatch(glob.c_str(), c.file, 0) == 0;
        EXPECT_EQ(listed, c.accepted) << globs_text;
    }

    // The built-in browser lists it and takes it, or neither.
    open_builtin_file_picker(nullptr, BUILTIN_PICKER_OTHER, nullptr, c.patterns.data(), n, nullptr, 0);
    // Comes after the opening call, because opening chooses a start folder of its own and would
    // undo an earlier choice.
    builtin_picker_set_folder(dir.dir().c_str());
    EXPECT_EQ(listing(), c.accepted ? std::string(c.file) + "\n" : std::string());
    // The path is set directly, not picked from the listing, so the acceptance check is tested by
    // itself even for a file the listing hides.
    builtin_picker_set_selected(file.c_str());
    EXPECT_EQ(builtin_picker_use_selected(nullptr), c.accepted ? 1 : 0);
    // Asked after the file may have been taken, which closes the browser; the patterns of the last
    // request must still be the ones in force.
    EXPECT_EQ(builtin_picker_matches(file.c_str()), c.accepted ? 1 : 0);
    builtin_picker_cancel();
}

// The rows fix the rule: a star counts only at the front, and what follows must end the name
// literally, whatever its case. So "*b*.bin" asks for a name ending in "b*.bin" and refuses
// "ab-x.bin", while "?" and brackets stand for themselves. "*.*" takes even "README", which has no
// dot. An empty pattern is skipped next to a real one, so "game.iso" fails under "" and "*.cue",
// but a list of nothing except empty patterns takes every file.
INSTANTIATE_TEST_SUITE_P(
    Names, OnePatternRule,
    ::testing::Values(PatternCase{"two dot suffix", "kit.tar.gz", {"*.tar.gz"}, true},
                      PatternCase{"two dot suffix in capitals", "KIT.TAR.GZ", {"*.zip", "*.tar.gz"}, true},
                      PatternCase{"last suffix alone is not the pattern", "kit.gz", {"*.tar.gz"}, false},
                      PatternCase{"whole name with a dot", "SLUS_012.34", {"SLUS_012.34"}, true},
                      PatternCase{"whole name in another case", "slus_012.34", {"SLUS_012.34"}, true},
                      PatternCase{"longer name than the whole name", "SLUS_012.34.bak", {"SLUS_012.34"}, false},
                      PatternCase{"serial name under disc patterns", "SLUS_012.34", {"*.cue", "*.bin"}, false},
                      PatternCase{"serial name by its last part", "SLUS_012.34", {"*.34"}, true},
                      PatternCase{"star without a dot", "game.cue", {"*cue"}, true},
                      PatternCase{"longer extension", "game.cue2", {"*.cue"}, false},
                      PatternCase{"any name under star dot star", "README", {"*.*"}, true},
                      PatternCase{"star dot names nothing", "game.", {"*."}, false},
                      PatternCase{"disc in capitals under the disc filter", "GAME.CUE", {"*.cue", "*.bin", "*.car"},
                                  true},
                      PatternCase{"brackets in a whole name", "Disc [1].bin", {"Disc [1].bin"}, true},
                      PatternCase{"brackets are no set", "Disc 1.bin", {"Disc [1].bin"}, false},
                      PatternCase{"a later star is a star", "ab-x.bin", {"*b*.bin"}, false},
                      PatternCase{"question mark is a question mark", "a.bin", {"?.bin"}, false},
                      PatternCase{"empty pattern passed over", "game.iso", {"", "*.cue"}, false},
                      PatternCase{"only empty patterns take every file", "game.iso", {""}, true}),
    kvtest::CaseName());

// The browser reads its folder when it is entered, not on every frame: a
// folder of 100,000 files takes longer to read and sort than a frame
// lasts. It reads again when the folder changes: another folder, other
// patterns, or an entry added on disk.
TEST(BuiltinPicker, TheFolderIsReadOnceUntilItChanges)
{
    // Counts folder reads through the whole test: 1 for the first drawing, 2 after the added file,
    // 3 inside "saves", 4 back in the parent and 5 after reopening with other patterns. A step put
    // in between shifts all the numbers after it.
    kvlaunch::TempDir dir("bpick_once");
    for (int i = 0; i < 40; i++)
        kvtest::write_text(dir.path("Game " + std::to_string(i) + ".cue"), "x");
    kvtest::write_text(dir.path("notes.txt"), "x");
    ASSERT_EQ(mkdir(dir.path("saves").c_str(), 0755), 0);
    // The folder's times are set outright: the file system's clock may not
    // move between the test's own changes.
    const auto stamp = [&](time_t when) {
        // The first entry is the access time and the second the modification time. The ASSERT
        // below leaves only this lambda when it fails, not the test, so the test would run on with
        // the failure recorded.
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, dir.dir().c_str(), times, 0), 0);
    };
    // Set after the last entry is made, since creating a file or folder moves the parent folder's
    // modification time to the present.
    stamp(1000000000);
    const LauncherTheme th = launcher_theme_for_system("psx");
    kvtest::HeadlessGui gui(900, 700);
    const auto draw = [&] { draw_builtin_rom_picker_contents(nullptr, &th, 0); };
    open_builtin_file_picker(nullptr, BUILTIN_PICKER_GAME, nullptr, kPsx, 3, nullptr, 0);
    builtin_picker_set_folder(dir.dir().c_str());
    // The counter is shared by the process and never starts from a known value, so only
    // differences are used. It is sampled after the folder is set, yet one read is still expected
    // below: setting the folder reads nothing, the first need for the listing does.
    const uint64_t start = file_listing_read_count();
    const auto reads = [&] { return file_listing_read_count() - start; };
    std::string t;
    for (int i = 0; i < 30; i++)
        t = gui.frame(draw, 760, 680);
    EXPECT_EQ(reads(), 1u);
    EXPECT_NE(t.find("Game 0.cue"), std::string::npos) << t;
    // 40 discs and the folder "saves" make 41; "notes.txt" is filtered out. With a null buffer of
    // size 0 the call only counts.
    EXPECT_EQ(builtin_picker_list_text(nullptr, 0), 41);
    EXPECT_EQ(reads(), 1u) << "the listing asked for by name is the one drawn";

    // An entry added on disk shows on the next frame.
    kvtest::write_text(dir.path("Added.cue"), "x");
    // The time must differ from the first stamp for the change to be noticed; here it is 100
    // seconds later, whatever the file system's clock did in between.
    stamp(1000000100);
    for (int i = 0; i < 10; i++)
        t = gui.frame(draw, 760, 680);
    EXPECT_EQ(reads(), 2u);
    EXPECT_NE(listing().find("Added.cue\n"), std::string::npos);

    // Into a folder and back up: one read each.
    ASSERT_TRUE(gui.click_text("[Folder] saves"));
    for (int i = 0; i < 10; i++)
        gui.frame(draw, 760, 680);
    EXPECT_EQ(std::string(builtin_picker_view().folder), dir.path("saves"));
    EXPECT_EQ(reads(), 3u);
    builtin_picker_up();
    for (int i = 0; i < 10; i++)
        gui.frame(draw, 760, 680);
    // Going back to a folder that was read before costs a new read, as the listing of the folder
    // left behind is not kept.
    EXPECT_EQ(reads(), 4u);

    // Other patterns: the browser opens anew and reads once.
    const char* const txt[] = {"*.txt"};
    open_builtin_file_picker(nullptr, BUILTIN_PICKER_OTHER, nullptr, txt, 1, nullptr, 0);
    // Set before any frame is drawn, so the start folder chosen by the opening call is never read
    // and the count rises by one, not two.
    builtin_picker_set_folder(dir.dir().c_str());
    for (int i = 0; i < 10; i++)
        gui.frame(draw, 760, 680);
    EXPECT_EQ(reads(), 5u);
    // The folder stays in the list whatever the patterns are, while the 41 disc files are now
    // hidden.
    EXPECT_EQ(listing(), "[Folder] saves\nnotes.txt\n");
    builtin_picker_cancel();
}

TEST(BuiltinPicker, ListsFoldersFirstThenMatchingFilesByLowerCaseName)
{
    kvlaunch::TempDir dir("bpick_list");
    kvtest::write_text(dir.path("Disc.CUE"), "x");
    kvtest::write_text(dir.path("disc.bin"), "x");
    kvtest::write_text(dir.path("notes.txt"), "x");
    ASSERT_EQ(mkdir(dir.path("saves").c_str(), 0755), 0);
    open_builtin_file_picker(nullptr, BUILTIN_PICKER_GAME, nullptr, kPsx, 3, "PlayStation disc", 0);
    builtin_picker_set_folder(dir.dir().c_str());
    EXPECT_STREQ(builtin_picker_view().error, "");
    // Plain byte order would put "Disc.CUE" first, because a capital D sorts before a small d.
    // Compared in lower case the names part at the extension, where b comes before c.
    EXPECT_EQ(listing(), "[Folder] saves\ndisc.bin\nDisc.CUE\n");

    // With no patterns given the same folder also shows "notes.txt".
    open_builtin_file_picker(nullptr, BUILTIN_PICKER_GAME, nullptr, nullptr, 0, nullptr, 0);
    builtin_picker_set_folder(dir.dir().c_str());
    EXPECT_EQ(listing(), "[Folder] saves\ndisc.bin\nDisc.CUE\nnotes.txt\n");

    builtin_picker_set_folder(dir.path("missing").c_str());
    EXPECT_STREQ(builtin_picker_view().error, "That folder does not exist or cannot be opened.");
    EXPECT_STREQ(builtin_picker_view().folder, dir.path("missing").c_str()) << "the typed text stays to be mended";
    // An unreadable folder is reported as -1, so a caller can tell it from a count of entries.
    EXPECT_EQ(builtin_picker_list_text(nullptr, 0), -1);

    builtin_picker_set_folder("/");
    builtin_picker_up();
    EXPECT_STREQ(builtin_picker_view().folder, "/") << "Up at the root keeps the root";
    builtin_picker_set_folder(dir.path("saves").c_str());
    builtin_picker_up();
    EXPECT_EQ(std::string(builtin_picker_view().folder), dir.dir());
    builtin_picker_cancel();
}

TEST(BuiltinPicker, StartsFromTheModelThenTheHintsThenHome)
{
    // The guards must save the variables before the first unsetenv or setenv below. The test then
    // adds the sources from weakest to strongest, so each new opening has to prefer the source
    // just added over those still set.
    EnvGuard g1("DUDEDO_DISC_HINT"), g2("DUDEDO_APPIMAGE_PATH"), g3("HOME");
    kvlaunch::TempDir dir("bpick_start");
    ASSERT_EQ(mkdir(dir.path("app").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.path("home").c_str(), 0755), 0);
    kvtest::write_text(dir.path("game.cue"), "x");
    kvtest::write_text(dir.path("hint.cue"), "x");
    kvtest::write_text(dir.path("bios.bin"), "x");
    // Cleared so that values from the environment the tests are run in cannot decide the start
    // folder.
    unsetenv("DUDEDO_DISC_HINT");
    unsetenv("DUDEDO_APPIMAGE_PATH");
    setenv("HOME", dir.path("home").c_str(), 1);

    Model md;
    open_builtin_file_picker(md.m.get(), BUILTIN_PICKER_GAME, nullptr, kPsx, 3, nullptr, 0);
    EXPECT_EQ(std::string(builtin_picker_view().folder), dir.path("home"));
    EXPECT_STREQ(builtin_picker_view().selected_file, "");
    EXPECT_STREQ(builtin_picker_view().title, "Select game file");

    // The file itself is not created; only its parent folder "app" exists, and that is what the
    // browser has to open.
    setenv("DUDEDO_APPIMAGE_PATH", dir.path("app/Kestrovan.AppImage").c_str(), 1);
    open_builtin_file_picker(md.m.get(), BUILTIN_PICKER_DISC, "Select Disc 2", kPsx, 3, nullptr, 0);
    EXPECT_EQ(std::string(builtin_picker_view().folder), dir.path("app"));
    EXPECT_STREQ(builtin_picker_view().title, "Select Disc 2");

    setenv("DUDEDO_DISC_HINT", dir.path("hint.cue").c_str(), 1);
    open_builtin_file_picker(nullptr, BUILTIN_PICKER_GAME, nullptr, kPsx, 3, nullptr, 0);
    // The disc hint names a file, so it fills in the selection as well and opens the folder that
    // holds it. The AppImage path is still set here and has to lose.
    EXPECT_EQ(std::string(builtin_picker_view().selected_file), dir.path("hint.cue"));
    EXPECT_EQ(std::string(builtin_picker_view().folder), dir.dir());

    // The hint is left in place on purpose: from here on both sources name a file, and the model's
    // must win.
    launcher_model_set_rom(md.m.get(), dir.path("game.cue").c_str());
    open_builtin_file_picker(md.m.get(), BUILTIN_PICKER_GAME, nullptr, kPsx, 3, nullptr, 0);
    EXPECT_EQ(std::string(builtin_picker_view().selected_file), dir.path("game.cue")) << "the model's file first";

    std::snprintf(md.m->settings.bios_path, sizeof md.m->settings.bios_path, "%s", dir.path("bios.bin").c_str());
    open_builtin_file_picker(md.m.get(), BUILTIN_PICKER_BIOS, nullptr, nullptr, 0, nullptr, 0);
    // The disc path and the hint are both set at this point, and a BIOS request must use neither,
    // only the BIOS path from the model's own settings.
    EXPECT_EQ(std::string(builtin_picker_view().selected_file), dir.path("bios.bin"));
    EXPECT_EQ(std::string(builtin_picker_view().folder), dir.dir());
    EXPECT_TRUE(builtin_picker_view().focus_file_field);
    EXPECT_STREQ(builtin_picker_view().title, "Select BIOS file");

    unsetenv("DUDEDO_APPIMAGE_PATH");
    unsetenv("HOME");
    // The disc hint is still set, but it does not apply to a toolchain request. With no AppImage
    // path and no HOME left, the working directory is the last resort.
    open_builtin_file_picker(nullptr, BUILTIN_PICKER_TOOLCHAIN, nullptr, nullptr, 0, nullptr, 0);
    char cwd[1024];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    EXPECT_STREQ(builtin_picker_view().folder, cwd);
    builtin_picker_home();
    EXPECT_STREQ(builtin_picker_view().folder, cwd) << "Home without HOME does nothing";
    builtin_picker_cancel();
}

TEST(BuiltinPicker, UseSelectedHandsTheFileOnByKindOrRefusesWithTheKindsText)
{
    kvlaunch::TempDir dir("bpick_use");
    kvtest::write_text(dir.path("game.cue"), "x");
    kvtest::write_text(dir.path("notes.txt"), "x");
    kvtest::write_text(dir.path("kit.zip"), "x");
    const char* const zip[] = {"*.zip"};
    const char* const bios[] = {"*.bin", "*.rom"};
    Model md;
    LauncherModel* m = md.m.get();

    // Pairs each kind with its patterns and its refusal text. The two disc kinds share one
    // message, so a changed wording has to be changed in both rows.
    const struct {
        BuiltinPickerKind kind;
        const char* const* patterns;
        int count;
        const char* refusal;
    } kinds[] = {
        {BUILTIN_PICKER_GAME, kPsx, 3, "Select an existing file matching this game's file types."},
        {BUILTIN_PICKER_BIOS, bios, 2, "Select an existing BIOS image (.bin / .rom)."},
        {BUILTIN_PICKER_TOOLCHAIN, zip, 1, "Select an existing toolchain .zip archive."},
        {BUILTIN_PICKER_DISC, kPsx, 3, "Select an existing file matching this game's file types."},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        // Three ways to be wrong: a file that exists but matches no pattern, a matching name with
        // no file behind it, and a folder. All give the same message for the kind, and the browser
        // stays open so that the player can try again.
        for (const std::string& bad : {dir.path("notes.txt"), dir.path("missing.cue"), dir.dir()}) {
            open_builtin_file_picker(m, k.kind, nullptr, k.patterns, k.count, nullptr, 0);
            builtin_picker_set_selected(bad.c_str());
            EXPECT_EQ(builtin_picker_use_selected(m), 0) << bad;
            EXPECT_STREQ(builtin_picker_view().error, k.refusal);
            EXPECT_TRUE(builtin_picker_view().open);
        }
    }

    // A path typed into the File field, never clicked in the list.
    open_builtin_file_picker(m, BUILTIN_PICKER_GAME, nullptr, kPsx, 3, nullptr, 0);
    builtin_picker_set_selected(dir.path("game.cue").c_str());
    EXPECT_EQ(builtin_picker_use_selected(m), 1);
    EXPECT_FALSE(builtin_picker_view().open);
    EXPECT_EQ(std::string(m->rom_path), dir.path("game.cue"));
    // The path alone is not enough for the model; the flag that a disc is set has to be raised
    // along with it.
    EXPECT_TRUE(m->rom_set);

    open_builtin_file_picker(m, BUILTIN_PICKER_TOOLCHAIN, nullptr, zip, 1, nullptr, 0);
    builtin_picker_set_selected(dir.path("kit.zip").c_str());
    EXPECT_EQ(builtin_picker_use_selected(m), 1);
    EXPECT_EQ(std::string(m->toolchain_zip_path), dir.path("kit.zip"));

    // One disc of two: stored under the target, which is then reset; a
    // request with no target closes the browser and stores nothing.
    m->disc_count = 2;
    // The target is a global index counted from 0, so 1 means the second disc, and -1 means that
    // no disc is waiting for a file. It has to be set before the file is handed on, as it is read
    // at that moment and then reset.
    g_disc_slot_target = 1;
    open_builtin_file_picker(m, BUILTIN_PICKER_DISC, nullptr, kPsx, 3, nullptr, 0);
    builtin_picker_set_selected(dir.path("game.cue").c_str());
    EXPECT_EQ(builtin_picker_use_selected(m), 1);
    EXPECT_EQ(std::string(m->disc_override[1]), dir.path("game.cue"));
    EXPECT_EQ(g_disc_slot_target, -1);
    // Emptied so that a request without a target, which runs next with the target at -1, would be
    // caught if it fell back to the first disc.
    m->disc_override[0][0] = '\0';
    open_builtin_file_picker(m, BUILTIN_PICKER_DISC, nullptr, kPsx, 3, nullptr, 0);
    builtin_picker_set_selected(dir.path("game.cue").c_str());
    EXPECT_EQ(builtin_picker_use_selected(m), 1);
    EXPECT_FALSE(builtin_picker_view().open);
    EXPECT_STREQ(m->disc_override[0], "");
    m->disc_count = 0;

    // A long path is taken whole; one the system cannot open is refused
    // with the reason, never cut.
    std::string deep = dir.dir();
    // Each level is made as soon as its name is appended, because mkdir creates only the last part
    // of a path and needs the parents to exist.
    while (deep.size() < 600) {
        deep += "/dddddddddddddddddddddddddddddddddddddddd";
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    const std::string long_file = deep + "/game.cue";
    kvtest::write_text(long_file, "x");
    open_builtin_file_picker(m, BUILTIN_PICKER_GAME, nullptr, kPsx, 3, nullptr, 0);
    builtin_picker_set_selected(long_file.c_str());
    EXPECT_EQ(builtin_picker_use_selected(m), 1);
    EXPECT_EQ(std::string(m->rom_path), long_file);
    // Grows by 201 bytes a step to at least 4200, past the limit of 4095. Nothing is created for
    // it: the path is refused when it is set, before any use of it.
    std::string too_long = deep;
    while (too_long.size() < 4200)
        too_long += "/" + std::string(200, 'q');
    open_builtin_file_picker(m, BUILTIN_PICKER_GAME, nullptr, kPsx, 3, nullptr, 0);
    builtin_picker_set_selected(too_long.c_str());
    EXPECT_STREQ(builtin_picker_view().error, "That path cannot be used: its name is too long (at most 4095 bytes).");
    // The model now holds the long path taken above, so the reopened browser starts with it in the
    // field. A refused path must leave that text whole.
    EXPECT_EQ(std::string(builtin_picker_view().selected_file), long_file) << "the field keeps what it had";
    builtin_picker_cancel();
}

TEST(FileRequests, TheDialogAnswersFirstAndTheBrowserOpensOnlyWithoutOne)
{
    g_headless = 0;
    kvlaunch::TempDir dir("freq");
    kvtest::write_text(dir.path("game.cue"), "x");
    kvtest::write_text(dir.path("kit.zip"), "x");
    Model md;
    LauncherModel* m = md.m.get();
    {
        // The fake answers one run after another: the first request gets the disc, the second a
        // cancel, the third the archive. A request added in between takes the next answer and
        // shifts the rest.
        kvtest::FakeDialog tool(dir.dir(), "zenity", {dir.path("game.cue"), "CANCEL", dir.path("kit.zip")});
        request_file_picker(m, BUILTIN_PICKER_GAME, "Select Disc", kPsx, 3, "PlayStation disc", 0);
        EXPECT_EQ(std::string(m->rom_path), dir.path("game.cue"));
        EXPECT_FALSE(builtin_picker_view().open);
        const std::vector<std::string> args = tool.args(1);
        EXPECT_NE(std::find(args.begin(), args.end(), "--title=Select Disc"), args.end());

        // The first request left its disc here; without clearing it, a cancel that changed nothing
        // could not be told from one that stored the old path again.
        m->rom_path[0] = '\0';
        m->rom_set = 0;
        request_file_picker(m, BUILTIN_PICKER_GAME, nullptr, kPsx, 3, nullptr, 0);
        EXPECT_STREQ(m->rom_path, "") << "cancel does nothing";
        EXPECT_FALSE(builtin_picker_view().open);

        const char* const zip[] = {"*.zip"};
        request_file_picker(m, BUILTIN_PICKER_TOOLCHAIN, nullptr, zip, 1, nullptr, 1);
        EXPECT_EQ(std::string(m->toolchain_zip_path), dir.path("kit.zip"));
        // One run for each request shows that a cancel is final: the launcher does not ask again
        // and does not turn to the built-in browser.
        EXPECT_EQ(tool.runs(), 3);
    }
    {
        kvlaunch::TempDir empty("freq_none");
        // The fake goes by a name that is not one of the dialog tools, so the launcher finds none.
        // The value -1 below reports just that, unlike the 0 returned for a refused file, and it
        // is what makes a request open the built-in browser.
        kvtest::FakeDialog none(empty.dir(), "nothing", {});
        char buf[64];
        EXPECT_EQ(launcher_try_pick_file("t", kPsx, 3, "d", buf, sizeof buf), -1);
        request_file_picker(m, BUILTIN_PICKER_BIOS, nullptr, nullptr, 0, nullptr, 1);
        EXPECT_TRUE(builtin_picker_view().open);
        // The last argument of the request, 1 here, arrives as the embedded flag; the pages use it
        // to say that the browser is drawn inside them and not in a window of its own.
        EXPECT_TRUE(builtin_picker_view().embedded);
        EXPECT_EQ(builtin_picker_view().kind, BUILTIN_PICKER_BIOS);
        EXPECT_STREQ(builtin_picker_view().title, "Select BIOS file");
    }
    builtin_picker_cancel();
}

TEST(BuiltinPicker, TheDrawnBrowserSelectsByClickAndHandsTheFileOn)
{
    kvlaunch::TempDir dir("bpick_draw");
    kvtest::write_text(dir.path("Disc.CUE"), "x");
    kvtest::write_text(dir.path("notes.txt"), "x");
    ASSERT_EQ(mkdir(dir.path("saves").c_str(), 0755), 0);
    Model md;
    const LauncherTheme th = launcher_theme_for_system("psx");
    kvtest::HeadlessGui gui(900, 700);
    const auto draw = [&] { draw_builtin_rom_picker_contents(md.m.get(), &th, 0); };
    open_builtin_file_picker(md.m.get(), BUILTIN_PICKER_GAME, nullptr, kPsx, 3, "PlayStation disc", 0);
    builtin_picker_set_folder(dir.dir().c_str());
    std::string t = gui.frame(draw, 760, 680);
    EXPECT_NE(t.find("Built-in browser (no desktop file-picker service required)"), std::string::npos);
    EXPECT_NE(t.find("Showing: PlayStation disc"), std::string::npos);
    EXPECT_NE(t.find("[Folder] saves"), std::string::npos);
    EXPECT_EQ(t.find("notes.txt"), std::string::npos);
    // Opening raises this flag and the first drawn frame uses it up, so it works once and does not
    // pull the focus back on later frames.
    EXPECT_FALSE(builtin_picker_view().focus_file_field) << "the File field took the focus";

    // Refused with nothing selected, then a click on the file row and
    // "Use selected file". (The File field takes the focus one frame after
    // opening; clicks come after that.)
    gui.frame(draw, 760, 680);
    // A button acts when the mouse is released, and Dear ImGui takes a press and a release in
    // separate frames. That is why two frames are drawn after each click before the state is
    // checked.
    ASSERT_TRUE(gui.click_text("Use selected file"));
    gui.frame(draw, 760, 680);
    t = gui.frame(draw, 760, 680);
    EXPECT_STREQ(builtin_picker_view().error, "Select an existing file matching this game's file types.") << t;
    ASSERT_TRUE(gui.click_text("Disc.CUE"));
    gui.frame(draw, 760, 680);
    gui.frame(draw, 760, 680);
    EXPECT_EQ(std::string(builtin_picker_view().selected_file), dir.path("Disc.CUE"));
    // Selecting a file also clears the refusal left by the attempt before it.
    EXPECT_STREQ(builtin_picker_view().error, "");
    ASSERT_TRUE(gui.click_text("Use selected file"));
    gui.frame(draw, 760, 680);
    gui.frame(draw, 760, 680);
    EXPECT_FALSE(builtin_picker_view().open);
    EXPECT_EQ(std::string(md.m->rom_path), dir.path("Disc.CUE"));

    // A folder row opens the folder; Cancel closes without handing anything.
    open_builtin_file_picker(md.m.get(), BUILTIN_PICKER_GAME, nullptr, kPsx, 3, nullptr, 0);
    builtin_picker_set_folder(dir.dir().c_str());
    gui.frame(draw, 760, 680);
    gui.frame(draw, 760, 680);
    ASSERT_TRUE(gui.click_text("[Folder] saves"));
    gui.frame(draw, 760, 680);
    gui.frame(draw, 760, 680);
    EXPECT_EQ(std::string(builtin_picker_view().folder), dir.path("saves"));
    ASSERT_TRUE(gui.click_text("Cancel"));
    gui.frame(draw, 760, 680);
    gui.frame(draw, 760, 680);
    EXPECT_FALSE(builtin_picker_view().open);
    // The path stored by the first half of the test must survive, which shows that Cancel did not
    // write to the model.
    EXPECT_EQ(std::string(md.m->rom_path), dir.path("Disc.CUE"));
}

// The File field holds what the player types whole, however long: a file
// in a deep folder is handed on by its whole name, and a path past what the
// system opens stays as typed and is refused with its reason, never taken
// cut to the field.
TEST(BuiltinPicker, TheFileFieldHoldsATypedPathWhole)
{
    kvlaunch::TempDir dir("bpick_typed");
    // Long enough to pass the usual short buffers, yet with "/Disc.cue" added still meant to be a
    // path the system opens, so the file can really be created and taken.
    const std::string deep = kvtest::long_folder_path(dir.dir(), 4000);
    ASSERT_FALSE(deep.empty());
    const std::string disc = deep + "/Disc.cue";
    kvtest::write_text(disc, "x");
    // Grows by 151 bytes a step to at least 4300 and then gets the same file name. A copy cut
    // short anywhere would differ from what was typed, and the comparison in the loop would show
    // it.
    std::string past = deep;
    while (past.size() < 4300)
        past += "/" + std::string(150, 'q');
    past += "/Disc.cue";
    Model md;
    const LauncherTheme th = launcher_theme_for_system("psx");
    const auto draw = [&] { draw_builtin_rom_picker_contents(md.m.get(), &th, 0); };
    // The refused path has to come first. Once the real disc is taken the model holds it, and the
    // next opening would fill the field with it, which the check for an empty field forbids.
    for (const std::string& typed : {past, disc}) {
        SCOPED_TRACE(typed.size());
        // A new context for each path, so that no keyboard focus or half-edited text is carried
        // over from the one before.
        kvtest::HeadlessGui gui(900, 700);
        open_builtin_file_picker(md.m.get(), BUILTIN_PICKER_GAME, nullptr, kPsx, 3, nullptr, 0);
        builtin_picker_set_folder(dir.dir().c_str());
        ASSERT_EQ(std::string(builtin_picker_view().selected_file), "");
        gui.frame(draw, 760, 680); // the File field takes the focus
        gui.frame(draw, 760, 680);
        // Puts the whole path into the input queue at once, as if typed. It reaches the File field
        // only because the two frames before gave that field the focus.
        ImGui::GetIO().AddInputCharactersUTF8(typed.c_str());
        gui.frame(draw, 760, 680);
        gui.frame(draw, 760, 680);
        EXPECT_EQ(std::string(builtin_picker_view().selected_file), typed);
        EXPECT_EQ(builtin_picker_use_selected(md.m.get()), typed == disc ? 1 : 0);
    }
    EXPECT_EQ(std::string(md.m->rom_path), disc);
    builtin_picker_cancel();
}

// Without zenity or kdialog the pages' other pickers open the built-in
// browser and its choice reaches the page's own target: a memory card, a
// new card (the browser asks for a name and before replacing a file), an
// SRAM save to import, a mod feature's owner file, a raw dump to convert.
TEST(FileRequests, WithoutADialogThePagesOtherPickersUseTheBuiltInBrowser)
{
    // A raw dump converted becomes the disc, stored in rom.cfg and disc.cfg
    // where the launcher runs.
    kvlaunch::WorkFolders work;
    g_headless = 0;
    kvlaunch::TempDir dir("freq_pages");
    kvlaunch::TempDir empty("freq_pages_none");
    kvtest::FakeDialog none(empty.dir(), "nothing", {});
    kvtest::write_text(dir.path("old.mcd"), "card");
    const LauncherTheme th = launcher_theme_for_system("psx");
    kvtest::HeadlessGui gui(1100, 880);
    Model md;
    LauncherModel* m = md.m.get();
    const auto saves = [&] { panel_save_draw(m, &th); };
    // Draws the page once so that the text is there to be clicked, then twice so that the click
    // takes effect. The ASSERT leaves only this lambda, so callers check for themselves that the
    // browser opened.
    const auto press = [&](const std::function<void()>& draw, const char* text) {
        gui.frame(draw, 1100, 880);
        ASSERT_TRUE(gui.click_text(text)) << text;
        gui.frame(draw, 1100, 880);
        gui.frame(draw, 1100, 880);
    };

    press(saves, "Browse");
    BuiltinPickerView v = builtin_picker_view();
    ASSERT_TRUE(v.open);
    EXPECT_EQ(v.kind, BUILTIN_PICKER_OTHER);
    EXPECT_FALSE(v.save_mode);
    EXPECT_STREQ(v.title, "Select memory card image");
    builtin_picker_set_folder(dir.dir().c_str());
    builtin_picker_set_selected(dir.path("old.mcd").c_str());
    ASSERT_EQ(builtin_picker_use_selected(m), 1);
    // The first "Browse" on the page belongs to the first card, index 0, and so does the first
    // "New" used below.
    EXPECT_EQ(std::string(m->settings.memcard_path[0]), dir.path("old.mcd"));

    // "New": a name; the extension is added.
    press(saves, "New");
    ASSERT_TRUE(builtin_picker_view().open);
    ASSERT_TRUE(builtin_picker_view().save_mode);
    builtin_picker_set_folder(dir.dir().c_str());
    // No name has been given yet. The refusal keeps the browser open, so the name can be set and
    // the same request used again.
    EXPECT_EQ(builtin_picker_use_selected(m), 0);
    EXPECT_STREQ(builtin_picker_view().error, "Type a name for the new file.");
    builtin_picker_set_name("fresh");
    ASSERT_EQ(builtin_picker_use_selected(m), 1);
    EXPECT_EQ(std::string(m->settings.memcard_path[0]), dir.path("fresh.mcd"));
    EXPECT_EQ(kvtest::read_file(dir.path("fresh.mcd")).size(), 128u * 1024u) << "a blank card";

    // A name that is taken asks first; only "Replace" writes.
    press(saves, "New");
    builtin_picker_set_folder(dir.dir().c_str());
    builtin_picker_set_name("old.mcd");
    // 0 is returned here for a question, not an error: confirm_replace is raised and the file
    // still holds its four bytes "card". Only the answer to the question may go on to write.
    EXPECT_EQ(builtin_picker_use_selected(m), 0);
    ASSERT_TRUE(builtin_picker_view().confirm_replace);
    EXPECT_EQ(kvtest::read_file(dir.path("old.mcd")), "card");
    const auto browser = [&] { draw_builtin_rom_picker_contents(m, &th, 0); };
    std::string t = gui.frame(browser, 760, 680);
    t = gui.frame(browser, 760, 680);
    EXPECT_NE(t.find("old.mcd already exists. Replace it?"), std::string::npos) << t;
    // The second argument counts matches from 0. Match 0 is the word inside the sentence "Replace
    // it?", so 1 is needed to reach the button.
    ASSERT_TRUE(gui.click_text("Replace", 1)); // the button, below the question
    gui.frame(browser, 760, 680);
    gui.frame(browser, 760, 680);
    EXPECT_FALSE(builtin_picker_view().open);
    EXPECT_EQ(kvtest::read_file(dir.path("old.mcd")).size(), 128u * 1024u);

    // A cartridge game's battery save import.
    const std::string sram = dir.path("cairn.srm");
    kvtest::write_text(sram, "old save");
    kvtest::write_text(dir.path("other.srm"), "new save");
    DudedoLauncherCGameInfo cart = kvlaunch::console_info("SUPER NINTENDO");
    // The game info keeps a bare pointer into sram, so that string must stay unchanged and alive
    // for as long as the model uses it.
    cart.save_ram_path = sram.c_str();
    DudedoLauncherCSettings block = kvlaunch::zero_settings();
    std::unique_ptr<LauncherModel> cm = kvlaunch::make_model();
    launcher_model_init(cm.get(), &block, &cart, nullptr);
    const auto row = [&] { draw_save_row(cm.get(), &th); };
    press(row, "Import");
    ASSERT_TRUE(builtin_picker_view().open);
    builtin_picker_set_folder(dir.dir().c_str());
    builtin_picker_set_selected(dir.path("other.srm").c_str());
    ASSERT_EQ(builtin_picker_use_selected(cm.get()), 1);
    // The import copies the contents over the game's own save file; the path of the save stays
    // what it was.
    EXPECT_EQ(kvtest::read_file(sram), "new save");

    // A mod feature's owner file, and the setup wizard's raw dump to convert
    // (its browser drawn inside the wizard).
    kvtest::FakeModProvider mods;
    give_one_resource(mods, "rom", "Owner ROM", "file", "*.bin");
    // The mod pages keep state between draws, so it is dropped before the model gets a new
    // provider.
    launcher_mod_pages_reset();
    m->mod_provider = mods.table();
    const auto features = [&] { draw_mod_features(m, &th); };

    // The conversion callback is a plain function pointer, and a lambda turns into one only if it
    // captures nothing. A static variable can be used inside it without a capture; it is cleared
    // at once, since it would keep its value if the test ran again.
    static std::string s_dump_job_source;
    s_dump_job_source.clear();
    DudedoLauncherCGameInfo gba = kvlaunch::console_info("GAME BOY ADVANCE");
    gba.title = "Vale's Cairn";
    gba.setup_host = 1;
    gba.bios_selectable = 0;
    gba.generate_required = 1;
    // Stands in for a real conversion: it notes the source, names the same file as the result,
    // leaves the message empty and returns 1 for success.
    gba.prepare_disc = [](const char* src, char* out, size_t out_size, char* message, size_t) {
        s_dump_job_source = src;
        std::snprintf(out, out_size, "%s", src);
        message[0] = '\0';
        return 1;
    };
    DudedoLauncherCSettings gba_block = kvlaunch::zero_settings();
    std::unique_ptr<LauncherModel> wm = kvlaunch::make_model();
    launcher_model_init(wm.get(), &gba_block, &gba, nullptr);
    wm->wizard_open = 1;
    const auto wizard = [&] { draw_setup_wizard_modal(wm.get(), &th); };
    // Replaces the thread starter with one that runs the job to its end and then reports that it
    // started, so the result can be checked as soon as the file is handed on, with no waiting. The
    // destructor puts the usual starter back even if an ASSERT ends the test early.
    struct InlineJobs { // the conversion job runs inside its start
        InlineJobs() { prep_set_thread_starter_for_tests([](PrepJob* job) { return prep_thread_main(job), true; }); }
        ~InlineJobs() { prep_set_thread_starter_for_tests(nullptr); }
    } inline_jobs;

    kvtest::write_text(dir.path("owner.bin"), "x");
    kvtest::write_text(dir.path("raw.iso"), "x");
    // The form in which the fake provider records a call: the name of the function, then package,
    // feature, resource and path.
    const std::string owner_call = "feature_resource_set_path p f rom " + dir.path("owner.bin");
    const struct {
        const char* page;
        std::function<void()> draw;
        const char* button;
        int nth; // the wizard's heading above the button reads the same
        const char* title;
        bool embedded;
        LauncherModel* model;
        const char* file;
        std::function<std::string()> arrived;
        std::string expected;
    } pages[] = {
        {"mod owner file", features, "Select file", 0, "Owner ROM", false, m, "owner.bin",
         [&] { return mods.calls.empty() ? std::string() : mods.calls.back(); }, owner_call},
        {"raw dump", wizard, "Convert raw dump", 1, "Select raw disc dump to convert", true, wm.get(), "raw.iso",
         [&] { return s_dump_job_source; }, dir.path("raw.iso")},
    };
    // One sequence serves both pages: draw, click, check the request, hand over a file, check
    // where it arrived. The arrived functions read their source only when called, after the file
    // is handed on, and guard against an empty call list because back() on an empty vector is
    // undefined.
    for (const auto& c : pages) {
        SCOPED_TRACE(c.page);
        gui.frame(c.draw, 1100, 880);
        gui.frame(c.draw, 1100, 880);
        ASSERT_TRUE(gui.click_text(c.button, c.nth));
        gui.frame(c.draw, 1100, 880);
        gui.frame(c.draw, 1100, 880);
        v = builtin_picker_view();
        ASSERT_TRUE(v.open);
        EXPECT_EQ(v.kind, BUILTIN_PICKER_OTHER);
        EXPECT_STREQ(v.title, c.title);
        EXPECT_EQ(v.embedded, c.embedded);
        builtin_picker_set_folder(dir.dir().c_str());
        builtin_picker_set_selected(dir.path(c.file).c_str());
        // The model passed must be the one whose page made the request, as the choice is delivered
        // to it; the wizard has a model of its own.
        ASSERT_EQ(builtin_picker_use_selected(c.model), 1);
        EXPECT_EQ(c.arrived(), c.expected);
        for (int i = 0; i < 3; i++) // the wizard's poll takes the finished job
            gui.frame(c.draw, 1100, 880);
    }
    // The job is finished by now, but the model counts as busy until the wizard has been drawn and
    // has collected the result.
    EXPECT_FALSE(wm->job_busy);
    builtin_picker_cancel();
}

// Without zenity or kdialog the folder pickers open the built-in browser in
// its folder mode: it lists folders only and hands over the folder it shows
// to the page's target (the HD-pack and MSU-1 folders, a mod feature's
// resource folder).
TEST(FileRequests, WithoutADialogTheFolderPickersUseTheBuiltInBrowser)
{
    g_headless = 0;
    kvlaunch::TempDir dir("freq_folders");
    kvlaunch::TempDir empty("freq_folders_none");
    kvtest::FakeDialog none(empty.dir(), "nothing", {});
    // The folder gets both a subfolder and a file, so that the listing below can show that files
    // are left out.
    kvtest::make_dirs(dir.path("pack/sub"));
    kvtest::write_text(dir.path("pack/hires.txt"), "x");
    const LauncherTheme th = launcher_theme_for_system("psx");
    kvtest::HeadlessGui gui(1100, 880);
    // The HD-pack and MSU-1 rows belong to the cartridge consoles' pages.
    DudedoLauncherCGameInfo snes = kvlaunch::console_info("SUPER NINTENDO");
    snes.hdpack_offered = 1;
    snes.msu1_offered = 1;
    DudedoLauncherCSettings snes_block = kvlaunch::zero_settings();
    std::unique_ptr<LauncherModel> sm = kvlaunch::make_model();
    launcher_model_init(sm.get(), &snes_block, &snes, nullptr);
    const LauncherTheme snes_th = launcher_theme_for_system("snes");
    Model md;
    LauncherModel* m = md.m.get();

    kvtest::FakeModProvider mods;
    // Differs from the file request in the format "folder" and in having no patterns, which is
    // what makes the page offer "Select folder" in place of "Select file".
    give_one_resource(mods, "voices", "Voice folder", "folder", "");
    launcher_mod_pages_reset();
    m->mod_provider = mods.table();

    const auto display = [&] { draw_display_controls(sm.get(), &snes_th); };
    const auto audio = [&] { draw_audio_controls(sm.get(), &snes_th); };
    const auto features = [&] { draw_mod_features(m, &th); };
    // Each row names the page to draw, the button to press and the place where the folder must
    // arrive. Two of them read the model's settings, the third the last call recorded by the mod
    // provider.
    const struct {
        const char* page;
        std::function<void()> draw;
        const char* button;
        const char* title;
        LauncherModel* model;
        std::function<std::string()> arrived;
        std::string expected;
    } rows[] = {
        {"hd pack", display, "Browse", "Select HD pack folder (contains hires.txt)", sm.get(),
         [&] { return std::string(sm->settings.hdpack_dir); }, dir.path("pack")},
        {"msu-1", audio, "Browse", "Select MSU-1 music folder", sm.get(),
         [&] { return std::string(sm->settings.msu1_dir); }, dir.path("pack")},
        {"mod resource folder", features, "Select folder", "Voice folder", m,
         [&] { return mods.calls.empty() ? std::string() : mods.calls.back(); },
         "feature_resource_set_path p f voices " + dir.path("pack")},
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.page);
        gui.frame(c.draw, 1100, 880);
        gui.frame(c.draw, 1100, 880);
        ASSERT_TRUE(gui.click_text(c.button));
        gui.frame(c.draw, 1100, 880);
        gui.frame(c.draw, 1100, 880);
        BuiltinPickerView v = builtin_picker_view();
        ASSERT_TRUE(v.open);
        EXPECT_TRUE(v.folder_mode);
        EXPECT_STREQ(v.title, c.title);
        builtin_picker_set_folder(dir.path("pack").c_str());
        EXPECT_EQ(listing(), "[Folder] sub\n") << "folders only";
        // Nothing is selected beforehand: in folder mode the folder on show is itself the answer,
        // so "pack" is handed over and not its subfolder "sub".
        ASSERT_EQ(builtin_picker_use_selected(c.model), 1);
        EXPECT_FALSE(builtin_picker_view().open);
        EXPECT_EQ(c.arrived(), c.expected);
    }

    // A folder that is gone is refused with the message.
    request_folder_for(m, "Pick", nullptr, [](LauncherModel*, const char*, int32_t) { FAIL(); }, 0);
    builtin_picker_set_folder(dir.path("gone").c_str());
    // The callback given to this request fails the test if it is ever run, so a refusal has to
    // come before the hand-over, not after it. The browser stays open and is closed by the cancel
    // at the end.
    EXPECT_EQ(builtin_picker_use_selected(m), 0);
    EXPECT_STREQ(builtin_picker_view().error, "That folder does not exist or cannot be opened.");
    builtin_picker_cancel();
}
