#include "mods/mod_disc_patch.h"

static ModDiscPatchFn s_disc_patch_fn = nullptr;

int32_t mod_runtime_patch_disc_sector(uint32_t lba, int32_t kind, uint8_t* data, int32_t length)
{
    // No mod carries disc writes yet, so sectors pass through unchanged.
    if (s_disc_patch_fn && data && length > 0)
        return s_disc_patch_fn(lba, kind, data, length);
    return 0;
}

void mod_runtime_set_disc_patch_for_tests(ModDiscPatchFn fn) { s_disc_patch_fn = fn; }
