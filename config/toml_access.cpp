#include "config/toml_access.h"

namespace KestrovanV4::toml_access {

namespace {

// The TOML library parses nested arrays and inline tables recursively and
// builds dotted keys in quadratic time, so pathological nesting would exhaust
// the stack or the clock before it could be reported. A lexical pre-scan
// (strings and comments skipped) bounds both; real files nest a few levels.
constexpr int kMaxNesting = 32;

} // namespace

const char* nesting_problem(std::string_view s)
{
    int depth = 0;
    int dots = 0;
    for (size_t i = 0; i < s.size(); i++) {
        const char c = s[i];
        switch (c) {
        case '#':
            i = s.find('\n', i);
            if (i == std::string_view::npos)
                return nullptr;
            dots = 0;
            break;
        case '"':
        case '\'': {
            const char triple[4] = {c, c, c, 0};
            if (s.compare(i, 3, triple) == 0) {
                size_t j = i + 3;
                while (j < s.size() && s.compare(j, 3, triple) != 0)
                    j += (c == '"' && s[j] == '\\') ? 2 : 1;
                i = j >= s.size() ? s.size() : j + 2;
            } else {
                size_t j = i + 1;
                while (j < s.size() && s[j] != c && s[j] != '\n')
                    j += (c == '"' && s[j] == '\\') ? 2 : 1;
                i = (j < s.size() && s[j] == '\n') ? j - 1 : j;
            }
            break;
        }
        case '[':
        case '{':
            if (++depth > kMaxNesting)
                return "arrays or tables nested deeper than 32 levels";
            dots = 0;
            break;
        case ']':
        case '}':
            if (depth > 0)
                depth--;
            dots = 0;
            break;
        case '.':
            if (++dots > kMaxNesting)
                return "dotted key of more than 32 parts";
            break;
        case '=':
        case ',':
        case '\n':
            dots = 0;
            break;
        default:
            break;
        }
    }
    return nullptr;
}

} // namespace KestrovanV4::toml_access
