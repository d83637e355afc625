// game_options.toml: which guest RAM locations are persistent options.
#include "config/game_options.h"

#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <toml.hpp>

#include "config/config_shared.h"
#include "config/toml_access.h"

namespace KestrovanV4 {

namespace fs = std::filesystem;

// Turns the [[option]] tables of a TOML file into GameOption records, kept in file order. An empty
// path, an absent file or a document without "option" gives an empty list, not an error. A bad
// size or range throws, and as the list is local, the caller gets no partial result.
std::vector<GameOption> load_game_options(const fs::path& path)
{
    std::vector<GameOption> options;
    if (path.empty())
        return options;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // This status overload reports failure through ec and type none, so a failed query also ends
    // in an empty list.
    if (st.type() == fs::file_type::none || st.type() == fs::file_type::not_found)
        return options;
    toml::value root;
    try {
        root = toml_access::read_document(path, toml_access::kGameOptions);
    } catch (const toml_access::DocumentUnread& e) {
        // The reader failed, not the file: nothing is known of it.
        throw toml_access::DocumentUnread(fmt::format("{} could not be read: {}", path.string(), e.what()));
    } catch (const toml_access::DocumentRefused& e) {
        throw std::runtime_error(fmt::format("TOML syntax error in {}: {}", path.string(), e.what()));
    }
    if (!root.contains("option"))
        return options;
    for (const toml::value& entry : toml::find(root, "option").as_array()) {
        GameOption o;
        o.name = toml::find<std::string>(entry, "name");
        o.addr = parse_hex(toml::find<std::string>(entry, "addr"), fmt::format("game_options [[option]] '{}' addr", o.name));
        const int64_t size = toml::find<int64_t>(entry, "size");
        // Checked at 64 bits, before the narrowing below could turn 4294967297 into 1.
        if (size != 1 && size != 2)
            throw std::runtime_error(fmt::format("game_options [[option]] '{}' size must be 1 or 2: {}", o.name, size));
        o.size = static_cast<int32_t>(size);
        // Addresses from 0x80000000 up become negative here; casting back to uint32_t restores
        // them.
        if (entry.contains("init_store_pc"))
            o.init_store_pc = static_cast<int32_t>(parse_hex(toml::find<std::string>(entry, "init_store_pc"),
                                                             fmt::format("game_options '{}' init_store_pc", o.name)));
        // A min without max is ignored. With max alone the range starts at 0, so max 3 means 0 to
        // 3 and max -1 throws.
        if (entry.contains("max")) {
            o.max = toml::find<int64_t>(entry, "max");
            o.min = entry.contains("min") ? toml::find<int64_t>(entry, "min") : 0;
            if (o.max < o.min)
                throw std::runtime_error(fmt::format("game_options '{}' max ({}) < min ({})", o.name, o.max, o.min));
            o.has_range = true;
        }
        options.push_back(std::move(o));
    }
    return options;
}

} // namespace KestrovanV4
