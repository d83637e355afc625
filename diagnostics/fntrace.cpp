#include "diagnostics/fntrace.h"

static int32_t s_game_started = 0;
static uint32_t s_game_entry_phys = 0;

FnTraceEntry g_fntrace_ring[FNTRACE_RING_SIZE];
uint64_t g_fntrace_seq = 0;

int32_t fntrace_is_game_started(void) { return s_game_started; }
void fntrace_mark_game_started(void) { s_game_started = 1; }

void fntrace_set_game_range(uint32_t entry, uint32_t unused)
{
    (void)unused;
    s_game_started = 0;
    s_game_entry_phys = entry & 0x1FFFFFFFu;
}

void fntrace_maybe_mark_game_started(struct CPUState*, uint32_t pc)
{
    if (!s_game_started && s_game_entry_phys != 0 && (pc & 0x1FFFFFFFu) == s_game_entry_phys)
        s_game_started = 1;
}
