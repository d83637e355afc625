// Derived discs built by the real xdelta3 from deltas it made itself, the
// cache with its check record, decoders that fail in each way, paths that
// a shell would split or run, and deltas that expand past what they declare
// or a build cut short.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "bounded_child.h"
#include "captured_output.h"
#include "disc_builder.h"
#include "held_by_child.h"
#include "mods/mod_runtime_start.h"
#include "plan_fixture.h"
#include "platform/crash.h"
#include "platform/fs.h"
#include "case_names.h"
#include "child_wait.h"
#include "core_files.h"
#include "patch_builder.h"

namespace {

using namespace modtest;

Bytes derived_image()
{
    Bytes b = kvtest::raw_pattern_image(20);
    for (size_t i = 5000; i < 5100; ++i)
        b[i] ^= 0x5A;
    b.resize(b.size() + 2352, 0x11);
    return b;
}

std::string sha_of(const Bytes& b) { return fingerprint_text(std::string(b.begin(), b.end())); }

void write_script(const fs::path& p, const std::string& body)
{
    write_text(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

bool run_xdelta_encode(const fs::path& source, const fs::path& target, const fs::path& delta)
{
    const std::string s = source.string(), t = target.string(), d = delta.string();
    const char* argv[] = {"/usr/bin/xdelta3", "-e", "-f", "-s", s.c_str(), t.c_str(), d.c_str(), nullptr};
    int32_t code = -1;
    return platform_process_run(argv, &code) == 0 && code == 0;
}

class ModDerivedDiscs : public ModsFolder {
protected:
    void SetUp() override
    {
        ModsFolder::SetUp();
        setup(root / "mods");
    }
    void TearDown() override
    {
        mod_derived_disc_set_silence_limit_for_tests(0);
        unsetenv("KESTROVAN_XDELTA3");
        unsetenv("KV_ARG_LOG");
        unsetenv("KV_PID_FILE");
        ModsFolder::TearDown();
    }
    // A stock disc, the image derived from it and the delta between them,
    // under the folder given (the mods root is its "mods").
    void setup(const fs::path& mods_root, const std::string& disc_name = "stock.bin")
    {
        state.manager.root = mods_root;
        fs::create_directories(mods_root);
        state.disc_path = mods_root.parent_path() / disc_name;
        kvtest::write_bytes(state.disc_path.string(), kvtest::raw_pattern_image(20));
        target = derived_image();
        const fs::path target_path = root / "target.bin";
        kvtest::write_bytes(target_path.string(), target);
        delta = mods_root.parent_path() / "disc.vcdiff";
        ASSERT_TRUE(run_xdelta_encode(state.disc_path, target_path, delta));
        plan = ModResolution();
        plan.fingerprint = std::string(64, 'f');
        ModResolution::DerivedDisc d;
        d.kind = "vcdiff";
        d.patch = delta;
        d.patch_sha256 = sha256sum_of(delta);
        d.output_size = target.size();
        d.output_sha256 = sha_of(target);
        d.package = "old";
        plan.derived_discs.push_back(d);
        cache = mods_root / "cache" / (plan.fingerprint + ".bin");
    }
    bool build(std::string& out_text, std::string* error = nullptr)
    {
        kvtest::CapturedStdout captured_out;
        const bool ok = materialize_derived_disc(state, plan, built, error);
        out_text = captured_out.text();
        return ok;
    }
    std::vector<std::string> cache_files() { return kvtest::list_dir((state.manager.root / "cache").string()); }
    // The build in a child: whether it ended (a build that waits for good
    // runs into the safety bound), with "built" or the build's error in
    // said.
    bool build_in_child(std::string& said)
    {
        return kvtest::run_bounded_child(
            [&] {
                fs::path out_path;
                std::string error;
                return materialize_derived_disc(state, plan, out_path, &error) ? std::string("built") : error;
            },
            (int)std::chrono::milliseconds(kvtest::kChildSafety).count(), said);
    }
    // The runtime started on the mods root with the real xdelta3 and the
    // package that holds the delta installed and chosen.
    void start_runtime_with_the_delta_chosen()
    {
        setenv("KESTROVAN_XDELTA3", "/usr/bin/xdelta3", 1);
        std::string error;
        ASSERT_TRUE(mod_runtime_initialize(state.manager.root, "g", 0, "", &error)) << error;
        add(mod_runtime_state().manager,
            legacy_package("old", delta, plan.derived_discs[0].patch_sha256, target.size(), sha_of(target)));
        mod_runtime_state().manager.selections["old"].enabled = true;
    }

    RuntimeMods state;
    ModResolution plan;
    Bytes target;
    fs::path delta;
    fs::path cache;
    fs::path built;
};

TEST_F(ModDerivedDiscs, BuiltCheckedCachedAndReused)
{
    setenv("KESTROVAN_XDELTA3", "/usr/bin/xdelta3", 1);
    std::string out, error;
    ASSERT_TRUE(build(out, &error)) << error;
    EXPECT_EQ(built, cache);
    EXPECT_EQ(out, "kestrovan: building derived disc for old...\nkestrovan: cached derived disc " + cache.string() +
                       "\n");
    EXPECT_EQ(sha256sum_of(cache), sha_of(target));
    EXPECT_EQ(cache_files(), (std::vector<std::string>{plan.fingerprint + ".bin", plan.fingerprint + ".bin.verified"}));

    // Cached: no decoder runs (this one would fail) and nothing is printed,
    // also when the image was touched but still holds the right bytes.
    write_script(root / "failing", "exit 2\n");
    setenv("KESTROVAN_XDELTA3", (root / "failing").c_str(), 1);
    ASSERT_TRUE(build(out, &error)) << error;
    EXPECT_EQ(out, "");
    fs::last_write_time(cache, fs::last_write_time(cache) - std::chrono::hours(1));
    ASSERT_TRUE(build(out, &error)) << error;
    EXPECT_EQ(out, "");

    // Damaged at the same size, or cut short: built again.
    setenv("KESTROVAN_XDELTA3", "/usr/bin/xdelta3", 1);
    Bytes damaged = target;
    damaged[100] ^= 1;
    for (const Bytes& bad : {damaged, Bytes(target.begin(), target.end() - 1)}) {
        kvtest::write_bytes(cache.string(), bad);
        ASSERT_TRUE(build(out, &error)) << error;
        EXPECT_NE(out, "");
        EXPECT_EQ(sha256sum_of(cache), sha_of(target));
    }

    plan.derived_discs.clear();
    built = "stale";
    ASSERT_TRUE(build(out, &error));
    EXPECT_TRUE(built.empty());
    EXPECT_EQ(out, "");
}

// A mods folder so long that the file a build writes could not be named
// whole: the build is refused by the system's own reason before a decoder
// starts, so the name the crash handling keeps always fits.
TEST_F(ModDerivedDiscs, ABuildFileTheSystemCannotNameIsRefused)
{
    const fs::path mods_root = kvtest::long_folder_path(root.string(), 4044);
    ASSERT_FALSE(mods_root.empty());
    setup(mods_root);
    setenv("KESTROVAN_XDELTA3", "/usr/bin/xdelta3", 1);
    std::string out, error;
    EXPECT_FALSE(build(out, &error));
    EXPECT_EQ(error, "cannot create derived-disc cache file: File name too long");
    EXPECT_TRUE(cache_files().empty()) << ::testing::PrintToString(cache_files());
}

struct DecoderCase {
    const char* name;
    std::string script;  // body of the fake decoder; $7 is the output
    std::string error;
};

void PrintTo(const DecoderCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class ModDerivedDiscDecoders : public ModDerivedDiscs, public ::testing::WithParamInterface<DecoderCase> {};

TEST_P(ModDerivedDiscDecoders, FailWithTheirMessageAndLeaveNoTemporaryFile)
{
    write_script(root / "decoder", GetParam().script);
    setenv("KESTROVAN_XDELTA3", (root / "decoder").c_str(), 1);
    std::string out, error;
    EXPECT_FALSE(build(out, &error));
    EXPECT_EQ(error, GetParam().error);
    EXPECT_TRUE(cache_files().empty()) << ::testing::PrintToString(cache_files());
}

INSTANTIATE_TEST_SUITE_P(
    Fakes, ModDerivedDiscDecoders,
    ::testing::Values(
        DecoderCase{"exit_2", "echo partial > \"$7\"\nexit 2\n", "trusted xdelta3 decoder failed with exit code 2"},
        DecoderCase{"one_byte_short", "/usr/bin/xdelta3 \"$@\" | head -c -1\n",
                    "old: derived disc has the wrong output size"},
        DecoderCase{"one_byte_long", "/usr/bin/xdelta3 \"$@\"\nprintf X\n", "old: derived disc has the wrong output size"},
        DecoderCase{"wrong_bytes",
                    "/usr/bin/xdelta3 \"$@\" | { dd bs=1 count=7; dd bs=1 count=1 of=/dev/null; printf X; cat; } "
                    "2>/dev/null\n",
                    "old: derived disc checksum failed"},
        DecoderCase{"killed", "echo partial > \"$7\"\nkill -9 $$\n", "trusted xdelta3 decoder failed with exit code 1"},
        DecoderCase{"no_output", "exit 0\n", "old: derived disc has the wrong output size"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModDerivedDiscs, DecoderAndPatchProblems)
{
    std::string out, error;
    setenv("KESTROVAN_XDELTA3", (root / "absent-xdelta3").c_str(), 1);
    EXPECT_FALSE(build(out, &error));
    EXPECT_EQ(error, "this mod needs the trusted xdelta3 decoder, but it is missing: " +
                         (root / "absent-xdelta3").string());

    write_text(root / "not-executable", "#!/bin/sh\nexit 0\n");
    setenv("KESTROVAN_XDELTA3", (root / "not-executable").c_str(), 1);
    EXPECT_FALSE(build(out, &error));
    EXPECT_EQ(error, "cannot start trusted xdelta3 decoder (error 13)");
    EXPECT_TRUE(cache_files().empty());

    plan.derived_discs[0].patch_sha256 = std::string(64, '0');
    EXPECT_FALSE(build(out, &error));
    EXPECT_EQ(error, "old: derived-disc patch checksum failed");
}

// The decoder needs the stock disc as plain bytes: a compressed image is
// refused with the reason, before anything is decoded or cached.
TEST_F(ModDerivedDiscs, ACompressedSourceIsRefusedWithItsReason)
{
    setup(root / "chd" / "mods", "Stock.CHD");
    setenv("KESTROVAN_XDELTA3", "/usr/bin/xdelta3", 1);
    std::string out, error;
    EXPECT_FALSE(build(out, &error));
    EXPECT_EQ(error, "old: derived discs need a .cue/.bin or .iso source");
    EXPECT_FALSE(fs::exists(cache));
}

// Every path reaches the decoder as one argument, quoted or not, and no
// shell ever sees them. An empty KESTROVAN_XDELTA3 picks the decoder beside
// the executable, that is beside the mods folder.
TEST_F(ModDerivedDiscs, PathsReachTheDecoderAsOneArgumentEach)
{
    const fs::path odd = root / "a b \"q\" $(touch pwned) `touch pwned2`\\";
    setup(odd / "mods", "stock disc\\");
    plan.derived_discs[0].patch = delta;
    write_script(odd / "xdelta3", "printf '%s\\n' \"$@\" > \"$KV_ARG_LOG\"\nexec /usr/bin/xdelta3 \"$@\"\n");
    setenv("KESTROVAN_XDELTA3", "", 1);
    setenv("KV_ARG_LOG", (root / "args.txt").c_str(), 1);
    std::string out, error;
    ASSERT_TRUE(build(out, &error)) << error << out;
    // The output comes back through the decoder's standard output, which
    // the runtime copies into a file of its own, renamed into place.
    EXPECT_EQ(kvtest::read_file((root / "args.txt").string()),
              "-f\n-n\n-d\n-s\n" + state.disc_path.string() + "\n" + delta.string() + "\n/dev/stdout\n");
    EXPECT_EQ(cache_files(), (std::vector<std::string>{plan.fingerprint + ".bin", plan.fingerprint + ".bin.verified"}));
    EXPECT_EQ(sha256sum_of(cache), sha_of(target));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(root / "pwned"));
    EXPECT_FALSE(fs::exists("pwned2"));
}

// The whole path through a commit: the plan's derived disc becomes the disc
// to boot.
TEST_F(ModDerivedDiscs, ACommitMountsTheDerivedDisc)
{
    ASSERT_NO_FATAL_FAILURE(start_runtime_with_the_delta_chosen());
    std::string error;
    kvtest::CapturedStdout captured_out;
    const bool ok = mod_runtime_commit(state.disc_path, &error);
    captured_out.text();
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(mod_runtime_effective_disc_path(),
              state.manager.root / "cache" / (mod_runtime_fingerprint() + ".bin"));
    EXPECT_EQ(sha256sum_of(mod_runtime_effective_disc_path()), sha_of(target));
}

// A derived image is made from one disc and cached under a fingerprint that
// holds that disc's: another disc (or a copy with one byte changed) never
// gets it, and without a disc, or with one that cannot be fingerprinted,
// nothing is built or mounted and the words say why.
TEST_F(ModDerivedDiscs, ACommitMountsTheDerivedDiscOnlyForTheDiscItWasMadeFrom)
{
    ASSERT_NO_FATAL_FAILURE(start_runtime_with_the_delta_chosen());
    std::string error;
    kvtest::CapturedStdout captured_out;
    ASSERT_TRUE(mod_runtime_commit(state.disc_path, &error)) << error;
    const fs::path made = mod_runtime_effective_disc_path();

    Bytes other = kvtest::raw_pattern_image(20);
    other[3000] ^= 1;
    const fs::path other_path = root / "other.bin";
    kvtest::write_bytes(other_path.string(), other);
    EXPECT_FALSE(mod_runtime_commit(other_path, &error));
    EXPECT_EQ(error, "old: derived disc checksum failed");
    EXPECT_NE(mod_runtime_state().preview.fingerprint + ".bin", made.filename().string());

    EXPECT_FALSE(mod_runtime_commit("", &error));
    EXPECT_EQ(error, "old: a derived disc is made from the game's disc image, and none is chosen");
    const fs::path gone = root / "gone.bin";
    EXPECT_FALSE(mod_runtime_commit(gone, &error));
    EXPECT_EQ(error, "cannot fingerprint image: " + gone.string());
    const std::string out = captured_out.text();
    // The image made from the first disc stays the one to boot.
    EXPECT_EQ(mod_runtime_effective_disc_path(), made);
    EXPECT_EQ(kvtest::count_of(out, "kestrovan: cached derived disc "), 1u) << out;
}

// Holds every file this process (and a child it starts) writes to at most
// `bytes`: a write past it fails and its writer gets SIGXFSZ. The runtime
// copies a decoder's output into its file itself, so under this limit only
// a decoder that writes a file of its own past the declared size is hit.
class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &old_);
        struct rlimit lim = old_;
        lim.rlim_cur = rlim_t(bytes);
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old_); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit old_;
};

struct OversizeCase {
    const char* name;
    uint64_t expands_to;  // 0: the fixture's own delta
    uint64_t declared;    // 0: one byte less than the fixture's target
    std::string error;
    bool decodes;         // the decoder runs at all
};

void PrintTo(const OversizeCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class ModDerivedDiscOversize : public ModDerivedDiscs, public ::testing::WithParamInterface<OversizeCase> {};

// A delta is refused as soon as its output passes the size it declares,
// however far it would go on, with no more than that size ever written; a
// declared size larger than any CD image is refused before decoding.
TEST_P(ModDerivedDiscOversize, IsRefusedWithAtMostTheDeclaredSizeWritten)
{
    const OversizeCase& c = GetParam();
    ModResolution::DerivedDisc& d = plan.derived_discs[0];
    if (c.expands_to) {
        const fs::path hostile = root / "hostile.vcdiff";
        kvtest::write_bytes(hostile.string(), kvtest::vcdiff_run(c.expands_to, 0));
        d.patch = hostile;
        d.patch_sha256 = sha256sum_of(hostile);
    }
    d.output_size = c.declared ? c.declared : target.size() - 1;
    setenv("KESTROVAN_XDELTA3", "/usr/bin/xdelta3", 1);
    std::string out, error;
    bool ok = true;
    {
        FileSizeLimit limit(std::min<uint64_t>(d.output_size, 64u << 20));
        ok = build(out, &error);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(out.find("building derived disc") != std::string::npos, c.decodes) << out;
    EXPECT_TRUE(cache_files().empty()) << ::testing::PrintToString(cache_files());
}

INSTANTIATE_TEST_SUITE_P(
    Deltas, ModDerivedDiscOversize,
    ::testing::Values(
        OversizeCase{"expands_to_64_GiB_declaring_147_KiB", 64ull << 30, 150528,
                     "old: derived disc has the wrong output size", true},
        OversizeCase{"one_byte_past_its_declared_size", 0, 0, "old: derived disc has the wrong output size", true},
        OversizeCase{"declares_more_than_a_CD_image", 0, 3ull << 30,
                     "old: derived disc would be 3.0 GiB, larger than any CD image (the limit is 2 GiB)", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A decoder caught mid-decode: it writes its process id where KV_PID_FILE
// says and some of the output, then holds, writing nothing more. Its own
// end (or a write into a pipe nobody reads) never passes for being ended.
void write_holding_decoder(const fs::path& path)
{
    write_script(path, "echo $$ > \"$KV_PID_FILE.part\" && mv \"$KV_PID_FILE.part\" \"$KV_PID_FILE\"\n"
                       "printf partial\n"
                       "exec " + kvtest::kHold + "\n");
}

// The size of the build file in the cache folder once it holds some of the
// output (0 when none came within the safety bound).
uint64_t wait_for_build_output(const fs::path& cache_dir)
{
    const auto until = std::chrono::steady_clock::now() + kvtest::kChildSafety;
    while (std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        for (fs::directory_iterator it(cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
                const uint64_t size = fs::file_size(it->path(), ec);
                if (!ec && size > 0)
                    return size;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

// A plan whose derived disc takes a long while to build: 2 GiB of zeros,
// declared as such.
void make_long_build(ModResolution& plan, const fs::path& dir)
{
    const fs::path long_delta = dir / "long.vcdiff";
    kvtest::write_bytes(long_delta.string(), kvtest::vcdiff_run(2ull << 30, 0));
    ModResolution::DerivedDisc& d = plan.derived_discs[0];
    d.patch = long_delta;
    d.patch_sha256 = sha256sum_of(long_delta);
    d.output_size = 2ull << 30;
    d.output_sha256 = std::string(64, '0');
}

// The program killed in the middle of a build takes its decoder with it,
// and the next build removes the file the killed one left.
TEST_F(ModDerivedDiscs, KillingTheProgramMidDecodeLeavesNoDecoder)
{
    const ModResolution normal = plan;
    make_long_build(plan, root);
    write_holding_decoder(root / "decoder");
    setenv("KESTROVAN_XDELTA3", (root / "decoder").c_str(), 1);
    setenv("KV_PID_FILE", (root / "decoder.pid").c_str(), 1);
    std::fflush(nullptr);
    const pid_t program = fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        fs::path built_path;
        std::string error;
        materialize_derived_disc(state, plan, built_path, &error);
        _exit(0);
    }
    const pid_t decoder = kvtest::read_pid_file((root / "decoder.pid").string());
    const uint64_t written = decoder > 0 ? wait_for_build_output(state.manager.root / "cache") : 0;
    kill(program, SIGKILL);
    int status = 0;
    waitpid(program, &status, 0);
    ASSERT_GT(decoder, 0);
    EXPECT_GT(written, 0u);
    EXPECT_TRUE(kvtest::process_ends(decoder)) << "the decoder outlived the program";

    plan = normal;
    setenv("KESTROVAN_XDELTA3", "/usr/bin/xdelta3", 1);
    std::string out, error;
    ASSERT_TRUE(build(out, &error)) << error;
    EXPECT_EQ(cache_files(), (std::vector<std::string>{plan.fingerprint + ".bin", plan.fingerprint + ".bin.verified"}));
}

// The runtime's exit ends a build that is under way on another thread:
// the decoder is killed, its file removed, and the build fails.
TEST_F(ModDerivedDiscs, TheExitEndsABuildUnderWay)
{
    make_long_build(plan, root);
    write_holding_decoder(root / "decoder");
    setenv("KESTROVAN_XDELTA3", (root / "decoder").c_str(), 1);
    setenv("KV_PID_FILE", (root / "decoder.pid").c_str(), 1);
    bool ok = true;
    std::string error;
    std::thread builder([&] {
        fs::path built_path;
        ok = materialize_derived_disc(state, plan, built_path, &error);
    });
    const pid_t decoder = kvtest::read_pid_file((root / "decoder.pid").string());
    const uint64_t written = decoder > 0 ? wait_for_build_output(state.manager.root / "cache") : 0;
    mod_derived_disc_abort();
    builder.join();
    ASSERT_GT(decoder, 0);
    EXPECT_GT(written, 0u);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "trusted xdelta3 decoder failed with exit code 1");
    EXPECT_TRUE(kvtest::process_ends(decoder));
    EXPECT_TRUE(cache_files().empty()) << ::testing::PrintToString(cache_files());
}

// The decoder is handed the source by name: one that is no regular file
// (a cue sheet may name anything) is refused before a decoder starts, in
// the words the disc readers use, and nothing waits on it.
struct SourceCase {
    const char* name;
    // Makes what stands at the source in dir; returns the disc path to
    // choose and sets the source the decoder would have been given.
    std::function<fs::path(const fs::path& dir, fs::path& source)> make;
    const char* refusal;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

fs::path cue_naming(const fs::path& dir, const std::string& file)
{
    const fs::path cue = dir / "game.cue";
    write_text(cue, "FILE \"" + file + "\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    return cue;
}

class ModDerivedDiscSources : public ModDerivedDiscs, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(ModDerivedDiscSources, AreRefusedUnlessARegularFile)
{
    const SourceCase& c = GetParam();
    fs::path source;
    state.disc_path = c.make(root / "disc", source);
    setenv("KESTROVAN_XDELTA3", "/usr/bin/xdelta3", 1);
    std::string said;
    const bool ended = build_in_child(said);
    ASSERT_TRUE(ended) << "the build waited on the source";
    EXPECT_EQ(said, "old: derived-disc source " + source.string() + " " + c.refusal);
    const fs::path cache_dir = state.manager.root / "cache";
    EXPECT_TRUE(!fs::exists(cache_dir) || cache_files().empty()) << ::testing::PrintToString(cache_files());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ModDerivedDiscSources,
    ::testing::Values(
        SourceCase{"fifo_named_by_the_cue",
                   [](const fs::path& dir, fs::path& source) {
                       fs::create_directories(dir);
                       source = dir / "track.bin";
                       EXPECT_EQ(mkfifo(source.c_str(), 0600), 0);
                       return cue_naming(dir, "track.bin");
                   },
                   "is not a regular file (a pipe, socket or device)"},
        SourceCase{"fifo_as_the_image",
                   [](const fs::path& dir, fs::path& source) {
                       fs::create_directories(dir);
                       source = dir / "image.bin";
                       EXPECT_EQ(mkfifo(source.c_str(), 0600), 0);
                       return source;
                   },
                   "is not a regular file (a pipe, socket or device)"},
        SourceCase{"device_named_by_the_cue",
                   [](const fs::path& dir, fs::path& source) {
                       fs::create_directories(dir);
                       source = "/dev/zero";
                       return cue_naming(dir, "/dev/zero");
                   },
                   "is not a regular file (a pipe, socket or device)"},
        SourceCase{"folder_named_by_the_cue",
                   [](const fs::path& dir, fs::path& source) {
                       source = dir / "track.bin";
                       fs::create_directories(source);
                       return cue_naming(dir, "track.bin");
                   },
                   "is a folder, not a file"}),
    [](const auto& info) { return std::string(info.param.name); });

// A decoder that writes nothing for the stated time is ended with the
// build refused: here the real xdelta3, whose source was swapped for a FIFO
// nobody writes after the check (it waits in its open for good). Its
// silence is timed from a first byte, written once its process id is
// there: a loaded machine may take longer than the stated time to start
// it, and a decoder ended before it said who it is could not be looked for.
TEST_F(ModDerivedDiscs, ASilentDecoderIsEndedAndTheBuildRefused)
{
    const fs::path fifo = root / "source.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    write_script(root / "decoder", "echo $$ > \"$KV_PID_FILE.part\" && mv \"$KV_PID_FILE.part\" \"$KV_PID_FILE\"\n"
                                   "printf x\n"
                                   "exec /usr/bin/xdelta3 \"$1\" \"$2\" \"$3\" \"$4\" \"$KV_FIFO\" \"$6\" \"$7\"\n");
    setenv("KESTROVAN_XDELTA3", (root / "decoder").c_str(), 1);
    setenv("KV_PID_FILE", (root / "decoder.pid").c_str(), 1);
    setenv("KV_FIFO", fifo.c_str(), 1);
    mod_derived_disc_set_silence_limit_for_tests(300);
    std::string said;
    const bool ended = build_in_child(said);
    unsetenv("KV_FIFO");
    ASSERT_TRUE(ended) << "the build waited on a silent decoder";
    EXPECT_EQ(said, "trusted xdelta3 decoder wrote nothing for 300 ms and was ended; the derived disc was not built");
    const pid_t decoder = kvtest::read_pid_file((root / "decoder.pid").string());
    ASSERT_GT(decoder, 0);
    EXPECT_TRUE(kvtest::process_ends(decoder));
    EXPECT_TRUE(cache_files().empty()) << ::testing::PrintToString(cache_files());
}

// The status of a build child whose build ended by itself (a build the
// test holds never does).
constexpr int kBuildEnded = 4;

// The build child's builder thread, and whether it stands held.
pthread_t g_builder_thread;
volatile sig_atomic_t g_builder_held = 0;

void hold_here(int)
{
    g_builder_held = 1;
    for (;;)
        pause();
}

// In a build child: holds its builder thread where it stands, inside the
// build (waiting on its decoder), until the child ends. What the child
// does next is then the crash handling's work alone: the builder can
// neither see its decoder ended, finish the build and end the child, nor
// remove the file being built. Whether it is held.
bool hold_builder_thread()
{
    struct sigaction sa {};
    sa.sa_handler = hold_here;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGUSR1, &sa, nullptr) != 0 || pthread_kill(g_builder_thread, SIGUSR1) != 0)
        return false;
    const auto until = std::chrono::steady_clock::now() + kvtest::kChildSafety;
    while (!g_builder_held && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return g_builder_held != 0;
}

// Starts a forked child that builds the plan's derived disc on a thread of
// its own and runs in_child_before (before the build) and in_child_after
// (beside it) on its main thread; the child then waits to be ended (a
// build that ends by itself ends it with kBuildEnded). Its process id, in
// the parent.
pid_t start_build_child(const RuntimeMods& state, const ModResolution& plan,
                        const std::function<void()>& in_child_before = {},
                        const std::function<void()>& in_child_after = {})
{
    std::fflush(nullptr);
    const pid_t program = fork();
    if (program != 0)
        return program;
    if (in_child_before)
        in_child_before();
    // The builder takes the hold whatever the child blocked before.
    sigset_t hold;
    sigemptyset(&hold);
    sigaddset(&hold, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &hold, nullptr);
    std::thread builder([&] {
        fs::path built_path;
        std::string error;
        materialize_derived_disc(state, plan, built_path, &error);
        _exit(kBuildEnded);
    });
    g_builder_thread = builder.native_handle();
    builder.detach();
    if (in_child_after)
        in_child_after();
    for (;;)
        pause();
}

// What a killed run left in the mods folder goes at the next start, with
// nothing selected: a derived disc's half-built file and an install's
// staging folder. What a live process still holds stays, and so does
// every name that is not the runtime's own.
TEST_F(ModDerivedDiscs, WhatAKilledRunLeftGoesAtTheNextStart)
{
    const fs::path mods = state.manager.root;
    const fs::path cache_dir = mods / "cache";
    const fs::path staging = mods / ".staging";
    make_long_build(plan, root);
    write_holding_decoder(root / "decoder");
    setenv("KESTROVAN_XDELTA3", (root / "decoder").c_str(), 1);
    setenv("KV_PID_FILE", (root / "decoder.pid").c_str(), 1);
    const pid_t program = start_build_child(state, plan);
    ASSERT_GT(program, 0);
    const pid_t decoder = kvtest::read_pid_file((root / "decoder.pid").string());
    const uint64_t written = decoder > 0 ? wait_for_build_output(cache_dir) : 0;
    kill(program, SIGKILL);
    waitpid(program, nullptr, 0);
    ASSERT_GT(decoder, 0);
    EXPECT_TRUE(kvtest::process_ends(decoder));
    ASSERT_GT(written, 0u);
    const std::vector<std::string> killed_build = cache_files();
    ASSERT_EQ(killed_build.size(), 1u);

    // A build and an install under way in other processes.
    const std::string live_base = (cache_dir / std::string(64, 'e')).string();
    kvtest::HeldByChild live_build([&] {
        char name[4096];
        return platform_create_held_temp_file(live_base.c_str(), name, sizeof name) >= 0;
    });
    ASSERT_TRUE(live_build.held());
    std::vector<std::string> both = cache_files();
    ASSERT_EQ(both.size(), 2u);
    const std::string live_name = both[0] == killed_build[0] ? both[1] : both[0];
    fs::create_directories(staging);
    auto hold_staging = [&](const char* name) {
        return [&staging, name] {
            const int dir = platform_dir_open(staging.c_str());
            const int held = dir >= 0 ? platform_create_held_dir_at(dir, name) : -1;
            const int file = held >= 0 ? platform_file_create_at(held, "partial.bin", 0) : -1;
            return file >= 0 && platform_fd_write_all(file, "partial", 7) == 0;
        };
    };
    kvtest::HeldByChild killed_install(hold_staging("install-1234"));
    ASSERT_TRUE(killed_install.held());
    killed_install.kill();
    kvtest::HeldByChild live_install(hold_staging("install-5678"));
    ASSERT_TRUE(live_install.held());
    // Not the runtime's names: never touched.
    fs::create_directories(staging / "notes");
    write_text(cache_dir / "notes.tmp", "mine");
    write_text(cache_dir / (std::string(64, 'a') + ".tmp"), "mine");

    std::string error;
    unsetenv("KESTROVAN_XDELTA3");
    ASSERT_TRUE(mod_runtime_initialize(mods, "g", 0, "", &error)) << error;
    EXPECT_EQ(cache_files(), (std::vector<std::string>{std::string(64, 'a') + ".tmp", live_name, "notes.tmp"}));
    EXPECT_EQ(kvtest::list_dir(staging.string()), (std::vector<std::string>{"install-5678", "notes"}));

    // Once their processes are gone, the next start takes them too.
    live_build.kill();
    live_install.kill();
    ASSERT_TRUE(mod_runtime_initialize(mods, "g", 0, "", &error)) << error;
    EXPECT_EQ(cache_files(), (std::vector<std::string>{std::string(64, 'a') + ".tmp", "notes.tmp"}));
    EXPECT_EQ(kvtest::list_dir(staging.string()), (std::vector<std::string>{"notes"}));
}

// A program that dies of a fault or an abort while a derived disc is
// decoded removes the file being written in its crash handling; its
// decoder dies with it. The crash comes once the decoder has written, with
// the build held where it stands: the handling itself must do both, the
// build never gets to clean up after it (or to end the program first).
struct CrashCase {
    const char* name;
    int signal;
    void (*crash)();
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

volatile uintptr_t g_bad_address = 16;

class ModDerivedDiscCrashes : public ModDerivedDiscs, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(ModDerivedDiscCrashes, LeaveNoBuildFile)
{
    const CrashCase& c = GetParam();
    make_long_build(plan, root);
    write_holding_decoder(root / "decoder");
    setenv("KESTROVAN_XDELTA3", (root / "decoder").c_str(), 1);
    setenv("KV_PID_FILE", (root / "decoder.pid").c_str(), 1);
    const fs::path cache_dir = state.manager.root / "cache";
    const pid_t program = start_build_child(
        state, plan,
        [] {
            // Crashes on purpose: no core file beside the test.
            kvtest::forbid_core_files();
            platform_crash_install([](const PlatformFaultInfo*) {}, [](const PlatformFaultInfo*) {}, nullptr);
        },
        [&] {
            if (wait_for_build_output(cache_dir) > 0 && hold_builder_thread())
                c.crash();
            _exit(3);
        });
    ASSERT_GT(program, 0);
    int status = 0;
    const pid_t decoder = kvtest::read_pid_file((root / "decoder.pid").string());
    waitpid(program, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status) << " (" << kBuildEnded
                                     << ": the build ended by itself; 3: it wrote nothing or was not held)";
    EXPECT_EQ(WTERMSIG(status), c.signal);
    ASSERT_GT(decoder, 0);
    EXPECT_TRUE(kvtest::process_ends(decoder));
    EXPECT_TRUE(cache_files().empty()) << ::testing::PrintToString(cache_files());
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ModDerivedDiscCrashes,
    ::testing::Values(
        CrashCase{"SIGSEGV_bad_write", SIGSEGV, [] { *reinterpret_cast<volatile int*>(g_bad_address) = 1; }},
        CrashCase{"SIGBUS", SIGBUS, [] { raise(SIGBUS); }},
        CrashCase{"SIGABRT_abort", SIGABRT, [] { std::abort(); }}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
