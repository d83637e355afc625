// Arbitrary bytes as a save-state file: the header check, the CPU-context
// peek and a full load into a running machine. Every damage must end in a
// refusal, never a crash or a read outside a buffer, and a refused load
// must leave the machine as it was.
//
// The file defines the libFuzzer entry point; the machine is started on
// the first input. Built with KV_FUZZ_STANDALONE_DRIVER it also has a small
// driver of its own that replays the committed snapshots and snapshots of
// its machine, then mutates them for a bounded time.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "machine/dma.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "machine/timers.h"
#include "states/boot_state.h"
#include "states/state_digest.h"

#if defined(__SANITIZE_ADDRESS__)
#define KV_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_FUZZ_ASAN 1
#endif
#endif
#ifdef KV_FUZZ_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

constexpr uint32_t kEntry = 0x80010000u;
CPUState g_cpu;
uint32_t g_checksum = 0;

// A machine on an all-zero BIOS image, every device at its start state.
void start_machine()
{
    char dir[] = "/tmp/kv_fuzz_boot_state_XXXXXX";
    if (!mkdtemp(dir))
        std::abort();
    const std::string bios = std::string(dir) + "/bios.bin";
    {
        std::vector<char> zero(512 * 1024, 0);
        std::ofstream(bios, std::ios::binary).write(zero.data(), (std::streamsize)zero.size());
    }
    cpu_state_reset(&g_cpu);
    psx_cycles_reset_for_boot();
    memory_init(bios.c_str());
    std::remove(bios.c_str());
    rmdir(dir);
    memory_set_sr_ptr(&g_cpu.cop0[PSX_COP0_SR]);
    psx_irq_set_cause_ptr(&g_cpu.cop0[PSX_COP0_CAUSE]);
    interrupts_init();
    gpu_init();
    gr_init(gpu_get_vram());
    gr_set_backend(GR_BACKEND_SOFTWARE);
    dma_init();
    timers_init();
    spu_init();
    cdrom_init(nullptr);
    mdec_init();
    sio_init();
    g_cpu.pc = 0x80011000u;
    g_cpu.gpr[29] = 0x801FFF00u;
    g_checksum = memory_get_bios_checksum();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool s_started = false;
    if (!s_started) {
        start_machine();
        s_started = true;
    }
    char reasons[256];
    boot_state_check_buffer(data, size, g_checksum, kEntry, reasons, sizeof reasons);
    uint32_t pc, sp, ra;
    boot_state_peek_cpu_context_buffer(data, size, &pc, &sp, &ra);
    const uint32_t before = netplay_master_digest(&g_cpu) ^ netplay_baseline_ext_digest() ^ netplay_av_digest();
    if (!boot_state_load_buffer(data, size, g_checksum, kEntry, &g_cpu)) {
        const uint32_t after = netplay_master_digest(&g_cpu) ^ netplay_baseline_ext_digest() ^ netplay_av_digest();
        if (after != before) {
            std::fprintf(stdout, "fuzz_boot_state: a refused load changed the machine\n");
            std::abort();
        }
    }
    return 0;
}

#ifdef KV_FUZZ_STANDALONE_DRIVER

#include "tests/fuzz/fuzz_args.h"

namespace {

namespace fs = std::filesystem;

uint64_t get_u64(const std::vector<uint8_t>& b, size_t off)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | b[off + (size_t)i];
    return v;
}

void put_u32(std::vector<uint8_t>& b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4 && off + (size_t)i < b.size(); ++i)
        b[off + (size_t)i] = (uint8_t)(v >> (8 * i));
}

// Offsets of the section headers a walk of the input would find.
std::vector<size_t> section_offsets(const std::vector<uint8_t>& in)
{
    std::vector<size_t> out;
    size_t off = 36;
    while (off + 16 <= in.size() && out.size() < 64) {
        out.push_back(off);
        const uint64_t len = get_u64(in, off + 8);
        if (len > in.size() - off - 16)
            break;
        off += 16 + (size_t)len;
    }
    return out;
}

// Mostly damage to one section's header or to the start of its payload,
// so that the result still gets past the header check and into staging
// and the device readers.
void mutate(std::vector<uint8_t>& in, Rng& rng)
{
    static const uint32_t kValues[] = {0, 1, 3, 4, 8, 12, 16, 255, 256, 524, 0x100000, 0x200000, 0xFFFFFFFFu,
                                       0x80000000u, 0x4000000u, 0x4000001u};
    const int edits = 1 + (int)rng.below(3);
    for (int e = 0; e < edits && !in.empty(); ++e) {
        const auto secs = section_offsets(in);
        const size_t sec = secs.empty() ? 0 : secs[rng.below(secs.size())];
        switch (rng.below(7)) {
        case 0:
            in[rng.below(in.size())] ^= (uint8_t)(1u << rng.below(8));
            break;
        case 1: // type, flag, length low or high word, raw length
            if (!secs.empty())
                put_u32(in, sec + 4 * rng.below(5), kValues[rng.below(std::size(kValues))]);
            break;
        case 2: // a field of the payload a device reader checks
            if (!secs.empty() && sec + 16 + 4 < in.size())
                put_u32(in, sec + 16 + 4 * rng.below(64), (uint32_t)rng.next());
            break;
        case 3:
            in.resize(rng.below(in.size() + 1));
            break;
        case 4: // the header's section count
            put_u32(in, 28, (uint32_t)rng.below(40));
            break;
        case 5: { // a section cut out
            if (secs.size() > 1) {
                const size_t i = rng.below(secs.size() - 1);
                in.erase(in.begin() + (long)secs[i], in.begin() + (long)secs[i + 1]);
            }
            break;
        }
        default:
            in.insert(in.begin() + (long)rng.below(in.size()), (uint8_t)rng.next());
            break;
        }
    }
}

std::vector<uint8_t> own_snapshot(bool raw)
{
    uint8_t* data = nullptr;
    uint64_t size = 0;
    if (raw)
        boot_state_save_buffer_raw(&g_cpu, g_checksum, kEntry, &data, &size);
    else
        boot_state_save_buffer(&g_cpu, g_checksum, kEntry, &data, &size);
    std::vector<uint8_t> out(data, data + size);
    std::free(data);
    return out;
}

int usage()
{
    std::fprintf(stderr, "usage: fuzz_boot_state [--seconds N] [--iterations N] [--seed N] [files or folders...]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    FuzzArgs args;
    args.seed = 0x9E3779B97F4A7C15ull;
    if (!fuzz_parse_args(argc, argv, &args))
        return usage();
    if (args.paths.empty())
        args.paths.emplace_back(KV_FUZZ_CORPUS_DIR);
    LLVMFuzzerTestOneInput(nullptr, 0); // starts the machine

    std::vector<std::vector<uint8_t>> seeds;
    for (const fs::path& p : args.paths) {
        std::error_code ec;
        std::vector<fs::path> files;
        if (fs::is_directory(p, ec)) {
            for (const auto& e : fs::directory_iterator(p, ec))
                files.push_back(e.path());
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(p);
        }
        for (const fs::path& f : files) {
            std::ifstream in(f, std::ios::binary);
            seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    seeds.push_back(own_snapshot(false));
    seeds.push_back(own_snapshot(true));

    // Every load prints a line; keep them out of the log but let a
    // sanitizer's report through.
    std::fflush(stderr);
    const int report_fd = dup(2);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    close(null_fd);
#ifdef KV_FUZZ_ASAN
    __sanitizer_set_report_fd((void*)(intptr_t)report_fd);
#endif
    const int rc = fuzz_run("fuzz_boot_state", args, seeds, LLVMFuzzerTestOneInput,
                            [](std::vector<uint8_t>& in, Rng& rng) { mutate(in, rng); });
    std::fflush(stderr);
    dup2(report_fd, 2);
    close(report_fd);
    return rc;
}

#endif
