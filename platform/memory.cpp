#include "platform/memory.h"

#include <sys/mman.h>

void platform_advise_huge_pages(void* data, uint64_t size)
{
    const uintptr_t block = uintptr_t(2) << 20;
    const uintptr_t begin = (uintptr_t(data) + block - 1) & ~(block - 1);
    const uintptr_t end = (uintptr_t(data) + uintptr_t(size)) & ~(block - 1);
    if (data && end > begin)
        (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}
