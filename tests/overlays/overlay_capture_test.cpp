// The overlay capture store: the exact file it writes, windows and their
// borders, the history folder and addendum, preservation before a DMA and
// its bounded queue, periodic capture handing its result to the compiler,
// and the whole road from interpreted code to a native module built by tcc.
#include "overlay_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "captured_output.h"
#include "diagnostics/fntrace.h"
#include "host/host_frame.h"
#include "machine/checksum.h"
#include "machine/memory.h"
#include "overlays/autocompile.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/interp_core.h"
#include "overlays/overlay_capture.h"
#include "overlays/overlay_loader.h"
#include "replace_cases.h"
#include "sign_wait.h"

using namespace ovltest;

namespace {

constexpr uint32_t kEntry = 0x80100000u;

std::string b64_decode(const std::string& in)
{
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        return c == '+' ? 62 : (c == '/' ? 63 : -1);
    };
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        const int v = val(c);
        if (v < 0)
            break;
        acc = acc << 6 | (uint32_t)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += (char)((acc >> bits) & 0xFF);
        }
    }
    return out;
}

void set_bit(uint32_t* bm, uint32_t phys) { bm[(phys >> 2) >> 5] |= 1u << ((phys >> 2) & 31); }

class CaptureStore : public OverlayLoaderTest {
protected:
    void SetUp() override
    {
        OverlayLoaderTest::SetUp();
        overlay_capture_reset();
        autocompile_reset();
        std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof g_dirty_ram_exec_pc_bitmap);
        std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
        std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
        store_dir_ = dir_ + "/captures";
        kvtest::make_private_dirs(store_dir_);
        path_ = store_dir_ + "/overlay_captures.json";
        ASSERT_EQ(overlay_capture_set_path(path_.c_str()), 1);
        overlay_capture_set_enabled(1);
        fntrace_mark_game_started(&cpu_);
        activate();
    }
    void TearDown() override
    {
        autocompile_reset();
        overlay_capture_reset();
        OverlayLoaderTest::TearDown();
    }

    // A completed CD-ROM DMA after the game started makes capture active.
    static void activate()
    {
        uint8_t* ram = memory_get_ram_ptr();
        overlay_capture_on_dma(0x180000, 16, ram + 0x180000);
    }

    std::string store_dir_, path_;
};

TEST_F(CaptureStore, LatestFileKeepsLinksAndPermissionBits)
{
    ASSERT_NE(overlay_capture_write_json(), 0u); // its history folder exists from here on
    kvtest::expect_replace_keeps_setup(path_, "[]", [] { return overlay_capture_write_json() != 0; });
}

TEST_F(CaptureStore, EmptySnapshotIsStillTheLatestFile)
{
    EXPECT_NE(overlay_capture_write_json(), 0u);
    EXPECT_EQ(kvtest::read_file(path_), "[\n\n]\n");
    // Nothing but the file and its history folder are left behind.
    EXPECT_EQ(kvtest::list_dir(store_dir_), (std::vector<std::string>{"overlay_captures.json",
                                                                       "overlay_captures.json.d"}));
}

TEST_F(CaptureStore, WindowIsWrittenByteForByte)
{
    poke_code(kEntry, 6);
    set_bit(g_dirty_ram_exec_pc_bitmap, 0x100000);
    set_bit(g_dirty_ram_exec_pc_bitmap, 0x100004);
    set_bit(g_dirty_ram_dispatch_pc_bitmap, 0x100000);
    // The last page of RAM: its window gets no extra word.
    set_bit(g_dirty_ram_exec_pc_bitmap, 0x1FFFFC);
    ASSERT_NE(overlay_capture_write_json(), 0u);
    const std::string text = kvtest::read_file(path_);
    const std::string b64_begin = "    \"bytes_b64\": \"";
    const size_t at = text.find(b64_begin);
    ASSERT_NE(at, std::string::npos);
    const size_t end = text.find('"', at + b64_begin.size());
    const std::string bytes = b64_decode(text.substr(at + b64_begin.size(), end - at - b64_begin.size()));
    ASSERT_EQ(bytes.size(), 4100u);
    EXPECT_EQ(std::memcmp(bytes.data(), memory_get_ram_ptr() + 0x100000, 4100), 0);
    const std::string expect_head = "[\n  {\n    \"schema\": \"kestrovan overlay capture v2\",\n    \"load_addr\": "
                                    "\"0x80100000\",\n    \"size\": 4100,\n" +
                                    b64_begin;
    EXPECT_EQ(text.substr(0, expect_head.size()), expect_head);
    const std::string expect_tail = "\",\n    \"executed_pcs\": [\"0x80100000\", \"0x80100004\"],\n"
                                    "    \"dispatch_entry_pcs\": [\"0x80100000\"],\n"
                                    "    \"function_entry_pcs\": [],\n    \"seeds\": [\"0x80100000\"]\n  },\n"
                                    "  {\n    \"schema\": \"kestrovan overlay capture v2\",\n    \"load_addr\": "
                                    "\"0x801FF000\",\n    \"size\": 4096,\n";
    EXPECT_EQ(text.substr(end, expect_tail.size()), expect_tail);
    EXPECT_EQ(text.substr(text.size() - 3), "\n]\n");
    EXPECT_NE(text.find("\"executed_pcs\": [\"0x801FFFFC\"],\n    \"dispatch_entry_pcs\": [],\n"), std::string::npos);
}

TEST_F(CaptureStore, HistoryKeepsOneCopyPerContentAndCountsCollisions)
{
    overlay_capture_configure_history(1, nullptr, "SLUS 000.01's");
    set_bit(g_dirty_ram_exec_pc_bitmap, 0x100000);
    const uint64_t sig = overlay_capture_write_json();
    ASSERT_NE(sig, 0u);
    EXPECT_EQ(overlay_capture_write_json(), sig);
    char name[64];
    std::snprintf(name, sizeof name, "%016llX.json", (unsigned long long)sig);
    EXPECT_EQ(kvtest::list_dir(path_ + ".d"), (std::vector<std::string>{name}));
    // One addendum line per new content, the snapshot inlined without
    // whitespace outside strings.
    const std::string add = kvtest::read_file(store_dir_ + "/overlay_captures.addendum.jsonl");
    EXPECT_EQ(add.rfind("{\"schema\":\"kestrovan overlay capture addendum v1\",\"game\":\"SLUS_000_01_s\",", 0), 0u)
        << add;
    EXPECT_EQ(std::count(add.begin(), add.end(), '\n'), 1);
    EXPECT_NE(add.find("\"reason\":\"shutdown-or-manual\""), std::string::npos);
    EXPECT_NE(add.find("\"captures\":[{\"schema\":\"kestrovan overlay capture v2\",\"load_addr\":\"0x80100000\","),
              std::string::npos);
    // A different file already holding that signature's name.
    kvtest::write_private_file(path_ + ".d/" + name, "other");
    EXPECT_EQ(overlay_capture_write_json(), sig);
    std::snprintf(name, sizeof name, "%016llX-1.json", (unsigned long long)sig);
    EXPECT_TRUE(exists(path_ + ".d/" + name));
}

// The addendum is the store's own log: a link planted at its name is not
// followed, so the file it leads to gets no line.
TEST_F(CaptureStore, AddendumIsNeverWrittenThroughALink)
{
    const std::string other = dir_ + "/other.txt";
    kvtest::write_private_file(other, "keep\n");
    ASSERT_EQ(symlink(other.c_str(), (store_dir_ + "/overlay_captures.addendum.jsonl").c_str()), 0);
    overlay_capture_configure_history(1, nullptr, "SLUS_000.01");
    set_bit(g_dirty_ram_exec_pc_bitmap, 0x100000);
    kvtest::CapturedStderr captured_err;
    EXPECT_NE(overlay_capture_write_json(), 0u);
    const std::string err = captured_err.text();
    EXPECT_EQ(kvtest::read_file(other), "keep\n");
    EXPECT_NE(err.find("kestrovan: failed to append overlay capture history " + store_dir_ +
                       "/overlay_captures.addendum.jsonl"),
              std::string::npos)
        << err;
}

TEST_F(CaptureStore, ImmutableCopiesCarryTheCleanedGameId)
{
    const std::string persist = dir_ + "/persist";
    kvtest::make_private_dirs(persist);
    const std::string id = "ab.c d-9" + std::string(70, 'x');
    EXPECT_GT(overlay_capture_configure_history(1, persist.c_str(), id.c_str()), 0);
    set_bit(g_dirty_ram_exec_pc_bitmap, 0x100000);
    ASSERT_NE(overlay_capture_write_json(), 0u);
    const std::vector<std::string> files = kvtest::list_dir(persist);
    ASSERT_EQ(files.size(), 1u);
    const std::string clean = ("ab_c_d-9" + std::string(70, 'x')).substr(0, 63);
    EXPECT_EQ(files[0].rfind(clean + "_", 0), 0u) << files[0];
    const std::string add = kvtest::read_file(store_dir_ + "/overlay_captures.addendum.jsonl");
    EXPECT_NE(add.find("addendum v2"), std::string::npos);
    EXPECT_NE(add.find("\"snapshot\":\"" + persist + "/" + files[0] + "\"}\n"), std::string::npos) << add;
}

TEST_F(CaptureStore, DmaOverRunCodePreservesItAndClearsTheEvidence)
{
    // Nothing ran where the DMA lands: nothing written, nothing cleared.
    set_bit(g_dirty_ram_exec_pc_bitmap, 0x100000);
    overlay_capture_before_dma(0x120000, 0x800);
    overlay_capture_wait_pending();
    EXPECT_FALSE(exists(path_));
    EXPECT_NE(g_dirty_ram_exec_pc_bitmap[0x100000 >> 7], 0u);

    set_bit(g_dirty_ram_dispatch_pc_bitmap, 0x100000);
    overlay_capture_before_dma(0x100800, 0x100);
    EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[0x100000 >> 7], 0u);
    EXPECT_EQ(g_dirty_ram_dispatch_pc_bitmap[0x100000 >> 7], 0u);
    overlay_capture_wait_pending();
    const std::string text = kvtest::read_file(path_);
    EXPECT_NE(text.find("\"load_addr\": \"0x80100000\""), std::string::npos) << text.substr(0, 200);
}

TEST_F(CaptureStore, FailingDiskBoundsThePreservationQueue)
{
    // A folder that does not exist: every write fails.
    ASSERT_EQ(overlay_capture_set_path((dir_ + "/missing/overlay_captures.json").c_str()), 1);
    int32_t most = 0;
    for (int i = 0; i < 12; ++i) {
        set_bit(g_dirty_ram_exec_pc_bitmap, 0x100000);
        overlay_capture_before_dma(0x100000, 4);
        most = std::max(most, overlay_capture_preserve_queued());
    }
    EXPECT_LE(most, 8);
    // Each snapshot is tried five times, then dropped: the writer drains.
    const auto t0 = std::chrono::steady_clock::now();
    overlay_capture_wait_pending();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    EXPECT_EQ(overlay_capture_preserve_queued(), 0);
}

// The store in a folder as long as a program kept 1,100 bytes deep gives
// is used whole: the latest file, its history and the addendum lie there.
// A path is refused, never cut, when it or a name derived from it (the
// temporary name of a history copy: path + 63 bytes) is more than the
// system takes.
TEST_F(CaptureStore, PathsAreUsedWholeOrRefused)
{
    const std::string deep = kvtest::long_folder_path(dir_, 1100);
    const std::string path = deep + "/overlay_captures.json";
    ASSERT_EQ(overlay_capture_set_path(path.c_str()), 1);
    overlay_capture_configure_history(1, nullptr, "SLUS_000.01");
    const uint64_t sig = overlay_capture_write_json();
    ASSERT_NE(sig, 0u);
    EXPECT_EQ(kvtest::read_file(path), "[\n\n]\n");
    char name[40];
    std::snprintf(name, sizeof name, "/%016llX.json", (unsigned long long)sig);
    EXPECT_EQ(kvtest::read_file(path + ".d" + name), "[\n\n]\n");
    EXPECT_EQ(kvtest::list_dir(deep), (std::vector<std::string>{"overlay_captures.addendum.jsonl",
                                                                 "overlay_captures.json", "overlay_captures.json.d"}));

    auto path_of = [&](size_t bytes) {
        std::string p = dir_;
        while (p.size() + 22 < bytes)
            p += "/" + std::string(std::min<size_t>(200, bytes - 22 - p.size() - 1), 'c');
        return p + "/overlay_captures.json";
    };
    kvtest::CapturedStderr captured_err;
    EXPECT_EQ(overlay_capture_set_path(path_of(4032).c_str()), 1);
    EXPECT_EQ(overlay_capture_set_path(path_of(4033).c_str()), 0);
    EXPECT_EQ(overlay_capture_set_path((dir_ + "/" + std::string(254, 'n')).c_str()), 0);
    EXPECT_EQ(captured_err.text(),
              "kestrovan: overlay capture path is too long (4033 bytes)\n"
              "kestrovan: overlay capture path is too long (" + std::to_string(dir_.size() + 255) + " bytes)\n");
    EXPECT_EQ(overlay_capture_path_refusal(path_of(4032).c_str()), nullptr);
    EXPECT_STREQ(overlay_capture_path_refusal(path_of(4033).c_str()),
                 "the paths of its history files would be longer than the system takes (4095 bytes)");
}

TEST_F(CaptureStore, RegionCrcOverlaysTheCapturedBlocks)
{
    const uint8_t a[4] = {1, 2, 3, 4};
    overlay_capture_on_dma(0x100004, 4, a);
    overlay_capture_on_dma(0x100004, 4, a); // the same block again: ignored
    EXPECT_EQ(overlay_capture_count(), 2u);
    uint8_t expect[16] = {0, 0, 0, 0, 1, 2, 3, 4};
    EXPECT_EQ(overlay_capture_get_region_crc(0x100000, 16), crc32_compute(expect, 16));
}

uint64_t g_cap_now = 1000;
uint64_t cap_now() { return g_cap_now; }

TEST_F(CaptureStore, FutileRequestsBackOffUpToSixtyFour)
{
    overlay_capture_set_clock(cap_now);
    const char* argv[] = {"/bin/sh", "-c", "echo 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'", nullptr};
    autocompile_configure_argv(argv, nullptr);
    overlay_autocapture_set_enabled(1);
    const uint32_t expect_backoff[] = {1, 2, 4, 8, 16, 32, 64, 64};
    for (int round = 0; round < 8; ++round) {
        // The same evidence over the same RAM: the same file every time, and
        // the compiler registers nothing new.
        set_bit(g_dirty_ram_exec_pc_bitmap, 0x100000);
        g_dirty_window_dispatches += 128;
        s_frame_count += 100000;
        g_cap_now += 10000000;
        uint32_t triggers = 0, futile = 0, backoff = 0;
        overlay_autocapture_get_status(nullptr, &triggers, nullptr);
        overlay_autocapture_get_futility(nullptr, &futile);
        const uint32_t before = triggers + futile;
        // Only a safety bound: the wait is for the run's end.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        while (std::chrono::steady_clock::now() < until) {
            overlay_autocapture_tick();
            autocompile_poll_main();
            overlay_autocapture_get_status(nullptr, &triggers, nullptr);
            overlay_autocapture_get_futility(nullptr, &futile);
            if (triggers + futile > before && !autocompile_busy())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        overlay_autocapture_get_status(nullptr, &triggers, nullptr);
        overlay_autocapture_get_futility(&backoff, &futile);
        EXPECT_EQ(triggers, 1u) << round;
        EXPECT_EQ(futile, (uint32_t)round) << round;
        EXPECT_EQ(backoff, expect_backoff[round]) << round;
    }
    // The pacing now waits 64 x 300 frames or 64 x 5 s, whichever comes
    // first: short of both, no capture.
    set_bit(g_dirty_ram_exec_pc_bitmap, 0x100000);
    g_dirty_window_dispatches += 128;
    s_frame_count += 19199;
    g_cap_now += 319999;
    overlay_autocapture_tick();
    int32_t write_state = -1;
    overlay_autocapture_get_gates(nullptr, &write_state, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(write_state, 0);
    // Past the frame limit (and the sampling interval): it captures.
    s_frame_count += 120;
    g_dirty_window_dispatches += 128;
    overlay_autocapture_tick();
    overlay_autocapture_get_gates(nullptr, &write_state, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(write_state, 0);
}

TEST_F(CaptureStore, FailedPeriodicWriteIsRetriedAfterItsFrameDelay)
{
    const std::string later = dir_ + "/later";
    ASSERT_EQ(overlay_capture_set_path((later + "/overlay_captures.json").c_str()), 1);
    overlay_autocapture_set_enabled(1);
    set_bit(g_dirty_ram_exec_pc_bitmap, 0x100000);
    g_dirty_window_dispatches += 128;
    s_frame_count += 100000;
    overlay_autocapture_tick();
    int32_t state = 0, pending = 0, retries = 0;
    // Wait for the writer's thread to fail, then let the tick collect it.
    kvtest::wait_for_sign([&] {
        overlay_autocapture_get_gates(nullptr, &state, nullptr, nullptr, nullptr, nullptr);
        return state == 2;
    });
    ASSERT_EQ(state, 2);
    overlay_autocapture_tick();
    overlay_autocapture_get_gates(nullptr, &state, &pending, &retries, nullptr, nullptr);
    EXPECT_EQ(std::string(overlay_autocapture_gate_name()), "write-join");
    EXPECT_EQ(pending, 1);
    EXPECT_EQ(retries, 1);
    // Six frames later the same snapshot is written again, now that its
    // folder exists; the evidence it held was not lost.
    kvtest::make_private_dirs(later);
    s_frame_count += 5;
    overlay_autocapture_tick();
    EXPECT_EQ(std::string(overlay_autocapture_gate_name()), "write-retry");
    overlay_autocapture_get_gates(nullptr, &state, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(state, 0);
    s_frame_count += 1;
    overlay_autocapture_tick();
    overlay_capture_wait_pending();
    EXPECT_NE(kvtest::read_file(later + "/overlay_captures.json").find("\"executed_pcs\": [\"0x80100000\"]"),
              std::string::npos);
}

// ---- the whole road ----

class CaptureToNative : public CaptureStore {};

TEST_F(CaptureToNative, InterpretedCodeIsCapturedCompiledAndThenRunsNatively)
{
    ASSERT_EQ(init(), 0);
    code_provider_init("tcc", 0);
    overlay_autocapture_set_enabled(1);
    const std::string src = std::string(KV_TEST_DATA_DIR) + "/../..";
    const std::string script = std::string(KV_TEST_DATA_DIR) + "/overlay_compile.py";
    char hash[16];
    std::snprintf(hash, sizeof hash, "%08x", kHash);
    // The system's interpreter by its path: a launcher shim first on PATH
    // may take seconds to start it.
    const char* argv[] = {"/usr/bin/python3", script.c_str(), src.c_str(), kGame, hash, "tcc", nullptr};
    autocompile_set_cache_paths(root_.c_str(), path_.c_str());
    autocompile_configure_argv(argv, dir_.c_str());
    ASSERT_EQ(autocompile_configured(), 1);

    // Loaded by the CD-ROM (the DMA hooks as the channel calls them), then
    // interpreted.
    constexpr uint32_t kSecond = kEntry + 0x100;
    poke_code(kEntry, 8);
    poke_code(kSecond, 6, 3);
    overlay_capture_before_dma(0x100000, 0x200);
    overlay_capture_on_dma(0x100000, 0x200, memory_get_ram_ptr() + 0x100000);
    for (int i = 0; i < 200; ++i) {
        cpu_.gpr[2] = 0;
        ASSERT_TRUE(mips_harness_call(&cpu_, kSecond));
        cpu_.gpr[2] = 0;
        ASSERT_TRUE(mips_harness_call(&cpu_, kEntry));
    }
    const uint32_t interpreted = cpu_.gpr[2];
    ASSERT_NE(interpreted, kEntry);
    g_dirty_window_dispatches += 128; // the sampler's threshold, whatever one call counts

    const int32_t before = overlay_loader_registered_count();
    // Only a safety bound: the wait is for the run's end.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    bool committed = false;
    int commit_frames = 0;
    while (std::chrono::steady_clock::now() < until) {
        s_frame_count += 1;
        overlay_autocapture_tick();
        const int32_t reg = overlay_loader_registered_count();
        autocompile_poll_main();
        // At most one module goes live per frame.
        const int32_t grown = overlay_loader_registered_count() - reg;
        EXPECT_LE(grown, 1);
        commit_frames += grown > 0 ? 1 : 0;
        uint32_t triggers = 0;
        overlay_autocapture_get_status(nullptr, &triggers, nullptr);
        if (triggers > 0 && !autocompile_busy()) {
            committed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(committed);
    char st[4096];
    autocompile_status_json(st, sizeof st);
    EXPECT_NE(std::string(st).find("\"fails\":0,"), std::string::npos) << st;
    EXPECT_NE(std::string(st).find("\"shard_ok\":2,"), std::string::npos) << st;
    EXPECT_NE(std::string(st).find("\"publish_prepare_count\":2,"), std::string::npos) << st;
    EXPECT_EQ(overlay_loader_registered_count(), before + 2);
    EXPECT_EQ(commit_frames, 2);
    const std::string text = kvtest::read_file(path_);
    EXPECT_NE(text.find("\"dispatch_entry_pcs\": [\"0x80100000\", \"0x80100100\"]"), std::string::npos);

    // The next call runs the module: it adds its entry address to v0.
    cpu_.gpr[2] = 0;
    ASSERT_TRUE(mips_harness_call(&cpu_, kEntry));
    EXPECT_EQ(cpu_.gpr[2], kEntry);
    cpu_.gpr[2] = 0;
    ASSERT_TRUE(mips_harness_call(&cpu_, kSecond));
    EXPECT_EQ(cpu_.gpr[2], kSecond);
}

} // namespace
