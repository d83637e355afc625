// Shared helpers of the host-frame and presentation tests: a GPU display
// drawn through the real GPU, an SDL window on the dummy video driver, and
// golden-picture comparison.
#ifndef KESTROVAN_TESTS_HOST_PRESENT_TEST_UTIL_H
#define KESTROVAN_TESTS_HOST_PRESENT_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

namespace kvh {

struct Display {
    uint32_t mode = 0x01;  // GP1 08h: 320 wide, 240 lines, NTSC, 15-bit
    uint32_t y1 = 16, y2 = 256;
    uint32_t vram_x = 0, vram_y = 0;
    bool enabled = true;
};

// Resets the GPU and programs the display through GP1.
void gpu_display(const Display& d);
// GP0 fill (x rounded down to 16) and a flat rectangle, colours 0xRRGGBB.
void gpu_fill(int x, int y, int w, int h, uint32_t rgb);
void gpu_rect(int x, int y, int w, int h, uint32_t rgb);
// A test picture: blue field, red and green boxes, a white corner pixel.
void draw_test_scene(int w, int h);

// Starts SDL video on a video driver ("dummy" or "offscreen") and opens
// sdl_window (w x h).
void sdl_start(int w, int h, const char* driver = "dummy");
// Closes the presenter, the window and SDL video.
void sdl_stop();

// The front end keeps input.ini and keybinds.ini beside the program: while
// one of these lives, the program is in a scratch folder of its own.
class ProgramFolder {
public:
    ProgramFolder();
    ~ProgramFolder();
    ProgramFolder(const ProgramFolder&) = delete;
    ProgramFolder& operator=(const ProgramFolder&) = delete;

private:
    std::string dir_;
};

// Settings that keep frames quick and pictures exact.
void quiet_presentation();

// Reads a PNG as 0xFFRRGGBB pixels; empty when unreadable.
std::vector<uint32_t> load_png(const std::string& path, int* w, int* h);
// Compares a screenshot file with tests/data/present/<name>.png; with
// KV_UPDATE_GOLDENS=1 the golden is (re)written instead. On a mismatch the
// picture is kept as <name>.actual.png in the failure folder under the build
// folder.
void expect_golden(const std::string& name, const std::string& shot_path);

// The newest frame's latency stamps as the latency ring reports them (-1
// where a phase was not stamped), with the ring's JSON for messages.
struct LatencyStamps {
    double input = -1, paced = -1, begin = -1, end = -1;
    std::string json;
};
LatencyStamps newest_latency_stamps();

} // namespace kvh

#endif
