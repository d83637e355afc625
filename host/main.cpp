#include "host/runtime_main.h"
#include "platform/crash.h"

/* Runs before any library's initialisers and main: from here on a stop
 * request waits for the runtime's handlers (see platform_crash_hold_stops)
 * instead of ending the program with no report. */
static void hold_stops_at_load(int, char**, char**) { platform_crash_hold_stops(); }
__attribute__((section(".preinit_array"), used)) static void (*const s_hold_stops)(int, char**, char**) =
    hold_stops_at_load;

int main(int argc, char** argv) { return psx_runtime_main(argc, argv); }
