/*
 * Compiles one C source into small shared objects and writes the folders and manifests that go
 * with them in tests. build_module turns a ModuleSpec into -D flags, hashes them with the sources
 * into a cache name, runs the compiler only when no readable file has that name, and copies the
 * result to the path asked for. tier_folder and write_private_file set modes explicitly, so the
 * umask does not decide who may write. The last two functions work on guest code: one gives the
 * words of a function, the other the checksum of a stretch of RAM.
 */
#include "overlay_module_builder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "disc_builder.h"
#include "machine/checksum.h"
#include "machine/memory.h"
#include "mips_harness.h"
#include "test_files.h"

namespace kvtest {

namespace {

// Passing an earlier result as h chains several strings into one key, so the order of the calls is
// part of the key.
uint64_t fnv(const std::string& s, uint64_t h = 1469598103934665603ull)
{
    for (unsigned char c : s)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

std::string source_dir() { return KV_SOURCE_DIR; }

} // namespace

bool build_module(const std::string& compiler, const ModuleSpec& spec, const std::string& path, std::string& message)
{
    const std::string src = source_dir() + "/tests/overlays/modules/test_module.c";
    // Each name becomes one macro call: 8001A000 and 8001B000 give
    // KV_DEFINE(8001A000)KV_DEFINE(8001B000). An empty list leaves its macro undefined.
    std::vector<std::string> defines;
    std::string funcs;
    for (const std::string& f : spec.funcs)
        funcs += "KV_DEFINE(" + f + ")";
    if (!funcs.empty())
        defines.push_back("-DKV_FUNCS=" + funcs);
    std::string guests;
    for (const auto& g : spec.guests)
        guests += "KV_GUEST(" + g.first + "," + g.second + ")";
    if (!guests.empty())
        defines.push_back("-DKV_GUESTS=" + guests);
    std::string syscallers;
    for (const std::string& f : spec.syscallers)
        syscallers += "KV_SYSCALLER(" + f + ")";
    if (!syscallers.empty())
        defines.push_back("-DKV_SYSCALLS=" + syscallers);
    defines.push_back("-DKV_ABI=" + std::to_string(spec.abi) + "u");
    if (spec.pair)
        defines.push_back("-DKV_PAIR_ID=" + std::to_string(spec.pair_id) + "ull");
    if (!spec.init)
        defines.push_back("-DKV_NO_INIT");
    if (!spec.flush)
        defines.push_back("-DKV_NO_FLUSH");

    std::vector<std::string> argv;
    if (compiler == "gcc")
        argv = {"gcc", "-std=c11", "-O1", "-shared", "-fPIC", "-fvisibility=hidden"};
    else
        argv = {"tcc", "-shared"};
    argv.push_back("-I" + source_dir());
    argv.insert(argv.end(), defines.begin(), defines.end());

    // Same source, headers and command: same module.
    uint64_t key = fnv(read_file(src));
    for (const char* h : {"/overlays/overlay_module.h", "/machine/cpu_state.h", "/machine/psx_abi.h"})
        key = fnv(read_file(source_dir() + h), key);
    // The newline marks where an argument ends, so "-DA" "B" and "-DAB" give different keys.
    for (const std::string& a : argv)
        key = fnv(a + "\n", key);
    const std::string cache_dir = KV_MODULE_CACHE_DIR;
    std::error_code made;
    std::filesystem::create_directories(cache_dir, made);
    char name[64];
    std::snprintf(name, sizeof name, "/%016llx.so", (unsigned long long)key);
    const std::string cached = cache_dir + name;
    bool from_cache = true;
    if (access(cached.c_str(), R_OK) != 0) {
        // The tests also run as a user who did not build the tree and may
        // not write its cache: the module is then built where it goes.
        from_cache = !made && access(cache_dir.c_str(), W_OK) == 0;
        // The process id keeps two processes building the same module from writing to one file.
        // The rename below then puts the finished module in place in one step.
        char tmp[64];
        std::snprintf(tmp, sizeof tmp, ".tmp.%d", (int)getpid());
        const std::string out = from_cache ? cached + tmp : path;
        std::vector<std::string> cmd = argv;
        // The output path is added to a copy of argv after the key is made, so it does not affect
        // the cache name.
        cmd.insert(cmd.end(), {"-o", out, src});
        const int rc = run_program(cmd);
        if (rc != 0) {
            message = compiler + " failed (status " + std::to_string(rc) + ") building " + funcs + guests;
            std::remove(out.c_str());
            return false;
        }
        if (from_cache)
            std::rename(out.c_str(), cached.c_str());
    }
    std::error_code ec;
    if (from_cache)
        std::filesystem::copy_file(cached, path, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec || chmod(path.c_str(), 0644) != 0) {
        message = "cannot copy the module to " + path;
        return false;
    }
    return true;
}

void make_private_dirs(const std::string& path)
{
    std::filesystem::create_directories(path);
    const std::string ours = temp_root() + "/kv_";
    // Walks up from the deepest folder and stops at the first path without the prefix, so
    // temp_root() itself keeps its mode.
    for (std::filesystem::path p = path; !p.empty() && p.string().rfind(ours, 0) == 0; p = p.parent_path())
        chmod(p.c_str(), 0755);
}

std::string tier_folder(const std::string& root, const std::string& game, const std::string& compiler,
                        uint32_t config_hash)
{
    char tag[64];
    std::snprintf(tag, sizeof tag, "cg10_a4319b6f_gc%08x_f0", config_hash);
    const std::string dir = root + "/" + game + "/" + compiler + "/linux-x64/" + tag;
    make_private_dirs(dir);
    return dir;
}

void write_private_file(const std::string& path, const std::string& text)
{
    write_text(path, text);
    chmod(path.c_str(), 0644);
}

std::string manifest_text(const std::vector<ManifestFunc>& funcs, const std::string& extra)
{
    // extra comes first. Entry 0x8001A000 with CRC 0x1234 and a range of 0x20 bytes then gives "F
    // 8001a000 00001234" and "R 8001a000 20".
    std::string t = extra;
    char line[64];
    for (const ManifestFunc& f : funcs) {
        std::snprintf(line, sizeof line, "F %08x %08x\n", f.entry, f.crc);
        t += line;
        for (const auto& r : f.ranges) {
            std::snprintf(line, sizeof line, "R %08x %x\n", r.first, r.second);
            t += line;
        }
    }
    return t;
}

std::vector<uint32_t> guest_twin_words(uint32_t callee)
{
    using namespace mips;
    // ra is saved in t0 because jal overwrites it, so callee must leave t0 alone. The words after
    // jal and jr sit in delay slots: a0 is set before callee starts, and the last sum is done
    // before the return.
    return {addu(v0, a0, a1), sw(v0, 0, a2),  addu(t0, ra, zero), jal(callee),
            addu(a0, v0, a3), addu(ra, t0, zero), jr(ra),          addu(v0, v0, a0)};
}

uint32_t guest_crc(uint32_t address, uint32_t length)
{
    // The mask turns an address into an offset in RAM: 0x8001A000 becomes 0x1A000. Only the start
    // is masked, so the length must not run past the end.
    return crc32_compute(memory_get_ram_ptr() + (address & 0x1FFFFFu), length);
}

} // namespace kvtest
