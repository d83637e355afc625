// What the store could not look at costs no saved choice: a packages folder
// or package folder that cannot be followed or searched, a version without
// its manifest (or with one that leads nowhere) is named with its reason,
// and state.toml stays byte for byte as it was, after a start and after a
// scan and a save alike. A state.toml that leads nowhere turns the mods off
// for the run and is left as it is. A removed version leaves the store
// whole before its files go, and what cannot be deleted is named and tried
// again. Manifests are read eight at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "captured_output.h"
#include "config/toml_access.h"
#include "config/toml_reader.h"
#include "case_names.h"
#include "launcher/launcher_entry.h"
#include "mods/mod_packages.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_start.h"
#include "mods_folder.h"
#include "other_user.h"
#include "reader_preload.h"
#include "test_files.h"

using namespace KestrovanV4;
using namespace modtest;

namespace {

const std::string kSaved = "format_version = 2\n"
                           "\n[[package]]\nid = \"ma\"\nenabled = true\n[package.values]\nlevel = \"4\"\n"
                           "\n[[package]]\nid = \"mb\"\nversion = \"1.0.0\"\nenabled = false\n[package.values]\n"
                           "level = \"7\"\n"
                           "\n[[package]]\nid = \"mc\"\n"
                           "\n[[feature]]\npackage_id = \"mc\"\nid = \"hud\"\nenabled = false\n"
                           "[feature.values]\nsize = \"3\"\n";

std::string legacy_manifest(const std::string& id, const std::string& version)
{
    return manifest(id, version, int_option("legacy", "level", 0, 9, 1), 1);
}

// What stands where the store looks: each row breaks one place of a mods
// folder whose packages ma and mb (both legacy, with saved switches and
// values) and mc (with a saved feature) are installed.
struct PassedOverCase {
    const char* name;
    // Breaks the folder below root; returns the place that must be named.
    std::string (*spoil)(const fs::path& root);
    const char* why;  // after "<place>: "
    bool as_user;     // the look is refused by permission bits
};

void PrintTo(const PassedOverCase& c, std::ostream* os) { *os << c.name; }

const PassedOverCase kPassedOver[] = {
    {"PackagesALinkToADriveNotMounted",
     [](const fs::path& root) {
         fs::rename(root / "packages", root.parent_path() / "drive");
         fs::create_symlink("unmounted/packages", root / "packages");
         return (root / "packages").string();
     },
     "a link to unmounted/packages, which is not there", false},
    {"PackagesALinkLoop",
     [](const fs::path& root) {
         fs::remove_all(root / "packages");
         fs::create_symlink("packages", root / "packages");
         return (root / "packages").string();
     },
     "a link that cannot be followed: Too many levels of symbolic links", false},
    {"PackagesReadableButNotSearchable",
     [](const fs::path& root) {
         chmod((root / "packages").c_str(), 0444);
         return (root / "packages").string();
     },
     "Permission denied", true},
    {"PackageFolderReadableButNotSearchable",
     [](const fs::path& root) {
         chmod((root / "packages/ma").c_str(), 0444);
         return (root / "packages/ma").string();
     },
     "Permission denied", true},
    {"ManifestMissing",
     [](const fs::path& root) {
         fs::remove(root / "packages/ma/1.0.0/manifest.toml");
         return (root / "packages/ma/1.0.0/manifest.toml").string();
     },
     "missing", false},
    {"ManifestALinkLeadingNowhere",
     [](const fs::path& root) {
         fs::remove(root / "packages/ma/1.0.0/manifest.toml");
         fs::create_symlink("../../../gone.toml", root / "packages/ma/1.0.0/manifest.toml");
         return (root / "packages/ma/1.0.0/manifest.toml").string();
     },
     "a link to ../../../gone.toml, which is not there", false},
};

// How the store comes to write state.toml: a start of the game, or a scan
// and a save.
enum class Writer { Start, ScanAndSave };

struct PassedOverRun {
    PassedOverCase spoil;
    Writer writer;
};

void PrintTo(const PassedOverRun& r, std::ostream* os)
{
    *os << r.spoil.name << (r.writer == Writer::Start ? "AtAStart" : "AtAScanAndSave");
}

class PassedOver : public ModsFolder, public ::testing::WithParamInterface<PassedOverRun> {};

// In the folder open as the working one: the mods folder "mods" there.
// Returns what was said (standard error and the status line), or a text
// starting with "FAILED" when the store did what it must not.
std::string run_writer(const fs::path& mods, Writer writer)
{
    if (writer == Writer::ScanAndSave) {
        ModPackageManager m(mods);
        std::string said;
        if (!m.scan(&said))
            said += "\n";
        said += m.notes_text();
        std::string error;
        if (!m.load_state(&error))
            return "FAILED load: " + error;
        m.save_state(&error);
        return said;
    }
    kvtest::CapturedStderr captured_err;
    std::string error;
    mod_runtime_initialize(mods, "vales-cairn", 0x80010000, mods / "none.exe", &error);
    const DudedoLauncherCModProvider* pv = mod_runtime_launcher_provider();
    const std::string status = pv->error(pv->user);
    if (!mod_runtime_commit(fs::path(), &error))
        return "FAILED commit: " + error;
    return captured_err.text() + "\n" + status;
}

TEST_P(PassedOver, IsNamedAndStateTomlStaysByteForByte)
{
    const PassedOverCase& c = GetParam().spoil;
    const fs::path mods = root / "mods";
    write_text(mods / "packages/ma/1.0.0/manifest.toml", legacy_manifest("ma", "1.0.0"));
    write_text(mods / "packages/mb/1.0.0/manifest.toml", legacy_manifest("mb", "1.0.0"));
    write_text(mods / "packages/mc/1.0.0/manifest.toml",
               manifest("mc", "1.0.0", feature("hud", false) + int_option("hud", "size", 0, 9, 1)));
    write_text(mods / "state.toml", kSaved);
    const std::string place = c.spoil(mods);
    std::string said;
    if (!c.as_user) {
        said = run_writer(mods, GetParam().writer);
    } else {
        // The user may write the mods folder and state.toml: only the
        // store's own rule keeps it from writing them.
        chmod(root.c_str(), 0755);
        chmod(mods.c_str(), 0777);
        chmod((mods / "state.toml").c_str(), 0666);
        const int out_fd = open((root / "said.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int dir_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_fd, 0);
        ASSERT_GE(out_fd, 0);
        const Writer writer = GetParam().writer;
        const int status = kvtest::as_unprivileged(dir_fd, [writer, out_fd] {
            const std::string text = run_writer("mods", writer);
            return write(out_fd, text.data(), text.size()) == ssize_t(text.size()) ? 0 : 1;
        });
        close(out_fd);
        close(dir_fd);
        chmod((mods / "packages").c_str(), 0755);
        chmod((mods / "packages/ma").c_str(), 0755);
        ASSERT_EQ(status, 0);
        // The child names its places from the folder it works in.
        said = kvtest::read_file((root / "said.txt").string());
        fs::remove(root / "said.txt");
        const std::string relative = "mods" + place.substr(mods.string().size());
        EXPECT_NE(said.find(relative + ": " + c.why), std::string::npos) << said;
    }
    EXPECT_EQ(said.rfind("FAILED", 0), std::string::npos) << said;
    if (!c.as_user)
        EXPECT_NE(said.find(place + ": " + c.why), std::string::npos) << said;
    EXPECT_EQ(kvtest::read_file((mods / "state.toml").string()), kSaved);
    EXPECT_EQ(kvtest::list_dir(mods.string()).size(), 2u);  // packages and state.toml, nothing beside
}

std::vector<PassedOverRun> passed_over_runs()
{
    std::vector<PassedOverRun> out;
    for (const PassedOverCase& c : kPassedOver)
        for (const Writer w : {Writer::Start, Writer::ScanAndSave})
            out.push_back({c, w});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Places, PassedOver, ::testing::ValuesIn(passed_over_runs()), kvtest::CaseName());

// ---------------------------------------------------------------- the mods folder itself

// What stands where the mods folder should be. Nothing there is no
// packages, and nothing is said; a folder that cannot be looked into turns
// the mods off for the run, is named on standard error and the Mods page,
// and the saved choices stay as they are. The folder itself is first moved
// to "drive" (as onto a drive not mounted), but for the folder that may not
// be searched.
struct ModsFolderCase {
    const char* name;
    void (*spoil)(const fs::path& mods);
    const char* why;  // after "<mods folder>: "; null when nothing is to be said
    bool as_user;     // the look is refused by permission bits
};

void PrintTo(const ModsFolderCase& c, std::ostream* os) { *os << c.name; }

fs::path drive_of(const fs::path& mods) { return mods.parent_path() / "drive"; }

const ModsFolderCase kModsFolders[] = {
    {"ALinkToADriveNotMounted",
     [](const fs::path& mods) {
         fs::rename(mods, drive_of(mods));
         fs::create_symlink("unmounted/mods", mods);
     },
     "a link to unmounted/mods, which is not there", false},
    {"ALinkLoop",
     [](const fs::path& mods) {
         fs::rename(mods, drive_of(mods));
         fs::create_symlink("mods.loop", mods);
         fs::create_symlink("mods", mods.string() + ".loop");
     },
     "a link that cannot be followed: Too many levels of symbolic links", false},
    {"AFileWhereTheFolderShouldBe",
     [](const fs::path& mods) {
         fs::rename(mods, drive_of(mods));
         write_text(mods, "not a folder");
     },
     "not a folder", false},
    {"AFolderThatMayNotBeSearched", [](const fs::path& mods) { chmod(mods.c_str(), 0644); }, "Permission denied",
     true},
    {"NotThere", [](const fs::path& mods) { fs::rename(mods, drive_of(mods)); }, nullptr, false},
};

class ModsFolderLook : public ModsFolder, public ::testing::WithParamInterface<ModsFolderCase> {};

TEST_P(ModsFolderLook, IsNamedAndTheModsAreOffWithTheChoicesKept)
{
    const ModsFolderCase& c = GetParam();
    const fs::path mods = root / "mods";
    write_text(mods / "packages/ma/1.0.0/manifest.toml", legacy_manifest("ma", "1.0.0"));
    write_text(mods / "state.toml", kSaved);
    c.spoil(mods);
    std::string said;
    if (!c.as_user) {
        said = run_writer(mods, Writer::Start);
    } else {
        chmod(root.c_str(), 0755);
        const int out_fd = open((root / "said.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int dir_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_fd, 0);
        ASSERT_GE(out_fd, 0);
        const int status = kvtest::as_unprivileged(dir_fd, [out_fd] {
            const std::string text = run_writer("mods", Writer::Start);
            return write(out_fd, text.data(), text.size()) == ssize_t(text.size()) ? 0 : 1;
        });
        close(out_fd);
        close(dir_fd);
        chmod(mods.c_str(), 0755);
        ASSERT_EQ(status, 0);
        said = kvtest::read_file((root / "said.txt").string());
        fs::remove(root / "said.txt");
    }
    if (c.why) {
        // The child names the folder from the one it works in.
        const std::string why = "cannot scan packages: " + (c.as_user ? std::string("mods") : mods.string()) + ": " +
                                c.why;
        EXPECT_EQ(said, "kestrovan: the game starts without mods: " + why +
                            "\n\nmods are off for this run, and changes here cannot be saved: " + why);
    } else {
        EXPECT_EQ(said, "\n");
    }
    const fs::path kept = fs::exists(drive_of(mods)) ? drive_of(mods) : mods;
    EXPECT_EQ(kvtest::read_file((kept / "state.toml").string()), kSaved);
    EXPECT_EQ(kvtest::list_dir(kept.string()).size(), 2u);  // packages and state.toml, nothing beside
    // Nothing is made where the folder should be: a link stays the link it
    // was, a file the file.
    if (fs::is_symlink(fs::symlink_status(mods)))
        EXPECT_FALSE(fs::exists(root / "unmounted"));
    else if (fs::is_regular_file(fs::symlink_status(mods)))
        EXPECT_EQ(kvtest::read_file(mods.string()), "not a folder");
    else if (!c.as_user)
        EXPECT_FALSE(fs::exists(fs::symlink_status(mods)));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ModsFolderLook, ::testing::ValuesIn(kModsFolders), kvtest::CaseName());

// A choice the player does change is saved, and the saved entries of the
// package that could not be looked at go with it whole.
TEST_F(PassedOver, AChangedChoiceKeepsTheEntriesOfWhatWasNotSeen)
{
    const fs::path mods = root / "mods";
    write_text(mods / "packages/ma/1.0.0/manifest.toml", legacy_manifest("ma", "1.0.0"));
    write_text(mods / "packages/md/1.0.0/manifest.toml", legacy_manifest("md", "1.0.0"));
    write_text(mods / "state.toml", kSaved);
    fs::remove(mods / "packages/ma/1.0.0/manifest.toml");
    ModPackageManager m(mods);
    ASSERT_TRUE(m.scan());
    ASSERT_TRUE(m.load_state());
    EXPECT_FALSE(m.choices_changed());
    ASSERT_TRUE(m.set_option("md", "level", "5"));
    EXPECT_TRUE(m.choices_changed());
    ASSERT_TRUE(m.save_state());
    const std::string text = kvtest::read_file((mods / "state.toml").string());
    EXPECT_NE(text.find("id = \"ma\"\nenabled = true\n[package.values]\nlevel = \"4\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("id = \"md\"\nenabled = false\n[package.values]\nlevel = \"5\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("package_id = \"mc\"\nid = \"hud\"\nenabled = false\n[feature.values]\nsize = \"3\"\n"),
              std::string::npos)
        << text;
}

// Choices that were never read are not written over.
TEST_F(PassedOver, NoSaveWithoutAReadState)
{
    write_text(root / "state.toml", kSaved);
    ModPackageManager m(root);
    m.selections["ma"].enabled = false;
    std::string error;
    EXPECT_FALSE(m.save_state(&error));
    EXPECT_EQ(error, "the saved mod choices were not read, so nothing is written over them");
    fs::remove(root / "state.toml");
    fs::create_symlink("nowhere/state.toml", root / "state.toml");
    EXPECT_FALSE(m.load_state(&error));
    EXPECT_FALSE(m.save_state());
    EXPECT_EQ(fs::read_symlink(root / "state.toml"), "nowhere/state.toml");
}

// ---------------------------------------------------------------- state.toml leading nowhere

TEST_F(PassedOver, AStateFileLeadingNowhereTurnsTheModsOffAndStaysAsItIs)
{
    write_text(root / "packages/ma/1.0.0/manifest.toml", legacy_manifest("ma", "1.0.0"));
    fs::create_symlink("elsewhere/state.toml", root / "state.toml");
    std::string error;
    EXPECT_FALSE(mod_runtime_initialize(root, "vales-cairn", 0x80010000, root / "none.exe", &error));
    const std::string why = (root / "state.toml").string() + ": a link to elsewhere/state.toml, which is not there";
    EXPECT_EQ(error, why);
    const DudedoLauncherCModProvider* pv = mod_runtime_launcher_provider();
    EXPECT_EQ(std::string(pv->error(pv->user)), "mods are off for this run, and changes here cannot be saved: " + why);
    kvtest::CapturedStderr captured_err;
    EXPECT_TRUE(mod_runtime_commit(fs::path(), &error)) << error;
    EXPECT_EQ(captured_err.text(), "kestrovan: the game starts without mods: " + why + "\n");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root / "state.toml")));
    EXPECT_EQ(fs::read_symlink(root / "state.toml"), "elsewhere/state.toml");
    EXPECT_FALSE(fs::exists(root / "elsewhere"));
}

// ---------------------------------------------------------------- removing a version

// As a user, a version that holds a folder its files may not be deleted
// from: the version leaves the store whole, the other version stays listed
// and selectable, the leftover is named, and a later scan deletes it once
// it can.
TEST_F(PassedOver, ARemovalThatCannotDeleteEverythingLeavesTheStoreWhole)
{
    const fs::path mods = root / "mods";
    write_text(mods / "packages/ma/1.0.0/manifest.toml", legacy_manifest("ma", "1.0.0"));
    write_text(mods / "packages/ma/2.0.0/manifest.toml", legacy_manifest("ma", "2.0.0"));
    write_text(mods / "packages/ma/2.0.0/art/locked/picture.bin", "pixels");
    chmod(root.c_str(), 0755);
    for (const char* p : {"", "packages", "packages/ma", "packages/ma/1.0.0", "packages/ma/2.0.0",
                          "packages/ma/2.0.0/art"})
        chmod((mods / p).c_str(), 0777);
    chmod((mods / "packages/ma/2.0.0/manifest.toml").c_str(), 0666);
    chmod((mods / "packages/ma/2.0.0/art/locked").c_str(), 0555);
    const std::string aside = "mods/packages/ma/.removing-2.0.0";
    const int dir_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    int status = kvtest::as_unprivileged(dir_fd, [&aside] {
        ModPackageManager m("mods");
        EXPECT_TRUE(m.scan());
        EXPECT_TRUE(m.load_state());
        EXPECT_TRUE(m.select_version("ma", "2.0.0"));
        std::string error;
        EXPECT_TRUE(m.remove_version("ma", "2.0.0", &error)) << error;
        EXPECT_EQ(m.leftovers, (std::map<std::string, std::string>{{aside, "Permission denied"}}));
        EXPECT_EQ(m.notes_text(), ModPackageManager::leftover_line(aside, "Permission denied"));
        EXPECT_FALSE(fs::exists("mods/packages/ma/2.0.0"));
        // The next start: 1.0.0 is listed and selectable, the leftover named.
        EXPECT_TRUE(m.scan());
        EXPECT_TRUE(m.refused.empty()) << m.refused_text();
        EXPECT_EQ(m.leftovers.size(), 1u);
        EXPECT_EQ(m.packages.count("ma") ? m.packages.at("ma").size() : 0u, 1u);
        EXPECT_TRUE(m.select_version("ma", "1.0.0", &error)) << error;
        EXPECT_EQ(m.selected_package("ma") ? m.selected_package("ma")->version : "", "1.0.0");
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(fs::exists(root / aside / "art/locked/picture.bin"));
    chmod((root / aside / "art/locked").c_str(), 0777);
    status = kvtest::as_unprivileged(dir_fd, [&aside] {
        ModPackageManager m("mods");
        EXPECT_TRUE(m.scan());
        EXPECT_TRUE(m.leftovers.empty());
        EXPECT_FALSE(fs::exists(aside));
        EXPECT_EQ(m.packages.at("ma").size(), 1u);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    close(dir_fd);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(root / aside));
}

// A removal whose version cannot be taken out (the package's folder may
// not be written, by its owner either) changes nothing.
TEST_F(PassedOver, ARemovalThatCannotTakeTheVersionOutChangesNothing)
{
    const fs::path mods = root / "mods";
    write_text(mods / "packages/ma/1.0.0/manifest.toml", legacy_manifest("ma", "1.0.0"));
    write_text(mods / "packages/ma/2.0.0/manifest.toml", legacy_manifest("ma", "2.0.0"));
    chmod(root.c_str(), 0755);
    // The bits refuse whoever runs the suite, whose folders these are when
    // it is not root.
    const kvtest::ReadOnlyTree sealed((mods / "packages/ma").string());
    const int dir_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    const int status = kvtest::as_unprivileged(dir_fd, [] {
        ModPackageManager m("mods");
        EXPECT_TRUE(m.scan());
        std::string error;
        EXPECT_FALSE(m.remove_version("ma", "1.0.0", &error));
        EXPECT_EQ(error, "cannot remove package version: Permission denied");
        EXPECT_EQ(m.packages.at("ma").size(), 2u);
        EXPECT_TRUE(m.leftovers.empty());
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    close(dir_fd);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fs::exists(mods / "packages/ma/1.0.0/manifest.toml"));
}

// ---------------------------------------------------------------- few readers

// A reader's start costs more than a small manifest's reading: the
// manifests of a scan are read many to one start of the reader, and more
// than one reader's share by a few readers at once. Each is read.
TEST_F(PassedOver, ManyManifestsAreReadByFewReadersAtOnce)
{
    const size_t count = ModPackageManager::kManifestsPerReader * 2 + 2;
    for (size_t i = 0; i < count; i++) {
        const std::string id = "p" + std::to_string(i);
        write_text(root / "packages" / id / "1.0.0/manifest.toml", manifest(id, "1.0.0"));
    }
    const std::string trace = kvtest::make_temp_dir("held");
    const std::vector<std::string> env = kvtest::reader_preload_hold_env(1500, trace);
    for (const std::string& e : env)
        setenv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1).c_str(), 1);
    ModPackageManager m(root);
    std::string error;
    const uint64_t before = toml_reader::readings_started();
    const bool scanned = m.scan(&error);
    const uint64_t started = toml_reader::readings_started() - before;
    for (const std::string& e : env)
        unsetenv(e.substr(0, e.find('=')).c_str());
    int readers = 0;
    const int most = kvtest::reader_preload_most_held(trace, &readers);
    kvtest::remove_tree(trace);
    EXPECT_TRUE(scanned) << error;
    EXPECT_EQ(m.packages.size(), count);
    EXPECT_EQ(started, 3u);
    EXPECT_EQ(readers, 3);
    EXPECT_EQ(most, 3);
}

// A manifest that ends its reader (a crash the library meets on its bytes,
// a run past its processor time) is that manifest's reading alone: it is
// refused for what happened, and a new reader reads the ones after it.
TEST_F(PassedOver, AManifestThatEndsItsReaderIsRefusedAlone)
{
    struct Restore {
        ~Restore() { toml_access::limit_reader_for_tests(0, 0); }
    } restore;
    // Read in the order of their ids: p1 crashes the library, p3 costs it
    // seconds (a long first header of an array of tables, copied for each
    // table after it).
    write_text(root / "packages/p0/1.0.0/manifest.toml", manifest("p0", "1.0.0"));
    write_text(root / "packages/p1/1.0.0/manifest.toml", "a = []\na.b = 1\n");
    write_text(root / "packages/p2/1.0.0/manifest.toml", manifest("p2", "1.0.0"));
    std::string dear = manifest("p3", "1.0.0") + "[[x" + std::string(400000, ' ') + "]]\n";
    while (dear.size() < 900000)
        dear += "[[x]]\n";
    write_text(root / "packages/p3/1.0.0/manifest.toml", dear);
    write_text(root / "packages/p4/1.0.0/manifest.toml", manifest("p4", "1.0.0"));
    toml_access::limit_reader_for_tests(300, 0);
    ModPackageManager m(root);
    std::string error;
    const uint64_t before = toml_reader::readings_started();
    EXPECT_TRUE(m.scan(&error)) << error;
    EXPECT_EQ(toml_reader::readings_started() - before, 3u);
    EXPECT_EQ(m.packages.size(), 3u);
    for (const char* id : {"p0", "p2", "p4"})
        EXPECT_EQ(m.packages.count(id), 1u) << id;
    const std::string p1 = (root / "packages/p1/1.0.0/manifest.toml").string();
    const std::string p3 = (root / "packages/p3/1.0.0/manifest.toml").string();
    ASSERT_EQ(m.refused.count("p1"), 1u);
    ASSERT_EQ(m.refused.count("p3"), 1u);
    EXPECT_EQ(m.refused.at("p1").at("1.0.0"), p1 + ": the TOML reader crashed (signal 11)");
    EXPECT_EQ(m.refused.at("p3").at("1.0.0"), p3 + ": the TOML reader took longer than 0.3 s of processor time");
}

}  // namespace
