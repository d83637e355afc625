// Packages and plans built in memory for the resolution, collision,
// canonical-text and runtime tests, and sha256sum run as a child to check
// fingerprints against.
#ifndef KESTROVAN_TESTS_MODS_PLAN_FIXTURE_H
#define KESTROVAN_TESTS_MODS_PLAN_FIXTURE_H

#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mods/mod_resolution.h"
#include "mods_folder.h"
#include "platform/process.h"

namespace modtest {

using Bytes = std::vector<uint8_t>;
using Write = ModResolution::Write;

// The first field of `sha256sum FILE`.
inline std::string sha256sum_of(const fs::path& file)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const std::string f = file.string();
    const char* argv[] = {"/usr/bin/sha256sum", f.c_str(), nullptr};
    int64_t pid = 0;
    const int32_t rc = platform_process_start(argv, fds[1], &pid);
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(fds[0]);
    int32_t code = -1;
    if (rc != 0 || platform_process_wait(pid, &code) != 0 || code != 0)
        return "sha256sum failed";
    // A name with a backslash or line feed is escaped, and the line then
    // starts with a backslash.
    return out.substr(out.rfind('\\', 0) == 0 ? 1 : 0, 64);
}

inline Write whole(ModPatchTarget t, uint64_t offset, Bytes expected, Bytes bytes, const std::string& package = "p",
                   const std::string& feature = "f")
{
    Write w;
    w.target = t;
    w.offset = offset;
    w.expected = std::move(expected);
    w.bytes = std::move(bytes);
    w.package = package;
    w.feature = feature;
    return w;
}

inline Write sparse(ModPatchTarget t, uint64_t offset, Bytes expected, std::vector<Write::Field> fields,
                    const std::string& package = "p", const std::string& feature = "f")
{
    Write w = whole(t, offset, std::move(expected), {}, package, feature);
    w.fields = std::move(fields);
    return w;
}

inline ModResolution::Overlay overlay(ModPatchTarget t, uint64_t offset, Bytes payload,
                                      const std::string& package = "p", const std::string& feature = "f",
                                      const std::string& expected_sha256 = "")
{
    ModResolution::Overlay o;
    o.target = t;
    o.offset = offset;
    o.payload = std::move(payload);
    o.payload_sha256 = fingerprint_text(std::string(o.payload.begin(), o.payload.end()));
    o.expected_sha256 = expected_sha256;
    o.package = package;
    o.feature = feature;
    return o;
}

// A feature-style package for any game with one feature "f" on by default
// and an integer option "v" of f that takes any 64-bit value.
inline ModPackage plan_package(const std::string& id, const std::string& version = "1.0.0")
{
    Package b(id, version);
    b.feature("f", true);
    ModPackage p = b.p;
    ModOption o;
    o.feature = "f";
    o.id = "v";
    o.type = ModOptionType::integer;
    o.min = std::numeric_limits<int64_t>::min();
    o.max = std::numeric_limits<int64_t>::max();
    o.step = 1;
    o.default_value = "0";
    p.options.push_back(o);
    p.targets.push_back(ModTarget{"*", "", ""});
    return p;
}

// A legacy package (one "legacy" feature, switched by the package-level
// switch) for any game, with one derived disc from delta.
inline ModPackage legacy_package(const std::string& id, const fs::path& delta = {}, const std::string& patch_sha256 = "",
                                 uint64_t output_size = 0, const std::string& output_sha256 = "")
{
    ModPackage p = plan_package(id);
    p.features = Package(id).legacy().p.features;
    p.options.clear();
    if (!delta.empty()) {
        ModDerivedDisc d;
        d.patch = delta;
        d.patch_sha256 = patch_sha256;
        d.output_size = int64_t(output_size);
        d.output_sha256 = output_sha256;
        p.derived_discs.push_back(d);
    }
    return p;
}

inline ModPatch literal_patch(ModPatchTarget t, uint64_t offset, Bytes expected, Bytes replace,
                              const std::string& feature = "f")
{
    ModPatch p;
    p.feature = feature;
    p.target = t;
    p.offset = offset;
    p.expected = std::move(expected);
    p.replace = std::move(replace);
    return p;
}

inline void add(ModPackageManager& m, const ModPackage& p) { m.packages[p.id][p.version] = p; }

// Stores value for option "v" of feature "f".
inline void set_v(ModPackageManager& m, const std::string& id, const std::string& value)
{
    m.selections[id].features["f"].values["v"] = value;
}

} // namespace modtest

#endif
