// Two readings of a TOML document compared value by value: types, contents
// (floats by their bits, so that a NaN is the same NaN and -0.0 is not 0.0),
// strings with their kind, tables key by key, and each value's place in the
// text as the library's messages quote it (line, column, size, the line and
// the file's name). Header-only, for the tests and the fuzz targets.
#ifndef KESTROVAN_TESTS_SUPPORT_TOML_COMPARE_H
#define KESTROVAN_TESTS_SUPPORT_TOML_COMPARE_H

#include <cstdint>
#include <cstring>
#include <string>

#include <toml.hpp>

namespace kvtest {

// The place the library's messages give a value: where it stands, or
// "nowhere" for a value without one. Past cut bytes the program quotes a
// line cut short: a place whose line, or whose text, holds a longer line
// is compared by its file and line alone.
inline std::string toml_place(const toml::value& v, size_t cut = std::string::npos)
{
    const toml::detail::region_base* r = toml::detail::get_region(v);
    if (!r || !r->is_ok())
        return "nowhere";
    const std::string where = r->name() + ":" + r->line_num();
    if (cut != std::string::npos) {
        if (r->line().size() > cut)
            return where;
        const std::string text = r->str();
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            if (nl - start > cut)
                return where;
        if (text.size() - start > cut)
            return where;
    }
    return where + ":" + std::to_string(r->before() + 1) + "+" + std::to_string(r->size()) + " [" + r->line() + "]";
}

inline bool toml_same_float(double a, double b)
{
    uint64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

// The file and line of a value's place alone.
inline std::string toml_where(const toml::value& v)
{
    const toml::detail::region_base* r = toml::detail::get_region(v);
    return r && r->is_ok() ? r->name() + ":" + r->line_num() : "nowhere";
}

// Empty when the two are the same; else the path of the first difference
// and what differs. b is the library's own reading; with cut, places on
// lines longer than that are compared by their line alone (see
// toml_place); with cut 0, places are not compared.
inline std::string toml_difference(const toml::value& a, const toml::value& b, const std::string& path = "",
                                   size_t cut = std::string::npos)
{
    const std::string at = path.empty() ? "(root)" : path;
    if (a.type() != b.type())
        return at + ": " + toml::stringize(a.type()) + " against " + toml::stringize(b.type());
    if (cut != 0) {
        const std::string place_b = toml_place(b, cut);
        const std::string place_a =
            place_b.find(" [") == std::string::npos && place_b != "nowhere" ? toml_where(a) : toml_place(a);
        if (place_a != place_b)
            return at + ": placed at " + place_a + " against " + place_b;
    }
    bool same = true;
    switch (a.type()) {
    case toml::value_t::boolean: same = a.as_boolean() == b.as_boolean(); break;
    case toml::value_t::integer: same = a.as_integer() == b.as_integer(); break;
    case toml::value_t::floating: same = toml_same_float(a.as_floating(), b.as_floating()); break;
    case toml::value_t::string: same = a.as_string() == b.as_string(); break;
    case toml::value_t::offset_datetime: same = a.as_offset_datetime() == b.as_offset_datetime(); break;
    case toml::value_t::local_datetime: same = a.as_local_datetime() == b.as_local_datetime(); break;
    case toml::value_t::local_date: same = a.as_local_date() == b.as_local_date(); break;
    case toml::value_t::local_time: same = a.as_local_time() == b.as_local_time(); break;
    case toml::value_t::array: {
        const auto &x = a.as_array(), &y = b.as_array();
        if (x.size() != y.size())
            return at + ": " + std::to_string(x.size()) + " values against " + std::to_string(y.size());
        for (size_t i = 0; i < x.size(); i++) {
            std::string d = toml_difference(x[i], y[i], path + "[" + std::to_string(i) + "]", cut);
            if (!d.empty())
                return d;
        }
        return "";
    }
    case toml::value_t::table: {
        const auto &x = a.as_table(), &y = b.as_table();
        if (x.size() != y.size())
            return at + ": " + std::to_string(x.size()) + " keys against " + std::to_string(y.size());
        for (const auto& [key, value] : x) {
            auto it = y.find(key);
            if (it == y.end())
                return at + ": key \"" + key + "\" only on the left";
            std::string d = toml_difference(value, it->second, path + "." + key, cut);
            if (!d.empty())
                return d;
        }
        return "";
    }
    default: break;
    }
    return same ? "" : at + ": the values differ";
}

} // namespace kvtest

#endif
