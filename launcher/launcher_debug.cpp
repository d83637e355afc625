// The scripted launcher driver (LNG_SCRIPT) and the PNG capture of the
// launcher window.
#include <GL/gl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <stb/stb_image_write.h>

#include "launcher/launcher_ui.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/sdl_input.h"

// Raised by launcher_debug_init when the script holds at least one command. It stays up after the
// last command, because launcher_debug_step then ends the launcher.
static uint8_t g_active = 0;
static int g_wait_frames = 0;
static int g_cmd_index = 0;
static int g_cmd_count = 0;
// These point into g_script's own buffer, so g_script must not be assigned or resized while a
// script runs.
static const char* g_cmds[64];
// Whole: its "shot:" commands name files, and a cut one names another.
static std::string g_script;

void launcher_debug_init(void)
{
    g_active = 0;
    g_wait_frames = g_cmd_index = g_cmd_count = 0;
    const char* s = platform_env_get("LNG_SCRIPT");
    if (!s || !*s)
        return;
    g_script = s;
    char* save = nullptr;
    // strtok_r cuts g_script in place by writing terminators over the semicolons. "view:settings;
    // wait:10;;quit" gives three commands, as empty pieces and leading spaces are dropped.
    // Trailing spaces stay part of the command.
    for (char* piece = strtok_r(g_script.data(), ";", &save); piece; piece = strtok_r(nullptr, ";", &save)) {
        while (*piece == ' ')
            piece++;
        if (!*piece)
            continue;
        // The table is full: the 65th command and those after it are dropped, and the printed
        // count is that of the kept ones.
        if (g_cmd_count == 64)
            break;
        g_cmds[g_cmd_count++] = piece;
    }
    if (g_cmd_count > 0) {
        g_active = 1;
        std::fprintf(stderr, "[dbg] script: %d commands\n", g_cmd_count);
    }
}

int32_t launcher_debug_active(void) { return g_active; }
// A scripted run counts each frame as 1/60 s whatever the clock says; 0 tells the caller that no
// script sets the pace.
float launcher_debug_frame_seconds(void) { return g_active ? 1.0f / 60.0f : 0.0f; }
int32_t launcher_debug_command_count(void) { return g_cmd_count; }
int32_t launcher_debug_next_index(void) { return g_cmd_index; }

// Writes *arg on a match alone, so the else-if chain in run_command can share one variable.
static bool starts(const char* s, const char* prefix, const char** arg)
{
    const size_t n = std::strlen(prefix);
    if (std::strncmp(s, prefix, n) != 0)
        return false;
    *arg = s + n;
    return true;
}

// Queues a press and its release together; they take effect when the event loop next reads the
// queue. Without a window the events carry window ID 0.
static void push_key(SDL_Keycode key, SDL_Window* window)
{
    SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = SDL_EVENT_KEY_DOWN;
    e.key.windowID = window ? SDL_GetWindowID(window) : 0;
    e.key.key = key;
    e.key.scancode = SDL_GetScancodeFromKey(key, nullptr);
    e.key.down = true;
    SDL_PushEvent(&e);
    e.type = SDL_EVENT_KEY_UP;
    e.key.down = false;
    SDL_PushEvent(&e);
}

// The real pointer is moved as well as the queued motion, so code that asks SDL for the position
// agrees with the events. Motion comes before the press so the widget under the point is hovered
// first. p and its window are used unchecked; run_command tests both.
void launcher_push_click(LauncherPlatform* p, float x, float y)
{
    SDL_WarpMouseInWindow(p->window, x, y);
    const SDL_WindowID id = SDL_GetWindowID(p->window);
    SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = SDL_EVENT_MOUSE_MOTION;
    e.motion.windowID = id;
    e.motion.x = x;
    e.motion.y = y;
    SDL_PushEvent(&e);
    // SDL_Event is a union, so bytes left from the motion would show up in the button fields.
    std::memset(&e, 0, sizeof e);
    e.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
    e.button.windowID = id;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.down = true;
    e.button.clicks = 1;
    e.button.x = x;
    e.button.y = y;
    SDL_PushEvent(&e);
    e.type = SDL_EVENT_MOUSE_BUTTON_UP;
    e.button.down = false;
    SDL_PushEvent(&e);
}

// m must not be null, which launcher_debug_step ensures, while p may be: commands that need the
// window test it and otherwise do nothing. Numbers read with atoi become 0 when the text is not a
// number.
static void run_command(LauncherPlatform* p, LauncherModel* m, const char* cmd)
{
    const char* arg = nullptr;
    if (starts(cmd, "view:", &arg)) {
        static const struct {
            const char* name;
            uint32_t view;
        } kViews[] = {{"dashboard", 0}, {"settings", 1}, {"controller", 2}, {"assist_tools", 5}, {"credits", 6}};
        // A name missing from the table matches nothing and leaves the view as it is, without a
        // message.
        for (const auto& v : kViews)
            if (!std::strcmp(arg, v.name))
                launcher_model_set_view(m, v.view);
    } else if (starts(cmd, "player:", &arg)) {
        // Held to 0..7: "player:12" selects 7 and "player:-3" selects 0.
        int n = std::atoi(arg);
        m->selected_player = n < 0 ? 0 : (n > 7 ? 7 : n);
    } else if (starts(cmd, "capbtn:", &arg)) {
        launcher_model_begin_capture(m, std::atoi(arg));
    } else if (starts(cmd, "caphk:", &arg)) {
        launcher_model_begin_hk_capture(m, std::atoi(arg));
    } else if (starts(cmd, "size:", &arg)) {
        int w = 0, h = 0;
        // Both numbers must be read: "size:1280x720" resizes, "size:1280" is ignored.
        if (std::sscanf(arg, "%dx%d", &w, &h) == 2 && w > 0 && h > 0 && p && p->window) {
            SDL_SetWindowSize(p->window, w, h);
            launcher_platform_refresh_metrics(p);
        }
    } else if (starts(cmd, "click:", &arg)) {
        float x = 0, y = 0;
        if (std::sscanf(arg, "%f,%f", &x, &y) == 2 && p && p->window) {
            launcher_push_click(p, x, y);
        }
    } else if (starts(cmd, "key:", &arg)) {
        // SDL answers 0 for a name it does not know; that is reported and nothing is queued.
        const SDL_Keycode key = !std::strcmp(arg, "escape") ? SDLK_ESCAPE : SDL_GetKeyFromName(arg);
        if (!key)
            std::fprintf(stderr, "[dbg] unknown key: %s\n", arg);
        else
            push_key(key, p ? p->window : nullptr);
    } else if (starts(cmd, "wait:", &arg)) {
        // After "wait:3" the next three steps only count down and the fourth runs the next
        // command. Zero or less does not wait.
        g_wait_frames = std::atoi(arg);
    } else if (starts(cmd, "shot:", &arg)) {
        if (p && p->pixel_width > 0 && p->pixel_height > 0)
            launcher_capture_png(arg, p->pixel_width, p->pixel_height);
    } else if (!std::strcmp(cmd, "quit")) {
        m->exit_action = LAUNCHER_EXIT_QUIT;
    } else {
        std::fprintf(stderr, "[dbg] unknown command: %s\n", cmd);
    }
}

// Runs at most one command per call, so the launcher can draw and handle queued input between two
// commands. Once exit_action is set, further calls do nothing.
void launcher_debug_step(LauncherPlatform* p, LauncherModel* m)
{
    if (!g_active || !m || m->exit_action != LAUNCHER_EXIT_RUNNING)
        return;
    // Tested before the end of the script, so a closing "wait:" still holds the launcher open for
    // its frames.
    if (g_wait_frames > 0) {
        g_wait_frames--;
        return;
    }
    // A script that ends without "quit" quits here.
    if (g_cmd_index >= g_cmd_count) {
        m->exit_action = LAUNCHER_EXIT_QUIT;
        return;
    }
    // The index moves on before the command runs, so launcher_debug_next_index already names the
    // following one.
    run_command(p, m, g_cmds[g_cmd_index++]);
}

// Receives the encoded PNG from stb; ctx is the vector to grow. Appending keeps the result right
// in however many pieces the data comes.
static void append_bytes(void* ctx, void* data, int size)
{
    auto* out = static_cast<std::vector<unsigned char>*>(ctx);
    if (size > 0)
        out->insert(out->end(), (const unsigned char*)data, (const unsigned char*)data + size);
}

using PfnPixelStorei = void (*)(GLenum, GLint);
using PfnReadPixels = void (*)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*);

// Reads the current GL context's framebuffer, so it must run on the thread where that context is
// current. Answers 1 once the file is written, else 0.
int32_t launcher_capture_png(const char* path, int width, int height)
{
    if (width <= 0 || height <= 0)
        return 0;
    const char* shown = path ? path : "";
    auto store = (PfnPixelStorei)SDL_GL_GetProcAddress("glPixelStorei");
    auto read = (PfnReadPixels)SDL_GL_GetProcAddress("glReadPixels");
    const size_t row = (size_t)width * 3;
    std::vector<unsigned char> px;
    std::vector<unsigned char> png;
    bool ok = path && *path && store && read && SDL_GL_GetCurrentContext();
    if (ok) {
        px.resize(row * (size_t)height);
        // GL pads each row to 4 bytes by default. At width 5 a row is 15 bytes but would take 16,
        // which would skew the picture and run past px.
        store(GL_PACK_ALIGNMENT, 1);
        read(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, px.data());
        std::vector<unsigned char> line(row);
        // GL hands over the bottom row first and PNG wants the top one first, so rows are swapped
        // in pairs. With height 5, rows 0 and 4 then 1 and 3 change places and row 2 stays.
        for (int y = 0; y < height / 2; y++) {
            unsigned char* a = px.data() + row * (size_t)y;
            unsigned char* b = px.data() + row * (size_t)(height - 1 - y);
            std::memcpy(line.data(), a, row);
            std::memcpy(a, b, row);
            std::memcpy(b, line.data(), row);
        }
        ok = stbi_write_png_to_func(append_bytes, &png, width, height, 3, px.data(), (int)row) != 0 && !png.empty();
    }
    // The picture goes to a temporary file that is checked at every write
    // and at its close before it replaces the target.
    if (ok)
        ok = platform_write_file_atomic(path, png.data(), png.size()) == 0;
    if (!ok) {
        std::fprintf(stderr, "[dbg] shot FAILED -> %s\n", shown);
        return 0;
    }
    std::fprintf(stderr, "[dbg] shot -> %s (%dx%d)\n", shown, width, height);
    return 1;
}
