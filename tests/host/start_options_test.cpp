// The command line: path values that span items, option precedence, and
// the environment truthiness rules of the entry routine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "captured_output.h"
#include "host/start_options.h"
#include "test_files.h"

namespace {

// Most tests hand an argument list to parse(), which runs the real option parser and returns the
// options, the netplay settings and the exact standard error text together, so a test can check
// both the value kept and the line printed. Tests that depend on which files exist use the
// PathArgs folder. The environment tests at the end set a variable and call its reader directly.
// The headless switch is a process-wide global outside Parsed, so it carries over from one test to
// the next unless parse() clears it.
struct Parsed {
    StartOptions opts;
    NetplayConfig net;
    std::string err;
};

// The items are owned by this call and are gone once it returns, yet tests read the text fields of
// opts afterwards. A value kept from the command line must therefore not point into argv.
Parsed parse(std::vector<std::string> items)
{
    // Stands in for argv[0], so a test's own items start at index 1. It must go in before the
    // pointers are collected, because inserting moves the strings.
    items.insert(items.begin(), "kestrovan");
    std::vector<char*> argv;
    for (auto& s : items)
        argv.push_back(s.data());
    Parsed p;
    g_headless = 0;  // each parse starts from a fresh process's state
    // Defaults come first because the checks expect an option that is missing or refused to leave
    // its default, such as renderer -1.
    start_options_defaults(&p.opts);
    psx_netplay_config_defaults(&p.net);
    // Capturing starts only now, so err holds nothing but what the parser itself printed.
    kvtest::CapturedStderr captured_err;
    start_options_parse(&p.opts, &p.net, (int)argv.size(), argv.data());
    p.err = captured_err.text();
    return p;
}

// Joining depends on what exists on disk, so every test gets a new folder. It holds two names with
// a blank in them and one plain name, while the first halves, "My" and "a", do not exist alone.
class PathArgs : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = kvtest::make_temp_dir("startopts");
        touch(dir + "/My BIOS");
        touch(dir + "/a b");
        touch(dir + "/x");
    }
    void TearDown() override { kvtest::remove_tree(dir); }
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // test parses.
    static void touch(const std::string& p) { std::ofstream(p) << "x"; }
    std::string dir;
};

TEST_F(PathArgs, JoinsBlankSeparatedItemsIntoTheLongestExistingPath)
{
    // "<dir>/My" "BIOS" joined by a blank names the file; --game follows.
    Parsed p = parse({"--bios", dir + "/My", "BIOS", "--game", dir + "/x"});
    EXPECT_EQ(std::string(p.opts.bios_path), dir + "/My BIOS");
    EXPECT_TRUE(p.opts.bios_given);
    ASSERT_NE(p.opts.game_config_path, nullptr);
    EXPECT_EQ(std::string(p.opts.game_config_path), dir + "/x");
    // An empty text also shows that "BIOS" was used up as part of the path and not reported as a
    // stray positional item.
    EXPECT_EQ(p.err, "");
}

// The value could span three items, but "a b c" is no file and "a b" is, so the run ends after "b"
// and parsing resumes at "c".
TEST_F(PathArgs, ItemsAfterTheExistingRunAreParsedAgain)
{
    // Only "<dir>/a b" exists: "c" is a second positional item.
    Parsed p = parse({"--bios", dir + "/a", "b", "c"});
    EXPECT_EQ(std::string(p.opts.bios_path), dir + "/a b");
    EXPECT_EQ(p.err, "kestrovan: ignoring unexpected positional argument after BIOS selection: c\n");
}

TEST_F(PathArgs, TakeReturnsTheNextItemWhenNothingExists)
{
    std::vector<std::string> items = {"prog", "--disc", dir + "/none", "more", "--x"};
    std::vector<char*> argv;
    for (auto& s : items)
        argv.push_back(s.data());
    // The index names the option on entry and the last item used on return. Here it goes from 1 to
    // 2, which leaves "more" at 3 for the caller's loop.
    int i = 1;
    const char* v = take_path_argument((int)argv.size(), argv.data(), &i);
    EXPECT_EQ(std::string(v), dir + "/none");
    EXPECT_EQ(i, 2);
    // The value is a copy that outlives the argument vector's texts.
    items[2] = "changed";
    EXPECT_EQ(std::string(v), dir + "/none");

    // With the option in last place there is no value: the result is null and the index stays put.
    int last = (int)argv.size() - 1;
    EXPECT_EQ(take_path_argument((int)argv.size(), argv.data(), &last), nullptr);
    EXPECT_EQ(last, (int)argv.size() - 1);
}

// The item right after a path option is its value whatever it looks like, so --launcher becomes
// the disc path and does not act as a flag.
TEST(StartOptions, FirstValueItemIsTakenEvenWhenItLooksLikeAnOption)
{
    Parsed p = parse({"--disc", "--launcher"});
    ASSERT_NE(p.opts.disc_path, nullptr);
    EXPECT_STREQ(p.opts.disc_path, "--launcher");
    EXPECT_FALSE(p.opts.force_launcher);
}

TEST(StartOptions, ValueOptionsStandingLastAreIgnoredWithALine)
{
    for (const char* opt : {"--bios", "--game", "--renderer", "--net-slot", "--memcard-dir"}) {
        Parsed p = parse({opt});
        EXPECT_STREQ(p.opts.bios_path, "bios/SCPH1001.BIN") << opt;
        EXPECT_FALSE(p.opts.bios_given) << opt;
        EXPECT_EQ(p.opts.renderer_override, -1) << opt;
        // A netplay option normally switches netplay on, but --net-slot without its value must
        // not.
        EXPECT_EQ(p.net.enabled, 0) << opt;
        EXPECT_EQ(p.opts.writable_dir, nullptr) << opt;
        EXPECT_EQ(p.err, std::string("kestrovan: option ") + opt + " needs a value; ignored\n") << opt;
    }
}

TEST(StartOptions, UnknownOptionsAreNamedAndIgnored)
{
    Parsed p = parse({"--fullscreen", "-x", "--launcher", "--BIOS", "b.bin"});
    EXPECT_EQ(p.err, "kestrovan: unknown option --fullscreen ignored (kestrovan --help lists the options)\n"
                     "kestrovan: unknown option -x ignored (kestrovan --help lists the options)\n"
                     "kestrovan: unknown option --BIOS ignored (kestrovan --help lists the options)\n");
    // Parsing goes on past unknown items, so a later valid option still takes effect.
    EXPECT_TRUE(p.opts.force_launcher);
    EXPECT_STREQ(p.opts.bios_path, "b.bin");  // options are matched exactly; b.bin is positional
    EXPECT_FALSE(p.opts.show_help);
}

TEST(StartOptions, HelpIsAskedForByEitherSpelling)
{
    for (const char* h : {"--help", "-h"}) {
        Parsed p = parse({"--headless", h});
        EXPECT_TRUE(p.opts.show_help) << h;
        EXPECT_EQ(p.err, "") << h;
    }
    g_headless = 0;
    // As the value of a path option it is a path.
    Parsed v = parse({"--bios", "--help"});
    EXPECT_FALSE(v.opts.show_help);
    EXPECT_STREQ(v.opts.bios_path, "--help");
}

TEST(StartOptions, UsageNamesEveryOption)
{
    const std::string usage = start_options_usage();
    // Requiring a blank or comma after the name keeps "-h" from being found inside "--help" or
    // "--headless".
    for (const char* opt : {"--bios", "--game", "--disc", "--memcard-dir", "--debug-port", "--renderer",
                            "--window-title", "--launcher", "--no-launcher", "--headless", "--netplay", "--net-slot",
                            "--net-input-player", "--net-bind", "--net-peer", "--net-delay", "--net-session-id",
                            "--help", "-h"})
        EXPECT_TRUE(usage.find(std::string(opt) + " ") != std::string::npos ||
                    usage.find(std::string(opt) + ",") != std::string::npos)
            << opt;
    for (const char* word : {"software", "opengl", "vulkan"})
        EXPECT_NE(usage.find(word), std::string::npos) << word;
}

TEST(StartOptions, RendererWords)
{
    // An expected -1 means the word was refused: the override keeps its default and a line is
    // printed. Matching is case-sensitive, so "OpenGL" is refused.
    const struct {
        const char* word;
        int32_t expect;
    } cases[] = {{"software", 0}, {"opengl", 1}, {"vulkan", 2}, {"metal", -1}, {"OpenGL", -1}};
    for (const auto& c : cases) {
        Parsed p = parse({"--renderer", c.word});
        EXPECT_EQ(p.opts.renderer_override, c.expect) << c.word;
        EXPECT_EQ(p.err, c.expect >= 0 ? std::string()
                                       : std::string("kestrovan: unknown renderer '") + c.word +
                                             "' (software, opengl or vulkan); ignored\n");
        // The word is consumed, never re-read as a positional BIOS.
        EXPECT_FALSE(p.opts.bios_given) << c.word;
    }
}

TEST(StartOptions, PositionalAndBiosOrder)
{
    // An explicit --bios silently replaces an earlier positional path, while a positional path
    // after it is ignored with a line.
    Parsed a = parse({"first.bin", "--bios", "second.bin"});
    EXPECT_STREQ(a.opts.bios_path, "second.bin");
    EXPECT_EQ(a.err, "");

    Parsed b = parse({"--bios", "second.bin", "first.bin"});
    EXPECT_STREQ(b.opts.bios_path, "second.bin");
    EXPECT_NE(b.err.find("after BIOS selection: first.bin"), std::string::npos);

    // The first positional item counts as the selection too, so the second is refused.
    Parsed c = parse({"one.bin", "two.bin", "-unknown"});
    EXPECT_STREQ(c.opts.bios_path, "one.bin");
    EXPECT_EQ(c.err, "kestrovan: ignoring unexpected positional argument after BIOS selection: two.bin\n"
                     "kestrovan: unknown option -unknown ignored (kestrovan --help lists the options)\n");
}

TEST(StartOptions, FlagsAndLauncherChoices)
{
    Parsed p = parse({"--launcher", "--headless", "--window-title", "T", "--debug-port", "99"});
    EXPECT_TRUE(p.opts.force_launcher);
    // --headless skips the launcher even beside --launcher; the parser records both and does not
    // settle the conflict.
    EXPECT_TRUE(p.opts.skip_launcher);
    EXPECT_EQ(g_headless, 1);
    EXPECT_STREQ(p.opts.window_title_override, "T");
    EXPECT_FALSE(p.opts.bios_given);  // "99" is consumed by --debug-port
    EXPECT_EQ(p.opts.debug_port, 99);
    // These are zero, a number above 65535, a word, and digits with trailing text. Each leaves the
    // port at 0.
    for (const char* bad : {"0", "70000", "x", "12a"}) {
        Parsed b = parse({"--debug-port", bad});
        EXPECT_EQ(b.opts.debug_port, 0) << bad;
        EXPECT_NE(b.err.find("--debug-port needs a port number"), std::string::npos) << bad;
    }

    Parsed q = parse({"--no-launcher"});
    EXPECT_TRUE(q.opts.skip_launcher);
    EXPECT_FALSE(q.opts.force_launcher);
}

TEST(StartOptions, NetplayOptionsEnableAndSet)
{
    // Longer than the peer field keeps: of 80 characters the first 63 remain.
    const std::string long_peer(80, 'p');
    Parsed p = parse({"--net-peer", long_peer, "--net-slot", "1", "--net-input-player", "3", "--net-delay", "5",
                      "--net-session-id", "4000000000", "--net-bind", "1.2.3.4:9"});
    EXPECT_EQ(p.net.enabled, 1);
    EXPECT_EQ(std::string(p.net.peer), std::string(63, 'p'));
    EXPECT_EQ(p.net.slot, 1);
    EXPECT_EQ(p.net.input_player, 3);
    EXPECT_EQ(p.net.delay, 5);
    // Above 2147483647, so this fails if the id is read as a signed 32-bit number.
    EXPECT_EQ(p.net.session_id, 4000000000u);
    EXPECT_STREQ(p.net.bind, "1.2.3.4:9");

    // Giving a peer is enough to enable netplay; --netplay is not needed as well.
    Parsed q = parse({"--net-peer", "10.0.0.1:7777"});
    EXPECT_EQ(q.net.enabled, 1);
    Parsed r = parse({"--netplay"});
    EXPECT_EQ(r.net.enabled, 1);
}

TEST(StartOptions, EnvironmentTruthiness)
{
    // Only the first character decides: unset, empty or a leading 0 is false, so "0yes" is false
    // while "no" is true.
    const struct {
        const char* value;  // null: unset
        bool truthy;
        bool set;
    } cases[] = {{nullptr, false, false}, {"", false, true}, {"0", false, true},
                 {"0yes", false, true},   {"1", true, true},  {"no", true, true}};
    for (const auto& c : cases) {
        if (c.value)
            setenv("KV_TEST_SWITCH", c.value, 1);
        else
            unsetenv("KV_TEST_SWITCH");
        EXPECT_EQ(env_truthy("KV_TEST_SWITCH"), c.truthy) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(env_is_set("KV_TEST_SWITCH"), c.set) << (c.value ? c.value : "(unset)");
        // The fallback counts only when the variable is unset. Set but empty, it still overrides
        // the true given here with false.
        EXPECT_EQ(env_override_flag("KV_TEST_SWITCH", true), c.set ? c.truthy : true);
    }
}

TEST(StartOptions, HeadlessFromEnvironmentNeedsATruthyValue)
{
    StartOptions o;
    start_options_defaults(&o);
    setenv("PSX_HEADLESS", "0", 1);
    start_options_apply_headless_env(&o);
    EXPECT_EQ(g_headless, 0);
    EXPECT_FALSE(o.skip_launcher);
    setenv("PSX_HEADLESS", "yes", 1);
    start_options_apply_headless_env(&o);
    EXPECT_EQ(g_headless, 1);
    EXPECT_TRUE(o.skip_launcher);
}

TEST(StartOptions, NumbersFromEnvironment)
{
    const struct {
        const char* value;
        uint32_t expect;
    } u32_cases[] = {{nullptr, 0xA000E35Cu}, {"", 0xA000E35Cu}, {"0x10", 16}, {"010", 8}, {"12", 12}};
    // The prefix picks the base: "0x10" is 16, "010" is octal 8 and "12" is decimal. An empty
    // value gives the default, as an unset one does.
    for (const auto& c : u32_cases) {
        if (c.value)
            setenv("PSX_PARITY_TCB", c.value, 1);
        else
            unsetenv("PSX_PARITY_TCB");
        EXPECT_EQ(env_u32_or_default("PSX_PARITY_TCB", 0xA000E35Cu), c.expect) << (c.value ? c.value : "(unset)");
    }
    const struct {
        const char* value;
        int32_t expect;
    } slots[] = {{nullptr, -1}, {"0", 0}, {"11", 11}, {"12", -1}, {"-1", -1}};
    // Slots run from 0 to 11. Anything outside gives -1, the same answer as when the variable is
    // unset.
    for (const auto& c : slots) {
        if (c.value)
            setenv("PSX_LOAD_SLOT", c.value, 1);
        else
            unsetenv("PSX_LOAD_SLOT");
        EXPECT_EQ(start_options_env_load_slot(), c.expect) << (c.value ? c.value : "(unset)");
    }
}

} // namespace
