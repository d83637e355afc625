/* The compile runs are not built yet: nothing is configured, no job ever
 * starts, and the main thread has nothing to do. */
#include "overlays/autocompile.h"

int32_t autocompile_configured(void) { return 0; }
int32_t autocompile_request(void) { return 0; }
int32_t autocompile_busy(void) { return 0; }
void autocompile_poll_main(void) {}
