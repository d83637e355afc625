// Small helpers shared by the readers that parse TOML documents. Include it
// only from a reader's source file, after <toml.hpp>.
#ifndef KESTROVAN_CONFIG_TOML_ACCESS_H
#define KESTROVAN_CONFIG_TOML_ACCESS_H

#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <toml.hpp>

namespace KestrovanV4::toml_access {

// Throws the reader's error with a formatted message.
template <typename... A>
[[noreturn]] void fail(fmt::format_string<A...> f, A&&... args)
{
    throw std::runtime_error(fmt::format(f, std::forward<A>(args)...));
}

// The value under key, or null when the table has no such key: unlike
// toml::find a missing key raises no lookup error, but a value that is not a
// table still raises the library's type error, which ends a load.
inline const toml::value* opt(const toml::value& table, const char* key)
{
    const auto& t = table.as_table();
    auto it = t.find(key);
    return it == t.end() ? nullptr : &it->second;
}

// Why the document is refused before parsing (arrays, inline tables or
// dotted keys nested too deep for the library to parse safely), or null.
const char* nesting_problem(std::string_view text);

} // namespace KestrovanV4::toml_access

#endif
