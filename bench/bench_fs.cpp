// Atomic replace of a 20 KiB file (a settings or bindings file, a
// thumbnail): the platform's replace, which resolves links and keeps the
// file's permission bits, against the plain temporary-file-and-rename it
// grew from (temporary name from the process id and a counter). Goal: the
// platform's within 10 % of the plain one, fsync included and not.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "platform/fs.h"

namespace {

std::string scratch_dir()
{
    static std::string dir;
    if (dir.empty()) {
        dir = bench_make_temp_dir("fs");
        if (dir.empty())
            std::abort();
    }
    return dir;
}

// The plain replace: a temporary file beside the path, written, flushed,
// renamed over the path (a link there is replaced, its mode not kept).
int plain_replace(const char* path, const void* data, size_t size, bool sync)
{
    static unsigned counter = 0;
    char temp[PATH_MAX + 64];
    std::snprintf(temp, sizeof temp, "%s.tmp.%ld.%u", path, (long)getpid(), counter++);
    const int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    bool ok = write(fd, data, size) == (ssize_t)size && (!sync || fsync(fd) == 0);
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp, path) != 0) {
        unlink(temp);
        return -1;
    }
    if (sync) {
        std::string dir = path;
        dir.resize(dir.rfind('/'));
        const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d >= 0) {
            fsync(d);
            close(d);
        }
    }
    return 0;
}

// range(0): 0 the plain replace, 1 the platform's; range(1): 1 with fsync;
// range(2): 1 when the path is a link to the file.
void BM_AtomicReplace20KiB(benchmark::State& state)
{
    const bool platform = state.range(0) != 0, sync = state.range(1) != 0, linked = state.range(2) != 0;
    const std::string dir = scratch_dir();
    const std::string real = dir + "/real.ini", path = linked ? dir + "/config.ini" : real;
    const std::string text(20 * 1024, 'k');
    unlink(path.c_str());
    unlink(real.c_str());
    if (platform_write_file_atomic(real.c_str(), text.data(), text.size()) != 0 || chmod(real.c_str(), 0600) != 0 ||
        (linked && symlink("real.ini", path.c_str()) != 0)) {
        state.SkipWithError("cannot set the file up");
        return;
    }
    for (auto _ : state) {
        int rc;
        if (platform)
            rc = sync ? platform_write_file_atomic(path.c_str(), text.data(), text.size())
                      : platform_write_file_atomic_unsynced(path.c_str(), text.data(), text.size());
        else
            rc = plain_replace(path.c_str(), text.data(), text.size(), sync);
        if (rc != 0) {
            state.SkipWithError("replace failed");
            break;
        }
    }
    state.SetLabel(std::string(platform ? "platform" : "plain") + (sync ? ", fsync" : ", no fsync") +
                   (linked ? ", through a link" : ""));
    unlink(path.c_str());
    unlink(real.c_str());
}
// The plain replace has no link case: it would put a file in the link's place.
BENCHMARK(BM_AtomicReplace20KiB)
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({1, 0, 1})
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rmdir(scratch_dir().c_str());
    return 0;
}
