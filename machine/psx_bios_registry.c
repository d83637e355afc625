/* The code-backend registry as the runtime sees it: the one the generated
 * code defines (psx_bios_registry, psx_bios_registry_count), the empty
 * default of machine/psx_bios_registry_default.c without generated code,
 * or one a test installed. */
#include "machine/psx_bios_backend.h"

static const PsxBiosBackend* const* s_installed;
static uint32_t s_installed_count;

void psx_bios_registry_install(const PsxBiosBackend* const* entries, uint32_t count)
{
    s_installed = entries;
    s_installed_count = entries ? count : 0;
}

uint32_t psx_bios_registry_size(void)
{
    return s_installed ? s_installed_count : psx_bios_registry_count;
}

const PsxBiosBackend* psx_bios_registry_entry(uint32_t index)
{
    if (index >= psx_bios_registry_size())
        return NULL;
    return s_installed ? s_installed[index] : psx_bios_registry[index];
}
