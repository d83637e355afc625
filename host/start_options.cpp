/*
 * Turns the command line and some environment variables into start options and a netplay
 * configuration. start_options_defaults must run first, because the parser only overwrites what it
 * finds and the defaults also clear g_headless. The parser walks the items once, tries path
 * options, then single-value options, then plain switches, and takes what remains as a BIOS path
 * or reports it. The help check runs the same parser on scratch structures with s_quiet set. Path
 * values and the window title are copied into a store that lasts for the whole run.
 */
#include "host/start_options.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "platform/env.h"

// Written by start_options_defaults, by --headless and by PSX_HEADLESS.
int32_t g_headless = 0;

/* Set while the command line is only looked at for --help: nothing is
 * reported and no module setting changes. */
static bool s_quiet = false;

// Texts handed to later start-up steps stay valid for the whole run; a deque
// never moves the strings it already holds.
static std::deque<std::string> s_kept_args;

static const char* const k_default_bios = "bios/SCPH1001.BIN";

// Null is kept as an empty string, so the result is never null. Each call adds a new copy, even
// for the same text.
const char* start_options_keep(const char* text)
{
    s_kept_args.emplace_back(text ? text : "");
    return s_kept_args.back().c_str();
}

void start_options_defaults(StartOptions* opts)
{
    if (!opts)
        return;
    // Zero means "not given" for the pointers, false for the flags and no server for the port. The
    // renderer needs -1 instead, because 0 selects software.
    memset(opts, 0, sizeof(*opts));
    opts->bios_path = k_default_bios;
    opts->renderer_override = -1;
    g_headless = 0; /* the module flag the options set */
}

// True for a folder as well as a file, which --memcard-dir relies on. Links are followed, so a
// link to a missing target counts as absent.
static bool path_exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Rebuilds a path that the shell split at blanks. For "--disc /g/My Game.cue --headless" it tries
// "/g/My", then "/g/My Game.cue"; if only the second exists, the index ends on "Game.cue" and
// --headless is left for the parser.
const char* take_path_argument(int argc, char** argv, int* index)
{
    const int k = *index;
    if (k < 0 || k + 1 >= argc)  // no value item: nothing to take
        return nullptr;
    std::string candidate;
    std::string best;
    int best_index = k + 1;
    for (int j = k + 1; j < argc; ++j) {
        // Only a later item that begins with "--" ends the run; the first item after the option is
        // taken as its value whatever it looks like.
        if (j > k + 1 && strncmp(argv[j], "--", 2) == 0)
            break;
        if (!candidate.empty())
            candidate += ' ';
        candidate += argv[j];
        // The search goes on after a match, so a longer existing path replaces a shorter one.
        // Items tried beyond the best match are not consumed.
        if (path_exists(candidate)) {
            best = candidate;
            best_index = j;
        }
    }
    // Nothing exists under any joined name, so just one item is consumed and the caller still gets
    // a path to try.
    if (best.empty()) {
        *index = k + 1;
        return start_options_keep(argv[k + 1]);
    }
    *index = best_index;
    return start_options_keep(best.c_str());
}

// The array reference keeps sizeof at 64: at most 63 characters are copied, longer text is cut,
// and the result is terminated.
static void copy_cut63(char (&dst)[64], const char* src)
{
    snprintf(dst, sizeof(dst), "%s", src);
}

// Options that take one item of value, in the order they are compared.
enum ValueOption {
    OPT_DEBUG_PORT,
    OPT_RENDERER,
    OPT_WINDOW_TITLE,
    OPT_NET_SLOT,
    OPT_NET_INPUT_PLAYER,
    OPT_NET_BIND,
    OPT_NET_PEER,
    OPT_NET_DELAY,
    OPT_NET_SESSION_ID,
};

// Written by hand, apart from the option tables in start_options_parse; an option added there
// needs its line here too.
const char* start_options_usage(void)
{
    return "Usage: kestrovan [options] [BIOS file]\n"
           "\n"
           "Runs the game. Without options the launcher opens, where the BIOS, the disc\n"
           "image and every setting can be chosen. A path may be given unquoted even\n"
           "when it holds blanks.\n"
           "\n"
           "Files:\n"
           "  --bios PATH           PlayStation BIOS image (the same as a BIOS file given\n"
           "                        without an option)\n"
           "  --disc PATH           disc image: .cue (with its .bin), .bin, .img, .iso,\n"
           "                        .car or .chd\n"
           "  --game PATH           game description (default: game.toml beside the\n"
           "                        program or above it)\n"
           "  --memcard-dir PATH    folder for save states, game options and memory cards;\n"
           "                        card files that settings.toml names (PLAY names them)\n"
           "                        stay where they are\n"
           "\n"
           "Window and start-up:\n"
           "  --renderer NAME       software, opengl or vulkan\n"
           "  --window-title TEXT   title of the game window\n"
           "  --launcher            open the launcher even when settings say to skip it\n"
           "  --no-launcher         start the game directly\n"
           "  --headless            no window, no sound, no launcher; the game runs unpaced\n"
           "                        (also PSX_HEADLESS=1)\n"
           "\n"
           "Netplay (not available in this build; asking for it ends the start-up):\n"
           "  --netplay             start a netplay session\n"
           "  --net-slot N          this side's slot\n"
           "  --net-input-player N  the player this side controls\n"
           "  --net-bind ADDRESS    local address to listen on\n"
           "  --net-peer ADDRESS    the other side's address\n"
           "  --net-delay FRAMES    input delay\n"
           "  --net-session-id N    session number both sides agree on\n"
           "\n"
           "Other:\n"
           "  --debug-port N        serve debug queries on 127.0.0.1:N\n"
           "  -h, --help            show this text and exit\n";
}

// Applies one option whose value is known to be present. Bad ports and renderer names are reported
// unless s_quiet is set.
static void apply_value_option(int which, const char* value, StartOptions* opts, NetplayConfig* net)
{
    switch (which) {
    case OPT_DEBUG_PORT:
    {
        char* end = nullptr;
        const long port = strtol(value, &end, 10);
        // Rejects text with no digits, trailing characters such as "80x", and numbers outside the
        // range. A bad value also clears a port given earlier on the line.
        if (end == value || *end || port < 1 || port > 65535) {
            if (!s_quiet)
                fprintf(stderr, "kestrovan: --debug-port needs a port number 1..65535, not %s; no debug server\n",
                        value);
            opts->debug_port = 0;
        } else {
            opts->debug_port = (int32_t)port;
        }
        break;
    }
    case OPT_RENDERER:
        // An unknown name leaves the field as it was, so an earlier valid --renderer still counts.
        if (strcmp(value, "software") == 0)
            opts->renderer_override = 0;
        else if (strcmp(value, "opengl") == 0)
            opts->renderer_override = 1;
        else if (strcmp(value, "vulkan") == 0)
            opts->renderer_override = 2;
        else
            if (!s_quiet)
                fprintf(stderr, "kestrovan: unknown renderer '%s' (software, opengl or vulkan); ignored\n", value);
        break;
    case OPT_WINDOW_TITLE:
        // Kept like the path values, so the title never depends on who owns argv.
        opts->window_title_override = start_options_keep(value);
        break;
    // Each netplay option switches netplay on by itself, even without --netplay. Number values
    // that do not start with a number read as 0.
    case OPT_NET_SLOT:
        net->enabled = 1;
        net->slot = atoi(value);
        break;
    case OPT_NET_INPUT_PLAYER:
        net->enabled = 1;
        net->input_player = atoi(value);
        break;
    case OPT_NET_BIND:
        net->enabled = 1;
        copy_cut63(net->bind, value);
        break;
    case OPT_NET_PEER:
        net->enabled = 1;
        copy_cut63(net->peer, value);
        break;
    case OPT_NET_DELAY:
        net->enabled = 1;
        net->delay = atoi(value);
        break;
    case OPT_NET_SESSION_ID:
        net->enabled = 1;
        net->session_id = (uint32_t)strtoul(value, nullptr, 10);
        break;
    }
}

// Walks the items from left to right, so a repeated option takes its last value. Branches that
// consume a value leave i on the last item used, and the loop's own step moves past it.
void start_options_parse(StartOptions* opts, NetplayConfig* net, int argc, char** argv)
{
    static const char* const k_path_options[] = {"--bios", "--game", "--disc"};
    static const struct {
        const char* name;
        int which;
    } k_value_options[] = {
        {"--debug-port", OPT_DEBUG_PORT},
        {"--renderer", OPT_RENDERER},
        {"--window-title", OPT_WINDOW_TITLE},
        {"--net-slot", OPT_NET_SLOT},
        {"--net-input-player", OPT_NET_INPUT_PLAYER},
        {"--net-bind", OPT_NET_BIND},
        {"--net-peer", OPT_NET_PEER},
        {"--net-delay", OPT_NET_DELAY},
        {"--net-session-id", OPT_NET_SESSION_ID},
    };
    bool positional_seen = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // Without a following item the value branches do not match, and the option falls through
        // to the "needs a value" report.
        const bool has_value = i + 1 < argc;
        bool done = false;
        for (int p = 0; p < 3 && !done; ++p) {
            if (!has_value || strcmp(a, k_path_options[p]) != 0)
                continue;
            // This moves i, while a and has_value still describe the option itself; setting done
            // ends the inner loop before they are compared again.
            const char* v = take_path_argument(argc, argv, &i);
            if (p == 0) {
                // Assigned without a check, so --bios also replaces a BIOS given earlier as a
                // plain item.
                opts->bios_path = v;
                opts->bios_given = true;
            } else if (p == 1) {
                opts->game_config_path = v;
            } else {
                opts->disc_path = v;
            }
            done = true;
        }
        if (done)
            continue;
        if (has_value && strcmp(a, "--memcard-dir") == 0) {
            opts->writable_dir = take_path_argument(argc, argv, &i);
            continue;
        }
        for (const auto& o : k_value_options) {
            if (has_value && strcmp(a, o.name) == 0) {
                apply_value_option(o.which, argv[i + 1], opts, net);
                // Exactly one item is consumed, so a window title with blanks has to be quoted.
                ++i;
                done = true;
                break;
            }
        }
        if (done)
            continue;
        // The two launcher switches set separate flags and do not cancel each other; both can be
        // true after parsing.
        if (strcmp(a, "--launcher") == 0) {
            opts->force_launcher = true;
        } else if (strcmp(a, "--no-launcher") == 0) {
            opts->skip_launcher = true;
        } else if (strcmp(a, "--headless") == 0) {
            // g_headless is module state, so the quiet pass must not touch it. The skip_launcher
            // flag goes into the caller's structure and needs no such guard.
            if (!s_quiet)
                g_headless = 1;
            opts->skip_launcher = true;
        } else if (strcmp(a, "--netplay") == 0) {
            net->enabled = 1;
        } else if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            // Parsing goes on after this, so later items are still read and reported.
            opts->show_help = true;
        } else if (a[0] == '-') {
            // A known value option gets here only as the last item on the line. The tables are
            // searched again so that it is reported as lacking a value and not as unknown.
            bool wants_value = strcmp(a, "--memcard-dir") == 0;
            for (const char* p : k_path_options)
                wants_value = wants_value || strcmp(a, p) == 0;
            for (const auto& o : k_value_options)
                wants_value = wants_value || strcmp(a, o.name) == 0;
            if (s_quiet)
                continue;
            if (wants_value)
                fprintf(stderr, "kestrovan: option %s needs a value; ignored\n", a);
            else
                fprintf(stderr, "kestrovan: unknown option %s ignored (kestrovan --help lists the options)\n", a);
        } else {
            // One plain item can name the BIOS, and only if none was given before it. After
            // "--bios a.bin", a plain "b.bin" is reported and ignored.
            if (!positional_seen && !opts->bios_given) {
                opts->bios_path = start_options_keep(a);
                opts->bios_given = true;
                positional_seen = true;
            } else {
                if (!s_quiet)
                    fprintf(stderr, "kestrovan: ignoring unexpected positional argument after BIOS selection: %s\n",
                            a);
            }
        }
    }
}

// Uses the full parser so that option values are not mistaken for switches: in "--window-title -h"
// the "-h" is the title, and no help is asked for.
bool start_options_wants_help(int argc, char** argv)
{
    StartOptions opts;
    memset(&opts, 0, sizeof opts);
    NetplayConfig net{};
    s_quiet = true;
    start_options_parse(&opts, &net, argc, argv);
    // Must be reset before the real parse, or that one would report nothing and would ignore
    // --headless for g_headless.
    s_quiet = false;
    return opts.show_help;
}

// Only switches headless on; a false or unset variable does not undo --headless. Run it after
// start_options_defaults, which clears the flag. A null opts still sets g_headless.
void start_options_apply_headless_env(StartOptions* opts)
{
    if (env_truthy("PSX_HEADLESS")) {
        g_headless = 1;
        if (opts)
            opts->skip_launcher = true;
    }
}

bool env_truthy(const char* name) { return platform_env_flag(name) != 0; }

bool env_is_set(const char* name) { return platform_env_get(name) != nullptr; }

uint32_t env_u32_or_default(const char* name, uint32_t fallback)
{
    const char* v = platform_env_get(name);
    if (!v || !*v)
        return fallback;
    // Base 0 lets the prefix decide: "10" is 10, "0x10" is 16 and "010" is 8. Text that is not a
    // number gives 0, not the fallback.
    return (uint32_t)strtoul(v, nullptr, 0);
}

int32_t start_options_env_load_slot(void)
{
    const char* v = platform_env_get("PSX_LOAD_SLOT");
    if (!v)
        return -1;
    // Text that does not start with a number reads as slot 0. The range check turns 12 or -3 into
    // -1, the same answer as for an unset variable.
    const int slot = atoi(v);
    return (slot >= 0 && slot <= 11) ? slot : -1;
}

bool env_override_flag(const char* name, bool wish)
{
    // The test for being set comes first, so that a variable set to "0" can turn a true wish off
    // instead of counting as absent.
    if (!env_is_set(name))
        return wish;
    return env_truthy(name);
}
