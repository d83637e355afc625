// The debug server's device and display commands through the loopback
// client, over a headless fake game that draws through the real GPU and the
// software rasterizer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/memcard.h"
#include "devices/spu.h"
#include "devices/spu_shadow.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "fake_game.h"
#include "gpu/gpu.h"
#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_ws_present.h"
#include "host/host_frame.h"
#include "host/present_ring.h"
#include "machine/dma.h"
#include "machine/gte_hooks.h"
#include "gpu/gpu_diag.h"
#include "machine/memory.h"
#include "machine/pgxp.h"
#include "platform/picture.h"
#include "tests/devices/cdrom_test_util.h"
#include "tests/devices/sio_test_util.h"
#include "debug_client.h"
#include "case_names.h"

namespace {

using Json = nlohmann::json;

// Reads a whole file as bytes. A file that can't be opened gives an empty vector, so a missing
// file shows up in the callers' size checks.
std::vector<uint8_t> file_bytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    // The bytes promote to int before shifting, so the top one is cast first: 0x80 << 24 would not
    // fit a signed int. The buffer must reach at + 3; the WAV test asserts its size before
    // calling.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

// Fixture that puts the fake game and a listening debug server on one CPUState. The test thread
// both runs the game's frames and polls the server, so commands are served between frames and not
// during one.
class DeviceCommands : public cdt::CdromTest {
protected:
    void SetUp() override
    {
        CdromTest::SetUp();
        ASSERT_EQ(fake_game_start(&cpu_), 0);
        port_ = dbgtest::free_port();
        ASSERT_EQ(debug_server_init(port_), 1);
        debug_server_set_busy_timeout_ms(30000);
        debug_server_set_file_dir(dir_.c_str());
        debug_server_set_cpu(&cpu_);
        // Frame numbers start again at zero for each test, so after frames(n) the recorded frames
        // are 0 to n - 1. The display ring tests count on this.
        s_frame_count = 0;
    }
    void TearDown() override
    {
        // The server stops before it loses the CPU pointer and the file folder. cpu_ is a member
        // of the fixture, so the server must drop the pointer before the fixture is destroyed.
        debug_server_shutdown();
        debug_server_set_cpu(nullptr);
        debug_server_set_file_dir("");
        // The drawing threads end here: a later test's forked child that
        // exits normally must not find them (they do not exist there).
        sw_raster_set_workers(0);
        CdromTest::TearDown();
    }
    // The client sends from its own thread while this thread polls as the
    // emulation thread does; the reply's pieces parse as one object.
    Json ask(const std::string& line)
    {
        const std::string raw = ask_raw(line);
        Json j = Json::parse(raw, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << line << " -> " << raw.substr(0, 600);
        return j;
    }
    // The newline ends the request line. Each call opens its own connection, so nothing carries
    // over from one request to the next except the server's state.
    std::string ask_raw(const std::string& line) { return dbgtest::request(port_, line + "\n"); }
    // Frames of the game, each recorded as the host frame does.
    void frames(uint32_t n)
    {
        // Running one frame at a time gives each its own record; a single run of n frames would be
        // followed by just one.
        for (uint32_t i = 0; i < n; ++i) {
            fake_game_run_frames(&cpu_, 1);
            debug_server_record_frame();
        }
    }
    CPUState cpu_{};
    int port_ = 0;
};

// ---- screenshots, display ring, GPU and GTE -------------------------------

TEST_F(DeviceCommands, ScreenshotIsTheDisplayedPicture)
{
    // The file is decoded again and compared with the live display, pixel by pixel. This works
    // because no frame runs between the command and the comparison, so the display still shows
    // what the screenshot saw.
    frames(3);
    const Json r = ask("{\"cmd\":\"screenshot_file\",\"id\":4,\"path\":\"shot.png\"}");
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["path"], "shot.png");
    EXPECT_EQ(r["width"], FG_WIDTH);
    EXPECT_EQ(r["height"], FG_HEIGHT);
    const std::vector<uint8_t> png = file_bytes(at("shot.png"));
    int32_t w = 0, h = 0;
    uint8_t* rgba = platform_png_decode_rgba(png.data(), png.size(), 4096, &w, &h);
    ASSERT_NE(rgba, nullptr);
    ASSERT_EQ(w, FG_WIDTH);
    ASSERT_EQ(h, FG_HEIGHT);
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    int mismatches = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t cr, cg, cb;
            gpu_display_pixel_rgb(&info, x, y, &cr, &cg, &cb);
            const uint8_t* p = rgba + ((size_t)y * w + x) * 4;
            mismatches += (p[0] != cr || p[1] != cg || p[2] != cb);
        }
    std::free(rgba);
    EXPECT_EQ(mismatches, 0);
    // Without a native-wide picture the plain screenshot goes to its default name.
    const Json d = ask("{\"cmd\":\"screenshot\"}");
    EXPECT_EQ(d["path"], "psx_screenshot.png") << d.dump();
    EXPECT_FALSE(file_bytes(at("psx_screenshot.png")).empty());
}

TEST_F(DeviceCommands, TwentyFourBitFramesAreConvertedOnlyByTheScreenshot)
{
    frames(1);
    // Bit 4 of the GP1 display mode command selects 24-bit colour. Frame 0 was recorded before the
    // switch and frame 1 after it, which gives the ring one frame of each depth for the checks
    // below.
    gpu_write_gp1(0x08000011u); // 24-bit colour
    frames(1);
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    ASSERT_TRUE(info.depth24);
    const Json r = ask("{\"cmd\":\"screenshot_file\",\"path\":\"s24.png\"}");
    ASSERT_EQ(r["ok"], true) << r.dump();
    const std::vector<uint8_t> png = file_bytes(at("s24.png"));
    int32_t w = 0, h = 0;
    uint8_t* rgba = platform_png_decode_rgba(png.data(), png.size(), 4096, &w, &h);
    ASSERT_NE(rgba, nullptr);
    uint8_t cr, cg, cb;
    gpu_display_pixel_rgb(&info, 17, 9, &cr, &cg, &cb);
    const uint8_t* p = rgba + ((size_t)9 * w + 17) * 4;
    EXPECT_EQ((p[0] << 16) | (p[1] << 8) | p[2], (cr << 16) | (cg << 8) | cb);
    std::free(rgba);
    EXPECT_EQ(ask("{\"cmd\":\"display_ring_get\",\"frame\":1,\"path\":\"r.png\"}")["error"],
              "frame is 24bpp scanout (unsupported)");
    EXPECT_EQ(ask("{\"cmd\":\"screenshot_hires\"}")["ok"], false);
    EXPECT_EQ(ask("{\"cmd\":\"display_ring_get\",\"frame\":0,\"path\":\"r.png\"}")["ok"], true);
}

TEST_F(DeviceCommands, DisplayRingHoldsTheLast64Frames)
{
    // Frames 0 to 65 are recorded and 64 are kept, so 0 and 1 have been overwritten: the oldest is
    // 66 - 64 = 2 and the newest 65. Asking for frame 1 checks the first number past the edge.
    frames(66);
    EXPECT_EQ(ask("{\"cmd\":\"display_ring_get\",\"frame\":1,\"path\":\"old.png\"}")["error"],
              "frame not in display ring");
    const Json g = ask("{\"cmd\":\"display_ring_get\",\"frame\":65,\"path\":\"new.png\"}");
    EXPECT_EQ(g["width"], FG_WIDTH) << g.dump();
    const Json a = ask("{\"cmd\":\"display_ring_aux\",\"frame\":65,\"path\":\"vram.bin\"}");
    EXPECT_EQ(a["vram_words"], 524288) << a.dump();
    const std::vector<uint8_t> raw = file_bytes(at("vram.bin"));
    ASSERT_EQ(raw.size(), 1048576u);
    const uint16_t* vram = gpu_get_vram();
    EXPECT_EQ(raw[(1000 * 1024 + 5) % 1048576], (uint8_t)vram[(1000 * 1024 + 5) / 2 % 524288]);
    const Json s = ask("{\"cmd\":\"display_ring_stats\"}");
    EXPECT_EQ(s["valid"], 64);
    EXPECT_EQ(s["oldest_frame"], 2);
    EXPECT_EQ(s["newest_frame"], 65);
    EXPECT_EQ(ask("{\"cmd\":\"display_ring_get\",\"path\":\"x.png\"}")["error"], "missing frame");
    EXPECT_EQ(ask("{\"cmd\":\"display_ring_aux\",\"frame\":65}")["error"], "missing path");
    const Json b = ask("{\"cmd\":\"dump_buffer\",\"y\":8}");
    EXPECT_EQ(b["path"], "psx_buffer.png") << b.dump();
    const std::vector<uint8_t> png = file_bytes(at("psx_buffer.png"));
    int32_t w = 0, h = 0;
    uint8_t* rgba = platform_png_decode_rgba(png.data(), png.size(), 4096, &w, &h);
    ASSERT_NE(rgba, nullptr);
    EXPECT_EQ(w, 512);
    EXPECT_EQ(h, 240);
    std::free(rgba);
}

// A picture or dump replaces its file whole through a new temporary file of
// its own: a link planted under a guessable temporary name is never written
// through.
TEST_F(DeviceCommands, PlantedTemporaryLinksAreNeverWrittenThrough)
{
    frames(66);
    const std::string victim = at("victim.txt");
    { std::ofstream(victim) << "keep"; }
    // Each link sits at the picture's name plus .tmp and points at victim.txt. A writer that
    // opened that name would follow the link and overwrite the victim, so its text must still be
    // there after both commands succeed.
    for (const char* name : {"shot.png", "vram.bin"})
        ASSERT_EQ(symlink(victim.c_str(), at(std::string(name) + ".tmp").c_str()), 0);
    EXPECT_EQ(ask("{\"cmd\":\"screenshot_file\",\"path\":\"shot.png\"}")["ok"], true);
    EXPECT_EQ(ask("{\"cmd\":\"display_ring_aux\",\"frame\":65,\"path\":\"vram.bin\"}")["vram_words"], 524288);
    const std::vector<uint8_t> kept = file_bytes(victim);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep");
    EXPECT_EQ(file_bytes(at("vram.bin")).size(), 1048576u);
    EXPECT_FALSE(file_bytes(at("shot.png")).empty());
}

// While the server listens, the frame dump names the callers found on the
// guest stack of each VRAM-to-VRAM copy.
TEST_F(DeviceCommands, FrameDumpNamesTheCallersOfACopy)
{
    uint8_t* ram = memory_get_ram_ptr();
    // The stack scan is given a believable call: a jal opcode at 0x80012008 and, 16 bytes above
    // the stack pointer in register 29, the address it would return to. That is site + 8 =
    // 0x80012010, because a MIPS call returns past its delay slot. RAM is indexed by the low 21
    // bits, so the jal goes to offset 0x12008.
    const uint32_t jal = 0x0C000000u, site = 0x80012008u, ret = site + 8u;
    std::memcpy(ram + (site & 0x1FFFFFu), &jal, 4);
    std::memcpy(ram + 0x1F0010u, &ret, 4);
    cpu_.gpr[29] = 0x801F0000u;
    s_frame_count = 7;
    // A VRAM-to-VRAM copy in four words: the command, the source position, the destination
    // position and a size of 1 by 1. It is recorded under frame 7, the number the dump then asks
    // for.
    const uint32_t copy[4] = {0x80000000u, 0u, 0u, 0x00010001u};
    gp0_ring_record(copy, 4);
    const Json fd = ask("{\"cmd\":\"gpu_frame_dump\",\"frame\":7}");
    ASSERT_EQ(fd["entries"].size(), 1u) << fd.dump();
    EXPECT_EQ(fd["entries"][0]["bld"], Json::array({"0x80012010"}));
    std::memset(ram + 0x1F0010u, 0, 4);
    std::memset(ram + (site & 0x1FFFFFu), 0, 4);
}

TEST_F(DeviceCommands, GpuAndGteHistories)
{
    const std::string empty = ask_raw("{\"cmd\":\"gpu_opcodes\",\"id\":2}");
    EXPECT_EQ(empty, "{\"id\":2,\"ok\":true,\"opcodes\":{}}\n");
    frames(2);
    const Json ops = ask("{\"cmd\":\"gpu_opcodes\"}");
    EXPECT_GT(ops["opcodes"].size(), 0u) << ops.dump();
    const Json fd = ask("{\"cmd\":\"gpu_frame_dump\",\"frame\":1}");
    EXPECT_EQ(fd["ok"], true) << fd.dump();
    EXPECT_EQ(ask("{\"cmd\":\"gpu_frame_dump\"}")["error"], "missing frame");
    const Json latch = ask("{\"cmd\":\"gte_latch_dump\",\"count\":1000}");
    EXPECT_EQ(latch["emitted"], 0);
    EXPECT_EQ(debug_server_gte_latch_buffer_size(), 256 * 720 + 256);
    debug_server_set_cpu(nullptr);
    EXPECT_EQ(ask("{\"cmd\":\"gte_state\"}")["error"], "no cpu");
    debug_server_set_cpu(&cpu_);
    EXPECT_EQ(ask("{\"cmd\":\"gte_state\"}")["gte_data"].size(), 32u);
}

// ---- interrupts, DMA, CD-ROM ------------------------------------------------

TEST_F(DeviceCommands, CdromHistoriesAndTheirFilters)
{
    using namespace cdt;
    i_mask = 0;
    mount_iso(400);
    // Each pass sets the sector, starts a read (0x06) and stops it with pause (0x09). The read
    // gives a first interrupt for the accepted command and a second for the sector, each
    // acknowledged before waiting for the next. The second is asserted, since without a sector the
    // history would have nothing for that address.
    for (int lba : {150, 336}) {
        setloc(lba);
        command(0x06);
        run_until_irq();
        ack();
        ASSERT_NE(run_until_irq(), 0u);
        ack();
        command(0x09);
        run_until_irq();
        ack();
        run_until_irq();
        ack();
    }
    // A bare number is read as decimal but a quoted one as hexadecimal, so "150" means 0x150 =
    // 336. Both sectors were read above, so each spelling finds its own entries and not the
    // other's.
    for (const auto& c : {std::pair<const char*, int>{"150", 150}, {"\"150\"", 336}}) {
        const Json h = ask(std::string("{\"cmd\":\"cdrom_sector_history\",\"lba\":") + c.first + "}");
        ASSERT_GE(h["emitted"], 1) << h.dump();
        for (const Json& e : h["entries"])
            EXPECT_EQ(e["lba"], c.second);
    }
    const Json t = ask("{\"cmd\":\"cdrom_timing_dump\",\"tail\":0}");
    ASSERT_EQ(t["entries"].size(), 1u) << t.dump();
    EXPECT_EQ(t["entries"][0]["seq"], t["total"].get<int>() - 1);
    const Json tr = ask("{\"cmd\":\"cdrom_trace_dump\",\"count\":10}");
    EXPECT_EQ(tr["emitted"], 10);
    ASSERT_EQ(tr["entries"].size(), 10u);
    const Json& last = tr["entries"][9];
    EXPECT_EQ(last["seq"], tr["total"].get<int>() - 1);
    // The same record is read straight from the ring to check the JSON field by field. The newest
    // one sits at (total - 1) modulo the ring size, which also holds after the ring has wrapped.
    const CdromTraceRecord* ring = nullptr;
    const uint64_t total = cdrom_debug_get_trace(&ring);
    const CdromTraceRecord& rec = ring[(total - 1) % CDROM_TRACE_RECORDS];
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", rec.val);
    EXPECT_EQ(last["val"], hex);
    std::snprintf(hex, sizeof hex, "0x%08X", rec.addr);
    EXPECT_EQ(last["addr"], hex);
    std::snprintf(hex, sizeof hex, "0x%02X", rec.stat_reg);
    EXPECT_EQ(last["stat"], hex);
    EXPECT_EQ(last["sector_size"], rec.slot_size);
    EXPECT_EQ(last["read_delay"], rec.read_delay);
    EXPECT_EQ(last["kind"], rec.kind == 'W' ? "write" : rec.kind == 'R' ? "read" : last["kind"]);
    EXPECT_EQ(ask("{\"cmd\":\"cdrom_trace_clear\"}")["ok"], true);
    EXPECT_EQ(ask("{\"cmd\":\"cdrom_trace_dump\"}")["total"], 0);
    debug_server_set_cpu(nullptr);
    EXPECT_EQ(ask("{\"cmd\":\"irq_state\"}")["cop0_sr"], "0x00000000");
}

TEST_F(DeviceCommands, DmaCdromHistoryOldestOrNewest)
{
    using namespace cdt;
    i_mask = 0;
    mount_raw(64);
    setloc(3);
    command(0x06);
    run_until_irq();
    ack();
    ASSERT_NE(run_until_irq(), 0u);
    ack();
    index(0);
    // Bit 7 of the request register, port 3 at index 0, asks for the sector's data, which the DMA
    // transfers below then fetch.
    cdrom_write(kPort3, 0x80);
    for (int i = 0; i < 8; ++i) {
        // Channel 3 is the CD-ROM. The block word 0x00010004 means one block of four words, which
        // is why an entry lists four first_words. Eight kicks number the transfers 0 to 7.
        fake_game_dma_kick(&cpu_, 3, 0x80100000u, 0x00010004u, 0x11000000u);
        psx_advance_cycles(8);
    }
    command(0x09);
    const Json oldest = ask("{\"cmd\":\"dma_cdrom_history\",\"count\":5}");
    ASSERT_EQ(oldest["total"], 8) << oldest.dump();
    ASSERT_EQ(oldest["entries"].size(), 5u);
    EXPECT_EQ(oldest["entries"][0]["seq"], 0);
    // newest moves the window, not the order: the last five of eight start at 8 - 5 = 3 and still
    // run upwards to 7.
    const Json newest = ask("{\"cmd\":\"dma_cdrom_history\",\"count\":5,\"newest\":1}");
    ASSERT_EQ(newest["entries"].size(), 5u);
    EXPECT_EQ(newest["entries"][0]["seq"], 3);
    EXPECT_EQ(newest["entries"][4]["seq"], 7);
    EXPECT_EQ(newest["entries"][4]["first_words"].size(), 4u);
    EXPECT_EQ(ask("{\"cmd\":\"dma_trace_clear\"}")["ok"], true);
    EXPECT_EQ(ask("{\"cmd\":\"dma_trace_dump\"}")["total"], 0);
}

// ---- serial port, memory cards, event control blocks -------------------------

TEST_F(DeviceCommands, SerialTraceWindowsAndStubs)
{
    sio_init();
    siotest::exchange(0, {0x01, 0x42, 0x00, 0x00, 0x00});
    const SioTraceEntry* ring = nullptr;
    uint32_t index = 0;
    const uint32_t total = sio_get_trace(&ring, &index);
    ASSERT_GE(total, 5u);
    // Eight entries before seq 2 would start at -6, so the window begins at the oldest entry
    // instead. One entry after seq 2 makes 3 the last, which the five or more entries asserted
    // above cover.
    const Json w = ask("{\"cmd\":\"sio_trace_window\",\"seq\":2,\"before\":8,\"after\":1}");
    EXPECT_EQ(w["oldest"], 0);
    ASSERT_GE(w["entries"].size(), 1u) << w.dump();
    EXPECT_LE(w["entries"][0]["seq"].get<int>(), 1);
    EXPECT_EQ(w["entries"].back()["seq"], 3);
    EXPECT_EQ(ask("{\"cmd\":\"sio_trace_window\"}")["error"], "missing seq");
    const Json tr = ask("{\"cmd\":\"sio_trace\",\"count\":0}");
    EXPECT_EQ(tr["count"], 1);
    EXPECT_EQ(ask("{\"cmd\":\"sio_pc_window\",\"addr_lo\":\"80010000\"}")["error"], "missing byte_seq");
    EXPECT_EQ(ask("{\"cmd\":\"sio_pc_window\",\"byte_seq\":3}")["entries"].size(), 0u);
    EXPECT_EQ(ask("{\"cmd\":\"sio_ctrl_reg_trace\",\"count\":0}")["entries"].size(), 0u);
    EXPECT_EQ(ask("{\"cmd\":\"sio_burst_stats\"}")["last_break_reason"], "n/a");
}

struct CardCase {
    const char* request;
    const char* error;
};

void PrintTo(const CardCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class CardBufferDump : public DeviceCommands, public ::testing::WithParamInterface<CardCase> {};

TEST_P(CardBufferDump, Refusals)
{
    const MemcardSlotConfig cfg[2] = {{nullptr, 1}, {nullptr, 0}};
    memcard_init_slots(dir_.c_str(), cfg);
    EXPECT_EQ(ask(GetParam().request)["error"], GetParam().error) << GetParam().request;
}

// A card holds 128 KiB = 131072 bytes. An offset of exactly 131072 passes the range check but
// leaves nothing to read, hence the read error; one more is refused as out of range. Slot 1 is a
// valid number but is switched off in the configuration, so it fails as empty, while slot 2 is no
// slot at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, CardBufferDump,
    ::testing::Values(CardCase{"{\"cmd\":\"card_buffer_dump\",\"offset\":131072}", "slot empty or read failed"},
                      CardCase{"{\"cmd\":\"card_buffer_dump\",\"offset\":131073}", "bad offset"},
                      CardCase{"{\"cmd\":\"card_buffer_dump\",\"offset\":-1}", "bad offset"},
                      CardCase{"{\"cmd\":\"card_buffer_dump\",\"slot\":2}", "bad slot"},
                      CardCase{"{\"cmd\":\"card_buffer_dump\",\"len\":0}", "bad len"},
                      CardCase{"{\"cmd\":\"card_buffer_dump\",\"slot\":1}", "slot empty or read failed"}), kvtest::CaseName());

TEST_F(DeviceCommands, CardImageAndEventControlBlocks)
{
    const MemcardSlotConfig cfg[2] = {{nullptr, 1}, {nullptr, 0}};
    memcard_init_slots(dir_.c_str(), cfg);
    const Json d = ask("{\"cmd\":\"card_buffer_dump\",\"offset\":131070,\"len\":100}");
    EXPECT_EQ(d["len"], 2) << d.dump();
    EXPECT_EQ(ask("{\"cmd\":\"card_buffer_dump\",\"len\":2}")["hex"], "4d43"); // "MC"
    EXPECT_EQ(ask("{\"cmd\":\"mc_status\"}")["slot0"]["magic"], "MC");
    debug_server_set_cpu(nullptr);
    EXPECT_EQ(ask("{\"cmd\":\"evcb_snapshot\"}")["error"], "no cpu ptr");
    debug_server_set_cpu(&cpu_);
    // The words at 0x120 and 0x124 hold the event table's address and its size in bytes. An entry
    // takes 28 bytes, so a size of 20 gives no whole entry and 56 gives two.
    psx_write_word(0x80000120u, 0x80009000u);
    psx_write_word(0x80000124u, 20u);
    const Json s = ask("{\"cmd\":\"evcb_snapshot\"}");
    EXPECT_EQ(s["snapshot"]["entry_count"], 0) << s.dump();
    EXPECT_EQ(s["snapshot"]["entries"].size(), 0u);
    psx_write_word(0x80000124u, 56u);
    psx_write_word(0x80009000u + 28u + 4u, 0x2000u);
    const Json two = ask("{\"cmd\":\"evcb_snapshot\"}");
    ASSERT_EQ(two["snapshot"]["entries"].size(), 2u);
    EXPECT_EQ(two["snapshot"]["entries"][1]["status"], "0x00002000");
    EXPECT_EQ(ask("{\"cmd\":\"evcb_walk_stats\"}")["ring_cap"], 4096);
    EXPECT_EQ(ask("{\"cmd\":\"card_trace_dump\",\"count\":100000}")["count"], 65536);
    EXPECT_EQ(ask("{\"cmd\":\"card_handoff\"}")["count"], 0);
}

// ---- audio -------------------------------------------------------------------

TEST_F(DeviceCommands, AudioWavAndSpuRam)
{
    audio_trace_init();
    // 400 samples make 200 stereo frames, with sample i holding 3 * i. The values are distinct, so
    // the samples in the file tell which frames were written.
    std::vector<int16_t> pcm(400);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = (int16_t)(i * 3);
    audio_trace_pcm(0, pcm.data(), 200);
    const Json w = ask("{\"cmd\":\"audio_wav\",\"path\":\"a.wav\",\"count\":100}");
    ASSERT_EQ(w["frames"], 100) << w.dump();
    const std::vector<uint8_t> b = file_bytes(at("a.wav"));
    // 100 frames of 4 bytes are 400 bytes of data, plus the 44-byte WAV header. The header words
    // follow from this: the RIFF size at offset 4 leaves out the first 8 bytes (444 - 8 = 436),
    // the byte rate at 28 is the sample rate times 4, and the data size at 40 is 400.
    ASSERT_EQ(b.size(), 444u);
    const uint32_t rate = (uint32_t)audio_trace_tap_rate(0);
    const std::vector<std::pair<size_t, uint32_t>> words = {{4, 436}, {16, 16}, {24, rate}, {28, rate * 4}, {40, 400}};
    for (const auto& kv : words)
        EXPECT_EQ(le32(b, kv.first), kv.second) << "offset " << kv.first;
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(b[20] | b[21] << 8, 1);
    EXPECT_EQ(b[22] | b[23] << 8, 2);
    EXPECT_EQ(b[32] | b[33] << 8, 4);
    EXPECT_EQ(b[34] | b[35] << 8, 16);
    // Bytes 46 and 47 hold sample 1, which is 3. Had the file taken the newest 100 frames instead,
    // this would be sample 201, or 603.
    EXPECT_EQ(b[44 + 2] | b[44 + 3] << 8, 3); // the oldest frame's second sample
    // The ring holds frames 0 to 199, so a start of 200 selects nothing. These failures are
    // reported under err, not error.
    for (const char* bad : {"{\"cmd\":\"audio_wav\",\"path\":\"b.wav\",\"tap\":4}",
                            "{\"cmd\":\"audio_wav\",\"path\":\"b.wav\",\"start\":200}",
                            "{\"cmd\":\"audio_wav\",\"path\":\"../b.wav\"}"})
        EXPECT_EQ(ask(bad)["err"], "dump failed (bad tap/path or empty ring)") << bad;
    EXPECT_EQ(ask("{\"cmd\":\"audio_wav\"}")["err"], "missing path");
    spu_init();
    // Sound RAM is 512 KiB, ending at 0x80000. From 0x7FFF0 there are 16 bytes left, so 64 is cut
    // to 16 and the hex text has 32 digits. Starting at the end itself gives length 0.
    const Json r = ask("{\"cmd\":\"spu_ram\",\"addr\":\"0x7FFF0\",\"len\":64}");
    EXPECT_EQ(r["len"], 16);
    EXPECT_EQ(r["hex"].get<std::string>().size(), 32u);
    EXPECT_EQ(ask("{\"cmd\":\"spu_ram\",\"addr\":\"0x80000\"}")["len"], 0);
    EXPECT_EQ(ask("{\"cmd\":\"audio_stats\"}")["taps"].size(), 3u);
    EXPECT_EQ(ask("{\"cmd\":\"spu_events\"}")["count"], 0);
}

// ---- widescreen and PGXP knobs -------------------------------------------------

TEST_F(DeviceCommands, WidescreenKnobs)
{
    EXPECT_EQ(ask("{\"cmd\":\"ws_aspect\",\"num\":4,\"den\":0}")["error"], "need num>0 den>0 (4 3 = squash off)");
    // Starting from 16:9 makes the change to 4:3 visible: at 4:3 the squash ratio is one to one,
    // so its two parts are equal whatever their values.
    gte_set_display_aspect(16, 9);
    EXPECT_EQ(ask("{\"cmd\":\"ws_aspect\",\"num\":4,\"den\":3}")["ok"], true);
    int32_t num = 0, den = 0;
    gte_ws_get_ratio(&num, &den);
    EXPECT_EQ(num, den);
    const Json dome = ask("{\"cmd\":\"ws_dome\"}");
    EXPECT_EQ(dome["on"], 1);
    EXPECT_EQ(dome["num"], 16);
    EXPECT_EQ(dome["den"], 9);
    gte_ws_set_dome_expand(0, 16, 9);
    pgxp_set_tolerance(1.5f);
    ask("{\"cmd\":\"pgxp\",\"tolerance\":\"abc\"}");
    EXPECT_FLOAT_EQ(pgxp_tolerance(), 1.5f);
    EXPECT_EQ(ask("{\"cmd\":\"pgxp\",\"tolerance\":\"0.25\"}")["tolerance"], 0.25);
    EXPECT_FLOAT_EQ(pgxp_tolerance(), 0.25f);
    EXPECT_EQ(ask("{\"cmd\":\"ws_backdrop_margin\",\"m\":-1}")["mode"], "whole-row");
    EXPECT_EQ(ask("{\"cmd\":\"ws_backdrop_margin\",\"m\":0}")["mode"], "off");
    EXPECT_EQ(ask("{\"cmd\":\"ws_far_threshold\",\"t\":-5}")["threshold"], -5);
    EXPECT_EQ(ask("{\"cmd\":\"ws_margin\"}")["error"], "missing value (>=0 to force, -1 to clear)");
    EXPECT_EQ(ask("{\"cmd\":\"qrn6_freshfix\"}")["validate_bad"], -1);
    EXPECT_EQ(ask("{\"cmd\":\"ws_census\",\"action\":\"on\",\"start\":5}")["on"], 1);
    // The census echoes the name it wrote with JSON escapes; names that
    // would leave the diagnostics folder are refused.
    const Json c = ask("{\"cmd\":\"ws_census\",\"start\":0,\"end\":9,\"out\":\"q\\\"x.csv\"}");
    EXPECT_EQ(c["path"], "q\"x.csv") << c.dump();
    // Four backslashes in C++ are two in the JSON and one in the name. That name is refused,
    // although a backslash is an ordinary character in a POSIX file name.
    EXPECT_EQ(ask("{\"cmd\":\"ws_census\",\"start\":0,\"end\":9,\"out\":\"a\\\\b.csv\"}")["error"],
              "census dump: cannot open file");
    gpu_ws_census_set(0);
    gte_set_display_aspect(4, 3);
    ask("{\"cmd\":\"ws_backdrop_margin\",\"m\":0}");
    ask("{\"cmd\":\"ws_far_threshold\",\"t\":0}");
}

// ---- renderer diagnostics --------------------------------------------------------

TEST_F(DeviceCommands, RendererDiagnosticsUnderTheSoftwareRenderer)
{
    uint16_t* vram = gpu_get_vram();
    // Marks the last four words of row 0 as 0x1110, 0x2220, 0x3330 and 0x4440. The peek asks for
    // eight words from x = 1020, and the four past x = 1023 come back as zeros.
    for (int x = 1020; x < 1024; ++x)
        vram[x] = (uint16_t)(0x1110 * (x - 1019));
    const Json p = ask("{\"cmd\":\"vram_peek\",\"x\":1020,\"w\":8}");
    EXPECT_EQ(p["hex"], "1110222033304440" "0000000000000000") << p.dump();
    EXPECT_EQ(ask("{\"cmd\":\"gl_fbo_peek\",\"x\":1020,\"w\":8}")["error"], "GL pipeline inactive or rect out of range");
    EXPECT_EQ(ask("{\"cmd\":\"gl_fbo_peek\"}")["error"], "GL pipeline inactive or rect out of range");
    EXPECT_EQ(ask("{\"cmd\":\"frame_perf\"}")["error"],
              "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)");
    EXPECT_EQ(ask("{\"cmd\":\"gl_vram_diff\"}")["error"], "GL pipeline inactive");
    // The last event carries 402, so a request for 0 events shows both that the count is raised to
    // 1 and that the newest is the one listed.
    for (int i = 0; i < 3; ++i)
        present_ring_commit(PRESENT_KIND_NATIVE43, 320, 240, (uint16_t)(400 + i));
    present_ring_publish();
    const Json r = ask("{\"cmd\":\"present_ring\",\"n\":0}");
    ASSERT_EQ(r["events"].size(), 1u) << r.dump();
    EXPECT_EQ(r["events"][0][2], "native43");
    EXPECT_EQ(r["events"][0][3], 402);
    // This command ends the connection without a reply, so the raw text is compared; ask would
    // report an empty string as bad JSON.
    EXPECT_EQ(ask_raw("{\"cmd\":\"synth_recurse\"}"), "");
}

// ---- file names from requests ------------------------------------------------------

TEST_F(DeviceCommands, PresentShotIsStagedInTheDiagnosticsFolder)
{
    // Shots still staged from earlier tests are taken first; otherwise the take below could return
    // one of those.
    std::string staged;
    while (present_shot_take(staged)) {
    }
    Json r = ask("{\"cmd\":\"present_shot\",\"id\":5,\"path\":\"p.png\"}");
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["path"], "p.png");
    EXPECT_EQ(r["staged"], true);
    ASSERT_EQ(present_shot_take(staged), 1);
    EXPECT_EQ(staged, at("p.png"));
    // Without a name: the default file, in the same folder.
    r = ask("{\"cmd\":\"present_shot\"}");
    ASSERT_EQ(r["ok"], true) << r.dump();
    ASSERT_EQ(present_shot_take(staged), 1);
    EXPECT_EQ(staged, at("psx_present_shot.png"));
}

struct PathCase {
    const char* request;
    const char* error;
};

void PrintTo(const PathCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class RequestPaths : public DeviceCommands, public ::testing::WithParamInterface<PathCase> {};

TEST_P(RequestPaths, OnlyBareNamesInTheDiagnosticsFolder)
{
    // Two frames are recorded so that frame 1 exists in the display ring. The two ring requests
    // then fail for their path and not for a missing frame.
    frames(2);
    const Json r = ask(GetParam().request);
    EXPECT_EQ(r["ok"], false) << GetParam().request;
    EXPECT_EQ(r["error"], GetParam().error) << r.dump();
}

// The paths cover a parent folder, absolute paths, a subfolder and the bare name of the parent
// folder. The census command has its own error text for the same refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestPaths,
    ::testing::Values(PathCase{"{\"cmd\":\"screenshot_file\",\"path\":\"../up.png\"}", "cannot open file"},
                      PathCase{"{\"cmd\":\"screenshot\",\"path\":\"/tmp/abs.png\"}", "cannot open file"},
                      PathCase{"{\"cmd\":\"screenshot_hires\",\"path\":\"a/b.png\"}", "cannot open file"},
                      PathCase{"{\"cmd\":\"dump_buffer\",\"path\":\"..\"}", "cannot open file"},
                      PathCase{"{\"cmd\":\"wide_full\",\"path\":\"../w.png\"}", "cannot open file"},
                      PathCase{"{\"cmd\":\"display_ring_get\",\"frame\":1,\"path\":\"../r.png\"}", "cannot open file"},
                      PathCase{"{\"cmd\":\"display_ring_aux\",\"frame\":1,\"path\":\"/etc/x\"}", "cannot open file"},
                      PathCase{"{\"cmd\":\"present_shot\",\"path\":\"../p.png\"}", "cannot open file"},
                      PathCase{"{\"cmd\":\"ws_census\",\"start\":0,\"end\":1,\"out\":\"../c.csv\"}",
                               "census dump: cannot open file"}), kvtest::CaseName());

} // namespace
