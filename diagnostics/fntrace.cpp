#include "diagnostics/fntrace.h"

static int32_t s_game_started = 0;

int32_t fntrace_is_game_started(void) { return s_game_started; }
void fntrace_mark_game_started(void) { s_game_started = 1; }
