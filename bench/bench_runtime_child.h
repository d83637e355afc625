// The child half of the start-up benchmarks: the runtime started headless
// as if its executable sat in dir beside the BIOS scph1001.bin there, with
// its output thrown away. The caller installs the code backend first.
#ifndef KESTROVAN_BENCH_BENCH_RUNTIME_CHILD_H
#define KESTROVAN_BENCH_BENCH_RUNTIME_CHILD_H

#include <unistd.h>

#include <cstdio>
#include <string>

#include "host/runtime_main.h"
#include "host/runtime_paths.h"

inline int bench_runtime_main_headless(const char* dir)
{
    const std::string exe = std::string(dir) + "/kestrovan";
    runtime_paths_set_module_path_for_tests(exe.c_str());
    if (chdir(dir) != 0)
        return 2;
    const std::string bios = std::string(dir) + "/scph1001.bin";
    std::string a0 = exe, a1 = "--headless", a2 = "--bios", a3 = bios;
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr))
        return 2;
    return psx_runtime_main(4, argv);
}

#endif
