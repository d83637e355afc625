#include "platform/memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

void platform_advise_huge_pages(void* data, uint64_t size)
{
    const uintptr_t block = uintptr_t(2) << 20;
    const uintptr_t begin = (uintptr_t(data) + block - 1) & ~(block - 1);
    const uintptr_t end = (uintptr_t(data) + uintptr_t(size)) & ~(block - 1);
    if (data && end > begin)
        (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

const uint8_t* platform_map_file_readonly(const char* path, uint64_t* size)
{
    if (!path || !size)
        return nullptr;
    *size = 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat st;
    void* data = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        data = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (data == MAP_FAILED)
        return nullptr;
    *size = (uint64_t)st.st_size;
    return static_cast<const uint8_t*>(data);
}

void platform_unmap_file(const uint8_t* data, uint64_t size)
{
    if (data && size)
        munmap(const_cast<uint8_t*>(data), (size_t)size);
}

void platform_release_mapped(const uint8_t* data, uint64_t size)
{
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const uintptr_t begin = ((uintptr_t)data + page - 1) & ~(page - 1);
    const uintptr_t end = ((uintptr_t)data + size) & ~(page - 1);
    if (data && end > begin)
        (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}
