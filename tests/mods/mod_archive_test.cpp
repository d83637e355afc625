// The mod archive installer: archives made with zlib's raw deflate and
// hand-patched headers are installed or refused with their messages, and no
// refusal leaves a staging folder or a package behind.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <zlib.h>

#include "case_names.h"
#include "child_wait.h"
#include "deflate_streams.h"
#include "held_by_child.h"
#include "mods/mod_packages.h"
#include "mods_folder.h"
#include "platform/fs.h"
#include "zip_builder.h"

using namespace KestrovanV4;
using namespace modtest;
using kvtest::ZipEntry;

namespace {

// The tests build ZIP images in memory, write them to one archive path and hand that path to
// install_archive. They then read the result from three places: the folder tree under mods, the
// manager's packages map and the error text. The small builders make entries, package_entries puts
// a valid manifest and payload in front of them, and zip turns the list into bytes. Tests of
// broken archives start from the same valid package and change one thing, so the expected message
// points to that change. Two groups also use a second process, because holding and sweeping
// staging folders only matters between processes.
const std::string kPayload = "overlay payload bytes";

// The overlay's sha256 is computed from kPayload, and its file path is the name package_entries
// gives the payload. Change either side alone and the manifest no longer describes the archive. Id
// and version also decide the folder the tests look in, packages/arc.pkg/1.0.0 by default.
std::string package_manifest(const std::string& version = "1.0.0", const std::string& id = "arc.pkg")
{
    return manifest(id, version,
                    feature("main", true) +
                        "[[overlay]]\nfeature = \"main\"\ntarget = \"disc_user\"\noffset = 4096\nfile = "
                        "\"data/payload.bin\"\nsha256 = " +
                        q(fingerprint_text(kPayload)) + "\n");
}

// Method 0 keeps the data uncompressed, so a byte of the payload can be found and changed in the
// image at a known offset. The name is passed on as given, which lets the refusal cases use
// absolute, empty or non-UTF-8 names.
ZipEntry stored(const std::string& name, const std::string& data)
{
    ZipEntry e;
    e.name = name;
    e.data = data;
    e.method = 0;
    return e;
}

// The method stays at ZipEntry's default, and codes chooses between DEFLATE's fixed and dynamic
// Huffman codes, so that both kinds of block reach the installer.
ZipEntry deflated(const std::string& name, const std::string& data, kvtest::ZipCodes codes = kvtest::ZipCodes::dynamic)
{
    ZipEntry e;
    e.name = name;
    e.data = data;
    e.codes = codes;
    return e;
}

// The manifest and its payload, then extra.
std::vector<ZipEntry> package_entries(std::vector<ZipEntry> extra = {}, const std::string& version = "1.0.0")
{
    // The order matters to the patched cases, which address entries by index: 0 is the manifest, 1
    // the payload, and extra entries start at 2.
    std::vector<ZipEntry> entries = {deflated("manifest.toml", package_manifest(version)),
                                     stored("data/payload.bin", kPayload)};
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

std::string zip(const std::vector<ZipEntry>& entries, const std::string& comment = "")
{
    return kvtest::build_zip(entries, comment).bytes;
}

// CRC-32 over the whole archive, not over one entry. StagingLeftovers uses it to work out the
// staging folder's name before the install runs.
uint32_t zlib_crc(const std::string& bytes)
{
    return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
}

class Install : public ModsFolder {
protected:
    fs::path mods() const { return root / "mods"; }
    fs::path archive() const { return root / "in.psxmod"; }

    // Every call overwrites the same in.psxmod, so two installs in one test differ only by their
    // bytes. The out parameters may be null, and they stand here in another order than in
    // install_archive: error comes first because most tests want only that.
    bool install(const std::string& bytes, std::string* error = nullptr, std::string* id = nullptr,
                 std::string* version = nullptr)
    {
        kvtest::write_bytes(archive().string(), bytes);
        return m.install_archive(archive(), id, version, error);
    }

    // Nothing of an install is left in the staging folder.
    void expect_no_staging() const
    {
        // A refusal may come before the staging root is made, so a missing folder passes as well
        // as an empty one.
        if (fs::exists(mods() / ".staging")) {
            EXPECT_TRUE(kvtest::list_dir((mods() / ".staging").string()).empty());
        }
    }

    void SetUp() override
    {
        // The base set-up comes first because mods() is built from root, which belongs to the base
        // fixture.
        ModsFolder::SetUp();
        m.set_root(mods());
    }

    ModPackageManager m;
};

TEST_F(Install, UnpacksEveryKindOfEntry)
{
    const std::string text = "text that repeats, text that repeats, text that repeats\n";
    ZipEntry hand;
    hand.name = "hand.bin";
    hand.data = "abbbb";
    // raw holds the compressed bytes and data what they must unpack to. The block has a single
    // distance code of one bit, so half of the distance code space is unused; DEFLATE allows that
    // for one code, and a decoder that insists on complete codes would refuse the entry.
    hand.raw = one_distance_code_stream();
    ZipEntry after_empty;
    after_empty.name = "after-empty.txt";
    after_empty.data = text;
    // The first block is not final and has length 0, so the decoder must go on to the next block
    // instead of taking an empty block for the end. The text itself sits in the fixed-code block
    // that follows.
    after_empty.raw = after_empty_stored_block(kvtest::raw_deflate(text, 6, kvtest::ZipCodes::fixed));
    ZipEntry folder;
    // The trailing slash is what makes this entry a folder; it has no data.
    folder.name = "empty-folder/";
    folder.method = 0;
    const std::string bytes = zip(
        package_entries({deflated("fixed.txt", text, kvtest::ZipCodes::fixed), deflated("dynamic.txt", text), hand,
                         after_empty, folder, stored("empty.bin", ""), deflated("empty-deflated.bin", ""),
                         stored("dir\\file.bin", "backslash"), stored("a/./b", "first"), stored("c//d", "second")}));
    std::string error, id, version;
    ASSERT_TRUE(install(bytes, &error, &id, &version)) << error;
    EXPECT_EQ(id, "arc.pkg");
    EXPECT_EQ(version, "1.0.0");

    const fs::path dest = mods() / "packages/arc.pkg/1.0.0";
    auto content = [&](const char* name) { return kvtest::read_file((dest / name).string()); };
    EXPECT_EQ(content("manifest.toml"), package_manifest());
    EXPECT_EQ(content("data/payload.bin"), kPayload);
    EXPECT_EQ(content("fixed.txt"), text);
    EXPECT_EQ(content("dynamic.txt"), text);
    EXPECT_EQ(content("hand.bin"), "abbbb");
    EXPECT_EQ(content("after-empty.txt"), text);
    EXPECT_TRUE(fs::is_directory(dest / "empty-folder"));
    EXPECT_TRUE(fs::is_regular_file(dest / "empty.bin"));
    EXPECT_EQ(fs::file_size(dest / "empty-deflated.bin"), 0u);
    // Names are normalised before they become paths: a backslash counts as a separator, and "."
    // and empty parts drop out, so dir\file.bin, a/./b and c//d land at dir/file.bin, a/b and c/d.
    EXPECT_EQ(content("dir/file.bin"), "backslash");
    EXPECT_EQ(content("a/b"), "first");
    EXPECT_EQ(content("c/d"), "second");
    // The listing must hold b alone, so nothing was made for the "." part of a/./b.
    EXPECT_EQ(kvtest::list_dir((dest / "a").string()), std::vector<std::string>{"b"});

    ASSERT_EQ(m.packages.count("arc.pkg"), 1u);
    const ModPackage& p = m.packages.at("arc.pkg").at("1.0.0");
    EXPECT_EQ(p.directory, dest);
    // The payload paths follow the package to its place.
    ASSERT_EQ(p.overlays.size(), 1u);
    EXPECT_EQ(p.overlays[0].file, dest / "data/payload.bin");
    EXPECT_TRUE(fs::is_regular_file(p.overlays[0].file));
    // The staging root stays, empty; selections are not touched.
    EXPECT_TRUE(fs::is_directory(mods() / ".staging"));
    expect_no_staging();
    EXPECT_TRUE(m.selections.empty());
    // A scan finds the same package.
    ModPackageManager again(mods());
    ASSERT_TRUE(again.scan(&error)) << error;
    EXPECT_EQ(again.packages.at("arc.pkg").at("1.0.0").overlays[0].file, p.overlays[0].file);
}

TEST_F(Install, FindsTheEndRecordBehindTheLongestComment)
{
    // The comment length is a 16-bit field, so 65535 is its largest value. With the 22 bytes of
    // the end record, the search has to reach 65557 bytes back from the end of the file. The
    // JunkTail case adds 65536 bytes, one more than a comment can explain, and is refused.
    std::string error;
    EXPECT_TRUE(install(zip(package_entries(), std::string(65535, 'c')), &error)) << error;
}

TEST_F(Install, AnInstalledVersionIsNeverReplaced)
{
    std::string error;
    ASSERT_TRUE(install(zip(package_entries({stored("note.txt", "first")})), &error)) << error;
    // The same archive again is refused too: equal content does not turn a second install into a
    // success.
    EXPECT_FALSE(install(zip(package_entries({stored("note.txt", "first")})), &error));
    EXPECT_EQ(error, "package version is already installed");
    // Other content gives the archive another checksum and so another staging name. The refusal
    // must therefore come from the installed version, not from a clash in the staging folder.
    EXPECT_FALSE(install(zip(package_entries({stored("note.txt", "other content")})), &error));
    EXPECT_EQ(error, "package version is already installed");
    EXPECT_EQ(kvtest::read_file((mods() / "packages/arc.pkg/1.0.0/note.txt").string()), "first");
    expect_no_staging();
    // Another version installs beside it.
    ASSERT_TRUE(install(zip(package_entries({}, "1.1.0")), &error)) << error;
    EXPECT_EQ(m.packages.at("arc.pkg").size(), 2u);
}

// What stands at the staging folder of the same archive: one that an
// install in another process holds, or that is no folder, blocks it; one
// whose install was killed (nobody holds it) is removed and the install
// goes on.
struct LeftoverCase {
    const char* name;
    // Puts it at the staging path; the holder, when one, stays alive
    // through the install.
    std::function<void(const fs::path& staging, std::unique_ptr<kvtest::HeldByChild>& holder)> make;
    // True when the install must be refused and the leftover stay where it is; false when the
    // leftover must be cleared and the install succeed.
    bool blocks;
};

// GoogleTest finds this overload by argument lookup and prints the case's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

// The staging folder as an install makes it, with a partial file, held by
// a child process.
std::unique_ptr<kvtest::HeldByChild> held_staging(const fs::path& staging)
{
    // The child opens the parent by path and creates the staging folder relative to it, so the
    // parent has to exist before the child starts.
    fs::create_directories(staging.parent_path());
    const std::string parent = staging.parent_path().string(), name = staging.filename().string();
    // The strings are captured by value, so the lambda does not depend on this function's locals.
    // Each step runs only if the one before gave a descriptor, and the result is true only when
    // the partial file was written in full. No descriptor is closed here, so closing them is left
    // to the end of the child.
    return std::make_unique<kvtest::HeldByChild>([parent, name] {
        const int dir = platform_dir_open(parent.c_str());
        const int held = dir >= 0 ? platform_create_held_dir_at(dir, name.c_str()) : -1;
        const int file = held >= 0 ? platform_file_create_at(held, "partial.bin", 0) : -1;
        return file >= 0 && platform_fd_write_all(file, "partial", 7) == 0;
    });
}

class StagingLeftovers : public Install, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(StagingLeftovers, BlockTheSameArchiveOnlyWhileHeld)
{
    const LeftoverCase& c = GetParam();
    const std::string bytes = zip(package_entries());
    // The name is "install-" and the decimal CRC-32 of the archive. It must be computed from the
    // very bytes installed below, or the leftover would stand at a path the install never uses.
    const fs::path leftover = mods() / ".staging" / ("install-" + std::to_string(zlib_crc(bytes)));
    // Declared in the test body so that the child outlives the install; a holder local to make
    // would be gone before the install began.
    std::unique_ptr<kvtest::HeldByChild> holder;
    c.make(leftover, holder);
    std::string error;
    if (c.blocks) {
        EXPECT_FALSE(install(bytes, &error));
        EXPECT_EQ(error, "install staging path already exists; remove " + leftover.string());
        // symlink_status looks at the link itself. A plain exists would follow it and report on
        // the target folder instead.
        EXPECT_TRUE(fs::exists(fs::symlink_status(leftover)));
        EXPECT_FALSE(fs::exists(mods() / "packages"));
    } else {
        ASSERT_TRUE(install(bytes, &error)) << error;
        EXPECT_EQ(kvtest::read_file((mods() / "packages/arc.pkg/1.0.0/data/payload.bin").string()), kPayload);
        // held_staging puts partial.bin at the top of the folder, so finding it in the package
        // would mean that the old staging folder was reused instead of removed.
        EXPECT_FALSE(fs::exists(mods() / "packages/arc.pkg/1.0.0/partial.bin"));
        expect_no_staging();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StagingLeftovers,
    ::testing::Values(
        LeftoverCase{"held_by_a_live_install",
                     [](const fs::path& staging, std::unique_ptr<kvtest::HeldByChild>& holder) {
                         holder = held_staging(staging);
                         // The child must have the folder before the install starts; otherwise the
                         // install would find nothing in its way.
                         ASSERT_TRUE(holder->held());
                     },
                     true},
        LeftoverCase{"left_by_a_killed_install",
                     [](const fs::path& staging, std::unique_ptr<kvtest::HeldByChild>& holder) {
                         holder = held_staging(staging);
                         ASSERT_TRUE(holder->held());
                         // Killing the child leaves the folder and partial.bin on disk with nobody
                         // holding them, which is the state after an install that died half way.
                         holder->kill();
                     },
                     false},
        LeftoverCase{"folder_nobody_holds",
                     [](const fs::path& staging, std::unique_ptr<kvtest::HeldByChild>&) {
                         // The file sits one folder deep, so clearing the leftover has to be
                         // recursive; removing an empty folder would not do.
                         write_text(staging / "deep/partial.bin", "x");
                     },
                     false},
        LeftoverCase{"file_in_its_place",
                     [](const fs::path& staging, std::unique_ptr<kvtest::HeldByChild>&) {
                         write_text(staging, "not a folder");
                     },
                     true},
        LeftoverCase{"link_to_a_folder_in_its_place",
                     [](const fs::path& staging, std::unique_ptr<kvtest::HeldByChild>&) {
                         // The staging path is root/mods/.staging/install-N. Three steps up lead
                         // to root, so the link's target lies outside the mods folder.
                         const fs::path elsewhere = staging.parent_path().parent_path().parent_path() / "elsewhere";
                         write_text(elsewhere / "keep.bin", "keep");
                         fs::create_directories(staging.parent_path());
                         // The link leads to a real folder with a file in it, so a check that
                         // follows links would take it for an ordinary leftover. The install must
                         // refuse and leave the link in place.
                         fs::create_directory_symlink(elsewhere, staging);
                     },
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

// An install under way holds its staging folder: another process sweeping
// the staging folders all the while (as every start does) never takes it.
TEST_F(Install, AnInstallUnderWayIsNeverSwept)
{
    std::vector<ZipEntry> extra;
    // 64 files of 1 MiB keep the installer busy long enough for sweeps to fall into the middle of
    // its work, and stay well below the 256 MiB limit. The fill letter changes with the index, so
    // neighbouring files differ.
    for (int i = 0; i < 64; ++i)
        extra.push_back(stored("data/big" + std::to_string(i) + ".bin", std::string(1u << 20, char('a' + i % 26))));
    kvtest::write_bytes(archive().string(), zip(package_entries(extra)));
    // Pending stdio output is written before the fork; otherwise the child would start with its
    // own copy of the buffers.
    std::fflush(nullptr);
    const pid_t installer = fork();
    ASSERT_GE(installer, 0);
    if (installer == 0) {
        std::string error;
        const bool ok = m.install_archive(archive(), nullptr, nullptr, &error);
        if (!ok)
            std::fprintf(stderr, "install: %s\n", error.c_str());
        // _exit leaves without running destructors, exit handlers or the rest of the test program,
        // so the child does not tear down the fixture's folder while the parent still uses it.
        _exit(ok ? 0 : 1);
    }
    // The install happens in the child's copy of m, so the parent's m never learns of it. The
    // sweeps use a manager of their own on the same folder.
    ModPackageManager sweeper(mods());
    int status = 0;
    uint64_t sweeps = 0;
    const auto until = std::chrono::steady_clock::now() + kvtest::kChildSafety;
    // With WNOHANG, waitpid gives 0 while the child runs. Any other result ends the loop, and the
    // child's exit status is then in status.
    while (waitpid(installer, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            // An installer that hangs is killed and then waited for, so no zombie stays. Its
            // status then shows a signal instead of an exit, and the assertion after the loop
            // fails.
            kill(installer, SIGKILL);
            waitpid(installer, &status, 0);
            break;
        }
        sweeper.remove_abandoned_installs();
        ++sweeps;
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "after " << sweeps << " sweeps";
    // big63.bin is the last entry, so its full content shows that the install ran to the end. Its
    // letter is 'a' + 11, since 63 % 26 is 11, which gives 'l'.
    EXPECT_EQ(kvtest::read_file((mods() / "packages/arc.pkg/1.0.0/data/big63.bin").string()),
              std::string(1u << 20, char('a' + 63 % 26)));
    expect_no_staging();
}

// A version is one folder name: its free pre-release text must not lead the
// package (and a later removal) out of the mods folder.
TEST_F(Install, UnsafeVersionsAreRefusedBeforeAnythingIsCreated)
{
    // version passes through two readers, C++ and then TOML: four backslashes in the source are
    // two in the manifest and one in the value. shown is the value as the message prints it, with
    // control characters as \x01.
    struct Case {
        std::string version;  // as TOML text
        std::string shown;
    };
    // From mods/packages/arc.pkg/1.0.0-x the four ".." parts climb to arc.pkg, packages, mods and
    // root, so the first version would end at root/anything. The last version has 6 + 250 = 256
    // characters, one more than the 255 bytes common file systems allow for a name.
    for (const Case& c : {Case{"1.0.0-x/../../../../anything", "1.0.0-x/../../../../anything"},
                          Case{"1.0.0-x\\\\..", "1.0.0-x\\.."}, Case{"1.0.0-a\\u0001", "1.0.0-a\\x01"},
                          Case{"1.0.0-" + std::string(250, 'a'), "1.0.0-" + std::string(250, 'a')}}) {
        std::string error;
        EXPECT_FALSE(install(zip({deflated("manifest.toml", manifest("arc.pkg", c.version))}), &error));
        EXPECT_EQ(error, "unsafe package version: " + c.shown);
        EXPECT_FALSE(fs::exists(mods() / "packages"));
        EXPECT_FALSE(fs::exists(root / "anything"));
        EXPECT_FALSE(fs::exists(mods() / "anything"));
        expect_no_staging();
    }
}

TEST_F(Install, AMissingArchiveCannotBeOpened)
{
    std::string error;
    // Called directly, because the install helper would first write an archive. The failure has to
    // come before the mods folder is made.
    EXPECT_FALSE(m.install_archive(root / "missing.psxmod", nullptr, nullptr, &error));
    EXPECT_EQ(error, "cannot open " + (root / "missing.psxmod").string());
    EXPECT_FALSE(fs::exists(mods()));
}

// ---------------------------------------------------------------- refusals

struct Refusal {
    const char* name;
    // Runs inside the test, not when the table is built, so a large archive is only made for the
    // case that needs it.
    std::function<std::string()> make;
    std::string message;
    bool prefix = false;  // only the start of the message is fixed
};

void PrintTo(const Refusal& c, std::ostream* os)
{
    *os << c.name;
}

class Refusals : public Install, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, LeaveNothingBehind)
{
    // The markers show that a refusal leaves the caller's id and version alone, even when the
    // manifest had already been read.
    std::string error, id = "untouched", version = "untouched";
    EXPECT_FALSE(install(GetParam().make(), &error, &id, &version));
    if (GetParam().prefix)
        EXPECT_EQ(error.compare(0, GetParam().message.size(), GetParam().message), 0) << error;
    else
        EXPECT_EQ(error, GetParam().message);
    EXPECT_EQ(id, "untouched");
    EXPECT_EQ(version, "untouched");
    expect_no_staging();
    EXPECT_FALSE(fs::exists(mods() / "packages"));
    EXPECT_TRUE(m.packages.empty());
}

// The image of the package entries with a patch applied.
std::function<std::string()> patched(std::function<void(kvtest::ZipImage&)> patch, std::vector<ZipEntry> extra = {})
{
    // Both arguments are captured by value because the returned function runs long after this
    // call. The patch works on the finished image, at the offsets the builder recorded, so the
    // rest of the archive stays valid.
    return [patch, extra] {
        kvtest::ZipImage img = kvtest::build_zip(package_entries(extra));
        patch(img);
        return img.bytes;
    };
}

// The list is used as it is, without the valid package in front, for archives whose root manifest
// is missing.
std::function<std::string()> entries(std::vector<ZipEntry> list)
{
    return [list] { return zip(list); };
}

std::function<std::string()> with(std::vector<ZipEntry> extra)
{
    return [extra] { return zip(package_entries(extra)); };
}

// Changes the size the headers claim and leaves the data alone, so limits can be tested without
// large files. Two entries of 0x08000000 claim exactly 0x10000000, the 256 MiB limit; the manifest
// and payload before them push the sum over it.
ZipEntry sized(ZipEntry e, uint32_t uncompressed)
{
    e.uncompressed_size = uncompressed;
    return e;
}

// Bit 0 of a ZIP entry's flags marks it as encrypted, so a flags value of 1 is enough for the
// Encrypted case; the data stays plain.
ZipEntry flagged(ZipEntry e, uint16_t flags)
{
    e.flags = flags;
    return e;
}

// raw is set so that the data goes in as it stands whatever the method says. Method 8 then labels
// bytes as DEFLATE that are not. The copy is taken from data, so data must be filled in first.
ZipEntry method(ZipEntry e, uint16_t m)
{
    e.method = m;
    e.raw = e.data;
    return e;
}

// n counts the manifest and payload too, so many_entries(4097) gives 4097 directory records, one
// above the limit of 4096.
std::vector<ZipEntry> many_entries(int n)
{
    std::vector<ZipEntry> list = package_entries();
    for (int i = static_cast<int>(list.size()); i < n; i++)
        list.push_back(stored("f" + std::to_string(i), ""));
    return list;
}

// 43 bytes long, so the two inflate cases that are off by one claim 42 and 44 bytes for a stream
// that makes 43.
const std::string kText = "some text to deflate, some text to deflate\n";

// The package, then files that each sit in `depth` folders of their own,
// up to n entries.
std::vector<ZipEntry> folders_each(int depth, int n)
{
    std::vector<ZipEntry> list = package_entries();
    for (int i = static_cast<int>(list.size()); i < n; i++) {
        std::string name;
        // The entry's index is part of every folder name, so no two entries share a folder: entry
        // 2 at depth 2 is d2_0/d2_1/f. At n = 4096 that makes 4094 * 2 = 8188 folders, while the
        // number of entries is still allowed.
        for (int d = 0; d < depth; d++)
            name += "d" + std::to_string(i) + "_" + std::to_string(d) + "/";
        list.push_back(stored(name + "f", ""));
    }
    return list;
}

// The patches write at fixed offsets. In the end record, 10 is the entry count, 12 the directory's
// size and 16 its offset. In a directory record, 20 and 24 are the compressed and uncompressed
// sizes, 28 the name length and 42 the local offset. A local header has its extra length at 28 and
// 30 bytes before the name, so FlippedStoredByte, at 30 + 8 + 3, skips the header and the name
// flip.bin and hits the '3'. TooShort is 21 bytes because an end record alone needs 22.
INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(
        Refusal{"TooShort", [] { return std::string(21, 'P'); }, "not a ZIP archive"},
        Refusal{"NoEntries", entries({}), "archive root does not contain manifest.toml"},
        Refusal{"JunkTail", [] { return zip(package_entries()) + std::string(65536, 'j'); },
                "ZIP end record is missing"},
        Refusal{"TooManyEntries", [] { return zip(many_entries(4097)); }, "ZIP central directory is invalid"},
        Refusal{"DirectoryPastTheEnd", patched([](kvtest::ZipImage& i) {
                    // A directory as large as the whole file cannot fit behind the entries that
                    // come before it.
                    kvtest::put32(i.bytes, i.end_offset + 12, uint32_t(i.bytes.size()));
                }),
                "ZIP central directory is invalid"},
        // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits.
        Refusal{"DirectoryOffsetWraps", patched([](kvtest::ZipImage& i) {
                    kvtest::put32(i.bytes, i.end_offset + 12, 0x20);
                    kvtest::put32(i.bytes, i.end_offset + 16, 0xFFFFFFF0u);
                }),
                "ZIP central directory is invalid"},
        Refusal{"CentralSignature", patched([](kvtest::ZipImage& i) { i.bytes[i.central_offsets[1]] = 'X'; }),
                "ZIP entry record is invalid"},
        Refusal{"MoreEntriesThanRecords",
                patched([](kvtest::ZipImage& i) { kvtest::put16(i.bytes, i.end_offset + 10, 3); }),
                "ZIP entry record is invalid"},
        Refusal{"Encrypted", with({flagged(stored("secret.bin", "x"), 1)}), "encrypted ZIP entries are not supported"},
        Refusal{"Method12", with({method(stored("bz.bin", "x"), 12)}), "ZIP compression method is not supported"},
        Refusal{"NameTruncated",
                patched([](kvtest::ZipImage& i) { kvtest::put16(i.bytes, i.central_offsets[1] + 28, 0xFFFF); }),
                "ZIP entry name is truncated"},
        Refusal{"ParentName", with({stored("../evil", "x")}), "unsafe ZIP path: ../evil"},
        Refusal{"AbsoluteName", with({stored("/abs", "x")}), "unsafe ZIP path: /abs"},
        Refusal{"BackslashAbsolute", with({stored("\\abs", "x")}), "unsafe ZIP path: /abs"},
        Refusal{"DriveName", with({stored("D:x", "x")}), "unsafe ZIP path: D:x"},
        Refusal{"NameEndingInParent", with({stored("a/..", "x")}), "unsafe ZIP path: a/.."},
        Refusal{"FolderUp", with({stored("a/../", "")}), "unsafe ZIP path: a/../"},
        Refusal{"EmptyName", with({stored("", "x")}), "unsafe ZIP path: "},
        Refusal{"NulInName", with({stored(std::string("a\0b", 3), "x")}), "unsafe ZIP path: a\\x00b"},
        Refusal{"ControlInName", with({stored("a\x1b[2Jb", "x")}), "unsafe ZIP path: a\\x1B[2Jb"},
        Refusal{"NameNotUtf8", with({stored("caf\xE9.bin", "x")}), "unsafe ZIP path: caf\\xE9.bin"},
        Refusal{"ExpandedTooLarge", with({sized(stored("big.bin", "x"), 0x10000001)}),
                "expanded archive exceeds the size limit"},
        Refusal{"ExpandedSumTooLarge",
                with({sized(stored("big1.bin", "x"), 0x08000000), sized(stored("big2.bin", "x"), 0x08000000)}),
                "expanded archive exceeds the size limit"},
        Refusal{"ManifestInAFolder", entries({deflated("pkg/manifest.toml", package_manifest())}),
                "archive root does not contain manifest.toml"},
        Refusal{"ManifestAsFolder", entries({stored("manifest.toml/", "")}),
                "archive root does not contain manifest.toml"},
        Refusal{"LocalSignature", patched([](kvtest::ZipImage& i) { i.bytes[i.local_offsets[1]] = 'X'; }),
                "ZIP local entry is invalid"},
        Refusal{"LocalOffsetPastTheEnd",
                patched([](kvtest::ZipImage& i) { kvtest::put32(i.bytes, i.central_offsets[1] + 42, 0xFFFFFFFFu); }),
                "ZIP local entry is invalid"},
        Refusal{"LocalExtraPastTheEnd",
                patched([](kvtest::ZipImage& i) { kvtest::put16(i.bytes, i.local_offsets[1] + 28, 0xFFFF); }),
                "ZIP entry payload is invalid"},
        Refusal{"PayloadPastTheEnd", patched([](kvtest::ZipImage& i) {
                    kvtest::put32(i.bytes, i.central_offsets[1] + 20, 0xFFFFFFF0u);
                    // A small uncompressed size keeps the total below the expansion limit, so that
                    // check does not answer first. The sizes now differ as well, yet the message
                    // must be about the payload's bounds.
                    kvtest::put32(i.bytes, i.central_offsets[1] + 24, 0x10);
                }),
                "ZIP entry payload is invalid"},
        Refusal{"StoredSizesDiffer", with({sized(stored("s.bin", "abc"), 4)}),
                "stored ZIP entry has inconsistent size"},
        Refusal{"InflatesOneByteMore", with({sized(deflated("d.txt", kText), uint32_t(kText.size() - 1))}),
                "cannot inflate ZIP entry: d.txt"},
        Refusal{"InflatesOneByteLess", with({sized(deflated("d.txt", kText), uint32_t(kText.size() + 1))}),
                "cannot inflate ZIP entry: d.txt"},
        Refusal{"MoreThanDeflateCanMake", with({sized(deflated("d.txt", kText), 0x01000000)}),
                "cannot inflate ZIP entry: d.txt"},
        Refusal{"NotDeflate", with({method(stored("d.txt", std::string("\x07garbage", 8)), 8)}),
                "cannot inflate ZIP entry: d.txt"},
        Refusal{"FlippedStoredByte",
                patched([](kvtest::ZipImage& i) { i.bytes[i.local_offsets[2] + 30 + 8 + 3] ^= 0x20; },
                        {stored("flip.bin", "0123456789")}),
                "ZIP entry checksum failed: flip.bin"},
        Refusal{"WrongChecksum", with({[] {
                    ZipEntry e = deflated("d.txt", kText);
                    // The stream and both sizes stay right, so the entry inflates fully and only
                    // the checksum can refuse it.
                    e.crc = 1234;
                    return e;
                }()}),
                "ZIP entry checksum failed: d.txt"},
        // Two directory records naming one local entry, and a local entry
        // that starts inside the data of the one before it: the same bytes
        // would be unpacked twice.
        Refusal{"SharedLocalEntry", patched([](kvtest::ZipImage& i) {
                    // Record 2, copy.bin, now names the payload's local entry, so two records
                    // claim the same bytes. Only the start of the message is compared, which
                    // leaves the names in it open.
                    kvtest::put32(i.bytes, i.central_offsets[2] + 42, uint32_t(i.local_offsets[1]));
                }, {stored("copy.bin", std::string(4096, 'c'))}),
                "ZIP entries overlap: ", true},
        Refusal{"OverlappingEntries", patched([](kvtest::ZipImage& i) {
                    // copy.bin has 4096 bytes; claiming 4136 makes its data run 40 bytes on, into
                    // the local entry of tail.bin.
                    kvtest::put32(i.bytes, i.central_offsets[2] + 20, 4096 + 40);
                    // Both sizes change together, because a stored entry with unequal sizes is
                    // refused with another message.
                    kvtest::put32(i.bytes, i.central_offsets[2] + 24, 4096 + 40);
                }, {stored("copy.bin", std::string(4096, 'c')), stored("tail.bin", "t")}),
                "ZIP entries overlap: copy.bin and tail.bin"},
        Refusal{"FileUnderAFile", with({stored("x", "file"), stored("x/y", "below")}),
                "cannot create archive parent directory: ", true},
        Refusal{"FolderOverAFile", with({stored("x", "file"), stored("x/", "")}),
                "cannot create archive directory: ", true},
        Refusal{"FileOverAFolder", with({stored("x/", ""), stored("x", "file")}), "cannot extract archive entry: x"},
        // One name twice, however it is spelt: which copy would win is the
        // archiver's accident.
        Refusal{"DuplicateFile", with({stored("x", "one"), stored("x", "two")}), "duplicate ZIP entry: x"},
        Refusal{"DuplicateThroughDot", with({stored("x", "one"), stored("./x", "two")}), "duplicate ZIP entry: ./x"},
        Refusal{"DuplicateThroughEmptyPart", with({stored("a/./b", "one"), stored("a//b", "two")}),
                "duplicate ZIP entry: a//b"},
        Refusal{"DuplicateManifest", with({stored("./manifest.toml", "format_version = 1\n")}),
                "duplicate ZIP entry: ./manifest.toml"},
        Refusal{"DuplicateFolder", with({stored("f/", ""), stored("./f/", "")}), "duplicate ZIP entry: ./f/"},
        // Each name makes its own folders: 4096 entries of 2 folders each
        // would make 8192.
        Refusal{"TooManyFolders", [] { return zip(folders_each(2, 4096)); },
                "archive makes too many folders (more than 4096)"},
        // Each folder costs 4 KiB of the 256 MiB: data/ is one too many.
        Refusal{"FoldersCountAgainstTheSize", with({sized(stored("big.bin", "x"), 0x10000000 - 4096)}),
                "expanded archive exceeds the size limit"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(Install, ABrokenManifestGivesTheReadersMessage)
{
    std::string error;
    EXPECT_FALSE(install(zip({stored("manifest.toml", manifest("arc.pkg", "1.0.0", "", 9))}), &error));
    const std::string tail = "manifest.toml: unsupported format_version";
    // The message starts with a path, so only its end is compared. The length is asserted first:
    // with a shorter message the subtraction below would wrap and substr would throw.
    ASSERT_GE(error.size(), tail.size());
    EXPECT_EQ(error.substr(error.size() - tail.size()), tail);
    expect_no_staging();
}

}  // namespace
