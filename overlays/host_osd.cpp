#include "overlays/host_osd.h"

#include <cstdio>

static char s_message[64];
static uint32_t s_message_ms = 0;
static char s_status[96];

void host_osd_push(const char* text, uint32_t duration_ms)
{
    snprintf(s_message, sizeof s_message, "%s", text ? text : "");
    s_message_ms = duration_ms;
}

void host_osd_set_status(const char* text) { snprintf(s_status, sizeof s_status, "%s", text ? text : ""); }

void host_osd_draw_sdl(void* renderer) { (void)renderer; }

const char* host_osd_last_message(void) { return s_message; }
const char* host_osd_status(void) { return s_status; }
