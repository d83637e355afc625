// A mods folder made by the test (removed after it) and manifests to put in
// it, for the package store, selection, state-file and installer tests.
#ifndef KESTROVAN_TESTS_MODS_MODS_FOLDER_H
#define KESTROVAN_TESTS_MODS_MODS_FOLDER_H

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mods/mod_packages.h"
#include "test_files.h"

namespace modtest {

namespace fs = std::filesystem;
using namespace KestrovanV4;

// Adds the quotes only and escapes nothing, so a quote, backslash or line break in s would change
// or break the TOML around it.
inline std::string q(const std::string& s)
{
    return "\"" + s + "\"";
}

// A manifest with a target for any game on one disc; body holds the tables (features,
// options, constraints, dependencies...). top holds top-level keys.
inline std::string manifest(const std::string& id, const std::string& version, const std::string& body = "",
                            int format = 5, const std::string& top = "")
{
    // The order matters: in TOML a key after a table header belongs to that table, so top goes
    // before [[target]] and body after it. A bare key at the start of body would land in the
    // target. A non-empty top has to end with its own newline, or the header would join its last
    // line.
    return "format_version = " + std::to_string(format) + "\nid = " + q(id) + "\nversion = " + q(version) +
           "\nname = \"Test package\"\n" + top + "[[target]]\ngame_id = \"*\"\ndisc_sha256 = \"" +
           std::string(64, 'd') + "\"\n" + body;
}

// An empty name falls back to the id.
inline std::string feature(const std::string& id, bool default_enabled, const std::string& name = "")
{
    return "[[feature]]\nid = " + q(id) + "\nname = " + q(name.empty() ? id : name) +
           "\ndefault_enabled = " + (default_enabled ? "true" : "false") + "\n";
}

// The label is derived from the id: "speed" gets "speed label". The bounds and the default are
// written as given, with no check that min <= def <= max.
inline std::string int_option(const std::string& feature_id, const std::string& id, int min, int max, int def)
{
    return "[[option]]\nfeature = " + q(feature_id) + "\nid = " + q(id) + "\nlabel = " + q(id + " label") +
           "\ntype = \"integer\"\nmin = " + std::to_string(min) + "\nmax = " + std::to_string(max) +
           "\ndefault = " + std::to_string(def) + "\n";
}

inline std::string dependency(const std::string& id, const std::string& version)
{
    return "[[dependency]]\nid = " + q(id) + "\nversion = " + q(version) + "\n";
}

inline void write_text(const fs::path& p, const std::string& text)
{
    // Creates missing folders, so a test can write into a package folder that does not exist yet;
    // existing ones are left as they are.
    fs::create_directories(p.parent_path());
    // The stream is a temporary, flushed and closed at the end of this statement, so the file can
    // be read back at once. An existing file is replaced, and binary mode keeps line endings as
    // given.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Without option and value both fields stay empty and the constraint names only the required
// feature.
inline ModConstraint requires_constraint(const std::string& owner, const std::string& required,
                                         const std::string& option = "", const std::string& value = "")
{
    ModConstraint c;
    c.feature = owner;
    c.kind = ModConstraintKind::requires_feature;
    c.requires_feature = required;
    c.requires_option = option;
    c.requires_value = value;
    return c;
}

// The options keep the order of the list, which is what an ordering rule is about.
inline ModConstraint ordered_constraint(const std::string& feature, std::vector<std::string> options,
                                        bool nonincreasing = false)
{
    ModConstraint c;
    c.feature = feature;
    c.kind = ModConstraintKind::ordered_integer;
    c.options = std::move(options);
    c.nonincreasing = nonincreasing;
    return c;
}

// A package record built in memory, for the rules that need no files.
struct Package {
    ModPackage p;

    explicit Package(const std::string& id, const std::string& version = "1.0.0")
    {
        p.id = id;
        p.version = version;
    }
    // Returns the object itself, as the other builder methods do, so calls can be chained. A chain
    // begun on a temporary must be copied from before its statement ends. An omitted name stays
    // empty here; the id does not replace it.
    Package& feature(const std::string& id, bool on, const std::string& name = "")
    {
        ModFeature f;
        f.id = id;
        f.name = name;
        f.default_enabled = on;
        p.features.push_back(f);
        return *this;
    }
    // The id is fixed, so a second call would add a second feature with the same id.
    Package& legacy()
    {
        ModFeature f;
        f.id = "legacy";
        f.legacy = true;
        p.features.push_back(f);
        return *this;
    }
    // No minimum is set, so it keeps the default of ModOption. The default value is passed as
    // text, such as "5", and is not compared with max.
    Package& integer(const std::string& feature, const std::string& id, int64_t max, const std::string& def,
                     const std::string& label = "")
    {
        ModOption o;
        o.feature = feature;
        o.id = id;
        o.label = label;
        o.type = ModOptionType::integer;
        o.max = max;
        o.default_value = def;
        p.options.push_back(o);
        return *this;
    }
    Package& choice(const std::string& feature, const std::string& id, std::initializer_list<const char*> values,
                    const std::string& label = "")
    {
        ModOption o;
        o.feature = feature;
        o.id = id;
        o.label = label;
        o.type = ModOptionType::choice;
        // Each string fills both fields of its choice.
        for (const char* v : values)
            o.choices.push_back({v, v});
        // The first value becomes the default: {"low", "high"} gives "low". The list must
        // therefore not be empty.
        o.default_value = o.choices[0].value;
        p.options.push_back(o);
        return *this;
    }
    // The trailing underscore is needed because requires is a keyword from C++20 on.
    Package& requires_(const std::string& owner, const std::string& required, const std::string& option = "",
                       const std::string& value = "")
    {
        p.constraints.push_back(requires_constraint(owner, required, option, value));
        return *this;
    }
    Package& ordered(const std::string& feature, std::vector<std::string> options, bool nonincreasing = false)
    {
        p.constraints.push_back(ordered_constraint(feature, std::move(options), nonincreasing));
        return *this;
    }
    Package& resource(const std::string& feature, const std::string& id, const std::string& format)
    {
        ModResource r;
        r.feature = feature;
        r.id = id;
        r.format = format;
        p.resources.push_back(r);
        return *this;
    }
};

// Each test gets a new folder, so packages written by one test are not seen by another.
class ModsFolder : public ::testing::Test {
protected:
    void SetUp() override { root = kvtest::make_temp_dir("mods"); }
    void TearDown() override { kvtest::remove_tree(root.string()); }

    // packages/<id>/<version>/manifest.toml
    fs::path add_package(const std::string& id, const std::string& version, const std::string& text)
    {
        // Adding the same id and version again overwrites the manifest. The folder is returned so
        // that a test can put further files beside it.
        const fs::path dir = root / "packages" / id / version;
        write_text(dir / "manifest.toml", text);
        return dir;
    }

    // A manager over root that scanned successfully.
    ModPackageManager scanned()
    {
        // Packages must be added before this call for its scan to find them. A failed scan is
        // recorded with EXPECT, as ASSERT cannot be used in a function that returns a value, so
        // the manager is returned even then.
        ModPackageManager m(root);
        std::string error;
        EXPECT_TRUE(m.scan(&error)) << error;
        return m;
    }

    // Set in SetUp, so a derived fixture with its own SetUp has to call this one before using it.
    fs::path root;
};

}  // namespace modtest

#endif
