// Random TOML-like documents through the reader, thousands of them from a
// fixed seed: every string and key kind, numbers, dates, arrays and tables
// mixed with dotted keys and headers through them. Valid documents are
// built from a tree of values written in random styles (inline, dotted,
// headers, arrays of tables); the reader must read each, to the values and
// places the library gives in this process. Mixed documents are statements
// over a few keys, so that keys collide, dotted keys and headers run through
// arrays and inline tables, and the shapes the library crashes on appear;
// whatever the reader makes of one (values, the library's syntax error, or
// a refusal) the test program goes on, and values and syntax errors are
// the library's own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/toml_access.h"
#include "config/toml_reader.h"
#include "toml_compare.h"

using namespace KestrovanV4;

namespace {

// Builds random TOML text from a seeded generator, passes each document through the reader in
// check, and holds the outcome against the library's own parse in this process. Valid text takes
// two steps: table_node draws a tree of values, then write_table and inline_of choose how each
// table is spelled. Mixed text is strung together from statements with no regard for whether they
// agree. In run, four threads each make a new generator per document and share one Tally, which
// the two tests examine once the threads have been joined.
class Gen {
public:
    explicit Gen(uint64_t seed) : rng_(seed) {}

    // Gives 0 to n - 1, so n must not be zero. The standard fixes the output of mt19937_64 but not
    // that of its distributions, so a plain remainder makes a draw the same under any standard
    // library.
    size_t below(size_t n) { return size_t(rng_() % n); }
    // True for draws below percent: chance(20) holds for 0 to 19 of 0 to 99, chance(0) never holds
    // and chance(100) always does.
    bool chance(int percent) { return below(100) < size_t(percent); }
    template <typename T, size_t N>
    const T& pick(const T (&items)[N])
    {
        return items[below(N)];
    }

    // --- Keys ---------------------------------------------------------------

    // A key whose name is unique among those taken, written in one of the
    // three kinds.
    std::string key(std::vector<std::string>& taken)
    {
        // Draws again until the name is new. Three draws in six give a bare key, two a basic
        // quoted one and one a literal one.
        for (;;) {
            std::string name, text;
            switch (below(6)) {
            case 0:
            case 1:
            case 2: {
                static const char* const kBare[] = {"a", "b", "key", "k_2", "with-dash", "1", "0x10", "true", "inf",
                                                    "ÿ_not"};
                name = pick(kBare);
                // TOML 1.0 allows only ASCII letters, digits, underscores and dashes in a bare
                // key, so this entry is never written out; it is swapped for a numbered name, n0
                // to n999.
                if (name == "ÿ_not")
                    name = "n" + std::to_string(below(1000));
                text = name;
                break;
            }
            case 3:
            case 4: {
                static const char* const kQuoted[] = {"a b", "a.b", "", "caf\xC3\xA9", "q\"uote", "back\\slash",
                                                      "tab\there", "#hash", "=", "[x]"};
                name = pick(kQuoted);
                text = basic_quoted(name);
                break;
            }
            default: {
                static const char* const kLiteral[] = {"lit", "a.b.c", "C:\\dir", "sp ace", "\xE2\x82\xAC"};
                name = pick(kLiteral);
                text = "'" + name + "'";
                break;
            }
            }
            bool used = false;
            // Names are compared, not spellings: "a" and 'a' are one key to TOML, and writing both
            // in a table would make the document invalid.
            for (const std::string& t : taken)
                used = used || t == name;
            if (!used) {
                taken.push_back(name);
                return text;
            }
            // Past the fixed names, a fresh one.
            if (taken.size() > 8) {
                name = "k" + std::to_string(taken.size());
                taken.push_back(name);
                return name;
            }
        }
    }

    // Escapes just what the names in kQuoted need: the quote, the backslash and the tab. UTF-8
    // bytes pass through as they are, but so would a line feed or another control character, which
    // TOML forbids here, so a new name holding one needs its own case.
    static std::string basic_quoted(const std::string& s)
    {
        std::string out = "\"";
        for (char c : s) {
            if (c == '"' || c == '\\')
                out += '\\';
            if (c == '\t') {
                out += "\\t";
                continue;
            }
            out += c;
        }
        return out + "\"";
    }

    // --- Scalars ------------------------------------------------------------

    std::string scalar()
    {
        // Every entry must be valid TOML, since valid documents use them as they stand. The last
        // two integers are the ends of the signed 64-bit range.
        static const char* const kIntegers[] = {"0", "+1", "-17", "1_000", "0xDEAD_BEEF", "0o755", "0b1101",
                                                "9223372036854775807", "-9223372036854775808"};
        static const char* const kFloats[] = {"1.5", "-0.0", "0.0", "6.626e-34", "1e+300", "-2E-2", "3.141_592",
                                              "inf", "-inf", "nan", "+nan", "-nan"};
        static const char* const kDates[] = {"1979-05-27T07:32:00Z", "1979-05-27T00:32:00.999999-07:00",
                                             "1979-05-27 07:32:00", "1979-05-27", "07:32:00", "00:32:00.5",
                                             "2000-02-29T23:59:60+01:30"};
        // Some of these hold line feeds. TOML allows that within a multi-line string even inside
        // an inline table, so any entry can stand wherever a value can.
        static const char* const kStrings[] = {
            "\"plain\"", "\"esc \\\" \\\\ \\b \\f \\n \\r \\t \\u00E9 \\U0001F600\"", "\"\"", "'lit \\ \"'", "''",
            "\"\"\"\nml basic\\\n   joined\"\"\"", "\"\"\"two\"\" quotes\"\"\"\"\"", "'''\nml literal '' \n'''",
            "'''four''''", "\"caf\xC3\xA9 \xE2\x82\xAC\"", "\"# not a comment\"", "'[not] = {a table}'"};
        switch (below(5)) {
        case 0: return pick(kIntegers);
        case 1: return pick(kFloats);
        case 2: return chance(50) ? "true" : "false";
        case 3: return pick(kDates);
        default: return pick(kStrings);
        }
    }

    std::string array(int depth)
    {
        const size_t n = below(5);
        std::string out = "[";
        for (size_t i = 0; i < n; i++) {
            if (i)
                out += chance(20) ? ",\n  " : ", ";
            // At depths 1 and 2 an element is an array in 20% of cases, an inline table in 8% (10%
            // of the other 80) and a scalar otherwise. At depth 3 only scalars are left, which
            // ends the recursion between array and inline_table.
            out += depth < 3 && chance(20) ? array(depth + 1) : depth < 3 && chance(10) ? inline_table(depth + 1)
                                                                                        : scalar();
        }
        // An array may end in a comma, but not hold a comma alone, hence the test of n.
        if (n && chance(20))
            out += ",";
        // The line feed after the comment is needed: without it the closing bracket would be part
        // of the comment.
        return out + (chance(10) ? " # end\n]" : "]");
    }

    std::string inline_table(int depth)
    {
        std::vector<std::string> taken;
        const size_t n = below(4);
        std::string out = "{";
        for (size_t i = 0; i < n; i++) {
            // Unlike array, this puts no line feed between entries and no comma after the last, as
            // TOML 1.0 forbids both in an inline table.
            out += i ? ", " : " ";
            std::string k = key(taken);
            // A dotted key inside: a table of its own within this one.
            if (depth < 3 && chance(20)) {
                // An empty list will do for the second part: the first part is already unique in
                // this table, so no other entry can reach the same inner table.
                std::vector<std::string> inner;
                k += "." + key(inner);
            }
            out += k + " = " + (depth < 3 && chance(25) ? array(depth + 1) : depth < 3 && chance(15)
                                                                                  ? inline_table(depth + 1)
                                                                                  : scalar());
        }
        return out + (n ? " }" : "}");
    }

    std::string line_end()
    {
        // Each of the first three endings comes once in eight, a bare line feed in the other five.
        // The comment holds brackets, braces and an equals sign, which must not be read as syntax.
        switch (below(8)) {
        case 0: return " # comment = [not] {a value}\n";
        case 1: return "\r\n";
        case 2: return "\t\n\n";
        default: return "\n";
        }
    }

    std::string assign(const std::string& k, const std::string& v)
    {
        static const char* const kEq[] = {" = ", "=", " =\t", "\t= "};
        return (chance(10) ? "  " : "") + k + pick(kEq) + v + line_end();
    }

    // --- Valid documents: a tree written in random styles --------------------

    struct Node {
        // Scalar stands for anything already finished as text in value, arrays and inline tables
        // included. The other two kinds use children instead, and the children of a TablesArray
        // are Table nodes whose key stays empty.
        enum Kind { Scalar, Table, TablesArray } kind = Scalar;
        std::string key;     // as written
        std::string value;   // a scalar, an array or an inline table
        std::vector<Node> children;
    };

    Node table_node(int depth)
    {
        Node t;
        t.kind = Node::Table;
        std::vector<std::string> taken;
        // The root gets 1 to 7 entries, so a valid document always has content; deeper tables get
        // 0 to 3, so empty ones occur.
        const size_t n = below(depth == 0 ? 7 : 4) + (depth == 0 ? 1 : 0);
        for (size_t i = 0; i < n; i++) {
            const std::string k = key(taken);
            // Of ten draws, six make a value, three a table and one an array of tables. From depth
            // 3 on only values are made, which bounds the tree.
            const size_t what = depth < 3 ? below(10) : 0;
            Node c;
            if (what < 6) {
                c.value = chance(70) ? scalar() : chance(60) ? array(1) : inline_table(1);
            } else if (what < 9) {
                c = table_node(depth + 1);
            } else {
                c.kind = Node::TablesArray;
                // At least one element, because an array of tables written with headers has no way
                // to show that it is empty.
                const size_t m = 1 + below(3);
                for (size_t j = 0; j < m; j++)
                    c.children.push_back(table_node(depth + 1));
            }
            // Set after the branches, since the one for a table replaces the whole node and would
            // wipe a key set earlier.
            c.key = k;
            t.children.push_back(std::move(c));
        }
        return t;
    }

    // The body of a table written at path (its keys as written), into lines
    // (its key/value lines) and sections (headers written after them). With
    // sections false the table can only be written inline or dotted.
    void write_table(const Node& t, const std::string& path, const std::string& prefix, bool sections,
                     std::string& lines, std::string& later)
    {
        // Lines and sections are kept apart because a key/value line belongs to the last header
        // above it: a line of this table written after a child's header would land in the child. A
        // table a holding b = 1 can come out as a = { b = 1 }, as a.b = 1, or as [a] followed by b
        // = 1.
        for (const Node& c : t.children) {
            const std::string dotted = prefix + c.key;
            if (c.kind == Node::Scalar) {
                lines += assign(dotted, c.value);
            } else if (c.kind == Node::Table) {
                const size_t style = sections ? below(3) : below(2);
                // An empty table has no entries to carry a dotted key and would vanish if written
                // that way. Without sections it is therefore written inline; with them, a draw of
                // the dotted style falls through to a header.
                if (style == 0 || (!sections && c.children.empty())) {
                    lines += assign(dotted, inline_of(c));
                } else if (style == 1 && !c.children.empty()) {
                    // With sections false everything below stays in lines, so nothing reads the
                    // path and it is passed empty.
                    write_table(c, "", dotted + (chance(20) ? " . " : "."), false, lines, later);
                } else {
                    const std::string here = path.empty() ? c.key : path + "." + c.key;
                    std::string body, deeper;
                    // Keys under a header are relative to it, so the prefix starts empty while the
                    // path grows.
                    write_table(c, here, "", true, body, deeper);
                    later += header("[" + here + "]") + body + deeper;
                }
            } else {
                if (!sections || chance(40)) {
                    std::string v = "[";
                    for (size_t i = 0; i < c.children.size(); i++)
                        v += (i ? ", " : "") + inline_of(c.children[i]);
                    lines += assign(dotted, v + "]");
                } else {
                    const std::string here = path.empty() ? c.key : path + "." + c.key;
                    for (const Node& e : c.children) {
                        std::string body, deeper;
                        write_table(e, here, "", true, body, deeper);
                        // A header such as [x.y] refers to the latest [[x]] above it, so an
                        // element's own sections must come right after its body and before the
                        // next element's header.
                        later += header("[[" + here + "]]") + body + deeper;
                    }
                }
            }
        }
    }

    std::string header(const std::string& h) { return (chance(30) ? "\n" : "") + h + line_end(); }

    // Writes a whole subtree as one value, for places where no header can follow. Arrays of tables
    // become arrays of inline tables, and keys and values go in exactly as they were drawn.
    std::string inline_of(const Node& t)
    {
        std::string out = "{";
        for (size_t i = 0; i < t.children.size(); i++) {
            const Node& c = t.children[i];
            out += (i ? ", " : " ") + c.key + " = ";
            if (c.kind == Node::Scalar) {
                out += c.value;
            } else if (c.kind == Node::Table) {
                out += inline_of(c);
            } else {
                out += "[";
                for (size_t j = 0; j < c.children.size(); j++)
                    out += (j ? ", " : "") + inline_of(c.children[j]);
                out += "]";
            }
        }
        return out + (t.children.empty() ? "}" : " }");
    }

    std::string valid_document()
    {
        const Node root = table_node(0);
        std::string lines, later;
        write_table(root, "", "", true, lines, later);
        // The root's own lines must come before the first header, or they would belong to that
        // header's table.
        return (chance(20) ? "# a document\n\n" : "") + lines + later;
    }

    // --- Mixed documents: statements over a few keys ------------------------

    std::string mixed_key()
    {
        // Five spellings of only three names, so a and "a" meet as the same key.
        static const char* const kParts[] = {"a", "b", "\"a\"", "'b'", "x"};
        std::string k = pick(kParts);
        while (chance(35))
            k += std::string(chance(80) ? "." : " . ") + pick(kParts);
        return k;
    }

    std::string mixed_value()
    {
        // Two cases in six recurse, once each, so there is no fixed limit on depth, but on average
        // only half a level is added.
        switch (below(6)) {
        case 0: return "[]";
        case 1: return "{}";
        case 2: return "[{}]";
        case 3: return "{" + mixed_key() + " = " + mixed_value() + "}";
        case 4: return "[" + scalar() + ", " + mixed_value() + "]";
        default: return scalar();
        }
    }

    std::string mixed_document()
    {
        static const char* const kShapes[] = {"a = []\na.b = 1\n", "a = []\n[a.b]\n", "a = []\n[[a.b]]\n",
                                              "a.b = []\na.b.c = 1\n", "x = {a = [], a.b = 1}\n"};
        std::string doc;
        const size_t n = 1 + below(6);
        for (size_t i = 0; i < n; i++) {
            switch (below(10)) {
            case 0: doc += "[" + mixed_key() + "]\n"; break;
            case 1: doc += "[[" + mixed_key() + "]]\n"; break;
            case 2:
                // The other half of these draws falls through to an assignment, giving in all 10%
                // headers, 10% array headers, 5% fixed shapes and 75% assignments.
                if (chance(50)) {
                    doc += pick(kShapes);
                    break;
                }
                [[fallthrough]];
            default: doc += mixed_key() + " = " + mixed_value() + "\n"; break;
            }
        }
        return doc;
    }

private:
    // Every draw advances this one state, so adding, dropping or moving a draw changes the rest of
    // the document for the same seed.
    std::mt19937_64 rng_;
};

toml::value parse_here(const std::string& text)
{
    std::istringstream in(text);
    // The name must match the one check gives the reader, because error messages quote it and are
    // compared as whole strings.
    return toml::parse(in, "gen.toml");
}

// Shared by the four threads: the counts are atomic and the list is guarded by the mutex. The
// tests read the list without locking, which holds only because run has joined the threads by
// then.
struct Tally {
    std::atomic<uint64_t> values{0}, syntax{0}, refused{0};
    std::mutex mutex;
    std::vector<std::string> failures;
    void fail(const std::string& why, const std::string& doc)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Keeps the first five failures, enough to fail the test without flooding its output.
        if (failures.size() < 5)
            failures.push_back(why + "\n--- document ---\n" + doc + "\n---");
    }
};

// The reader's reading of doc, held against the library's in this process
// where the reader showed the library reads it without harm.
void check(const std::string& doc, bool valid, Tally& tally)
{
    try {
        const toml::value read = toml_access::parse_text(doc, "gen.toml", toml_access::kModManifest);
        tally.values++;
        const std::string d = kvtest::toml_difference(read, parse_here(doc), "", toml_reader::kQuotedLineBytes);
        if (!d.empty())
            tally.fail("read otherwise than the library reads it: " + d, doc);
    } catch (const toml::syntax_error& e) {
        tally.syntax++;
        if (valid)
            tally.fail(std::string("a valid document refused as the library's syntax error:\n") + e.what(), doc);
        // The library must fail on the same text with the same message; if it parses the document
        // instead, that is recorded as a failure.
        try {
            parse_here(doc);
            tally.fail("a syntax error the library does not raise", doc);
        } catch (const toml::syntax_error& here) {
            if (std::string(here.what()) != e.what())
                tally.fail(std::string("another syntax error than the library's:\n") + e.what() + "\nagainst\n" +
                               here.what(),
                           doc);
        }
    } catch (const toml_access::DocumentRefused& e) {
        // The library is not run on a refused document: a crash here would end the whole test
        // program.
        tally.refused++;
        if (valid)
            tally.fail(std::string("a small valid document refused: ") + e.what(), doc);
    } catch (const std::exception& e) {
        tally.fail(std::string("an error of another kind: ") + e.what(), doc);
    }
}

// Documents of each family, together more than a fuzz run of the door's
// target made in CI (about 1,600 in 30 s), read on four threads.
constexpr size_t kDocuments = 1250;

void run(bool valid, Tally& tally)
{
    std::vector<std::thread> threads;
    // The index t is captured by value because the loop changes it while threads start. Thread 1
    // takes documents 1, 5, 9 and so on, so no two threads share one.
    for (size_t t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (size_t i = t; i < kDocuments; i += 4) {
                // A document depends only on its number and family, not on thread timing. Valid
                // documents get odd seeds and mixed ones even: number 3 uses the base plus 7 or
                // plus 6.
                Gen g(0x5EED0000u + i * 2 + (valid ? 1 : 0));
                check(valid ? g.valid_document() : g.mixed_document(), valid, tally);
            }
        });
    // The threads hold references to the caller's tally and to valid, so they must end before this
    // returns.
    for (std::thread& t : threads)
        t.join();
}

TEST(TomlGenerator, ValidDocumentsAreReadAsTheLibraryReadsThem)
{
    Tally tally;
    run(true, tally);
    for (const std::string& f : tally.failures)
        ADD_FAILURE() << f;
    // A valid document that ends in an error or a refusal leaves this count short.
    EXPECT_EQ(tally.values.load(), kDocuments);
}

TEST(TomlGenerator, MixedDocumentsAreReadRefusedOrTheLibrarysSyntaxErrors)
{
    Tally tally;
    run(false, tally);
    for (const std::string& f : tally.failures)
        ADD_FAILURE() << f;
    // Each way a reading ends was met.
    EXPECT_GT(tally.values.load(), kDocuments / 20);
    // Integer division makes the bounds 62 here and 25 for refusals, so at least 63 and 26 are
    // needed. A change to the generator's odds can move these counts.
    EXPECT_GT(tally.syntax.load(), kDocuments / 20);
    EXPECT_GT(tally.refused.load(), kDocuments / 50);
    // An error of another kind raised by the reader is counted nowhere, and a library error after
    // a successful reading is counted twice; either shifts the sum.
    EXPECT_EQ(tally.values + tally.syntax + tally.refused, kDocuments);
}

} // namespace
