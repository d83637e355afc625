// The setup host's jobs with real children: the fake generator through its
// progress protocol, BIOS adoption, the toolchain probe on the system's
// tools and on wrapper packs, repair, the zip install, the deferred
// rebuild helper started at relaunch, and the game-info fill.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <cstring>
#include <utility>
#include <vector>

#include <zlib.h>

#include "captured_output.h"
#include "case_names.h"
#include "child_wait.h"
#include "codegen_host_support.h"
#include "core_files.h"
#include "fake_dialog.h"
#include "platform/message_box.h"
#include "other_user.h"
#include "platform/process.h"
#include "test_files.h"
#include "zip_builder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kvcg::CodegenFixture;
using kvcg::exists;
using kvcg::slurp;
using kvcg::write_text;

struct Report {
    float fraction;
    std::string text;
};
std::vector<Report> g_reports;
void record(void*, float f, const char* t) { g_reports.push_back({f, t ? t : "(null)"}); }

bool reported(const char* text, float fraction)
{
    for (const Report& r : g_reports) {
        if (r.text == text && r.fraction == fraction)
            return true;
    }
    return false;
}

class Generate : public CodegenFixture {
protected:
    int run(const char* mode, std::string* err_out = nullptr)
    {
        if (mode)
            env_.set("KV_FAKE_GEN", mode);
        g_reports.clear();
        char out[1024] = "", err[512] = "";
        const int ok = host_prepare_generate(disc_.c_str(), out, sizeof out, err, sizeof err, record, nullptr);
        if (ok) {
            EXPECT_EQ(std::string(out), disc_);
        }
        if (err_out)
            *err_out = err;
        return ok;
    }
    std::string generate_line()
    {
        const std::string log = slurp(log_);
        const size_t at = log.rfind("generate|");
        return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
    }
    void SetUp() override
    {
        CodegenFixture::SetUp();
        disc_ = base_ + "/game.cue";
        write_text(disc_, "FILE\n");
        apply();
        ASSERT_EQ(g_ready, 1);
    }
    std::string disc_;
};

TEST_F(Generate, ProgressAndOutcomes)
{
    ASSERT_TRUE(run("ok"));
    EXPECT_TRUE(reported("Starting kestrovan generate…", 0.02f));
    EXPECT_TRUE(reported("decode", 0.25f));
    EXPECT_TRUE(reported("writing sources", -1.0f));
    EXPECT_TRUE(reported("Generate complete", 1.0f));
    EXPECT_EQ(generate_line(), "generate|--project-root|" + root_ + "|--config|" + root_ + "/game.toml|--disc|" +
                                   disc_ + "|--json-progress");
    EXPECT_EQ(slurp(root_ + "/disc.cfg"), disc_ + "\n");
    // A disc the caller has no room for is refused by name, never cut.
    {
        char small[8] = "", why[512] = "";
        EXPECT_EQ(host_prepare_generate(disc_.c_str(), small, sizeof small, why, sizeof why, nullptr, nullptr), 0);
        EXPECT_EQ(std::string(why), "Disc path " + disc_ + " is too long for the launcher (at most 7 bytes).");
    }

    std::string err;
    EXPECT_FALSE(run("wrongdump", &err));
    EXPECT_EQ(err, "Disc verification failed (wrong dump).");
    EXPECT_FALSE(run("traceback", &err));
    EXPECT_EQ(err, "kestrovan generate failed (exit 1): Traceback (most recent call last):");
    EXPECT_FALSE(run("silent", &err));
    EXPECT_EQ(err, "kestrovan generate failed (exit 2).");

    // The generator's toolchain becomes the host's first choice.
    const std::string pack = base_ + "/genpack";
    kvcg::make_pack(pack, "1.0.14");
    env_.set("KV_FAKE_TC_BIN", (pack + "/bin").c_str());
    ASSERT_TRUE(run("ok"));
    std::string bin;
    ASSERT_TRUE(resolve_toolchain_bin(bin));
    EXPECT_EQ(std::string(bin), pack + "/bin");
}

TEST_F(Generate, PreconditionsAndMissingWizardBios)
{
    char out[64], err[256];
    EXPECT_FALSE(host_prepare_generate("", out, sizeof out, err, sizeof err, nullptr, nullptr));
    EXPECT_STREQ(err, "No disc selected.");
    host_persist_setup(nullptr, nullptr, (base_ + "/b.bin").c_str()); // missing: none
    g_wizard_bios = "/gone/bios.bin";
    EXPECT_FALSE(host_prepare_generate(disc_.c_str(), out, sizeof out, err, sizeof err, nullptr, nullptr));
    EXPECT_STREQ(err, "Staged BIOS not found: /gone/bios.bin");
    g_ready = 0;
    EXPECT_FALSE(host_prepare_generate(disc_.c_str(), out, sizeof out, err, sizeof err, nullptr, nullptr));
    EXPECT_STREQ(err, "Local codegen tools are not available.");
}

std::vector<uint8_t> retail_bios()
{
    std::vector<uint8_t> b(524288 - 4);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = (uint8_t)(i * 13 + 1);
    kvtest::forge_crc32(b, 0x37157331u);
    return b;
}

TEST_F(Generate, RetailBiosNearTheProjectIsAdopted)
{
    std::vector<uint8_t> bios = retail_bios();
    // "bios" two levels above the project root.
    const std::string path = base_ + "/bios/scph-1001.bin";
    std::vector<uint8_t> wrong = bios;
    wrong[100] ^= 1;
    write_text(path, std::string(wrong.begin(), wrong.end()));
    ASSERT_TRUE(run("ok"));
    EXPECT_EQ(generate_line().find("--bios"), std::string::npos);

    kestrovan_codegen_host_reset();
    apply();
    write_text(path, std::string(bios.begin(), bios.end()));
    kvtest::CapturedStderr captured_err;
    ASSERT_TRUE(run("ok"));
    const std::string said = captured_err.text();
    EXPECT_NE(said.find("kestrovan-codegen: setup adopted retail BIOS " + path), std::string::npos) << said;
    EXPECT_NE(generate_line().find("|--bios|" + path + "|"), std::string::npos) << generate_line();
    EXPECT_EQ(slurp(root_ + "/bios.cfg"), path + "\n");
    EXPECT_EQ(std::string(g_wizard_bios), path);

    // An empty bios.cfg in the project means no retail BIOS.
    kestrovan_codegen_host_reset();
    apply();
    write_text(root_ + "/bios.cfg", "");
    unlink((base_ + "/cwd/bios.cfg").c_str());
    unlink((root_ + "/build-release/bios.cfg").c_str());
    ASSERT_TRUE(run("ok"));
    EXPECT_EQ(generate_line().find("--bios"), std::string::npos);
}

TEST_F(Generate, DiscSetIsRecordedFirst)
{
    const std::string script = root_ + "/kestrovan/tools/new_project_layout/update_disc_set.py";
    write_text(script,
               "import os, sys\nopen(os.environ['KV_FAKE_LOG'], 'a').write('discset|' + '|'.join(sys.argv[1:]) + "
               "'\\n')\nsys.exit(int(os.environ.get('KV_DISCSET_EXIT', '0')))\n");
    const char* discs[] = {"/d/1.cue", "/d/2.cue"};
    host_persist_setup_discs(nullptr, discs, 2, nullptr);
    ASSERT_TRUE(run("ok"));
    EXPECT_NE(slurp(log_).find("discset|--game-toml|" + root_ + "/game.toml|/d/1.cue|/d/2.cue\n"), std::string::npos);
    EXPECT_TRUE(reported("Recording the disc set…", 0.03f));
    env_.set("KV_DISCSET_EXIT", "4");
    ASSERT_TRUE(run("ok"));
    EXPECT_TRUE(reported("Could not record every disc — continuing with the boot disc.", 0.03f));
}

// A generator that exits but leaves something holding its output (a
// stray background job in its group, a daemon in a session of its own):
// the job ends with the generator, within the grace, and is judged by the
// generator's exit status and what it said. The holder would keep the pipe
// for 20 s.
struct HeldCase {
    const char* name;
    bool own_session;
    int exit_code;
    const char* error;  // null: the job succeeds
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class GeneratorLeavesAChild : public Generate, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(GeneratorLeavesAChild, JobEndsWithTheGenerator)
{
    const HeldCase& c = GetParam();
    const std::string pids = base_ + "/holder";
    // The generator is an sh script (sh stands in for Python): quick to
    // start however loaded the machine.
    write_text(root_ + "/kestrovan/kestrovan_cli.py",
               std::string(c.own_session ? "setsid " : "") +
                   "sh -c 'echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec " + kvtest::kHold + "' \"$KV_HOLDER\" &\n"
                   "while [ ! -e \"$KV_HOLDER\" ]; do sleep 0.01; done\n"
                   "echo '{\"event\":\"phase\",\"phase\":\"decode\",\"pct\":0.5}'\n"
                   "echo '{\"event\":\"error\",\"message\":\"checksum mismatch\"}' >&2\n"
                   "exit " + std::to_string(c.exit_code) + "\n");
    env_.set("TOVRAND_PYTHON", "/bin/sh");
    env_.set("KV_HOLDER", pids.c_str());
    const auto t0 = std::chrono::steady_clock::now();
    std::string err;
    const int ok = run(nullptr, &err);
    // Far below the minutes the holder keeps the output open, with room for
    // a loaded machine to start the shells.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    EXPECT_TRUE(reported("decode", 0.5f));
    if (c.error) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(err, c.error);
        EXPECT_FALSE(reported("Generate complete", 1.0f));
    } else {
        EXPECT_TRUE(ok) << err;
        EXPECT_TRUE(reported("Generate complete", 1.0f));
    }
    const pid_t held = kvtest::read_pid_file(pids);
    ASSERT_NE(held, 0);
    if (c.own_session) {
        EXPECT_TRUE(kvtest::process_runs(held)) << "out of the job's reach; the test ends it";
        EXPECT_TRUE(kvtest::end_process(held));
    } else {
        EXPECT_TRUE(kvtest::process_ends(held)) << "went with the generator's group";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GeneratorLeavesAChild,
    ::testing::Values(HeldCase{"SucceedsWithAChildInItsGroup", false, 0, nullptr},
                      HeldCase{"SucceedsWithADaemon", true, 0, nullptr},
                      HeldCase{"WrongDumpWithADaemon", true, 3, "Disc verification failed (wrong dump)."},
                      HeldCase{"FailsWithAChildInItsGroup", false, 2,
                               "kestrovan generate failed (exit 2): checksum mismatch"}),
    [](const ::testing::TestParamInfo<HeldCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- toolchain

TEST_F(CodegenFixture, HealthProbeLinksWithRealTools)
{
    EXPECT_EQ(toolchain_bin_is_healthy("/usr/bin"), 1);
    const std::string good = base_ + "/good", lld = base_ + "/lld", bad = base_ + "/bad";
    kvcg::make_pack(good, "1.0.14");
    kvcg::make_pack(lld, "1.0.14", false, "lld");
    kvcg::make_pack(bad, "1.0.14", true);
    EXPECT_EQ(toolchain_bin_is_healthy((good + "/bin").c_str()), 1);
    EXPECT_EQ(toolchain_bin_is_healthy((lld + "/bin").c_str()), 1);
    EXPECT_EQ(toolchain_bin_is_healthy((bad + "/bin").c_str()), 0);
    unlink((good + "/bin/ld.lld").c_str());
    EXPECT_EQ(toolchain_bin_is_healthy((good + "/bin").c_str()), 0);
    EXPECT_EQ(cmake_path_runs("/nonexistent/cmake"), 0);
}

TEST_F(CodegenFixture, ReadinessMovesABrokenCachePackAsideButNeverAForeignOne)
{
    apply();
    const std::string cache = base_ + "/cache";
    env_.set("TOVRAND_TOOLCHAIN_CACHE", cache.c_str());
    kvcg::make_pack(cache + "/1.0.14", "1.0.14", true);
    mkdir_p((cache + "/1.0.14.broken/old").c_str());
    write_text(cache + "/1.0.14.broken/tovrand-toolchain.json", "{\"version\":\"1.0.13\"}");
    write_project_toolchain_stamp((cache + "/1.0.14/bin").c_str());
    // Ready afterwards on the system's tools.
    EXPECT_EQ(host_toolchain_is_ready(), 1);
    EXPECT_FALSE(exists(cache + "/1.0.14"));
    EXPECT_TRUE(exists(cache + "/1.0.14.broken/bin/clang"));
    EXPECT_FALSE(exists(cache + "/1.0.14.broken/old"));
    EXPECT_FALSE(exists(root_ + "/toolchain/.kestrovan-bin"));

    // A failing pack named by TOOLCHAIN_DIR stays where it is.
    kestrovan_codegen_host_reset();
    apply();
    const std::string foreign = base_ + "/mine";
    kvcg::make_pack(foreign, "1.0.14", true);
    env_.set("TOOLCHAIN_DIR", foreign.c_str());
    host_toolchain_is_ready();
    EXPECT_TRUE(exists(foreign + "/bin/clang"));
    EXPECT_FALSE(exists(foreign + ".broken"));
    EXPECT_STREQ(host_toolchain_repair_note(),
                 "Portable toolchain is installed but cannot compile/link (path or library error). Redownload the "
                 "latest pack.");
}

TEST_F(CodegenFixture, HealingRemovesADanglingLatest)
{
    apply();
    const std::string cache = base_ + "/cache";
    env_.set("TOVRAND_TOOLCHAIN_CACHE", cache.c_str());
    mkdir_p(cache.c_str());
    ASSERT_EQ(symlink((cache + "/gone").c_str(), (cache + "/latest").c_str()), 0);
    host_toolchain_is_ready();
    EXPECT_FALSE(exists(cache + "/latest"));
    EXPECT_STREQ(host_toolchain_repair_note(),
                 "Removed a broken portable toolchain cache (compiler/linker failed a smoke test). Download the "
                 "latest pack to continue.");
    const char* leaves[][2] = {{"/c/latest", "1"}, {"/c/latest/", "1"}, {"/c/latest/bin", "1"},
                               {"/c/latestx", "0"}, {"/c/1.0/bin", "0"}, {"latest\\bin", "1"}};
    for (auto& l : leaves)
        EXPECT_EQ(path_is_toolchain_latest_leaf(l[0]), l[1][0] - '0') << l[0];
}

// The health probe builds in the temporary folder. Where it cannot make a
// folder there (TMPDIR names one that is gone), it judges nothing: the
// installed pack and its "latest" stay, nothing is ready, and the page's
// note and standard error say why. A TMPDIR of any length the system opens
// serves. A pack that really fails is repaired, and that is said too.
struct ProbePlaceCase {
    const char* name;
    enum Tmp { Normal, Long568, Missing } tmp;
    bool pack_fails;
    bool ready;
    bool kept;           // the pack and "latest" are where they were
    const char* note;    // the start of the repair note; null: none
    const char* said;    // a line standard error holds; null: nothing said
};

void PrintTo(const ProbePlaceCase& c, std::ostream* os) { *os << c.name; }

class ProbePlace : public CodegenFixture, public ::testing::WithParamInterface<ProbePlaceCase> {};

TEST_P(ProbePlace, JudgesAPackOnlyWhenItCanRun)
{
    const ProbePlaceCase& c = GetParam();
    apply();
    const std::string cache = base_ + "/cache", pack = cache + "/v9.9.9";
    env_.set("TOVRAND_TOOLCHAIN_CACHE", cache.c_str());
    kvcg::make_pack(pack, "9.9.9", c.pack_fails);
    ASSERT_EQ(symlink(pack.c_str(), (cache + "/latest").c_str()), 0);
    // Only the pack: the system's own tools would serve where it goes.
    env_.set("PATH", "/nonexistent");
    std::string tmp = base_ + "/temporary";
    if (c.tmp == ProbePlaceCase::Long568)
        tmp = kvtest::long_folder_path(base_, 568);
    else if (c.tmp == ProbePlaceCase::Normal)
        mkdir_p(tmp.c_str());
    ASSERT_EQ(c.tmp != ProbePlaceCase::Long568 || tmp.size() == 568u, true) << tmp;
    env_.set("TMPDIR", tmp.c_str());
    kvtest::CapturedStderr captured_err;
    const int ready = host_toolchain_is_ready();
    const std::string err = captured_err.text();
    env_.set("PATH", nullptr);
    EXPECT_EQ(ready, c.ready ? 1 : 0) << err;
    EXPECT_EQ(exists(cache + "/latest"), c.kept) << err;
    EXPECT_EQ(exists(pack + "/bin/clang"), c.kept) << err;
    if (!c.kept) {
        EXPECT_TRUE(exists(pack + ".broken/bin/clang") || !exists(pack)) << err;
    }
    const char* note = host_toolchain_repair_note();
    if (c.note) {
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(std::string(note).rfind(c.note, 0), 0u) << note;
    } else {
        EXPECT_EQ(note, nullptr) << note;
    }
    if (c.said)
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
    else
        EXPECT_EQ(err, "");
    // Nothing of the probe is left in the temporary folder.
    if (c.tmp != ProbePlaceCase::Missing) {
        EXPECT_TRUE(fs::is_empty(tmp)) << tmp;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProbePlace,
    ::testing::Values(
        ProbePlaceCase{"normal TMPDIR", ProbePlaceCase::Normal, false, true, true, nullptr, nullptr},
        ProbePlaceCase{"TMPDIR of 568 bytes", ProbePlaceCase::Long568, false, true, true, nullptr, nullptr},
        ProbePlaceCase{"TMPDIR gone", ProbePlaceCase::Missing, false, false, true,
                       "The toolchain check could not run: no folder can be made in the temporary folder (TMPDIR): "
                       "No such file or directory. Nothing was removed",
                       "kestrovan: toolchain check could not run: no folder can be made in the temporary folder "},
        ProbePlaceCase{"TMPDIR gone and the pack broken", ProbePlaceCase::Missing, true, false, true,
                       "The toolchain check could not run", "; no toolchain was changed\n"},
        ProbePlaceCase{"broken pack", ProbePlaceCase::Normal, true, false, false,
                       "Removed a broken portable toolchain cache (compiler/linker failed a smoke test).",
                       "/latest: its compiler/linker failed a smoke test\n"}),
    kvtest::CaseName());

// A link of the user's named "latest" and given as the toolchain folder is
// theirs: a failing pack behind it is reported, the link and the pack stay.
TEST_F(CodegenFixture, RepairNeverUnlinksTheUsersOwnLink)
{
    apply();
    env_.set("TOVRAND_TOOLCHAIN_CACHE", (base_ + "/cache").c_str());
    mkdir_p((base_ + "/cache").c_str());
    const std::string pack = base_ + "/mine/pack", link = base_ + "/mine/latest";
    kvcg::make_pack(pack, "1.0.14", true);
    ASSERT_EQ(symlink(pack.c_str(), link.c_str()), 0);
    env_.set("TOVRAND_TOOLCHAIN_DIR", link.c_str());
    host_toolchain_is_ready();
    struct stat st;
    EXPECT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(exists(pack + "/bin/clang"));
}

TEST(CodegenInstallNames, VersionTagsBecomeSafeFolderNames)
{
    const char* cases[][2] = {{"1.0.14+win/x64", "1.0.14_win_x64"}, {"latest", "offline"}, {"", "offline"},
                              {".", "offline"}, {"..", "offline"}, {".hidden", "offline"}, {"1.0.15", "1.0.15"},
                              {"a b", "a_b"}};
    for (auto& c : cases) {
        char out[80];
        toolchain_install_folder_name(c[0], out, sizeof out);
        EXPECT_STREQ(out, c[1]) << c[0];
    }
}

std::vector<kvtest::ZipEntry> pack_entries(const std::string& prefix, const std::string& version)
{
    std::vector<kvtest::ZipEntry> e;
    auto exe = [&](const std::string& name, const std::string& body) {
        kvtest::ZipEntry z;
        z.name = prefix + name;
        z.data = body;
        z.made_by = 0x031E;
        z.external = 0100755u << 16;
        e.push_back(z);
    };
    exe("bin/cmake", "#!/bin/sh\nexec /usr/bin/cmake \"$@\"\n");
    exe("bin/clang", "#!/bin/sh\nexec /usr/bin/clang \"$@\"\n");
    exe("bin/ld.lld", "#!/bin/sh\nexec /usr/bin/ld.lld \"$@\"\n");
    if (!version.empty()) {
        kvtest::ZipEntry v;
        v.name = prefix + "tovrand-toolchain.json";
        v.data = "{\"version\":\"" + version + "\"}";
        e.push_back(v);
    }
    return e;
}

std::string pack_zip(const std::string& prefix, const std::string& version)
{
    return kvtest::build_zip(pack_entries(prefix, version)).bytes;
}

TEST_F(CodegenFixture, ZipInstallIntoTheSharedCache)
{
    apply();
    const std::string cache = base_ + "/home/.local/share/tovrand/toolchains/cmake-clang-v1";
    kvcg::make_pack(cache + "/1.0.14", "1.0.14");
    mkdir_p((cache + "/keepme").c_str());
    mkdir_p((cache + "/.staging-host").c_str());
    const std::string zip = base_ + "/tc.zip";
    kvtest::write_bytes(zip, pack_zip("cmake-clang-v1/", "1.0.15"));
    g_reports.clear();
    char err[256] = "";
    ASSERT_EQ(host_install_toolchain_from_zip(zip.c_str(), record, nullptr, err, sizeof err), 1) << err;
    EXPECT_TRUE(exists(cache + "/1.0.15/bin/cmake"));
    EXPECT_FALSE(exists(cache + "/1.0.14"));
    EXPECT_TRUE(exists(cache + "/keepme"));
    EXPECT_FALSE(exists(cache + "/.staging-host"));
    char target[1400] = "";
    ASSERT_GT(readlink((cache + "/latest").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), cache + "/1.0.15");
    EXPECT_EQ(std::string(g_cli_toolchain_bin), cache + "/1.0.15/bin");
    EXPECT_EQ(slurp(root_ + "/toolchain/.kestrovan-bin"), cache + "/1.0.15/bin\n");
    EXPECT_TRUE(reported("Removing older toolchain installs…", 0.92f));

    // Two folders deep is not a pack; an unsafe name is refused.
    kvtest::write_bytes(zip, pack_zip("a/b/", "1.0.16"));
    EXPECT_EQ(host_install_toolchain_from_zip(zip.c_str(), nullptr, nullptr, err, sizeof err), 0);
    EXPECT_STREQ(err, "Extracted toolchain but cmake was not found.");
    kvtest::write_bytes(zip, pack_zip("../", "1.0.16"));
    EXPECT_EQ(host_install_toolchain_from_zip(zip.c_str(), nullptr, nullptr, err, sizeof err), 0);
    EXPECT_NE(std::string(err).find("unsafe ZIP path"), std::string::npos) << err;
    EXPECT_EQ(host_install_toolchain_from_zip("/no/such.zip", nullptr, nullptr, err, sizeof err), 0);
    EXPECT_STREQ(err, "Toolchain zip not found: /no/such.zip");

    // A version of ".." installs as "offline", inside the cache.
    kvtest::write_bytes(zip, pack_zip("", ".."));
    ASSERT_EQ(host_install_toolchain_from_zip(zip.c_str(), nullptr, nullptr, err, sizeof err), 1) << err;
    EXPECT_TRUE(exists(cache + "/offline/bin/cmake"));
    EXPECT_TRUE(exists(cache + "/keepme"));
}

kvtest::ZipEntry link_entry(const std::string& name, const std::string& target)
{
    kvtest::ZipEntry z;
    z.name = name;
    z.data = target;
    z.method = 0;
    z.made_by = 0x031E;
    z.external = 0120777u << 16;
    return z;
}

// The pack's archive with one more stored entry of `big` zero bytes, the
// zeros left as a hole in the file.
void write_with_big_entry(const std::string& path, const kvtest::ZipImage& img, const std::string& name,
                          uint32_t big)
{
    const size_t central = img.central_offsets[0];
    std::vector<uint8_t> zeros(1u << 20, 0);
    uLong crc = crc32(0L, Z_NULL, 0);
    for (uint32_t left = big; left;) {
        const uint32_t n = left < zeros.size() ? left : uint32_t(zeros.size());
        crc = crc32(crc, zeros.data(), n);
        left -= n;
    }
    std::string local(30, '\0');
    kvtest::put32(local, 0, 0x04034b50);
    kvtest::put16(local, 4, 20);
    kvtest::put32(local, 14, uint32_t(crc));
    kvtest::put32(local, 18, big);
    kvtest::put32(local, 22, big);
    kvtest::put16(local, 26, uint16_t(name.size()));
    local += name;
    std::string dir = img.bytes.substr(central, img.end_offset - central);
    std::string head(46, '\0');
    kvtest::put32(head, 0, 0x02014b50);
    kvtest::put16(head, 4, 0x031E);
    kvtest::put16(head, 6, 20);
    kvtest::put32(head, 16, uint32_t(crc));
    kvtest::put32(head, 20, big);
    kvtest::put32(head, 24, big);
    kvtest::put16(head, 28, uint16_t(name.size()));
    kvtest::put32(head, 38, 0100644u << 16);
    kvtest::put32(head, 42, uint32_t(central));
    dir += head + name;
    std::string end = img.bytes.substr(img.end_offset);
    const uint16_t count = uint16_t(uint8_t(end[10]) | uint8_t(end[11]) << 8) + 1;
    kvtest::put16(end, 8, count);
    kvtest::put16(end, 10, count);
    kvtest::put32(end, 12, uint32_t(dir.size()));
    kvtest::put32(end, 16, uint32_t(central + local.size() + big));
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string front = img.bytes.substr(0, central) + local;
    ASSERT_EQ(std::fwrite(front.data(), 1, front.size(), f), front.size());
    ASSERT_EQ(fseeko(f, off_t(big), SEEK_CUR), 0);
    const std::string back = dir + end;
    ASSERT_EQ(std::fwrite(back.data(), 1, back.size(), f), back.size());
    ASSERT_EQ(std::fclose(f), 0);
}

// Packs link their tools (ld.lld -> lld) and run to hundreds of megabytes:
// links that stay in the pack are kept, others refused, and the size is no
// obstacle.
TEST_F(CodegenFixture, ZipInstallKeepsInnerLinksAndTakesRealSizes)
{
    apply();
    const std::string cache = base_ + "/home/.local/share/tovrand/toolchains/cmake-clang-v1";
    const std::string zip = base_ + "/tc.zip";
    auto pack = [](const std::vector<kvtest::ZipEntry>& extra) {
        std::vector<kvtest::ZipEntry> e;
        auto exe = [&](const std::string& name, const std::string& body) {
            kvtest::ZipEntry z;
            z.name = "cmake-clang-v1/" + name;
            z.data = body;
            z.made_by = 0x031E;
            z.external = 0100755u << 16;
            e.push_back(z);
        };
        exe("bin/cmake", "#!/bin/sh\nexec /usr/bin/cmake \"$@\"\n");
        exe("bin/clang", "#!/bin/sh\nexec /usr/bin/clang \"$@\"\n");
        exe("bin/lld", "#!/bin/sh\nexec /usr/bin/ld.lld \"$@\"\n");
        kvtest::ZipEntry v;
        v.name = "cmake-clang-v1/tovrand-toolchain.json";
        v.data = "{\"version\":\"1.0.15\"}";
        e.push_back(v);
        e.insert(e.end(), extra.begin(), extra.end());
        return kvtest::build_zip(e);
    };
    char err[256] = "";
    for (const auto& [name, target] : std::vector<std::pair<std::string, std::string>>{
             {"cmake-clang-v1/bin/escape", "../../../outside"}, {"cmake-clang-v1/bin/abs", "/usr/bin/ld.lld"}}) {
        kvtest::write_bytes(zip, pack({link_entry(name, target)}).bytes);
        EXPECT_EQ(host_install_toolchain_from_zip(zip.c_str(), nullptr, nullptr, err, sizeof err), 0) << name;
        EXPECT_STREQ(err, ("Failed to extract toolchain zip (unsafe ZIP link: " + name + " -> " + target + ").").c_str());
    }
    // Inside by its text, outside once the link it passes through is
    // followed.
    kvtest::write_bytes(zip, pack({link_entry("cmake-clang-v1/p/l1", ".."),
                                   link_entry("cmake-clang-v1/c/l2", "../p/l1/../..")})
                                 .bytes);
    EXPECT_EQ(host_install_toolchain_from_zip(zip.c_str(), nullptr, nullptr, err, sizeof err), 0);
    EXPECT_NE(std::string(err).find("unsafe ZIP link"), std::string::npos) << err;
    // d is the staging folder itself and d/e its parent: e/x/f would make x
    // in the cache. Refused before that, and the refused pack leaves no
    // staging folder behind.
    kvtest::ZipEntry climber;
    climber.name = "e/x/f";
    climber.data = "escaped";
    kvtest::write_bytes(zip, pack({link_entry("d", "."), link_entry("d/e", ".."), climber}).bytes);
    EXPECT_EQ(host_install_toolchain_from_zip(zip.c_str(), nullptr, nullptr, err, sizeof err), 0);
    EXPECT_STREQ(err, "Failed to extract toolchain zip (unsafe ZIP link: d/e -> ..).");
    EXPECT_FALSE(exists(cache + "/x"));
    EXPECT_FALSE(exists(cache + "/.staging-host"));

    write_with_big_entry(zip, pack({link_entry("cmake-clang-v1/bin/ld.lld", "lld")}), "cmake-clang-v1/share/big.bin",
                         300u << 20);
    ASSERT_EQ(host_install_toolchain_from_zip(zip.c_str(), nullptr, nullptr, err, sizeof err), 1) << err;
    char target[64] = "";
    ASSERT_EQ(readlink((cache + "/1.0.15/bin/ld.lld").c_str(), target, sizeof target - 1), 3);
    EXPECT_STREQ(target, "lld");
    struct stat st;
    ASSERT_EQ(stat((cache + "/1.0.15/share/big.bin").c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), uint64_t(300u) << 20);
    EXPECT_EQ(toolchain_bin_is_healthy((cache + "/1.0.15/bin").c_str()), 1);
}

// Every refusal takes its staging folder with it, also one left deeper than
// any path by an earlier install; and a link is judged against the pack
// root that moves into the cache, not against the staging folder.
TEST_F(CodegenFixture, ZipInstallRefusalsLeaveNoStaging)
{
    apply();
    const std::string cache = base_ + "/home/.local/share/tovrand/toolchains/cmake-clang-v1";
    const std::string staging = cache + "/.staging-host";
    const std::string zip = base_ + "/tc.zip";
    char err[256] = "";
    mkdir_p(staging.c_str());
    kvtest::make_deep_tree(staging, 40);
    kvtest::ZipEntry note;
    note.name = "readme.txt";
    note.data = "no tools here";
    kvtest::write_bytes(zip, kvtest::build_zip({note}).bytes);
    EXPECT_EQ(host_install_toolchain_from_zip(zip.c_str(), nullptr, nullptr, err, sizeof err), 0);
    EXPECT_STREQ(err, "Toolchain zip missing bin/cmake.");
    EXPECT_FALSE(exists(staging));

    mkdir_p((cache + "/1.0.15").c_str());
    write_text(cache + "/1.0.15/mine.txt", "not a pack");
    kvtest::write_bytes(zip, pack_zip("cmake-clang-v1/", "1.0.15"));
    EXPECT_EQ(host_install_toolchain_from_zip(zip.c_str(), nullptr, nullptr, err, sizeof err), 0);
    EXPECT_EQ(std::string(err), "Install folder is in use by something else: " + cache + "/1.0.15");
    EXPECT_FALSE(exists(staging));
    EXPECT_EQ(slurp(cache + "/1.0.15/mine.txt"), "not a pack");

    // Inside the staging folder, but out of the pack's own folder.
    std::vector<kvtest::ZipEntry> entries = pack_entries("cmake-clang-v1/", "1.0.16");
    kvtest::ZipEntry other;
    other.name = "other/x";
    other.data = "beside the pack";
    entries.push_back(other);
    entries.push_back(link_entry("cmake-clang-v1/bin/up", "../../other/x"));
    kvtest::write_bytes(zip, kvtest::build_zip(entries).bytes);
    EXPECT_EQ(host_install_toolchain_from_zip(zip.c_str(), nullptr, nullptr, err, sizeof err), 0);
    EXPECT_STREQ(err, "Failed to extract toolchain zip (unsafe ZIP link: cmake-clang-v1/bin/up -> ../../other/x "
                      "points outside the pack folder).");
    EXPECT_FALSE(exists(staging));
    EXPECT_FALSE(exists(cache + "/1.0.16"));
    // The same link in a pack at the top of the archive stays inside it.
    entries = pack_entries("", "1.0.16");
    entries.push_back(other);
    entries.push_back(link_entry("bin/up", "../other/x"));
    kvtest::write_bytes(zip, kvtest::build_zip(entries).bytes);
    ASSERT_EQ(host_install_toolchain_from_zip(zip.c_str(), nullptr, nullptr, err, sizeof err), 1) << err;
    EXPECT_EQ(slurp(cache + "/1.0.16/bin/up"), "beside the pack");
    EXPECT_FALSE(exists(staging));
}

// Starts an install of the zip in a child process of its own, as another
// setup host (or one that will be killed) would run it; the child's id, or
// -1.
pid_t start_install(const std::string& zip)
{
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        char err[256] = "";
        const int ok = host_install_toolchain_from_zip(zip.c_str(), nullptr, nullptr, err, sizeof err);
        if (!ok)
            std::fprintf(stderr, "install: %s\n", err);
        _exit(ok ? 0 : 1);
    }
    return child;
}

// Kills the child, if any, and collects it.
void kill_child(pid_t& child)
{
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    child = -1;
}

// Installs of a pack big enough to be caught unpacking, each in a child
// process of its own, as two setup hosts (or a killed one) would run them.
class InstallInFlight : public CodegenFixture {
protected:
    void SetUp() override
    {
        CodegenFixture::SetUp();
        apply();
        cache_ = base_ + "/home/.local/share/tovrand/toolchains/cmake-clang-v1";
        staging_ = cache_ + "/.staging-host";
        zip_ = base_ + "/tc.zip";
        std::vector<kvtest::ZipEntry> e = pack_entries("cmake-clang-v1/", "1.0.15");
        write_with_big_entry(zip_, kvtest::build_zip(e), "cmake-clang-v1/share/big.bin", 200u << 20);
    }
    void TearDown() override
    {
        kill_child(child_);
        CodegenFixture::TearDown();
    }
    // Starts an install in a child and stops it while it unpacks the big
    // file into its staging folder; false when it was not caught there.
    bool start_and_stop_mid_unpack()
    {
        child_ = start_install(zip_);
        if (child_ < 0)
            return false;
        const std::string big = staging_ + "/cmake-clang-v1/share/big.bin";
        const auto until = std::chrono::steady_clock::now() + kvtest::kChildSafety;
        while (std::chrono::steady_clock::now() < until && waitpid(child_, nullptr, WNOHANG) == 0) {
            struct stat st;
            if (stat(big.c_str(), &st) == 0 && st.st_size > 0) {
                int status = 0;
                kill(child_, SIGSTOP);
                return waitpid(child_, &status, WUNTRACED) == child_ && WIFSTOPPED(status) &&
                       stat(big.c_str(), &st) == 0 && st.st_size < (off_t(200) << 20);
            }
            usleep(500);
        }
        return false;
    }
    // Lets the stopped install go on; its exit status.
    int finish()
    {
        kill(child_, SIGCONT);
        int status = 0;
        waitpid(child_, &status, 0);
        child_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void kill_it() { kill_child(child_); }
    std::string cache_, staging_, zip_;
    pid_t child_ = -1;
};

// A second install while one unpacks stops with the words the mod
// installer gives, and neither it nor a start takes the first one's
// staging folder, which then finishes its install.
TEST_F(InstallInFlight, ASecondInstallStopsAndLeavesTheFirstAlone)
{
    ASSERT_TRUE(start_and_stop_mid_unpack());
    char err[256] = "";
    EXPECT_EQ(host_install_toolchain_from_zip(zip_.c_str(), nullptr, nullptr, err, sizeof err), 0);
    EXPECT_EQ(std::string(err), "install staging path already exists; remove " + staging_);
    EXPECT_TRUE(exists(staging_ + "/cmake-clang-v1/share/big.bin"));
    kestrovan_codegen_host_reset();
    apply();
    EXPECT_TRUE(exists(staging_ + "/cmake-clang-v1/share/big.bin"));
    ASSERT_EQ(finish(), 0);
    EXPECT_TRUE(exists(cache_ + "/1.0.15/bin/cmake"));
    struct stat st;
    ASSERT_EQ(stat((cache_ + "/1.0.15/share/big.bin").c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), uint64_t(200u) << 20);
    EXPECT_FALSE(exists(staging_));
}

// What an install killed mid-unpack left goes at the next start.
TEST_F(InstallInFlight, WhatAKilledInstallLeftGoesAtTheNextStart)
{
    ASSERT_TRUE(start_and_stop_mid_unpack());
    kill_it();
    ASSERT_TRUE(exists(staging_ + "/cmake-clang-v1/share/big.bin"));
    kestrovan_codegen_host_reset();
    apply();
    EXPECT_FALSE(exists(staging_));
    // And the install that follows finds nothing in its way.
    char err[256] = "";
    ASSERT_EQ(host_install_toolchain_from_zip(zip_.c_str(), nullptr, nullptr, err, sizeof err), 1) << err;
    EXPECT_TRUE(exists(cache_ + "/1.0.15/share/big.bin"));
    EXPECT_FALSE(exists(staging_));
}

// An installed pack that an install removes, the version it reinstalls or
// an older one it replaces, goes whole, however the install ends. The pack
// holds as many files as a real one, so that its removal takes a while and
// the install can be stopped in the middle of it, in a child process of its
// own as a setup host would run it.
struct RemovalCase {
    const char* name;
    const char* installed; // the pack in the cache before; the zip holds 1.0.15
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

class PackRemovalInFlight : public CodegenFixture, public ::testing::WithParamInterface<RemovalCase> {
protected:
    static constexpr int kFiles = 20000;

    void SetUp() override
    {
        CodegenFixture::SetUp();
        apply();
        cache_ = base_ + "/home/.local/share/tovrand/toolchains/cmake-clang-v1";
        zip_ = base_ + "/tc.zip";
        kvtest::write_bytes(zip_, pack_zip("cmake-clang-v1/", "1.0.15"));
        const std::string old = cache_ + "/" + GetParam().installed;
        kvcg::make_pack(old, GetParam().installed);
        mkdir_p((old + "/share/many").c_str());
        for (int i = 0; i < kFiles; i++)
            close(open((old + "/share/many/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    void TearDown() override
    {
        kill_child(child_);
        CodegenFixture::TearDown();
    }
    // The installed pack's many files wherever they are in the cache (at
    // its name, or one level below another entry): how many are left, -1
    // when their folder is gone.
    long files_left() const
    {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(cache_, ec)) {
            std::vector<fs::path> places = {e.path() / "share/many"};
            for (const auto& inner : fs::directory_iterator(e.path(), ec))
                places.push_back(inner.path() / "share/many");
            for (const fs::path& p : places) {
                if (fs::is_symlink(p.parent_path().parent_path(), ec) || !fs::is_directory(p, ec))
                    continue;
                long n = 0;
                for (auto it = fs::directory_iterator(p, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
                    n++;
                return n;
            }
        }
        return -1;
    }
    // Starts the install in a child and stops it while it removes the
    // installed pack; false when it was not caught there.
    bool start_and_stop_mid_removal()
    {
        child_ = start_install(zip_);
        if (child_ < 0)
            return false;
        const auto until = std::chrono::steady_clock::now() + kvtest::kChildSafety;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            kill(child_, SIGSTOP);
            if (waitpid(child_, &status, WUNTRACED) != child_ || !WIFSTOPPED(status))
                return false;
            const long left = files_left();
            if (left >= 0 && left < kFiles)
                return true;
            if (left < 0)
                return false;
            kill(child_, SIGCONT);
            usleep(200);
        }
        return false;
    }
    std::string cache_, zip_;
    pid_t child_ = -1;
};

TEST_P(PackRemovalInFlight, GoesWholeWhenTheInstallIsKilled)
{
    ASSERT_TRUE(start_and_stop_mid_removal()) << "the install was not caught removing the installed pack";
    // A start or a second install meanwhile (which stops while the first
    // holds its staging folder, and runs once that is gone) leaves a live
    // removal alone.
    const long left = files_left();
    kestrovan_codegen_host_reset();
    apply();
    EXPECT_EQ(files_left(), left);
    char err[256] = "";
    host_install_toolchain_from_zip(zip_.c_str(), nullptr, nullptr, err, sizeof err);
    EXPECT_EQ(files_left(), left);
    kill_child(child_);
    // The next start removes what the killed one left of the pack.
    kestrovan_codegen_host_reset();
    apply();
    EXPECT_EQ(files_left(), -1) << "part of the installed pack was left";
    // And the install that follows finds nothing in its way.
    ASSERT_EQ(host_install_toolchain_from_zip(zip_.c_str(), nullptr, nullptr, err, sizeof err), 1) << err;
    EXPECT_EQ(kvtest::list_dir(cache_), (std::vector<std::string>{"1.0.15", "latest"}));
    EXPECT_TRUE(exists(cache_ + "/1.0.15/bin/cmake"));
    EXPECT_EQ(files_left(), -1);
}

INSTANTIATE_TEST_SUITE_P(Table, PackRemovalInFlight,
                         ::testing::Values(RemovalCase{"TheVersionItReinstalls", "1.0.15"},
                                           RemovalCase{"AnOlderVersion", "1.0.14"}),
                         [](const ::testing::TestParamInfo<RemovalCase>& i) { return std::string(i.param.name); });

// Hands everything below dir (dir too) to uid, links themselves not followed.
void give_tree(const std::string& dir, uid_t uid)
{
    ASSERT_EQ(lchown(dir.c_str(), uid, uid), 0) << dir;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        ASSERT_EQ(lchown(e.path().c_str(), uid, uid), 0) << e.path();
}

// The cache and the project as a player's own: the setup host runs as that
// user (root removes anything), building in a temporary folder of theirs.
class PackOfItsUser : public CodegenFixture {
protected:
    void SetUp() override
    {
        CodegenFixture::SetUp();
        KV_SKIP_UNLESS_ROOT("hands the cache to another user");
        apply();
        cache_ = base_ + "/home/.local/share/tovrand/toolchains/cmake-clang-v1";
        zip_ = base_ + "/tc.zip";
        kvtest::write_bytes(zip_, pack_zip("cmake-clang-v1/", "1.0.15"));
        mkdir_p((base_ + "/temporary").c_str());
        env_.set("TMPDIR", (base_ + "/temporary").c_str());
        said_ = base_ + "/said.txt";
    }
    // fn as the player, in a child; its status, with what it said in said().
    int as_player(const std::function<int()>& fn)
    {
        give_tree(base_, kvtest::kOtherUser);
        const int out = open(said_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(out, 0);
        const int status = kvtest::run_as_player(kvtest::kOtherUser, base_, out, fn);
        close(out);
        return status;
    }
    std::string said() const { return slurp(said_); }
    int install() const
    {
        char err[256] = "";
        const int ok = host_install_toolchain_from_zip(zip_.c_str(), nullptr, nullptr, err, sizeof err);
        if (!ok)
            std::fprintf(stderr, "install failed: %s\n", err);
        return ok ? 0 : 1;
    }
    std::string cache_, zip_, said_;
};

// A pack unpacked with read-only folders (as some archives make them) is
// its user's to remove: an install that replaces it, the same version or an
// older one, removes it whole, never leaving part of it aside for good.
struct ReadOnlyPackCase {
    const char* name;
    const char* installed;    // the zip holds 1.0.15
    bool pack_folder_too;     // the pack's own folder is read-only as well
};

void PrintTo(const ReadOnlyPackCase& c, std::ostream* os) { *os << c.name; }

class ReadOnlyPack : public PackOfItsUser, public ::testing::WithParamInterface<ReadOnlyPackCase> {};

TEST_P(ReadOnlyPack, GoesWholeWhenAnInstallReplacesIt)
{
    const ReadOnlyPackCase& c = GetParam();
    const std::string old = cache_ + "/" + c.installed;
    kvcg::make_pack(old, c.installed);
    write_text(old + "/share/doc/deep/readme", "read me\n");
    for (const char* d : {"/share/doc/deep", "/share/doc", "/share", "/bin"})
        ASSERT_EQ(chmod((old + d).c_str(), 0555), 0);
    if (c.pack_folder_too) {
        ASSERT_EQ(chmod(old.c_str(), 0555), 0);
    }
    EXPECT_EQ(as_player([&] { return install(); }), 0) << said();
    EXPECT_EQ(kvtest::list_dir(cache_), (std::vector<std::string>{"1.0.15", "latest"})) << said();
    EXPECT_FALSE(exists(cache_ + "/1.0.15/share")) << "the new pack holds none";
    EXPECT_TRUE(exists(cache_ + "/1.0.15/bin/cmake"));
    EXPECT_EQ(said(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, ReadOnlyPack,
                         ::testing::Values(ReadOnlyPackCase{"the version it reinstalls", "1.0.15", false},
                                           ReadOnlyPackCase{"an older version", "1.0.14", false},
                                           ReadOnlyPackCase{"the version it reinstalls, itself read-only", "1.0.15",
                                                            true},
                                           ReadOnlyPackCase{"an older version, itself read-only", "1.0.14", true}),
                         kvtest::CaseName());

// What the player may not remove of an old pack (here a folder another
// user put in it) is named, stays aside, and is said again at each start
// until a start that may remove it does.
TEST_F(PackOfItsUser, WhatCannotBeRemovedIsSaidAndGoesAtALaterStart)
{
    const std::string old = cache_ + "/1.0.15";
    kvcg::make_pack(old, "1.0.15");
    write_text(old + "/share/theirs/f", "x");
    const std::string held = cache_ + "/.removing-host-0";
    const auto give_theirs_to_root = [&] {
        ASSERT_EQ(chown((held + "/1.0.15/share/theirs").c_str(), 0, 0), 0);
        ASSERT_EQ(chown((held + "/1.0.15/share/theirs/f").c_str(), 0, 0), 0);
    };
    give_tree(base_, kvtest::kOtherUser);
    ASSERT_EQ(chown((old + "/share/theirs").c_str(), 0, 0), 0);
    const int out = open(said_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    EXPECT_EQ(kvtest::run_as_player(kvtest::kOtherUser, base_, out, [&] { return install(); }), 0);
    close(out);
    EXPECT_EQ(said(), "kestrovan: cannot remove all of the old toolchain " + old + ": " + held +
                          "/1.0.15/share/theirs/f: " + std::strerror(EACCES) + "; what is left stays in " + held +
                          " until the next start\n");
    EXPECT_EQ(kvtest::list_dir(cache_), (std::vector<std::string>{".removing-host-0", "1.0.15", "latest"}));
    EXPECT_TRUE(exists(cache_ + "/1.0.15/bin/cmake")) << "the new pack is installed";

    // The player's next start tries again and says so.
    give_tree(base_, kvtest::kOtherUser);
    give_theirs_to_root();
    const int again = open(said_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(again, 0);
    EXPECT_EQ(kvtest::run_as_player(kvtest::kOtherUser, base_, again,
                                    [&] {
                                        kestrovan_codegen_host_reset();
                                        apply();
                                        return 0;
                                    }),
              0);
    close(again);
    EXPECT_EQ(said(), "kestrovan: cannot finish removing an old toolchain: " + held + "/1.0.15/share/theirs/f: " +
                          std::strerror(EACCES) + "\n");
    EXPECT_TRUE(exists(held + "/1.0.15/share/theirs/f"));

    // A start that may remove it does, without a word.
    kestrovan_codegen_host_reset();
    kvtest::CapturedStderr captured_err;
    apply();
    EXPECT_EQ(captured_err.text(), "");
    EXPECT_EQ(kvtest::list_dir(cache_), (std::vector<std::string>{"1.0.15", "latest"}));
}

TEST_F(CodegenFixture, EnsureModeZeroWithoutAnyToolchain)
{
    apply();
    env_.set("PATH", (base_ + "/empty").c_str());
    char err[256] = "";
    g_reports.clear();
    EXPECT_EQ(host_ensure_toolchain_with_progress(0, nullptr, err, sizeof err, record, nullptr), 0);
    EXPECT_STREQ(err, "No portable toolchain found. Enable automatic download, pick a cmake-clang-v1 zip, or set "
                      "TOVRAND_TOOLCHAIN_DIR.");
    // Where a download would start, this build names what can be installed.
    EXPECT_EQ(host_ensure_toolchain_with_progress(1, "", err, sizeof err, record, nullptr), 0);
    EXPECT_STREQ(err, "No toolchain found. Install a cmake-clang-v1 toolchain pack (pick its zip, or set "
                      "TOVRAND_TOOLCHAIN_DIR to it), or install Debian's clang, lld and cmake (sudo apt install "
                      "clang lld cmake).");
    char local[64] = "x", remote[64] = "y";
    EXPECT_EQ(host_toolchain_update_available(local, sizeof local, remote, sizeof remote), 0);
    EXPECT_STREQ(remote, "");
}

// ---------------------------------------------------------------- hand-off

TEST_F(CodegenFixture, GameInfoFill)
{
    DudedoLauncherCGameInfo gi;
    std::memset(&gi, 0, sizeof gi);
    env_.set("VALES_CAIRN_DUDEDO_PROJECT_ROOT", nullptr);
    kestrovan_codegen_host_apply(&gi, &kCodegenConfig);
    EXPECT_EQ(gi.setup_host, 1);
    EXPECT_EQ(gi.bios_selectable, 1);
    EXPECT_EQ(gi.setup_required, 0);
    EXPECT_EQ(gi.has_generate, 0);
    env_.set("VALES_CAIRN_DUDEDO_FORCE_SETUP", "1");
    kestrovan_codegen_host_apply(&gi, &kCodegenConfig);
    EXPECT_EQ(gi.setup_required, 1);
    EXPECT_EQ(gi.generate_required, 1);
    env_.set("VALES_CAIRN_DUDEDO_FORCE_SETUP", nullptr);

    // Without a build folder: generate only. The configured build folder
    // name is taken even when missing, so a build folder variable that
    // cannot be used stands for "none".
    env_.set("VALES_CAIRN_DUDEDO_PROJECT_ROOT", root_.c_str());
    write_text(root_ + "/game.toml", "[game]\ndiscs = [\"a.cue\", \"b.cue\"]\n");
    std::memset(&gi, 0, sizeof gi);
    CodegenHostConfig cfg = kCodegenConfig;
    const std::string long_name(1100, 'x');
    cfg.build_dir_name = long_name.c_str();
    cfg.help_rebuild = "";
    kestrovan_codegen_host_apply(&gi, &cfg);
    EXPECT_EQ(gi.has_generate, 1);
    EXPECT_STREQ(gi.prepare_label, "Generate sources…");
    EXPECT_STREQ(gi.generate_done_label, "Sources generated. Rebuild manually, then relaunch.");
    EXPECT_EQ(gi.rebuild_game, nullptr);
    EXPECT_EQ(gi.toolchain_step, 0);
    EXPECT_EQ(gi.disc_count, 2);
    EXPECT_EQ(gi.setup_required, 0);

    std::memset(&gi, 0, sizeof gi);
    cfg.build_dir_name = "build-release";
    kestrovan_codegen_host_apply(&gi, &cfg);
    EXPECT_STREQ(gi.prepare_label, "Generate & rebuild…");
    EXPECT_STREQ(gi.prepare_hint, "");
    EXPECT_EQ(gi.toolchain_step, 1);
    EXPECT_NE(gi.rebuild_game, nullptr);
    EXPECT_NE(gi.ensure_toolchain, nullptr);

    unlink((root_ + "/generated/PSX.EXE_dispatch.c").c_str());
    std::memset(&gi, 0, sizeof gi);
    kestrovan_codegen_host_apply(&gi, &kCodegenConfig);
    EXPECT_EQ(gi.setup_required, 1);
    EXPECT_EQ(gi.generate_required, 1);
}

TEST_F(CodegenFixture, RelaunchWithoutTargetFails)
{
    EXPECT_EXIT(
        {
            g_last_relaunch_exe[0] = '\0';
            kestrovan_codegen_host_relaunch_or_exit("/d/x.cue");
        },
        testing::ExitedWithCode(1), "kestrovan-codegen: relaunch requested but no path");
}

TEST_F(CodegenFixture, RelaunchRecordsSidecarsAndStartsTheTarget)
{
    const std::string exe = make_game();
    apply();
    write_text(root_ + "/bios.cfg", "old\n");
    write_text(root_ + "/build-release/bios.cfg", "old\n");
    host_persist_setup(nullptr, nullptr, ""); // no retail BIOS
    write_text(root_ + "/build-release/bios.cfg", "again\n");
    EXPECT_EXIT(
        {
            std::snprintf(g_last_relaunch_exe, sizeof g_last_relaunch_exe, "%s", exe.c_str());
            kestrovan_codegen_host_relaunch_or_exit("/d/x.cue");
        },
        testing::ExitedWithCode(0), "kestrovan-codegen: relaunching");
    ASSERT_TRUE(kvcg::wait_for(game_log_));
    EXPECT_EQ(slurp(game_log_), root_ + "|--launcher\n");
    EXPECT_EQ(slurp(root_ + "/build-release/disc.cfg"), "/d/x.cue\n");
    EXPECT_FALSE(exists(root_ + "/build-release/bios.cfg"));
}

TEST_F(CodegenFixture, RebuildRunsTheHelperAfterTheHostHasGone)
{
    make_game();
    apply();
    char out[1100] = "", err[256] = "";
    // PGO refuses without a playable disc, and while sources are missing.
    EXPECT_EQ(host_pgo_optimize("/no/disc.cue", out, sizeof out, err, sizeof err, nullptr, nullptr), 0);
    EXPECT_STREQ(err, "Select a playable disc image before optimizing FMV.");
    unlink((root_ + "/generated/PSX.EXE_dispatch.c").c_str());
    EXPECT_EQ(host_pgo_optimize("/no/disc.cue", out, sizeof out, err, sizeof err, nullptr, nullptr), 0);
    EXPECT_STREQ(err, "Generated game C is missing — finish Generate & rebuild in the setup wizard first.");
    write_text(root_ + "/generated/PSX.EXE_dispatch.c", "\n");

    const std::string helper = root_ + "/build-release/dudedo_deferred_rebuild.sh";
    EXPECT_EXIT(
        {
            g_reports.clear();
            if (!host_rebuild_game("/d/x.cue", out, sizeof out, err, sizeof err, record, nullptr))
                std::exit(3);
            if (std::string(out) != helper || g_relaunch_is_helper != 1 ||
                !reported("Scheduling rebuild after exit…", 0.40f))
                std::exit(4);
            std::snprintf(g_last_relaunch_exe, sizeof g_last_relaunch_exe, "%s", out);
            kestrovan_codegen_host_relaunch_or_exit("/d/x.cue");
        },
        testing::ExitedWithCode(0), "starting deferred rebuild helper");
    ASSERT_TRUE(kvcg::wait_for(game_log_));
    EXPECT_EQ(slurp(game_log_), root_ + "|--launcher\n");
    const std::string log = slurp(log_);
    const std::string want = "ensure-toolchain|--project-root|" + root_ + "\nrebuild|--project-root|" + root_ +
                             "|--config|" + root_ + "/game.toml|--build-dir|" + root_ +
                             "/build-release|--target|psx-runtime|--exe-basename|Vale_s_Cairn_Dodirodida|--no-pgo|"
                             "--prune-after|build-intermediates\n";
    EXPECT_EQ(log, want);
    // The script's text is fixed: no value of this run appears in it.
    EXPECT_EQ(slurp(helper).find(root_), std::string::npos);
}

TEST_F(CodegenFixture, HelperWaitsForTheLock)
{
    make_game();
    apply();
    char err[256] = "";
    std::snprintf(g_display, sizeof g_display, "%s", "50% game");
    ASSERT_EQ(write_deferred_rebuild_helper(1, "/d/x.cue", err, sizeof err), 1) << err;
    int n = 0;
    const char* const* env = deferred_rebuild_helper_env(&n);
    std::vector<std::string> vars(env, env + n);
    EXPECT_NE(std::find(vars.begin(), vars.end(), "DUDEDO_DISPLAY=50% game"), vars.end());
    EXPECT_NE(std::find(vars.begin(), vars.end(), "DUDEDO_DISC=/d/x.cue"), vars.end());
    EXPECT_NE(std::find(vars.begin(), vars.end(), "DUDEDO_MODE=pgo"), vars.end());
    std::vector<std::string> env_entries;
    for (const std::string& v : vars)
        env_entries.push_back(v);
    std::vector<const char*> child_env;
    for (const std::string& v : env_entries)
        child_env.push_back(v.c_str());
    for (char** e = environ; *e; e++)
        child_env.push_back(*e);
    child_env.push_back(nullptr);
    const std::string helper = root_ + "/build-release/dudedo_deferred_rebuild.sh";
    const char* argv[] = {"/bin/sh", helper.c_str(), nullptr};
    PlatformSpawn s{argv, child_env.data(), root_.c_str(), -1, -1, 1, 0, 1};
    int64_t pid = 0;
    ASSERT_EQ(platform_process_spawn(&s, &pid), 0);
    usleep(300 * 1000);
    EXPECT_FALSE(exists(log_)); // still waiting for this process
    kestrovan_codegen_host_reset(); // releases the lock
    int32_t code = -1;
    ASSERT_EQ(platform_process_wait(pid, &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_NE(slurp(log_).find("|--disc|/d/x.cue|--force-pgo|--pgo-video\n"), std::string::npos) << slurp(log_);
}

// The lock is the host's own file: a link or a FIFO planted at its name is
// refused with the reason, and the file a link leads to is left alone.
TEST_F(CodegenFixture, HelperLockIsNeverTakenThroughALinkOrAFifo)
{
    make_game();
    const std::string lock = root_ + "/build-release/dudedo_deferred_rebuild.lock";
    const std::string other = base_ + "/other.txt";
    mkdir_p((root_ + "/build-release").c_str());
    for (const char* planted : {"link", "fifo"}) {
        SCOPED_TRACE(planted);
        kestrovan_codegen_host_reset();
        apply();
        unlink(lock.c_str());
        { std::ofstream(other) << "keep"; }
        if (std::strcmp(planted, "link") == 0)
            ASSERT_EQ(symlink(other.c_str(), lock.c_str()), 0);
        else
            ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
        char err[256] = "";
        EXPECT_EQ(write_deferred_rebuild_helper(0, nullptr, err, sizeof err), 0);
        EXPECT_EQ(std::string(err), "Failed to lock rebuild helper: " + lock);
        EXPECT_EQ(slurp(other), "keep");
    }
    unlink(lock.c_str());
}

// The deferred rebuild helper run as the relaunch leaves it: the host has
// gone, its variables are in the environment, and a desktop message program
// either shows what it is given or fails as it does without a display.
class HelperRun : public CodegenFixture {
protected:
    struct Outcome {
        int32_t code = -1;
        int dialog_runs = 0;
        std::vector<std::string> dialog_args;
        std::string dialog_locale;
        std::string output; // what the helper printed outside its log
    };

    // Writes the helper as a rebuild would and the host's variables, with
    // `changes` ("NAME=value") put over them.
    std::vector<std::string> helper_vars(const std::vector<std::string>& changes = {})
    {
        char err[256] = "";
        EXPECT_EQ(write_deferred_rebuild_helper(0, nullptr, err, sizeof err), 1) << err;
        int n = 0;
        const char* const* env = deferred_rebuild_helper_env(&n);
        std::vector<std::string> vars(env, env + n);
        for (const std::string& c : changes) {
            const std::string name = c.substr(0, c.find('=') + 1);
            vars.erase(std::remove_if(vars.begin(), vars.end(),
                                      [&](const std::string& v) { return v.compare(0, name.size(), name) == 0; }),
                       vars.end());
            vars.push_back(c);
        }
        return vars;
    }

    Outcome run_helper(std::vector<std::string> vars, bool desktop_message_works)
    {
        Outcome o;
        const std::string path = std::getenv("PATH");
        const std::string dialog_dir = base_ + "/dialog" + std::to_string(runs_++);
        mkdir_p(dialog_dir.c_str());
        std::optional<kvtest::FakeDialog> dialog;
        dialog.emplace(dialog_dir, "zenity",
                       desktop_message_works ? std::vector<std::string>{"shown"} : std::vector<std::string>{});
        vars.push_back("PATH=" + dialog_dir + ":" + path);
        for (char** e = environ; *e; e++)
            if (std::strncmp(*e, "PATH=", 5) != 0)
                vars.emplace_back(*e);
        std::vector<const char*> child_env;
        for (const std::string& v : vars)
            child_env.push_back(v.c_str());
        child_env.push_back(nullptr);
        kestrovan_codegen_host_reset();  // this host is gone: the helper goes on
        const std::string helper = root_ + "/build-release/dudedo_deferred_rebuild.sh";
        const std::string out_path = base_ + "/helper-output";
        const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(out_fd, 0);
        const char* argv[] = {"/bin/sh", helper.c_str(), nullptr};
        PlatformSpawn s{argv, child_env.data(), base_.c_str(), out_fd, out_fd, 1, 0, 1};
        int64_t pid = 0;
        EXPECT_EQ(platform_process_spawn(&s, &pid), 0);
        close(out_fd);
        if (pid > 0) {
            // A helper stuck on something planted in its way fails the test
            // rather than holding the suite (it leads a session of its own).
            const int32_t ms = (int32_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                                   kvtest::kChildSafety).count();
            const int32_t waited = platform_process_wait_ms(pid, ms, &o.code);
            if (waited == 1) {
                kill(-(pid_t)pid, SIGKILL);
                platform_process_wait(pid, nullptr);
            }
            EXPECT_EQ(waited, 0) << "the helper ended";
        }
        o.dialog_runs = dialog->runs();
        if (o.dialog_runs > 0) {
            o.dialog_args = dialog->args(1);
            o.dialog_locale = dialog->locale(1);
        }
        o.output = slurp(out_path);
        unlink(out_path.c_str());
        return o;
    }

    std::string zenity(int run) const { return base_ + "/dialog" + std::to_string(run) + "/zenity"; }

    // The next launcher start shows a message the helper could not, once
    // (here as the box's words on standard error: no box opens while
    // headless).
    void shown_at_the_next_start(const std::string& words, const std::string& log)
    {
        g_headless = 1;
        kvtest::CapturedStderr captured_err;
        apply();
        const std::string first = captured_err.text();
        EXPECT_NE(first.find(words + "\nFull output: " + log), std::string::npos) << first;
        kvtest::CapturedStderr captured_err2;
        apply();
        EXPECT_EQ(captured_err2.text().find(words), std::string::npos);
        g_headless = 0;
        EXPECT_NE(slurp(log).find("Shown at the next launcher start.\n"), std::string::npos);
    }

    int runs_ = 0;
};

TEST_F(HelperRun, FailedHelperIsLoggedAndShown)
{
    make_game();
    const std::string log = root_ + "/dudedo_deferred_rebuild.log";
    const struct {
        const char* name;
        const char* failing_command;
        bool desktop_message_works;
        const char* words;
    } cases[] = {
        {"a failed build in a desktop message", "rebuild", true,
         "Build failed. Fix the errors above, then rebuild manually."},
        {"a missing toolchain at the next launcher start", "ensure-toolchain", false,
         "Toolchain missing. Download cmake-clang-v1 or set\nTOVRAND_TOOLCHAIN_DIR / pass --toolchain-zip on "
         "rebuild."},
    };
    // A desktop that sets no locale: the message still starts in UTF-8,
    // where zenity shows text outside ASCII.
    env_.set("LANG", nullptr);
    env_.set("LC_ALL", nullptr);
    env_.set("LC_CTYPE", nullptr);
    env_.set("LC_MESSAGES", nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env_.set("KV_FAKE_FAIL", c.failing_command);
        apply();
        const int run = runs_;
        const Outcome o = run_helper(helper_vars(), c.desktop_message_works);
        EXPECT_EQ(o.code, 1);
        EXPECT_FALSE(exists(game_log_)) << "the game is not started";
        std::string one_line = c.words;
        std::replace(one_line.begin(), one_line.end(), '\n', ' ');
        ASSERT_EQ(o.dialog_runs, 1);
        // Plain text: a project path with '&' or '<' is not markup that
        // turns the message into a bare "An error has occurred.".
        EXPECT_EQ(o.dialog_args, (std::vector<std::string>{zenity(run), "--error", "--no-markup",
                                                            "--title=vales-cairn-",
                                                            "--text=" + one_line + " (full output: " + log + ")"}));
        EXPECT_EQ(o.dialog_locale, "C.UTF-8");
        const std::string text = slurp(log);
        EXPECT_NE(text.find("error: generated.c:1: no such thing\n"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("\n\n") + c.words + "\nFull output: " + log + "\n"), std::string::npos)
            << text;
        if (c.desktop_message_works) {
            EXPECT_EQ(text.find("Not shown yet."), std::string::npos);
        } else {
            EXPECT_EQ(text.substr(text.size() - 15), "Not shown yet.\n");
            shown_at_the_next_start(c.words, log);
        }
    }
}

// The log keeps who may read it: an earlier log's mode stays when the
// helper makes it anew and when the next launcher start marks its failure
// shown; a first log is made as any new file is.
TEST_F(HelperRun, LogKeepsTheModeOfTheLogItReplaces)
{
    make_game();
    const std::string log = root_ + "/dudedo_deferred_rebuild.log";
    const std::string words = "Build failed. Fix the errors above, then rebuild manually.";
    env_.set("KV_FAKE_FAIL", "rebuild");
    const mode_t mask = umask(0);
    umask(mask);
    for (const mode_t earlier : {0u, 0600u, 0640u}) {
        SCOPED_TRACE(earlier);
        unlink(log.c_str());
        if (earlier != 0) {
            write_text(log, "an earlier run\n");
            ASSERT_EQ(chmod(log.c_str(), earlier), 0);
        }
        apply();
        const Outcome o = run_helper(helper_vars(), false);
        EXPECT_EQ(o.code, 1);
        const mode_t want = earlier != 0 ? earlier : 0666 & ~mask;
        struct stat st;
        ASSERT_EQ(lstat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, want);
        EXPECT_EQ(slurp(log).find("an earlier run"), std::string::npos);
        shown_at_the_next_start(words, log);
        ASSERT_EQ(lstat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, want);
    }
    unlink(log.c_str());
}

// The log is the helper's own file: a link or a FIFO planted at its name
// is replaced, never written through (nor waited on), and what the link
// led to is left as it was. A link planted there after the helper ran is
// not taken for its log at the next launcher start either.
TEST_F(HelperRun, LogIsMadeAnewWhateverIsPlantedAtItsName)
{
    make_game();
    const std::string log = root_ + "/dudedo_deferred_rebuild.log";
    const std::string other = base_ + "/other.txt";
    const std::string words = "Build failed. Fix the errors above, then rebuild manually.";
    env_.set("KV_FAKE_FAIL", "rebuild");
    for (const char* planted : {"link to a file", "link to nothing", "FIFO"}) {
        SCOPED_TRACE(planted);
        unlink(log.c_str());
        unlink(other.c_str());
        if (std::strcmp(planted, "FIFO") == 0) {
            ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
        } else {
            if (std::strcmp(planted, "link to a file") == 0)
                write_text(other, "keep");
            ASSERT_EQ(symlink(other.c_str(), log.c_str()), 0);
        }
        apply();
        const Outcome o = run_helper(helper_vars(), false);
        EXPECT_EQ(o.code, 1);
        struct stat st;
        ASSERT_EQ(lstat(log.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        const std::string text = slurp(log);
        EXPECT_NE(text.find("\n\n" + words + "\nFull output: " + log + "\nNot shown yet.\n"), std::string::npos)
            << text;
        if (std::strcmp(planted, "link to a file") == 0)
            EXPECT_EQ(slurp(other), "keep");
        else
            EXPECT_FALSE(exists(other));
    }
    // A link put in the log's place after the run, to a file that reads
    // like a log with an unseen failure.
    write_text(other, "\n" + words + "\nNot shown yet.\n");
    ASSERT_EQ(unlink(log.c_str()), 0);
    ASSERT_EQ(symlink(other.c_str(), log.c_str()), 0);
    g_headless = 1;
    kvtest::CapturedStderr captured_err;
    apply();
    const std::string shown = captured_err.text();
    g_headless = 0;
    EXPECT_EQ(shown.find(words), std::string::npos) << shown;
    EXPECT_EQ(slurp(other), "\n" + words + "\nNot shown yet.\n");
    unlink(log.c_str());
    unlink(other.c_str());
}

// The last steps fail through the same road as the others: a project
// folder gone, a game that is missing, not executable, that cannot be
// started at all, or that starts and then fails (stops on its own with a
// status, 127 included, or is ended by a signal). Each is shown on the
// desktop, or marked for the next launcher start.
struct LastStepCase {
    const char* name;
    const char* words; // %R the project folder, %E the game
    const char* ends;  // how a game that starts ends (after writing its log), or null
};

void PrintTo(const LastStepCase& c, std::ostream* os) { *os << c.name; }

class HelperLastStep : public HelperRun, public ::testing::WithParamInterface<LastStepCase> {};

TEST_P(HelperLastStep, FailsThroughTheHelpersFailure)
{
    const LastStepCase& c = GetParam();
    // One game crashes on purpose, in the project folder the test reads.
    const kvtest::NoCoreFiles no_core_files;
    const std::string exe = make_game();
    const std::string name = c.name;
    std::string root = root_;
    std::vector<std::string> changes = {"DUDEDO_PYTHON=/usr/bin/python3"};
    if (name == "ProjectFolderGone") {
        root = base_ + "/moved-away";
        changes.push_back("DUDEDO_ROOT=" + root);
        changes.push_back("DUDEDO_LOG=" + root + "/dudedo_deferred_rebuild.log");
    } else if (name == "GameMissing") {
        unlink(exe.c_str());
    } else if (name == "GameNotExecutable") {
        chmod(exe.c_str(), 0644);
    } else if (name == "GameCannotStart") {
        write_text(exe, "#!/no/such/interpreter\n", true);
    } else if (c.ends) {
        write_text(exe, "#!/bin/sh\necho \"$(pwd)|$*\" > '" + game_log_ + "'\n" + c.ends + "\n", true);
    }
    std::string words = c.words;
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"%R", root}, {"%E", exe}})
        if (words.find(mark) != std::string::npos)
            words.replace(words.find(mark), 2, value);
    const bool has_log = name != "ProjectFolderGone";
    const std::string log = root + "/dudedo_deferred_rebuild.log";
    for (const bool desktop : {true, false}) {
        SCOPED_TRACE(desktop ? "desktop message" : "no desktop");
        apply();
        const int run = runs_;
        unlink(game_log_.c_str());
        const Outcome o = run_helper(helper_vars(changes), desktop);
        EXPECT_EQ(o.code, 1);
        if (c.ends)
            EXPECT_EQ(slurp(game_log_), root + "|--launcher\n") << "the game is started";
        else
            EXPECT_FALSE(exists(game_log_)) << "the game is not started";
        ASSERT_EQ(o.dialog_runs, 1);
        const std::string shown = has_log ? words + " (full output: " + log + ")" : words;
        EXPECT_EQ(o.dialog_args, (std::vector<std::string>{zenity(run), "--error", "--no-markup",
                                                            "--title=vales-cairn-", "--text=" + shown}));
        // Without a project there is no log: what is said goes where the
        // host's own output went.
        const std::string said = has_log ? slurp(log) : o.output;
        const std::string block = has_log ? "\n\n" + words + "\nFull output: " + log + "\n" : "\n" + words + "\n";
        EXPECT_NE(said.find(block), std::string::npos) << said;
        if (desktop) {
            EXPECT_EQ(said.find("Not shown yet."), std::string::npos) << said;
        } else {
            ASSERT_GE(said.size(), 15u) << said;
            EXPECT_EQ(said.substr(said.size() - 15), "Not shown yet.\n") << said;
            if (has_log)
                shown_at_the_next_start(words, log);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HelperLastStep,
    ::testing::Values(
        LastStepCase{"ProjectFolderGone", "Project folder not found: %R", nullptr},
        LastStepCase{"GameMissing", "Game executable not found: %E", nullptr},
        LastStepCase{"GameNotExecutable", "Game executable cannot be run: %E", nullptr},
        LastStepCase{"GameCannotStart", "The game could not be started (No such file or directory): %E", nullptr},
        LastStepCase{"GameStopsWithoutABios", "The game ended with status 1: %E",
                     "echo 'kestrovan: no BIOS selected; exiting.' >&2; exit 1"},
        LastStepCase{"GameCrashesAtStart", "The game ended with signal SIGSEGV: %E", "kill -SEGV $$"},
        LastStepCase{"GameRanThenExitedWith127", "The game ended with status 127: %E", "exit 127"}),
    [](const ::testing::TestParamInfo<LastStepCase>& i) { return std::string(i.param.name); });

} // namespace
