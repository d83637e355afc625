// A debug server request line for the device and display families: the
// commands that read or set in-memory state run whole with any arguments
// (those that write files are left out), and every reply must end its line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devices/cdrom.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "machine/dma.h"

// Turns the input into one request line, parses out the command name, and runs the line only if
// that name is on one of two lists. The devices are set up on the first call and keep their state
// between inputs, so a reply can depend on requests run earlier in the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = false;
    if (!started) {
        // gr_init is handed the GPU's VRAM pointer, so gpu_init comes first.
        gpu_init();
        gr_init(gpu_get_vram());
        gr_set_backend(GR_BACKEND_SOFTWARE);
        dma_init();
        cdrom_init(nullptr);
        sio_init();
        spu_init();
        debug_server_init_services();
        started = true;
    }
    // The input has no terminator of its own, so it is copied; 8191 bytes plus the NUL make 8192.
    // With no NUL inside, find gives npos and substr keeps everything.
    std::string line(reinterpret_cast<const char*>(data), size < 8191 ? size : 8191);
    line = line.substr(0, line.find('\0'));
    char name[64];
    int32_t id = 0;
    debug_server_parse_request(line.c_str(), name, sizeof name, &id);
    static const char* const kPrefixes[] = {
        "cdrom_", "dma_", "sio_", "imask_trace", "irq_state", "vblank_rate", "cycles_to_next_event", "timers_state",
        "bios_info", "pace_state", "chain_trace", "card_", "mc_status", "evcb_walk_", "spu_", "audio_stats",
        "audio_events", "gpu_", "gte_", "a0_history", "c0_history", "capture_quads", "get_quads", "display_ring_stats",
        "present_shot_seq", "geom_correction", "pgxp", "kernel_bless", "qrn6_freshfix", "vram_peek", "gl_",
        "present_ring", "frame_perf", "synth_recurse"};
    // These must match whole: as a prefix, "ws_aspect" would also admit any longer name, which is
    // why "ws_aspect_cone_site" has its own entry.
    static const char* const kKnobs[] = {"ws_aspect", "ws_margin", "ws_hud_mode", "ws_nw", "ws_backdrop_ring",
                                         "ws_ui_groups", "ws_backdrop_margin", "ws_backdrop_stretch", "ws_dbg_stretch",
                                         "ws_far_threshold", "ws_dome", "ws_dome_probe", "ws_aspect_cone_site"};
    bool run = false;
    for (const char* p : kPrefixes)
        run = run || !std::strncmp(name, p, std::strlen(p));
    for (const char* k : kKnobs)
        run = run || !std::strcmp(name, k);
    if (!run)
        return 0;
    debug_server_run_line(line.c_str());
    size_t len = 0;
    const char* reply = debug_server_reply_text(&len);
    // An empty reply passes, and testing len first keeps len - 1 from wrapping.
    if (len && reply[len - 1] != '\n')
        std::abort();
    return 0;
}
