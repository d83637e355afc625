/*
 * Wraps mmap and madvise for large buffers, read-only file views and zeroed rings. Callers keep
 * the address and length they were given, since nothing is recorded here. Advice that fails is
 * ignored, except when zeroing a ring, which then falls back to writing the zeros.
 */
#include "platform/memory.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

void platform_advise_huge_pages(void* data, uint64_t size)
{
    const uintptr_t block = uintptr_t(2) << 20;
    // Rounds inward, start up and end down, so memory outside the buffer is never advised. With
    // data at 3 MiB and size 5 MiB the range is 4 to 8 MiB, two blocks; with size 1 MiB it is
    // empty and no call is made.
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
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the
    // regular-file test below then turns it down.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat st;
    void* data = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        data = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping outlives the descriptor, so it can be closed here on success and failure alike.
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
    // Only pages wholly inside the range go. With 4096-byte pages, offset 100 and size 10000 give
    // 4096 to 8192, one page.
    const uintptr_t begin = ((uintptr_t)data + page - 1) & ~(page - 1);
    const uintptr_t end = ((uintptr_t)data + size) & ~(page - 1);
    if (data && end > begin)
        (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

namespace {

void say_refused(const char* what, uint64_t size, const char* after)
{
    char amount[64];
    // Rounds up to whole MiB, so a request of one byte reads as 1 MiB, not 0.
    if (size > 0)
        std::snprintf(amount, sizeof amount, "%llu MiB of memory",
                      (unsigned long long)((size + (1u << 20) - 1) >> 20));
    else
        std::snprintf(amount, sizeof amount, "the memory it asked for");
    struct rlimit data;
    struct rlimit space;
    // An unlimited or unreadable limit counts as none; when both are set and equal, the data limit
    // is named.
    const bool has_data = getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY;
    const bool has_space = getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY;
    // Whichever limit is the lower is the one that stopped it.
    if (has_space && (!has_data || space.rlim_cur < data.rlim_cur))
        std::fprintf(stderr, "kestrovan: %s could not get %s under the address-space limit (ulimit -v, %llu KiB)%s\n",
                     what, amount, (unsigned long long)(space.rlim_cur >> 10), after);
    else if (has_data)
        std::fprintf(stderr, "kestrovan: %s could not get %s under the data limit (ulimit -d, %llu KiB)%s\n", what,
                     amount, (unsigned long long)(data.rlim_cur >> 10), after);
    else
        std::fprintf(stderr, "kestrovan: %s could not get %s: the system has no more to give%s\n", what, amount,
                     after);
    std::fflush(stderr);
}

} // namespace

void* platform_ring_map(const char* what, uint64_t size)
{
    void* ring = mmap(nullptr, (size_t)size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (ring != MAP_FAILED)
        return ring;
    say_refused(what, size, "; it is switched off");
    return nullptr;
}

// Pass the address platform_ring_map returned: madvise needs a page-aligned start.
void platform_ring_zero(void* ring, uint64_t size)
{
    // A private anonymous mapping reads as zeros again once its pages are
    // dropped, without touching (and so paying for) every one of them.
    if (ring && madvise(ring, (size_t)size, MADV_DONTNEED) != 0)
        std::memset(ring, 0, (size_t)size);
}

void platform_say_memory_refused(const char* what, uint64_t size) { say_refused(what, size, ""); }
