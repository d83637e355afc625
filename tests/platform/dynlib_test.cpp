// Checked mapping of shared libraries and the walk of their exported
// functions; folder listings and canonical paths.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "other_user.h"
#include "overlay_module_builder.h"
#include "test_files.h"
#include "platform/crash.h"
#include "platform/dynlib.h"
#include "platform/fs.h"
#include "case_names.h"

namespace {

class Dynlib : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        dir_ = kvtest::make_temp_dir("dynlib");
        ASSERT_FALSE(dir_.empty());
        chmod(dir_.c_str(), 0755);
        log_ = dir_ + "/ctor.log";
        setenv("KV_MODULE_CTOR_LOG", log_.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("KV_MODULE_CTOR_LOG");
        kvtest::remove_tree(dir_);
    }

    std::string build(const std::string& name, const std::vector<std::string>& funcs)
    {
        kvtest::ModuleSpec spec;
        spec.funcs = funcs;
        const std::string path = dir_ + "/" + name;
        std::string msg;
        EXPECT_TRUE(kvtest::build_module(GetParam(), spec, path, msg)) << msg;
        return path;
    }

    // Tries the checked open; returns the refusal text ("" when it mapped)
    // and whether the module's initialisers ran.
    std::string refusal(const std::string& path, bool* ran)
    {
        std::remove(log_.c_str());
        char why[256] = "unset";
        PlatformLibrary* lib = platform_library_open_checked(path.c_str(), why, sizeof why);
        *ran = access(log_.c_str(), F_OK) == 0;
        if (lib) {
            platform_library_close(lib);
            return "";
        }
        return why;
    }

    std::string dir_, log_;
};

int32_t collect(void* user, const char* name, void* address)
{
    (*(std::map<std::string, void*>*)user)[name] = address;
    return 0;
}

TEST_P(Dynlib, MapsACheckedModuleAndWalksItsExports)
{
    const std::string path = build("m.so", {"8001A000", "8001A100"});
    char why[256];
    PlatformLibrary* lib = platform_library_open_checked(path.c_str(), why, sizeof why);
    ASSERT_NE(lib, nullptr) << why;
    auto abi = (uint32_t(*)(void))platform_library_symbol(lib, "overlay_abi");
    ASSERT_NE(abi, nullptr);
    EXPECT_EQ(abi(), 21u);
    EXPECT_EQ(platform_library_symbol(lib, "func_8001a000"), nullptr) << "names are case-sensitive";
    uint64_t size = 0, mtime = 0;
    platform_library_file_stat(lib, &size, &mtime);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(size, (uint64_t)st.st_size);
    EXPECT_EQ(mtime, (uint64_t)st.st_mtim.tv_sec * 1000000000ull + (uint64_t)st.st_mtim.tv_nsec);

    std::map<std::string, void*> exports;
    EXPECT_GE(platform_library_exports(lib, collect, &exports), 6);
    for (const char* name : {"overlay_abi", "overlay_init", "overlay_flush_cycles", "func_8001A000", "func_8001A100"}) {
        ASSERT_EQ(exports.count(name), 1u) << name;
        EXPECT_EQ(exports[name], platform_library_symbol(lib, name)) << name;
    }
    // Only defined functions count: tcc's modules also export data and
    // section-bound symbols.
    for (const char* name : {"_GLOBAL_OFFSET_TABLE_", "_etext", "_edata", "_end", "s_cb"})
        EXPECT_EQ(exports.count(name), 0u) << name;

    platform_library_release_file(lib);
    EXPECT_EQ(platform_library_fd(lib), -1);
    EXPECT_EQ(platform_library_exports(lib, collect, &exports), -1) << "the walk reads the checked descriptor";
    EXPECT_EQ(abi(), 21u) << "the mapping outlives the descriptor";
    platform_library_close(lib);
}

// Bytes this process has read through read(2) and its kin so far.
uint64_t bytes_read_so_far()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

// Page faults this thread has taken so far: a walk through a mapping
// reads by touching pages, which read(2)'s count never sees.
uint64_t page_faults_so_far()
{
    struct rusage ru {};
    getrusage(RUSAGE_THREAD, &ru);
    return (uint64_t)ru.ru_minflt + (uint64_t)ru.ru_majflt;
}

// A large module (big code, a small symbol table) is walked through a
// mapping: only the pages the walk touches are read, never the whole file.
// Both roads a walk could read by are counted: read(2) and its kin, and
// page faults (the kernel maps at most a few dozen pages a fault, so
// touching all of 16 MiB costs hundreds).
TEST_P(Dynlib, ExportWalkOfALargeModuleReadsOnlyItsSymbolTable)
{
    const std::string path = build("m.so", {"8001A000", "8001A100"});
    {
        // Trailing bytes stand in for the code: nothing maps or reads them.
        std::ofstream f(path, std::ios::binary | std::ios::app);
        const std::string block(1 << 20, '\xCC');
        for (int i = 0; i < 16; ++i)
            f << block;
    }
    char why[256];
    PlatformLibrary* lib = platform_library_open_checked(path.c_str(), why, sizeof why);
    ASSERT_NE(lib, nullptr) << why;
    std::map<std::string, void*> exports;
    const uint64_t before = bytes_read_so_far();
    const uint64_t faults_before = page_faults_so_far();
    EXPECT_GE(platform_library_exports(lib, collect, &exports), 5);
    EXPECT_NE(platform_library_own_symbol(lib, "overlay_abi"), nullptr);
    const uint64_t faults = page_faults_so_far() - faults_before;
    const uint64_t read = bytes_read_so_far() - before;
    EXPECT_LT(read, 1u << 20) << "bytes read for two walks of a 16 MiB module";
    EXPECT_LT(faults, 64u) << "page faults taken by two walks of a 16 MiB module";
    EXPECT_EQ(exports.count("func_8001A100"), 1u);

    const int fd = platform_library_fd(lib);
    EXPECT_GE(platform_elf_file_exported_functions(fd, [](void*, const char*, uint64_t) -> int32_t { return 0; },
                                                   nullptr),
              5);
    platform_library_close(lib);
    // Not a regular file, or no file at all: no walk.
    const int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(platform_elf_file_exported_functions(dir, [](void*, const char*, uint64_t) -> int32_t { return 0; },
                                                   nullptr),
              -1);
    close(dir);
    EXPECT_EQ(platform_elf_file_exported_functions(-1, [](void*, const char*, uint64_t) -> int32_t { return 0; },
                                                   nullptr),
              -1);
}

TEST_P(Dynlib, AModuleMappedAfterAnotherReleasedItsFileIsItself)
{
    // The second open gets the descriptor number the first one released.
    const std::string a = build("a.so", {"80010000"});
    const std::string b = build("b.so", {"80020000", "80020100"});
    char why[256];
    PlatformLibrary* first = platform_library_open_checked(a.c_str(), why, sizeof why);
    ASSERT_NE(first, nullptr) << why;
    const int32_t number = platform_library_fd(first);
    platform_library_release_file(first);
    // The same file again is the same mapping, whatever name it came by.
    PlatformLibrary* again = platform_library_open_checked(a.c_str(), why, sizeof why);
    ASSERT_NE(again, nullptr) << why;
    EXPECT_EQ(platform_library_symbol(again, "func_80010000"), platform_library_symbol(first, "func_80010000"));
    platform_library_release_file(again);
    PlatformLibrary* second = platform_library_open_checked(b.c_str(), why, sizeof why);
    ASSERT_NE(second, nullptr) << why;
    EXPECT_EQ(platform_library_fd(second), number);
    EXPECT_EQ(platform_library_symbol(second, "func_80010000"), nullptr);
    void* f = platform_library_symbol(second, "func_80020100");
    ASSERT_NE(f, nullptr);
    std::map<std::string, void*> exports;
    platform_library_exports(second, collect, &exports);
    EXPECT_EQ(exports["func_80020100"], f) << "exports read from the file that was mapped";
    platform_library_close(second);
    platform_library_close(again);
    platform_library_close(first);
}

TEST_P(Dynlib, RefusesBeforeMappingAnythingUnchecked)
{
    const std::string good = build("good.so", {"80010000"});
    bool ran = false;
    EXPECT_EQ(refusal(good, &ran), "");
    EXPECT_TRUE(ran) << "a module that passes the checks is mapped";

    const std::string link = dir_ + "/link.so";
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    EXPECT_EQ(refusal(link, &ran), "a symbolic link");
    EXPECT_FALSE(ran);

    const std::string shared = build("shared.so", {"80010000"});
    chmod(shared.c_str(), 0664);
    EXPECT_EQ(refusal(shared, &ran), "writable by other users");
    EXPECT_FALSE(ran);

    const std::string fifo = dir_ + "/fifo.so";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(refusal(fifo, &ran), "not a regular file");

    EXPECT_EQ(refusal(dir_ + "/missing.so", &ran).rfind("cannot be opened: ", 0), 0u);

    const std::string open_dir = dir_ + "/open";
    kvtest::make_private_dirs(open_dir);
    const std::string in_open = open_dir + "/m.so";
    std::string msg;
    kvtest::ModuleSpec spec;
    ASSERT_TRUE(kvtest::build_module(GetParam(), spec, in_open, msg)) << msg;
    chmod(open_dir.c_str(), 0775);
    EXPECT_EQ(refusal(in_open, &ran), "folder writable by other users");
    EXPECT_FALSE(ran);
    chmod(open_dir.c_str(), 0755);
    EXPECT_EQ(refusal(in_open, &ran), "");
}

// A module of another user, or in a folder of another user, is refused.
// Only root gives them away: a system file cannot stand in, since in a user
// namespace every file of another user shows as nobody's, and the user may
// be nobody.
TEST_P(Dynlib, RefusesModulesOfOtherUsers)
{
    KV_SKIP_UNLESS_ROOT("gives a module and its folder to another user");
    bool ran = false;
    const std::string foreign = build("foreign.so", {"80010000"});
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(refusal(foreign, &ran), "not owned by the user");
    EXPECT_FALSE(ran);

    const std::string open_dir = dir_ + "/theirs";
    kvtest::make_private_dirs(open_dir);
    const std::string in_open = open_dir + "/m.so";
    std::string msg;
    kvtest::ModuleSpec spec;
    ASSERT_TRUE(kvtest::build_module(GetParam(), spec, in_open, msg)) << msg;
    EXPECT_EQ(refusal(in_open, &ran), "");
    ASSERT_EQ(chown(open_dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(refusal(in_open, &ran), "folder not owned by the user");
    EXPECT_FALSE(ran);
}

TEST_P(Dynlib, ElfWalkSurvivesDamage)
{
    const std::string path = build("m.so", {"8001A000"});
    const std::string text = kvtest::read_file(path);
    std::vector<uint8_t> image(text.begin(), text.end());
    int32_t whole = platform_elf_exported_functions(image.data(), image.size(),
                                                    [](void*, const char*, uint64_t) -> int32_t { return 0; }, nullptr);
    ASSERT_GE(whole, 5);
    auto count = [](const std::vector<uint8_t>& img) {
        return platform_elf_exported_functions(img.data(), img.size(),
                                               [](void*, const char* n, uint64_t) -> int32_t {
                                                   volatile size_t len = std::strlen(n);
                                                   (void)len;
                                                   return 0;
                                               },
                                               nullptr);
    };
    // Every truncation either fails or finds no more than the whole file.
    for (size_t len = 0; len < image.size(); len += 7) {
        std::vector<uint8_t> cut(image.begin(), image.begin() + (long)len);
        EXPECT_LE(count(cut), whole) << len;
    }
    // Flipped bytes anywhere: no crash, no read outside the buffer.
    uint64_t s = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> bad = image;
        for (int k = 0; k < 4; ++k) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            bad[s % bad.size()] ^= (uint8_t)(1u << (s >> 61));
        }
        (void)count(bad);
    }
    // Without a dynamic segment there is no export table at all.
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    for (uint32_t i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, image.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type == PT_DYNAMIC) {
            ph.p_type = PT_NULL;
            std::memcpy(image.data() + eh.e_phoff + i * sizeof ph, &ph, sizeof ph);
        }
    }
    EXPECT_EQ(count(image), -1);
}

// The crash handling names the module an address lies in by its whole
// path, however deep the module lies (its list is made before any fault;
// a name cut to a field would send a reader of the report to another
// file). In a child: the list is the process's own.
TEST_P(Dynlib, TheCrashHandlingNamesAModuleByItsWholePath)
{
    const std::string folder = kvtest::long_folder_path(dir_, 1100);
    ASSERT_FALSE(folder.empty());
    const std::string path = build(folder.substr(dir_.size() + 1) + "/deep.so", {"8001A000"});
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        void* abi = handle ? dlsym(handle, "overlay_abi") : nullptr;
        if (!abi)
            _exit(10);
        platform_crash_install([](const PlatformFaultInfo*) {}, nullptr, nullptr);
        const char* named = nullptr;
        if (!platform_crash_module_of((uint64_t)(uintptr_t)abi, &named, nullptr, nullptr, nullptr) || !named)
            _exit(11);
        _exit(named == path ? 0 : 12);
    }
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: not loaded, 11: no module, 12: another name";
}

INSTANTIATE_TEST_SUITE_P(Compilers, Dynlib, ::testing::Values("gcc", "tcc"), kvtest::CaseName());

TEST(PlatformFs, SortedListingWithTypesAndTimes)
{
    const std::string dir = kvtest::make_temp_dir("listing");
    kvtest::write_private_file(dir + "/b.so", "bb");
    kvtest::write_private_file(dir + "/a.so", "a");
    kvtest::make_private_dirs(dir + "/c");
    ASSERT_EQ(symlink("a.so", (dir + "/d").c_str()), 0);
    struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/a.so").c_str(), times, 0), 0);

    PlatformDirEntry* list = nullptr;
    ASSERT_EQ(platform_list_dir(dir.c_str(), &list), 4);
    EXPECT_STREQ(list[0].name, "a.so");
    EXPECT_EQ(list[0].type, PLATFORM_DIR_FILE);
    EXPECT_EQ(list[0].size, 1u);
    EXPECT_EQ(list[0].mtime_ns, 1234567890987654321ull);
    EXPECT_STREQ(list[1].name, "b.so");
    EXPECT_EQ(list[2].type, PLATFORM_DIR_FOLDER);
    EXPECT_EQ(list[3].type, PLATFORM_DIR_LINK);
    std::free(list);
    EXPECT_EQ(platform_list_dir((dir + "/missing").c_str(), &list), -1);
    EXPECT_EQ(list, nullptr);

    char canon[4096];
    ASSERT_EQ(platform_canonical_path((dir + "/c/../d").c_str(), canon, sizeof canon), 0);
    EXPECT_EQ(std::string(canon), dir + "/a.so");
    char tiny[4];
    EXPECT_EQ(platform_canonical_path((dir + "/a.so").c_str(), tiny, sizeof tiny), -1);
    EXPECT_EQ(platform_path_exists((dir + "/d").c_str()), 1);
    EXPECT_EQ(platform_path_exists((dir + "/e").c_str()), 0);
    char head[8];
    EXPECT_EQ(platform_read_file_head((dir + "/b.so").c_str(), head, sizeof head), 2);
    EXPECT_EQ(platform_read_file_head((dir + "/c").c_str(), head, sizeof head), -1);
    kvtest::remove_tree(dir);
}

} // namespace
