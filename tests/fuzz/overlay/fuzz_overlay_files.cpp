// Arbitrary bytes as the files of the native overlay cache: an input that
// starts like an ELF file goes to the walk of a module's exported
// functions (from memory and from a mapped file), anything else to the .ranges manifest reader (then the
// structural and delay-slot rules over each entry it accepts). Every
// damage must end in a refusal, never a crash or a read outside a buffer.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "overlays/overlay_loader.h"
#include "platform/dynlib.h"

namespace {

uint8_t s_ram[0x200000];

int32_t touch_name(void* user, const char* name, uint64_t value)
{
    *(uint64_t*)user += std::strlen(name) + (value & 1u);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size >= 4 && std::memcmp(data, "\x7f" "ELF", 4) == 0) {
        uint64_t sink = 0;
        (void)platform_elf_exported_functions(data, size, touch_name, &sink);
        // The same bytes as a module file, walked through its mapping as
        // the loader walks it.
        const int fd = memfd_create("module", MFD_CLOEXEC);
        if (fd >= 0) {
            size_t done = 0;
            while (done < size) {
                const ssize_t n = write(fd, data + done, size - done);
                if (n <= 0)
                    break;
                done += (size_t)n;
            }
            if (done == size)
                (void)platform_elf_file_exported_functions(fd, touch_name, &sink);
            close(fd);
        }
        return 0;
    }
    int32_t count = 0, has_pair = 0, provenance = 0;
    uint64_t pair = 0;
    OverlayManifestEntry* e =
        parse_manifest_text((const char*)data, size, &count, &pair, &has_pair, &provenance);
    for (int32_t i = 0; e && i < count; ++i) {
        if (man_structurally_valid(&e[i]))
            (void)ranges_delay_slots_ok_in(s_ram, e[i].range_start, e[i].range_len, e[i].range_count);
    }
    std::free(e);
    return 0;
}
