// Readable names for parameterized cases. `INSTANTIATE_TEST_SUITE_P(...,
// kvtest::CaseName())` names each case after its row: the row's `name` when
// it has one, else the row as googletest prints it. Rows of a struct type
// print through a PrintTo next to the struct (googletest would print their
// bytes, which change from build to build and say nothing): their name, or
// kvtest::print_fields for rows without one.
#ifndef KESTROVAN_TESTS_SUPPORT_CASE_NAMES_H
#define KESTROVAN_TESTS_SUPPORT_CASE_NAMES_H

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>

namespace kvtest {

// Letters and digits kept, every other run of characters one '_'; a '-'
// before a digit reads "minus"; "empty" when nothing is left.
inline std::string case_name_part(const std::string& text)
{
    std::string out;
    bool gap = false;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!word && c == '-' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9' &&
            (i == 0 || !std::isalnum((unsigned char)text[i - 1]))) {
            if (!out.empty())
                out += '_';
            out += "minus";
            gap = false;
            continue;
        }
        if (!word) {
            gap = !out.empty();
            continue;
        }
        if (gap)
            out += '_';
        gap = false;
        out += c;
    }
    return out.empty() ? "empty" : out;
}

namespace case_names_detail {

struct AnyField {
    template <class T>
    operator T() const;
};

// The number of fields of an aggregate (no base classes, no array fields).
template <class T, class... F>
constexpr size_t field_count()
{
    if constexpr (requires { T{F{}..., AnyField{}}; })
        return field_count<T, F..., AnyField>();
    else
        return sizeof...(F);
}

template <class F>
void print_field(const F& f, std::ostream* os)
{
    if constexpr (std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>)
        *os << (f ? "fn" : "no_fn"); // addresses change from build to build
    else if constexpr (std::is_invocable_v<F> || std::is_function_v<F>)
        *os << "fn";
    else
        *os << ::testing::PrintToString(f);
}

template <class... F>
void print_all(std::ostream* os, const F&... f)
{
    const char* sep = "";
    *os << "{";
    ((*os << sep, print_field(f, os), sep = ", "), ...);
    *os << "}";
}

} // namespace case_names_detail

// Every field of a row of an aggregate type, as googletest prints each, for
// the PrintTo of a row that has no name: "{"a", 3, true}". Function
// pointers print as "fn".
template <class T>
void print_fields(const T& row, std::ostream* os)
{
    constexpr size_t n = case_names_detail::field_count<T>();
    using case_names_detail::print_all;
    if constexpr (n == 1) {
        const auto& [a] = row;
        print_all(os, a);
    } else if constexpr (n == 2) {
        const auto& [a, b] = row;
        print_all(os, a, b);
    } else if constexpr (n == 3) {
        const auto& [a, b, c] = row;
        print_all(os, a, b, c);
    } else if constexpr (n == 4) {
        const auto& [a, b, c, d] = row;
        print_all(os, a, b, c, d);
    } else if constexpr (n == 5) {
        const auto& [a, b, c, d, e] = row;
        print_all(os, a, b, c, d, e);
    } else if constexpr (n == 6) {
        const auto& [a, b, c, d, e, f] = row;
        print_all(os, a, b, c, d, e, f);
    } else if constexpr (n == 7) {
        const auto& [a, b, c, d, e, f, g] = row;
        print_all(os, a, b, c, d, e, f, g);
    } else if constexpr (n == 8) {
        const auto& [a, b, c, d, e, f, g, h] = row;
        print_all(os, a, b, c, d, e, f, g, h);
    } else {
        static_assert(n >= 1 && n <= 8, "write this row's PrintTo by hand");
    }
}

template <class S>
std::string case_name_text(const S& s)
{
    if constexpr (std::is_convertible_v<S, const char*>)
        return s ? std::string(s) : std::string("null");
    else
        return std::string(s);
}

// A row as text: its name, a string as it is, the parts of a tuple one
// after another, anything else as googletest prints it.
template <class T>
std::string row_text(const T& row)
{
    if constexpr (requires { row.name; })
        return case_name_text(row.name);
    else if constexpr (std::is_convertible_v<T, const char*> || std::is_same_v<T, std::string>)
        return case_name_text(row);
    else if constexpr (requires { std::tuple_size<T>::value; })
        return std::apply([](const auto&... part) { return ((row_text(part) + " ") + ...); }, row);
    else
        return ::testing::PrintToString(row);
}

struct CaseName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& info) const
    {
        const std::string text = row_text(info.param);
        if (text.find("-byte object <") != std::string::npos) {
            std::fprintf(stderr, "case %zu prints as bytes (%s): give its type a PrintTo\n", info.index,
                         text.c_str());
            std::abort();
        }
        std::string name = case_name_part(text);
        // Long rows are cut, and rows that differ only in signs read the
        // same: the case number keeps such names apart. googletest names
        // one suite's cases in order, from case 0.
        static std::set<std::string> s_taken;
        if (info.index == 0)
            s_taken.clear();
        if (name.size() > 64)
            name = name.substr(0, 56) + "_" + std::to_string(info.index);
        else if (s_taken.count(name)) {
            const std::string numbered = name + "_" + std::to_string(info.index);
            name = numbered;
            for (int k = 2; s_taken.count(name); k++)
                name = numbered + "_" + std::to_string(k);
        }
        s_taken.insert(name);
        return name;
    }
};

} // namespace kvtest

#endif
