// state.toml: the player's selections between runs. Format 2 adds the
// [[feature]] tables; format 1 files are still read. The file is always
// written whole and replaces the old one in one step.
#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <toml.hpp>

#include "config/toml_access.h"
#include "mods/mod_packages.h"
#include "platform/fs.h"
#include "platform/judgment.h"

namespace fs = std::filesystem;

namespace KestrovanV4 {

using toml_access::fail;

namespace {

// A TOML basic string. Control bytes are escaped, every one of them: a raw
// one makes the file unreadable, and with it every saved choice.
std::string quote_toml(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04X", unsigned(c));
            out += esc;
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

// Bare when TOML reads it back as the same single key, quoted otherwise (a
// "." would make it a dotted key).
std::string toml_key(const std::string& key)
{
    bool bare = !key.empty();
    for (const char c : key) {
        bare = bare &&
               ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
    }
    return bare ? key : quote_toml(key);
}

void write_values(std::string& out, const char* header, const std::map<std::string, std::string>& values)
{
    if (values.empty())
        return;
    out += header;
    out += '\n';
    for (const auto& [key, value] : values)
        out += toml_key(key) + " = " + quote_toml(value) + "\n";
}

// Strings as they are, booleans and integers as their text.
std::map<std::string, std::string> scalar_values(const toml::value& table, const char* what)
{
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : table.as_table()) {
        if (value.is_string())
            out[key] = value.as_string().str;
        else if (value.is_boolean())
            out[key] = value.as_boolean() ? "true" : "false";
        else if (value.is_integer())
            out[key] = std::to_string(value.as_integer());
        else
            fail("{}", what);
    }
    return out;
}

// Where state.toml should be: a look that could not be made when a link
// stands there whose target is gone or that loops, or when the place may
// not be looked at; otherwise sound (absent, or something the reader
// judges).
Judgment judge_state_place(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(path, ec);
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
        return Judgment::sound();
    if (ec)
        return Judgment::could_not_judge(path.string() + ": " + ec.message());
    if (fs::is_symlink(own)) {
        (void)fs::status(path, ec);
        if (ec) {
            std::error_code read_ec;
            const fs::path target = fs::read_symlink(path, read_ec);
            if (ec == std::errc::no_such_file_or_directory && !read_ec)
                return Judgment::could_not_judge(path.string() + ": a link to " + target.string() +
                                                 ", which is not there");
            return Judgment::could_not_judge(path.string() + ": a link that cannot be followed: " + ec.message());
        }
    }
    return Judgment::sound();
}

// Whether the file at path holds exactly text.
bool file_holds(const fs::path& path, const std::string& text)
{
    uint64_t size = 0;
    int32_t err = 0;
    uint8_t* data = platform_read_file_bounded(path.c_str(), text.size(), &size, &err);
    if (!data)
        return false;
    const bool same = size == text.size() && std::equal(text.begin(), text.end(), reinterpret_cast<const char*>(data));
    std::free(data);
    return same;
}

}  // namespace

bool ModPackageManager::load_state(std::string* error)
{
    selections.clear();
    state_read_ = false;
    read_selections_.clear();
    const fs::path path = root / "state.toml";
    const Judgment look = judge_state_place(path);
    if (look.could_not_judge()) {
        if (error)
            *error = look.why();
        return false;
    }
    if (!platform_path_exists(path.c_str())) {
        state_read_ = true;
        return true;
    }
    try {
        const toml::value doc = toml_access::read_document(path, toml_access::kModState);
        const toml::integer format = toml::find<toml::integer>(doc, "format_version");
        if (format != 1 && format != 2)
            fail("unsupported state format_version");
        if (doc.contains("package")) {
            for (const toml::value& t : toml::find(doc, "package").as_array()) {
                const std::string id = toml::find<std::string>(t, "id");
                if (!valid_id(id))
                    fail("invalid state package id");
                ModSelection s;
                s.enabled = toml::find_or<toml::boolean>(t, "enabled", false);
                s.version = toml::find_or<std::string>(t, "version", std::string());
                if (t.contains("values"))
                    s.values = scalar_values(toml::find(t, "values"), "state option values must be scalar");
                selections[id] = std::move(s);
            }
        }
        if (format == 2 && doc.contains("feature")) {
            for (const toml::value& t : toml::find(doc, "feature").as_array()) {
                const std::string package_id = toml::find<std::string>(t, "package_id");
                const std::string feature_id = toml::find<std::string>(t, "id");
                if (!valid_id(package_id) || !valid_id(feature_id))
                    fail("invalid state feature identity");
                ModFeatureSelection f;
                f.enabled = toml::find<toml::boolean>(t, "enabled");
                f.enabled_set = true;
                if (t.contains("values"))
                    f.values = scalar_values(toml::find(t, "values"), "state feature option values must be scalar");
                if (t.contains("resources")) {
                    for (const auto& [key, value] : toml::find(t, "resources").as_table()) {
                        if (!valid_id(key))
                            fail("invalid state feature resource id");
                        if (!value.is_string())
                            fail("state feature resource paths must be strings");
                        f.resources[key] = value.as_string().str;
                    }
                }
                selections[package_id].features[feature_id] = std::move(f);
            }
        }
        state_read_ = true;
        read_selections_ = selections;
        return true;
    } catch (const toml_access::FileUnreadable& e) {
        if (error)
            *error = path.string() + ": " + e.reason;
        return false;
    } catch (const std::exception& e) {
        if (error)
            *error = path.string() + ": " + e.what();
        return false;
    }
}

bool ModPackageManager::save_state(std::string* error) const
{
    // Choices never read are not the player's: writing them would put
    // defaults over what a look that could not be made left unseen.
    if (!state_read_) {
        if (error)
            *error = "the saved mod choices were not read, so nothing is written over them";
        return false;
    }
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) {
        if (error)
            *error = "cannot create mods directory: " + ec.message();
        return false;
    }
    std::string out = "format_version = 2\n";
    for (const auto& [id, s] : selections) {
        out += "\n[[package]]\nid = " + quote_toml(id) + "\n";
        if (!s.version.empty())
            out += "version = " + quote_toml(s.version) + "\n";
        const ModPackage* selected = find_selected(packages, id, s);
        // A version this build refuses, or one the scan could not look at,
        // keeps the switch and values it was chosen with, for a build (or a
        // mended package, or a drive mounted again) that reads it.
        // (A kept entry that holds no switch and no value was read without
        // them, and is written so.)
        const bool kept = !selected && (!scan_whole_ || selection_refused(id)) && (s.enabled || !s.values.empty());
        if ((selected && selected->features.size() == 1 && selected->features[0].legacy) || kept) {
            out += s.enabled ? "enabled = true\n" : "enabled = false\n";
            write_values(out, "[package.values]", s.values);
        }
    }
    for (const auto& [id, s] : selections) {
        const ModPackage* selected = find_selected(packages, id, s);
        for (const auto& [feature_id, f] : s.features) {
            bool enabled = f.enabled;
            if (!f.enabled_set) {
                const ModFeature* declared = selected ? find_feature(*selected, feature_id) : nullptr;
                if (declared)
                    enabled = declared->default_enabled;
            }
            out += "\n[[feature]]\npackage_id = " + quote_toml(id) + "\nid = " + quote_toml(feature_id) + "\n";
            out += enabled ? "enabled = true\n" : "enabled = false\n";
            write_values(out, "[feature.values]", f.values);
            write_values(out, "[feature.resources]", f.resources);
        }
    }
    // Temporary file, fsync, rename over the old file: a reader sees the old
    // choices or the new ones, and a failure at any step keeps the old file.
    const fs::path path = root / "state.toml";
    // The same text is not written again: a file that says what it would
    // say stays as it is, its time and its place (a link) included.
    if (file_holds(path, out)) {
        read_selections_ = selections;
        return true;
    }
    if (platform_write_file_atomic(path.c_str(), out.data(), out.size()) != 0) {
        if (error)
            *error = "cannot publish state: " + std::error_code(errno, std::system_category()).message();
        return false;
    }
    read_selections_ = selections;
    return true;
}

}  // namespace KestrovanV4
