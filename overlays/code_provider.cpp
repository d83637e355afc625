#include "overlays/code_provider.h"

/* Background compiling is not part of this build: the provider is never
 * configured, starts nothing and has nothing to poll. */
static int32_t provider_no(void) { return 0; }

static const OverlayCodeProvider s_gcc = {"gcc", provider_no, provider_no, provider_no, nullptr};

const OverlayCodeProvider* code_provider_active(void) { return &s_gcc; }
