// The rebuild and PGO jobs with the deferred rebuild helper, the launcher's
// setup members, and the relaunch that ends the setup host.
//
// The helper is a fixed shell script: every value reaches it as an
// environment variable, never as script text, so no path or name can
// change what it runs. It waits for this process by taking a lock file
// that the host holds from the moment the helper is written until it
// exits.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/kestrovan_codegen_internal.h"
#include "platform/dialog_tool.h"
#include "platform/fs.h"
#include "platform/message_box.h"
#include "platform/process.h"

// Schedules work that has to wait until the launcher is gone, then hands control over. The apply
// member runs first: it resets the shared paths, finds the project and fills in the callbacks for
// the wizard. The rebuild and PGO callbacks check their needs, write the helper script, take its
// lock, fill s_helper_env and set g_relaunch_is_helper. The relaunch member reads that flag to
// start either the script or a program, and ends the process. A helper failure that could not be
// shown travels back through the end of the log, which the next apply reads.
static const char* const kNoPython =
    "No usable Python. Install the portable toolchain step (includes CPython under python/), or set TOVRAND_PYTHON.";

// The steps run in a fixed order: lock, toolchain, build, checks on the executable, start. The
// test of $? after the build reads the status of the last command in the branch taken, so a
// command added after either rebuild call would hide a failed build. At the start, a result of "-"
// means the exec worked, while "-Permission denied" carries the reason after the dash. An exit
// status of 139 is above 128 and is reported as SIGSEGV. The text must not contain the raw
// string's closing delimiter.
static const char kHelperScript[] = R"SH(#!/bin/sh
# Deferred rebuild of the game: waits until the setup host has exited,
# makes sure the toolchain is there, rebuilds, then starts the game.
# Every value arrives in the environment (DUDEDO_*). Everything it prints
# also goes to $DUDEDO_LOG; with no terminal to show a failure, a desktop
# message does (zenity), else the next launcher start reads it there.
# The text is plain: a path with '&' or '<' would be bad markup, and
# zenity then shows a bare "An error has occurred." yet exits 0.
log="$DUDEDO_LOG"
# The log is this helper's own file, written through one descriptor (5):
# whatever stands at its name (a link left there, a FIFO) is removed and a
# new file made with noclobber, so nothing planted there is written
# through. With the project folder gone there is no log: what is said then
# goes where the host's own output went. An earlier log keeps who may
# read it: the new one is made private, then takes its owner and mode.
log_mode=
if [ -n "$log" ] && [ -f "$log" ] && [ ! -L "$log" ]; then
  log_mode=$(stat -c %a -- "$log" 2>/dev/null) && log_uid=$(stat -c %u -- "$log" 2>/dev/null) &&
    log_gid=$(stat -c %g -- "$log" 2>/dev/null) || log_mode=
fi
log_umask=$(umask)
umask 077
if [ -n "$log" ] && rm -f "$log" 2>/dev/null && { set -C; command exec 5>"$log"; } 2>/dev/null; then
  set +C
  if [ -n "$log_mode" ]; then
    chown -- "$log_uid:$log_gid" "$log" 2>/dev/null || chgrp -- "$log_gid" "$log" 2>/dev/null
    chmod -- "$log_mode" "$log" 2>/dev/null
  else
    chmod -- "$(printf '%o' $((0666 & ~log_umask)))" "$log" 2>/dev/null
  fi
else
  set +C
  log=
fi
umask "$log_umask"
desktop_path="$PATH"
if [ -t 1 ]; then quiet=; else quiet=1; fi
if [ -n "$quiet" ] && [ -n "$log" ]; then exec >&5 2>&1 </dev/null; fi
if [ -z "$quiet" ] && [ -n "$log" ]; then
  say() { echo "$@"; echo "$@" >&5; }
  # Output to the terminal and the log; the command's status comes back
  # on a pipe of its own.
  run() {
    { rc=$( { { "$@" 2>&1 3>&- 4>&- 5>&-; echo $? >&3; } | tee /dev/fd/4 >&5 3>&-; } 3>&1 ); } 4>&1
    return "${rc:-1}"
  }
else
  say() { echo "$@"; }
  run() { "$@" 5>&-; }
fi
fail() {
  say
  for line in "$@"; do say "$line"; done
  text="$*"
  if [ -n "$log" ]; then
    say "Full output: $log"
    text="$text (full output: $log)"
  fi
  if [ -n "$quiet" ]; then
    PATH="$desktop_path"
    # zenity shows text outside ASCII only in a UTF-8 locale: the one
    # the program starts every dialog in.
    if [ -n "$DUDEDO_DIALOG_LC_ALL" ]; then LC_ALL="$DUDEDO_DIALOG_LC_ALL"; export LC_ALL; fi
    if command -v zenity >/dev/null 2>&1 && zenity --error --no-markup --title="$DUDEDO_DISPLAY" --text="$text" >/dev/null 2>&1 5>&-; then
      :
    else
      say "Not shown yet."
    fi
  fi
  exit 1
}
[ -d "$DUDEDO_ROOT" ] || fail "Project folder not found: $DUDEDO_ROOT"
say "Waiting for $DUDEDO_DISPLAY to exit..."
flock "$DUDEDO_LOCK" true 5>&- || fail "Could not wait for $DUDEDO_DISPLAY to exit (lock $DUDEDO_LOCK)."
say "Ensuring toolchain..."
cd "$DUDEDO_ROOT" 2>/dev/null || fail "Project folder not found: $DUDEDO_ROOT"
if [ -n "$DUDEDO_TC_BIN" ]; then
  PATH="$DUDEDO_TC_BIN:$PATH"
  export PATH
fi
if ! run "$DUDEDO_PYTHON" "$DUDEDO_CLI" ensure-toolchain --project-root "$DUDEDO_ROOT"; then
  fail "Toolchain missing. Download cmake-clang-v1 or set" "TOVRAND_TOOLCHAIN_DIR / pass --toolchain-zip on rebuild."
fi
if [ "$DUDEDO_MODE" = pgo ]; then
  say "PGO optimize (instrument + train + rebuild)..."
  run "$DUDEDO_PYTHON" "$DUDEDO_CLI" rebuild --project-root "$DUDEDO_ROOT" --config "$DUDEDO_CONFIG" --build-dir "$DUDEDO_BUILD_DIR" --target "$DUDEDO_TARGET" --exe-basename "$DUDEDO_EXE_BASE" --disc "$DUDEDO_DISC" --force-pgo --pgo-video
else
  say "Building..."
  run "$DUDEDO_PYTHON" "$DUDEDO_CLI" rebuild --project-root "$DUDEDO_ROOT" --config "$DUDEDO_CONFIG" --build-dir "$DUDEDO_BUILD_DIR" --target "$DUDEDO_TARGET" --exe-basename "$DUDEDO_EXE_BASE" --no-pgo --prune-after build-intermediates
fi
if [ $? -ne 0 ]; then
  fail "Build failed. Fix the errors above, then rebuild manually."
fi
if [ ! -f "$DUDEDO_EXE" ]; then
  fail "Game executable not found: $DUDEDO_EXE"
fi
if [ ! -x "$DUDEDO_EXE" ]; then
  fail "Game executable cannot be run: $DUDEDO_EXE"
fi
say "Starting $DUDEDO_DISPLAY..."
# The game replaces a small Python step (the interpreter the build ran
# with), which first writes "-" on a pipe of its own, then, when the exec
# fails (no loader, a missing interpreter, not a program), the reason.
# The pipe closes at the exec, so a game that runs never holds it: a game
# that ran and ended, with any status, is never taken for one that could
# not start. Run, not exec: a start that fails must still reach fail().
{
  why=$("$DUDEDO_PYTHON" -c 'import os, sys
os.write(3, b"-")
os.set_inheritable(3, False)
try:
    os.execv(sys.argv[1], sys.argv[1:])
except OSError as e:
    os.write(3, (e.strerror or "exec failed").encode("utf-8", "replace"))
sys.exit(127)' "$DUDEDO_EXE" --launcher 3>&1 1>&4 4>&- 5>&-)
  rc=$?
} 4>&1
case "$why" in
-) ;;
-*) fail "The game could not be started (${why#-}): $DUDEDO_EXE" ;;
*) fail "The game could not be started ($DUDEDO_PYTHON did not run, exit $rc): $DUDEDO_EXE" ;;
esac
if [ "$rc" -gt 128 ] && sig=$(kill -l "$rc" 2>/dev/null); then
  fail "The game ended with signal SIG$sig: $DUDEDO_EXE"
fi
if [ "$rc" -ne 0 ]; then
  fail "The game ended with status $rc: $DUDEDO_EXE"
fi
exit 0
)SH";

/* The helper's output, in the project folder. */
static const char kHelperLogName[] = "dudedo_deferred_rebuild.log";
// Must stay identical to the last line that fail() prints in the script.
// show_unseen_helper_failure looks for this text at the very end of the log, so a change on one
// side alone would leave failures unreported.
static const char kNotShownYet[] = "Not shown yet.";

// Holds NAME=value strings and owns the text that s_helper_env_ptrs points into, so a change here
// makes those pointers stale until deferred_rebuild_helper_env builds them again.
static std::vector<std::string> s_helper_env;
static std::vector<const char*> s_helper_env_ptrs;
// Is -1 while no lock is held. The flock goes with the last descriptor of this open file, so
// closing it early, or the end of the process, lets a waiting helper go on.
static int s_lock_fd = -1;

// Forgets a scheduled rebuild. Closing the descriptor also releases the lock, so a helper that is
// already waiting on it would start its work at this point.
void cg_reset_helper(void)
{
    s_helper_env.clear();
    s_helper_env_ptrs.clear();
    if (s_lock_fd >= 0)
        close(s_lock_fd);
    s_lock_fd = -1;
}

// Gives a null-terminated view of the helper's variables. The array and its strings stay valid
// until the next call, or until the helper is written again or reset.
const char* const* deferred_rebuild_helper_env(int* n)
{
    s_helper_env_ptrs.clear();
    for (const std::string& e : s_helper_env)
        s_helper_env_ptrs.push_back(e.c_str());
    // The count comes from the strings, so the closing null is left out: a plain rebuild with no
    // toolchain folder and no dialog locale reports 12, while the array has 13 slots.
    if (n)
        *n = (int)s_helper_env.size();
    s_helper_env_ptrs.push_back(nullptr);
    return s_helper_env_ptrs.data();
}

// Prepares all that the helper needs and returns 1, or returns 0 with the reason in err. The
// environment is filled last, after every step that can fail. A second call is allowed: it
// rewrites the script, keeps the lock already held and replaces the variables.
int write_deferred_rebuild_helper(int pgo, const char* disc, char* err, size_t err_cap)
{
    g_helper_path = join_path(g_build_dir, "dudedo_deferred_rebuild.sh");
    const std::string lock = join_path(g_build_dir, "dudedo_deferred_rebuild.lock");
    const std::string log = join_path(g_project_root, kHelperLogName);
    // The cast gives the list one element type, since g_helper_path is not const and the other two
    // are. All three names are checked before anything is created on disk.
    for (const std::string* p : {(const std::string*)&g_helper_path, &lock, &log}) {
        if (const char* why = platform_path_refusal(p->c_str())) {
            std::snprintf(err, err_cap, "Rebuild helper path %s cannot be used: %s", p->c_str(), why);
            return 0;
        }
    }
    // The empty test matters because join_path with an empty folder returns the bare name, which
    // would put the script and the lock in the working folder.
    if (g_build_dir.empty() || !mkdir_p(g_build_dir.c_str())) {
        std::snprintf(err, err_cap, "Failed to create build dir: %s", g_build_dir.c_str());
        return 0;
    }
    // The size leaves out the string's terminating zero byte, which would otherwise end up in the
    // script. This call reports success as 0, unlike the functions here that return 1.
    if (platform_write_file_atomic(g_helper_path.c_str(), kHelperScript, sizeof kHelperScript - 1) != 0) {
        std::snprintf(err, err_cap, "Failed to write rebuild helper: %s", g_helper_path.c_str());
        return 0;
    }
    // The lock is held from now until this process ends; the helper takes
    // it to know the host is gone.
    if (s_lock_fd < 0) {
        // Opened just once per process: flock treats a second open of the same file as another
        // holder, so a repeated call would collide with the lock taken by the first.
        s_lock_fd = platform_open_own_file(lock.c_str(), 0, nullptr);
        // LOCK_NB makes this fail at once when another running host holds the lock, where a
        // blocking call would freeze the launcher.
        if (s_lock_fd < 0 || flock(s_lock_fd, LOCK_EX | LOCK_NB) != 0) {
            if (s_lock_fd >= 0)
                close(s_lock_fd);
            // Back to -1, so a later attempt opens the file again instead of taking a closed
            // descriptor for a held lock.
            s_lock_fd = -1;
            std::snprintf(err, err_cap, "Failed to lock rebuild helper: %s", lock.c_str());
            return 0;
        }
    }
    // Without this, a rebuild scheduled after a PGO run would still carry the earlier disc and
    // mode.
    s_helper_env.clear();
    // The prefix has to match the names the script reads: add("MODE", "pgo") stores
    // DUDEDO_MODE=pgo.
    auto add = [](const char* name, const std::string& value) {
        s_helper_env.push_back(std::string("DUDEDO_") + name + "=" + value);
    };
    add("LOCK", lock);
    add("LOG", log);
    // Has to be resolved by now; both callers go through toolchain_and_python first, which fails
    // when no interpreter is found.
    add("PYTHON", g_python);
    add("CLI", g_cli_path);
    add("ROOT", g_project_root);
    add("CONFIG", g_game_toml);
    add("BUILD_DIR", g_build_dir);
    add("TARGET", g_cmake_target);
    add("EXE_BASE", g_exe_basename);
    add("EXE", g_exe_path);
    add("DISPLAY", g_display);
    // The script compares this with pgo and takes the plain rebuild for any other value.
    add("MODE", pgo ? "pgo" : "rebuild");
    if (pgo && disc && disc[0])
        add("DISC", disc);
    // Left out when no toolchain folder is known; the script then keeps the PATH it was started
    // with.
    if (!g_toolchain_bin.empty())
        add("TC_BIN", g_toolchain_bin);
    // The locale its message box starts in, as every dialog of ours does.
    for (const std::string& e : platform_dialog_environment())
        if (e.rfind("LC_ALL=", 0) == 0)
            add("DIALOG_LC_ALL", e.substr(7));
    return 1;
}

// The order counts: the first step may install a pack, so the toolchain is looked up again before
// the Python search, which can pick the interpreter inside that pack.
static int toolchain_and_python(char* err, size_t err_cap, SetupProgressFn progress, void* user)
{
    if (!host_ensure_toolchain_with_progress(1, nullptr, err, err_cap, progress, user))
        return 0;
    reresolve_toolchain();
    if (!find_python()) {
        cg_copy_trunc(err, err_cap, kNoPython);
        return 0;
    }
    return 1;
}

// Builds nothing itself. It prepares the helper and puts the script's path in out; the build
// starts once this process has ended.
int host_rebuild_game(const char* disc, char* out, size_t out_cap, char* err, size_t err_cap,
                      SetupProgressFn progress, void* user)
{
    (void)disc;
    // Cleared before any check, so a failed call cannot leave the flag of an earlier one standing
    // and make the relaunch hand a program to /bin/sh as a script.
    g_relaunch_is_helper = 0;
    if (!g_ready || g_build_dir.empty()) {
        cg_copy_trunc(err, err_cap, "CMake build environment is not available.");
        return 0;
    }
    if (g_project_root.empty()) {
        cg_copy_trunc(err, err_cap, "Project root is not available.");
        return 0;
    }
    if (!toolchain_and_python(err, err_cap, progress, user))
        return 0;
    cg_report(progress, user, 0.40f, "Scheduling rebuild after exit…");
    if (!write_deferred_rebuild_helper(0, nullptr, err, err_cap))
        return 0;
    // A path that does not fit is an error, because a shortened one would name a different file.
    // The limit in the message is out_cap - 1, since one byte goes to the terminator.
    if (!cg_copy(out, out_cap, g_helper_path.c_str())) {
        std::snprintf(err, err_cap, "Rebuild helper path %s is too long for the launcher (at most %zu bytes).",
                      g_helper_path.c_str(), out_cap ? out_cap - 1 : 0);
        return 0;
    }
    // Set after the last step that can fail, so the flag implies that the script, the lock and the
    // variables are in place.
    g_relaunch_is_helper = 1;
    cg_report(progress, user, 1.0f, "Exiting so the rebuild can run safely…");
    return 1;
}

// Follows the same path as host_rebuild_game, but also needs generated sources and a disc image,
// which the helper passes to the training run.
int host_pgo_optimize(const char* disc, char* out, size_t out_cap, char* err, size_t err_cap,
                      SetupProgressFn progress, void* user)
{
    g_relaunch_is_helper = 0;
    if (!g_ready || g_build_dir.empty()) {
        cg_copy_trunc(err, err_cap, "CMake build environment is not available.");
        return 0;
    }
    // The root has to be known before the sources are probed, as the probe joins its names to it.
    // If no root can be found this test is false, and the check for an empty root below reports
    // the problem.
    if (g_cfg && g_cfg->cmake_target && g_cfg->exe_basename && (!g_project_root.empty() || discover_project_root()) &&
        cg_sources_missing_now()) {
        cg_copy_trunc(err, err_cap,
                      "Generated game C is missing — finish Generate & rebuild in the setup wizard first.");
        return 0;
    }
    // Tested while the launcher can still show the message; after the exit, a bad disc would come
    // to light only in the helper.
    if (!disc || !disc[0] || !is_file(disc)) {
        cg_copy_trunc(err, err_cap, "Select a playable disc image before optimizing FMV.");
        return 0;
    }
    if (g_project_root.empty()) {
        cg_copy_trunc(err, err_cap, "Project root is not available.");
        return 0;
    }
    if (!toolchain_and_python(err, err_cap, progress, user))
        return 0;
    cg_report(progress, user, 0.40f, "Scheduling PGO optimize after exit…");
    if (!write_deferred_rebuild_helper(1, disc, err, err_cap))
        return 0;
    if (!cg_copy(out, out_cap, g_helper_path.c_str())) {
        std::snprintf(err, err_cap, "Rebuild helper path %s is too long for the launcher (at most %zu bytes).",
                      g_helper_path.c_str(), out_cap ? out_cap - 1 : 0);
        return 0;
    }
    g_relaunch_is_helper = 1;
    cg_report(progress, user, 1.0f, "Exiting so PGO train + rebuild can run safely…");
    return 1;
}

// ---------------------------------------------------------------- hand-off

/* A helper that failed with nobody to see it left its message at the end of
 * its log: the next start shows it, once. */
static void show_unseen_helper_failure(void)
{
    const std::string path = join_path(g_project_root, kHelperLogName);
    uint64_t size = 0;
    // The helper makes the log anew at its name: a link found there is not
    // its log, and is neither read nor written through.
    uint8_t* data = platform_read_regular_file_limited(path.c_str(), 16u << 20, &size, nullptr);
    // Having no log is the ordinary case after a start without a rebuild, so nothing is said.
    if (!data)
        return;
    std::string text((const char*)data, (size_t)size);
    std::free(data);
    const std::string marker = std::string(kNotShownYet) + "\n";
    // The length test has to come first: the marker with its newline is 15 bytes, and with a
    // 10-byte log the subtraction would wrap round. A marker followed by further output does not
    // count.
    if (text.size() < marker.size() || text.compare(text.size() - marker.size(), marker.size(), marker) != 0)
        return;
    // The failure block runs from the empty line before it to the marker.
    const size_t end = text.size() - marker.size();
    // fail() prints an empty line first, which makes two newlines in a row. For "ok\n\nBuild
    // failed.\nNot shown yet.\n" the marker starts at 18, the blank is found at 2, and the message
    // is taken from 4 up to 18.
    const size_t blank = text.rfind("\n\n", end);
    // With no blank line in the log, the whole text before the marker becomes the message.
    const size_t from = blank == std::string::npos ? 0 : blank + 2;
    std::string message = text.substr(from, end - from);
    while (!message.empty() && message.back() == '\n')
        message.pop_back();
    launcher_warning(g_display[0] ? g_display : "Rebuild", message.c_str());
    // Replaces the marker with other text, so the next start finds nothing to show. If this write
    // fails, the marker stays and the message appears once more.
    text.replace(end, marker.size(), "Shown at the next launcher start.\n");
    platform_write_report_file(path.c_str(), text.data(), text.size(), 1);
}

// Each early return leaves the later fields of info as the caller set them, so the wizard offers
// just what was found. Besides filling info, it sets the globals that the callbacks work from.
void kestrovan_codegen_host_apply(DudedoLauncherCGameInfo* info, const CodegenHostConfig* cfg)
{
    if (!info || !cfg || !cfg->cmake_target || !cfg->exe_basename)
        return;
    // Clears what an earlier call found, so a failed discovery cannot leave callbacks working on
    // old paths.
    cg_clear_paths();
    cg_set_config(cfg);
    // Stays 0 until both the command script and the configuration file have been found; the
    // rebuild and PGO callbacks refuse to work without it.
    g_ready = 0;
    g_relaunch_is_helper = 0;
    // Read after cg_set_config, because the configuration may give this variable another name.
    const int forced = cg_env_flag(cg_force_setup_env());
    info->setup_host = 1;
    info->bios_selectable = 1;
    if (!discover_project_root()) {
        if (forced)
            info->setup_required = info->generate_required = 1;
        return;
    }
    // What a toolchain install killed mid-way left (a pack can unpack to
    // hundreds of megabytes) goes at the next start.
    host_remove_abandoned_toolchain_staging();
    if (resolve_cli_path(g_project_root.c_str(), g_cli_path)) {
        const char* config = cfg->config_file && cfg->config_file[0] ? cfg->config_file : "game.toml";
        g_game_toml = join_path(g_project_root, config);
        // Emptied when the file is absent, so a g_game_toml with text in it names a file that was
        // there.
        if (!is_file(g_game_toml.c_str())) {
            g_game_toml.clear();
            return;
        }
        g_ready = 1;
        show_unseen_helper_failure();
        reresolve_toolchain();
        // The result is not needed here: a missing interpreter does not close the wizard, since
        // toolchain_and_python searches again once a pack may have been installed.
        find_python();
        info->persist_setup = host_persist_setup;
        info->persist_user = nullptr;
        load_game_toml_disc_roster();
        // info receives a pointer to the static roster, so later changes to the roster show
        // through it. A single disc needs no roster.
        if (g_num_discs > 1) {
            info->discs = g_disc_roster;
            info->disc_count = g_num_discs;
            info->persist_setup_discs = host_persist_setup_discs;
        }
        info->has_generate = 1;
        info->prepare_disc_progress = host_prepare_generate;
        info->generate_title = "Generate BIOS + game C & rebuild";
        info->generate_busy_label = "Generating BIOS + game sources…";
        // Decides between two flows. With a build folder, generation leads on to a rebuild through
        // the helper; without one, sources are generated and the labels tell the user to rebuild
        // by hand.
        if (resolve_build_paths()) {
            info->generate_done_label = "Sources ready — building…";
            info->prepare_label = "Generate & rebuild…";
            info->prepare_hint = cfg->help_rebuild
                                     ? cfg->help_rebuild
                                     : "Uses your disc with the local kestrovan SDK to regenerate generated/, then "
                                       "quits and rebuilds via a helper so the running executable is not in use.";
            info->toolchain_step = 1;
            info->rebuild_game = host_rebuild_game;
            info->build_after_generate = 1;
            info->restart_after_build = 1;
            info->rebuild_busy_label = "Scheduling rebuild…";
            info->rebuild_done_label = "Exiting for rebuild — a helper will finish the build…";
            info->pgo_optimize = host_pgo_optimize;
            info->pgo_busy_label = "Scheduling FMV PGO optimize…";
            info->pgo_done_label = "Exiting for PGO train + rebuild…";
            info->toolchain_is_ready = host_toolchain_is_ready;
            info->ensure_toolchain = host_ensure_toolchain_with_progress;
            info->toolchain_update_available = host_toolchain_update_available;
            info->toolchain_repair_note = host_toolchain_repair_note;
        } else {
            info->generate_done_label = "Sources generated. Rebuild manually, then relaunch.";
            info->prepare_label = "Generate sources…";
            info->prepare_hint = cfg->help_generate_only
                                     ? cfg->help_generate_only
                                     : "Regenerates generated/ with the local kestrovan SDK. Build dir could not be "
                                       "resolved — rebuild manually, then relaunch.";
        }
    }
    if (cg_sources_missing_now() || forced)
        info->setup_required = info->generate_required = 1;
}

// Writes one value beside the executable, in the working folder and in the project root when that
// is known, so a program started from any of these places can find it.
static void write_sidecar_three(const char* exe, const char* name, const char* text)
{
    write_sidecar_near_exe(exe, name, text);
    write_line_file(name, text);
    if (!g_project_root.empty())
        write_line_file(join_path(g_project_root, name).c_str(), text);
}

// Does not return: it ends with status 0 once the successor has started, and with 1 otherwise. The
// sidecar files are written before the spawn so that the successor finds them.
void kestrovan_codegen_host_relaunch_or_exit(const char* disc_path)
{
    const std::string target = g_last_relaunch_exe;
    if (target.empty()) {
        std::fprintf(stderr, "kestrovan-codegen: relaunch requested but no path\n");
        std::fflush(stderr);
        std::exit(1);
    }
    // When the helper is started, target is the script, so the built executable decides where the
    // sidecar files go whenever its path is known.
    const char* exe = g_exe_path.empty() ? target.c_str() : g_exe_path.c_str();
    if (disc_path && disc_path[0])
        write_sidecar_three(exe, "disc.cfg", disc_path);
    std::string bios;
    // Three cases: a wizard choice that still exists is used, an explicit choice of none clears
    // the saved one, and otherwise the saved path is read back.
    if (!g_wizard_bios.empty() && absolutize_existing_file(g_wizard_bios.c_str(), bios)) {
        // chosen in the wizard
    } else if (g_wizard_bios_explicit) {
        bios.clear();
        write_sidecar_three(exe, "bios.cfg", nullptr);
        // With g_exe_path empty, exe above is the relaunch target and may lie in another folder,
        // so the build folder's copy is cleared as well.
        if (!g_build_dir.empty() && g_exe_basename[0])
            write_sidecar_near_exe(join_path(g_build_dir, g_exe_basename).c_str(), "bios.cfg", nullptr);
    } else {
        std::string line;
        // The working folder's file is asked first. The project root's copy is read only when that
        // gives no line.
        bool have = read_line_file("bios.cfg", line);
        if (!have && !g_project_root.empty())
            have = read_line_file(join_path(g_project_root, "bios.cfg").c_str(), line);
        if (!have || !absolutize_existing_file(line.c_str(), bios))
            bios.clear();
    }
    // Writes the absolute form to each place, so a relative path saved earlier does not depend on
    // the folder the next program starts in.
    if (!bios.empty()) {
        g_wizard_bios = bios;
        write_sidecar_three(exe, "bios.cfg", bios.c_str());
    }
    std::vector<const char*> argv;
    std::vector<std::string> extra;
    int new_session = 0;
    if (g_relaunch_is_helper) {
        std::fprintf(stderr, "kestrovan-codegen: starting deferred rebuild helper\n");
        // The script is passed to the shell as an argument, so it needs no execute permission of
        // its own. The pointers borrow from target, which must outlive the spawn.
        argv = {"/bin/sh", target.c_str(), nullptr};
        int n = 0;
        const char* const* env = deferred_rebuild_helper_env(&n);
        for (int i = 0; i < n; i++)
            extra.emplace_back(env[i]);
        new_session = 1;
    } else {
        std::fprintf(stderr, "kestrovan-codegen: relaunching %s\n", target.c_str());
        argv = {target.c_str(), "--launcher", nullptr};
    }
    // std::_Exit skips the stdio buffers, so pending output has to be flushed before it.
    std::fflush(stdout);
    std::fflush(stderr);
    int64_t pid = 0;
    // The helper or the relaunched program takes over: it outlives us.
    if (cg_spawn(argv.data(), g_project_root.empty() ? nullptr : g_project_root.c_str(), -1, -1, new_session, 1, extra,
                 &pid))
        std::_Exit(0);
    std::fprintf(stderr, "kestrovan-codegen: CreateProcess failed\n");
    std::fflush(stderr);
    std::exit(1);
}
