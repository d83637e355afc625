// Arbitrary bytes at the door every TOML document passes before the TOML
// library sees it. Whatever the door accepts, the library must read on a
// small stack, in a short time and at a cost the door has counted: each
// input it accepts is parsed on a thread whose stack holds the door's
// deepest nesting with room to spare but no shape the door failed to count,
// under a time limit, and then the parsed values are held against the door's
// promises: no line carries more weight than the door allows (its values,
// each also walked back through the lines above it that begin with "#"),
// the lines' values times their lengths and the document's values stay
// within its bounds, arrays and inline tables nest no deeper than the door
// allows, and no key leads deeper than its parts allow. For small inputs the text as written
// (comments and all) must read to the same values as the text the door
// hands on with its comments blanked.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/toml_access.h"

namespace {

namespace ta = KestrovanV4::toml_access;

// The largest kind, so that the size bound refuses nothing a fuzzer makes.
constexpr const ta::DocumentKind& kKind = ta::kTranslationTable;

// The library recurses once per nested array or inline table: about 2 KiB
// a level as the program is built, 13 KiB with the sanitizers. The stack
// holds the door's 32 levels twice over (an inline table the library
// parses again inside one) and fails far short of the thousands a missed
// shape brings.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackBytes = 1u << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kStackBytes = 1u << 20;
#else
constexpr size_t kStackBytes = 256u << 10;
#endif
#else
constexpr size_t kStackBytes = 256u << 10;
#endif

// Inputs are at most tens of KiB: the library reads what the door accepts
// of that in well under a second even with the sanitizers, and a shape the
// door missed holds it for many.
constexpr auto kTimeLimit = std::chrono::seconds(5);

struct Parse {
    std::string text;
    std::optional<toml::value> value; // empty when the library refused it
    bool done = false;
    std::mutex mutex;
    std::condition_variable finished;
};

void* parse_on_thread(void* arg)
{
    auto* p = static_cast<Parse*>(arg);
    std::optional<toml::value> value;
    try {
        std::istringstream in(p->text);
        value = toml::parse(in, "door.toml");
    } catch (const std::exception&) {
    }
    std::lock_guard<std::mutex> lock(p->mutex);
    p->value = std::move(value);
    p->done = true;
    p->finished.notify_one();
    return nullptr;
}

// The library's reading of text on the small stack, within the time limit.
std::optional<toml::value> parse_small(const std::string& text, const char* what)
{
    // Left to the thread if the time runs out (the program then ends).
    auto p = std::make_shared<Parse>();
    p->text = text;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackBytes);
    pthread_t thread;
    if (pthread_create(&thread, &attr, parse_on_thread, p.get()) != 0)
        std::abort();
    pthread_attr_destroy(&attr);
    {
        std::unique_lock<std::mutex> lock(p->mutex);
        if (!p->finished.wait_for(lock, kTimeLimit, [&] { return p->done; })) {
            std::fprintf(stderr, "fuzz_toml_door: the library read the %s for more than %lld s\n", what,
                         (long long)kTimeLimit.count());
            std::abort();
        }
    }
    pthread_join(thread, nullptr);
    return std::move(p->value);
}

[[noreturn]] void broken(const std::string& what)
{
    std::fprintf(stderr, "fuzz_toml_door: %s\n", what.c_str());
    std::abort();
}

// Lines of the text the library read, as its comment search sees them.
struct Lines {
    explicit Lines(const std::string& text)
    {
        size_t start = 0;
        uint32_t run = 0; // lines right above that begin with "#"
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            starts.push_back(start);
            walk.push_back(run);
            const size_t mark = text.find_first_not_of(" \t", start);
            run = (mark < end && text[mark] == '#') ? run + 1 : 0;
            start = end + 1;
        }
    }
    size_t line_of(size_t offset) const
    {
        return size_t(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin()) - 1;
    }
    std::vector<size_t> starts;
    std::vector<uint32_t> walk;
};

const toml::detail::region* region_of(const toml::value& v)
{
    return dynamic_cast<const toml::detail::region*>(toml::detail::get_region(v));
}

// A value written in line (not a [table] or [[array]] header, nor a table
// a dotted key or a header made on the way).
bool in_line(const toml::value& v, const toml::detail::region* r)
{
    if (!r || r->size() == 0)
        return false;
    if (v.is_table())
        return r->front() == '{';
    if (v.is_array() && !v.as_array().empty() && v.as_array().front().is_table()) {
        const toml::detail::region* e = region_of(v.as_array().front());
        return r->front() == '[' && !(e && e->size() > 1 && e->str().compare(0, 2, "[[") == 0);
    }
    return true;
}

// The door's promises, held against the values the library made.
void check_promises(const std::string& text, const toml::value& root)
{
    const Lines lines(text);
    std::vector<uint64_t> values(lines.starts.size(), 0);
    struct Item {
        const toml::value* v;
        int nesting; // arrays and inline tables around it
        int depth;   // containers of any kind around it
    };
    std::vector<Item> todo{{&root, 0, 0}};
    // A header's key, a dotted key inside it and the keys of nested inline
    // tables each lead at most 33 parts deeper.
    const int max_depth = 33 + 33 * 33 + 33;
    while (!todo.empty()) {
        const Item it = todo.back();
        todo.pop_back();
        const toml::value& v = *it.v;
        const toml::detail::region* r = region_of(v);
        int nesting = it.nesting;
        if (it.v != &root && in_line(v, r)) {
            values[lines.line_of(size_t(r->first() - r->begin()))]++;
            if (v.is_array() || v.is_table())
                nesting++;
        }
        if (nesting > 32)
            broken("arrays or inline tables nested " + std::to_string(nesting) + " deep");
        if (it.depth > max_depth)
            broken("values nested " + std::to_string(it.depth) + " deep");
        if (v.is_array())
            for (const toml::value& e : v.as_array())
                todo.push_back({&e, nesting, it.depth + 1});
        else if (v.is_table())
            for (const auto& kv : v.as_table())
                todo.push_back({&kv.second, nesting, it.depth + 1});
    }
    uint64_t total = 0, searched = 0;
    for (size_t l = 0; l < values.size(); l++) {
        if (values[l] * (1 + uint64_t(lines.walk[l])) > ta::kMaxValuesPerLine)
            broken("line " + std::to_string(l + 1) + " holds " + std::to_string(values[l]) + " values below " +
                   std::to_string(lines.walk[l]) + " lines that begin with \"#\"");
        const size_t end = l + 1 < lines.starts.size() ? lines.starts[l + 1] - 1 : text.size();
        searched += values[l] * (end - lines.starts[l]);
        total += values[l];
    }
    if (searched > ta::kSearchedFree + ta::kSearchedPerByte * text.size())
        broken("the lines' values times their lengths come to " + std::to_string(searched));
    if (total > kKind.max_values)
        broken(std::to_string(total) + " values");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string handed;
    if (!ta::document_problem(text, kKind, &handed).empty())
        return 0;
    if (handed.size() != text.size())
        broken("the text handed on is not the size of the text");
    const std::optional<toml::value> read = parse_small(handed, "text the door handed on");
    if (read)
        check_promises(handed, *read);
    // Blanking comments changes nothing the library reads. The text as
    // written may cost what the door does not count, so only small ones.
    if (size <= 4096) {
        const std::optional<toml::value> raw = parse_small(text, "text as written");
        if (raw.has_value() != read.has_value() || (raw && *raw != *read))
            broken("the text reads otherwise once its comments are blanked");
    }
    return 0;
}
