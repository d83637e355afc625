/* The OpenGL context, its programs and render targets, the internal scale,
 * the swap interval, shutdown, and the backend table. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu_sw_renderer.h"
#include "host/netplay.h"
#include "renderers/gl_internal.h"
#include "renderers/gl_shaders.h"

namespace glr {

// Each list applies the macro once per GL function, which defines a null pointer with the prefix
// p_. load_entry_points walks the same lists, so a function added to one of them is both defined
// and loaded.
#define KV_GL_DEFINE(type, name) type p_##name = nullptr;
KV_GL_REQUIRED(KV_GL_DEFINE)
KV_GL_BASE(KV_GL_DEFINE)
KV_GL_OPTIONAL(KV_GL_DEFINE)
#undef KV_GL_DEFINE

SDL_Window* s_win = nullptr;
// Null while there is no context; shutdown and the swap interval setter test it before calling
// SDL.
SDL_GLContext s_ctx = nullptr;
// Set to 1 as the last step of a successful init. While it is 0, fills and copies go to the
// software renderer alone and the flushes return early.
int32_t s_raster_ok = 0;
// Borrowed from the caller of glb_init: 1024 x 512 halfwords, read and written here but never
// freed.
uint16_t* s_vram = nullptr;
// The scale asked for and the scale the targets were built with. They can differ until the next
// context is created, since build_pipeline is where the first is copied to the second.
int32_t s_req_scale = 1, s_scale = 1;
int32_t s_swap_interval = 1;
int32_t s_tex_filter = 0;
// Conversion buffer for uploads, owned here: allocated in build_pipeline, freed at shutdown or
// when init fails.
uint32_t* s_conv = nullptr;
// The high-resolution target: 1024 x 512 times the scale, with a depth-stencil buffer whose
// stencil holds the mask bits.
GLuint s_hr_tex, s_hr_rb, s_hr_fbo;
// Same size as the high-resolution target, and holds the source pixels while glb_copy_rect draws.
GLuint s_scratch_tex, s_scratch_fbo;
// Native-size RGBA texture that CPU pixels pass through on their way to the high-resolution
// target.
GLuint s_up_tex;
// The native 16-bit copy of VRAM; its framebuffer is the target of packs and the source of
// read-backs.
GLuint s_raw_tex, s_raw_fbo;
GLuint s_present_tex;
GLuint s_interp_tex[2];
GLuint s_geo_vao, s_geo_vbo, s_tex_vao, s_tex_vbo, s_blit_vao, s_blit_vbo, s_empty_vao, s_present_vao;
GLuint s_present_prog, s_interp_prog, s_geo_prog, s_tex_prog, s_blit_prog, s_pack_prog;

// GL ignores a uniform call with location -1, so a uniform that a shader does not use needs no
// special case.
GLint s_present_uTex = -1, s_present_uUvRect = -1, s_present_uTexSize = -1, s_present_uSharpScale = -1,
      s_present_uSharp = -1;
GLint s_interp_uPrev = -1, s_interp_uCurr = -1, s_interp_uAlpha = -1, s_interp_uUvRect = -1,
      s_interp_uBlendMode = -1;
GLint s_uVram = -1, s_uSemipass = -1, s_uSemimode = -1, s_uTwin = -1, s_uMaskset = -1, s_uFilter = -1;
GLint s_tex_uXoff = -1, s_tex_uXhalf = -1, s_tex_uXscale = -1, s_tex_uXcenter = -1, s_tex_uShift = -1;
GLint s_blit_uSrc = -1, s_blit_uStpPass = -1, s_blit_uMaskset = -1, s_blit_uSrcDiv = -1, s_blit_uSrcOff = -1,
      s_blit_uShift = -1;
GLint s_pack_uHr = -1, s_pack_uScale = -1;
GLint s_geo_uXoff = -1, s_geo_uXhalf = -1, s_geo_uXscale = -1, s_geo_uXcenter = -1, s_geo_uShift = -1;

uint64_t s_draw_calls = 0;

} // namespace glr

using namespace glr;

static int32_t s_fault = GL_FAULT_NONE;
static char s_fault_entry[64];

// Must be called before gl_renderer_init_context to have an effect, and the fault stays set until
// another call replaces it. The name is copied, cut at 63 characters; null becomes an empty name.
void gl_renderer_test_inject_fault(int32_t fault, const char* entry_point)
{
    s_fault = fault;
    std::snprintf(s_fault_entry, sizeof s_fault_entry, "%s", entry_point ? entry_point : "");
}

// An injected entry-point fault makes the one chosen name look absent; the others are looked up as
// usual.
static SDL_FunctionPointer load_entry(const char* name)
{
    if (s_fault == GL_FAULT_ENTRY_POINT && std::strcmp(name, s_fault_entry) == 0)
        return nullptr;
    return SDL_GL_GetProcAddress(name);
}

static int load_entry_points(void)
{
    // A missing function clears ok without stopping the walk. Optional ones do not touch ok, so
    // their pointers may be null and need a test before use.
    int ok = 1;
#define KV_GL_LOAD(type, name)                                                                                        \
    p_##name = (type)load_entry(#name);                                                                               \
    ok &= p_##name != nullptr;
    KV_GL_REQUIRED(KV_GL_LOAD)
    KV_GL_BASE(KV_GL_LOAD)
#undef KV_GL_LOAD
#define KV_GL_LOAD_OPTIONAL(type, name) p_##name = (type)load_entry(#name);
    KV_GL_OPTIONAL(KV_GL_LOAD_OPTIONAL)
#undef KV_GL_LOAD_OPTIONAL
    return ok;
}

/* Prints at most 1024 bytes of a shader's or program's info log. */
static void report_info_log(const char* format, GLuint object, PFNGLGETSHADERINFOLOGPROC get_log)
{
    char log[1024];
    GLsizei n = 0;
    get_log(object, (GLsizei)sizeof log, &n, log);
    // n does not count the terminator. If the driver reports no text or a length outside the
    // buffer, an empty string is printed.
    log[n > 0 && n < (GLsizei)sizeof log ? n : 0] = '\0';
    std::printf(format, log);
    std::fflush(stdout);
}

static std::string (*s_edit_program)(const char* text) = nullptr;

void gl_renderer_test_edit_programs(std::string (*edit)(const char* text)) { s_edit_program = edit; }

/* Set when the context takes GLSL 4.00: the programs are then built as
 * 4.00, where the span arithmetic is marked precise and no driver may fuse
 * its multiplies and adds (they are written for 3.30, which has no such
 * mark). */
static int s_glsl_400 = 0;

// Returns 0 after printing the log if the source does not compile; the shader object is then
// already deleted and the caller has nothing to free.
static GLuint compile_shader(GLenum stage, const char* source)
{
    const GLuint sh = p_glCreateShader(stage);
    std::string edited;
    // The match covers the 13 characters of the version line, newline included, and leaves out the
    // terminator. A source that starts in another way is compiled as written.
    static const char k330[] = "#version 330\n";
    if (s_glsl_400 && std::strncmp(source, k330, sizeof k330 - 1) == 0) {
        edited = std::string("#version 400\n") + (source + sizeof k330 - 1);
        source = edited.c_str();
    }
    if (s_edit_program) {
        // source may point into edited at this moment. That works because the function returns a
        // new string before the assignment replaces the old text.
        edited = s_edit_program(source);
        source = edited.c_str();
    }
    p_glShaderSource(sh, 1, &source, nullptr);
    p_glCompileShader(sh);
    GLint ok = 0;
    p_glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        report_info_log("kestrovan: GL shader compile failed: %s\n", sh, p_glGetShaderInfoLog);
        p_glDeleteShader(sh);
        return 0;
    }
    return sh;
}

// Returns a linked program or 0. The two shaders belong to this function and are deleted on each
// path once they exist.
static GLuint build_program_ex(const char* vs_src, const char* fs_src, int dual)
{
    const GLuint vs = compile_shader(GL_VERTEX_SHADER, vs_src);
    if (!vs)
        return 0;
    const GLuint fs = compile_shader(GL_FRAGMENT_SHADER, fs_src);
    if (!fs) {
        p_glDeleteShader(vs);
        return 0;
    }
    const GLuint prog = p_glCreateProgram();
    p_glAttachShader(prog, vs);
    p_glAttachShader(prog, fs);
    // Both outputs go to colour buffer 0, the second as the extra blending source. Such bindings
    // take effect at link time, so they must come before glLinkProgram.
    if (dual) {
        p_glBindFragDataLocationIndexed(prog, 0, 0, "frag");
        p_glBindFragDataLocationIndexed(prog, 0, 1, "blend_factor");
    }
    p_glLinkProgram(prog);
    // Attached shaders are merely marked for deletion and go away with the program, so this may
    // happen before the link status is read.
    p_glDeleteShader(vs);
    p_glDeleteShader(fs);
    GLint ok = 0;
    p_glGetProgramiv(prog, GL_LINK_STATUS, &ok);
    if (!ok) {
        report_info_log("kestrovan: GL program link failed: %s\n", prog, p_glGetProgramInfoLog);
        return 0;
    }
    return prog;
}

// A renderbuffer of 0 means no depth-stencil attachment. The status has to be read while the
// framebuffer is still bound; afterwards the default one is bound again, on failure too.
int glr::make_fbo(GLuint* fbo, GLuint tex, GLuint rb)
{
    p_glGenFramebuffers(1, fbo);
    p_glBindFramebuffer(GL_FRAMEBUFFER, *fbo);
    p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    if (rb)
        p_glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, rb);
    const GLenum status = p_glCheckFramebufferStatus(GL_FRAMEBUFFER);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        std::printf("kestrovan: GL FBO incomplete (0x%X)\n", (unsigned)status);
        std::fflush(stdout);
        return 0;
    }
    return 1;
}

// With with_storage at 0 the texture has a name and parameters but no image, so it cannot complete
// a framebuffer. The presentation textures start this way.
GLuint glr::make_texture(int32_t w, int32_t h, GLint internal, GLenum format, GLenum type, int with_storage)
{
    GLuint t = 0;
    p_glGenTextures(1, &t);
    p_glBindTexture(GL_TEXTURE_2D, t);
    // GL's default minification filter expects mipmaps, which these textures do not have, and
    // integer textures such as s_raw_tex can be sampled with nearest filtering only.
    p_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    p_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    p_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    p_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    if (with_storage)
        p_glTexImage2D(GL_TEXTURE_2D, 0, internal, w, h, 0, format, type, nullptr);
    p_glBindTexture(GL_TEXTURE_2D, 0);
    return t;
}

// Describes one interleaved vertex of floats, where sizes[i] is the number of floats at attribute
// location i. The buffer gets no storage here.
static void make_layout(GLuint* vao, GLuint* vbo, const int* sizes, int n)
{
    int stride = 0;
    for (int i = 0; i < n; i++)
        stride += sizes[i];
    p_glGenVertexArrays(1, vao);
    p_glGenBuffers(1, vbo);
    p_glBindVertexArray(*vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, *vbo);
    int off = 0;
    for (int i = 0; i < n; i++) {
        p_glEnableVertexAttribArray((GLuint)i);
        // Stride and offset are in bytes, four to a float: {2, 4, 4, 4, 3} makes 17 floats, a
        // stride of 68, and puts location 2 at byte 24.
        p_glVertexAttribPointer((GLuint)i, sizes[i], GL_FLOAT, GL_FALSE, stride * 4, (const void*)(intptr_t)(off * 4));
        off += sizes[i];
    }
    p_glBindVertexArray(0);
    p_glBindBuffer(GL_ARRAY_BUFFER, 0);
}

// Leaves prog current on return; build_pipeline relies on this when it sets s_uVram right after
// the second call.
static void set_remap_defaults(GLuint prog, GLint xoff, GLint xhalf, GLint xscale, GLint xcenter, GLint shift)
{
    p_glUseProgram(prog);
    p_glUniform1f(xscale, 1.0f);
    p_glUniform1f(xcenter, 0.0f);
    p_glUniform1f(xoff, 0.0f);
    p_glUniform1f(xhalf, 512.0f);
    /* Pixel centres land exactly on the target pixel's corner: the edge
     * rule of the rasterizer then covers left and top edges and leaves
     * right and bottom ones, as the console does. */
    p_glUniform1f(shift, 0.5f / (float)s_scale);
}

static void apply_swap_interval(void)
{
    // A negative interval asks for adaptive sync, which a driver may refuse. Plain sync then takes
    // its place and is remembered, so later calls do not ask again. A refused value of 0 or more
    // is left as it is.
    if (!SDL_GL_SetSwapInterval(s_swap_interval) && s_swap_interval < 0) {
        SDL_GL_SetSwapInterval(1);
        s_swap_interval = 1;
    }
}

/* Everything after the context is current; 0 at the first failure. */
static int build_pipeline(void)
{
    if (!load_entry_points())
        return 0;

    s_present_tex = make_texture(1, 1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 0);
    s_present_prog = build_program_ex(kv_glsl_present_vert, kv_glsl_present_frag, 0);
    s_interp_prog = build_program_ex(kv_glsl_present_vert, kv_glsl_interp_frag, 0);
    if (!s_present_prog || !s_interp_prog)
        return 0;
    s_present_uTex = p_glGetUniformLocation(s_present_prog, "u_tex");
    s_present_uUvRect = p_glGetUniformLocation(s_present_prog, "u_uv_rect");
    s_present_uTexSize = p_glGetUniformLocation(s_present_prog, "u_tex_size");
    s_present_uSharpScale = p_glGetUniformLocation(s_present_prog, "u_sharp_scale");
    s_present_uSharp = p_glGetUniformLocation(s_present_prog, "u_sharp");
    s_interp_uPrev = p_glGetUniformLocation(s_interp_prog, "u_prev");
    s_interp_uCurr = p_glGetUniformLocation(s_interp_prog, "u_curr");
    s_interp_uAlpha = p_glGetUniformLocation(s_interp_prog, "u_alpha");
    s_interp_uUvRect = p_glGetUniformLocation(s_interp_prog, "u_uv_rect");
    s_interp_uBlendMode = p_glGetUniformLocation(s_interp_prog, "u_blend_mode");
    p_glGenVertexArrays(1, &s_present_vao);
    for (GLuint& t : s_interp_tex)
        t = make_texture(1, 1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 0);

    // The requested scale is fixed here for the life of the context, since the targets and the
    // shift uniforms below are sized by it.
    s_scale = s_req_scale;
    const int32_t S = s_scale;

    // The injected shader faults replace this one source: the first calls an undefined function
    // and fails to compile, the second compiles but fails to link.
    const char* geo_fs = kv_glsl_geo_frag;
    if (s_fault == GL_FAULT_COMPILE)
        geo_fs = "#version 330\nout vec4 frag;\nvoid main() { frag = kv_no_such_function(); }\n";
    else if (s_fault == GL_FAULT_LINK) /* u_shift is a float in the vertex stage */
        geo_fs = "#version 330\nuniform int u_shift;\nout vec4 frag;\nvoid main() { frag = vec4(float(u_shift)); }\n";
    s_geo_prog = build_program_ex(kv_glsl_geo_vert, geo_fs, 0);
    // The textured program is the one built with two outputs, the colour and its blend factor.
    s_tex_prog = build_program_ex(kv_glsl_tex_vert, kv_glsl_tex_frag, 1);
    s_blit_prog = build_program_ex(kv_glsl_blit_vert, kv_glsl_blit_frag, 0);
    s_pack_prog = build_program_ex(kv_glsl_fullscreen_vert, kv_glsl_pack_frag, 0);
    if (!s_geo_prog || !s_tex_prog || !s_blit_prog || !s_pack_prog)
        return 0;

    // Room for the largest rectangle, the whole VRAM: 1024 x 512 x 4 bytes, or 2 MiB. If a later
    // step fails, gl_renderer_init_context frees it.
    s_conv = (uint32_t*)std::malloc(1024u * 512u * sizeof(uint32_t));
    if (!s_conv)
        return 0;

    // At scale 4 this is 4096 x 2048, or 32 MiB of colour, and the scratch texture takes as much
    // again.
    s_hr_tex = make_texture(1024 * S, 512 * S, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    // The framebuffer fault leaves out this texture's storage, so its make_fbo call below reports
    // an incomplete framebuffer.
    s_scratch_tex = make_texture(1024 * S, 512 * S, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, s_fault != GL_FAULT_FBO);
    s_up_tex = make_texture(1024, 512, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    s_raw_tex = make_texture(1024, 512, GL_R16UI, GL_RED_INTEGER, GL_UNSIGNED_SHORT, 1);
    /* One texel written into each upload target makes the driver allocate
     * them now rather than at the first upload. */
    const uint32_t zero32 = 0;
    const uint16_t zero16 = 0;
    p_glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    p_glBindTexture(GL_TEXTURE_2D, s_up_tex);
    p_glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &zero32);
    p_glBindTexture(GL_TEXTURE_2D, s_raw_tex);
    p_glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT, &zero16);
    p_glBindTexture(GL_TEXTURE_2D, 0);
    // Waits for the driver, so the cost of these allocations falls into init and not into the
    // first frames.
    p_glFinish();
    p_glGenRenderbuffers(1, &s_hr_rb);
    p_glBindRenderbuffer(GL_RENDERBUFFER, s_hr_rb);
    p_glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, 1024 * S, 512 * S);
    p_glBindRenderbuffer(GL_RENDERBUFFER, 0);
    // Only the high-resolution target gets the stencil: the scratch copy receives colour alone,
    // and the 16-bit texture keeps the mask bit in its halfwords.
    if (!make_fbo(&s_hr_fbo, s_hr_tex, s_hr_rb) || !make_fbo(&s_raw_fbo, s_raw_tex, 0) ||
        !make_fbo(&s_scratch_fbo, s_scratch_tex, 0))
        return 0;

    s_uVram = p_glGetUniformLocation(s_tex_prog, "u_vram");
    s_uSemipass = p_glGetUniformLocation(s_tex_prog, "u_semipass");
    s_uSemimode = p_glGetUniformLocation(s_tex_prog, "u_semimode");
    s_uTwin = p_glGetUniformLocation(s_tex_prog, "u_twin");
    s_uMaskset = p_glGetUniformLocation(s_tex_prog, "u_maskset");
    s_uFilter = p_glGetUniformLocation(s_tex_prog, "u_filter");
    s_tex_uXoff = p_glGetUniformLocation(s_tex_prog, "u_xoff");
    s_tex_uXhalf = p_glGetUniformLocation(s_tex_prog, "u_xhalf");
    s_tex_uXscale = p_glGetUniformLocation(s_tex_prog, "u_xscale");
    s_tex_uXcenter = p_glGetUniformLocation(s_tex_prog, "u_xcenter");
    s_tex_uShift = p_glGetUniformLocation(s_tex_prog, "u_shift");
    s_blit_uSrc = p_glGetUniformLocation(s_blit_prog, "u_src");
    s_blit_uStpPass = p_glGetUniformLocation(s_blit_prog, "u_stp_pass");
    s_blit_uMaskset = p_glGetUniformLocation(s_blit_prog, "u_maskset");
    s_blit_uSrcDiv = p_glGetUniformLocation(s_blit_prog, "u_src_div");
    s_blit_uSrcOff = p_glGetUniformLocation(s_blit_prog, "u_src_off");
    s_blit_uShift = p_glGetUniformLocation(s_blit_prog, "u_shift");
    s_pack_uHr = p_glGetUniformLocation(s_pack_prog, "u_hr");
    s_pack_uScale = p_glGetUniformLocation(s_pack_prog, "u_scale");
    s_geo_uXoff = p_glGetUniformLocation(s_geo_prog, "u_xoff");
    s_geo_uXhalf = p_glGetUniformLocation(s_geo_prog, "u_xhalf");
    s_geo_uXscale = p_glGetUniformLocation(s_geo_prog, "u_xscale");
    s_geo_uXcenter = p_glGetUniformLocation(s_geo_prog, "u_xcenter");
    s_geo_uShift = p_glGetUniformLocation(s_geo_prog, "u_shift");

    set_remap_defaults(s_geo_prog, s_geo_uXoff, s_geo_uXhalf, s_geo_uXscale, s_geo_uXcenter, s_geo_uShift);
    set_remap_defaults(s_tex_prog, s_tex_uXoff, s_tex_uXhalf, s_tex_uXscale, s_tex_uXcenter, s_tex_uShift);
    // The textured program is still current from the call above, and this uniform belongs to it.
    p_glUniform1i(s_uVram, 0);
    p_glUseProgram(s_blit_prog);
    // One 64th less than the other programs get: 0.484375 at scale 1, 0.109375 at scale 4.
    p_glUniform1f(s_blit_uShift, 0.5f / (float)S - 0.015625f);
    p_glUniform1i(s_blit_uSrc, 0);
    p_glUseProgram(s_pack_prog);
    // Texture unit 0, the unit that pack_flush makes active before it binds the high-resolution
    // texture.
    p_glUniform1i(s_pack_uHr, 0);
    p_glUseProgram(0);

    // Floats per attribute, in location order: 17 for the geometry layout, 37 for the textured
    // one. The vertex shaders and the code that fills the buffers must agree with these lists, and
    // the counts passed below must match their lengths.
    static const int k_geo[] = {2, 4, 4, 4, 3};
    static const int k_tex[] = {2, 2, 4, 2, 2, 1, 1, 4, 1, 1, 4, 4, 3, 3, 3};
    static const int k_blit[] = {2};
    make_layout(&s_geo_vao, &s_geo_vbo, k_geo, 5);
    make_layout(&s_tex_vao, &s_tex_vbo, k_tex, 15);
    make_layout(&s_blit_vao, &s_blit_vbo, k_blit, 1);
    // Drawing without vertex data still needs a vertex array object bound in a core profile;
    // pack_flush uses this one.
    p_glGenVertexArrays(1, &s_empty_vao);

    // Storage made without data has undefined contents, so colour and stencil start at 0. The
    // scissor test is turned off because it would limit the clear.
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
    p_glDisable(GL_SCISSOR_TEST);
    p_glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    p_glClearStencil(0);
    p_glStencilMask(0xFF);
    p_glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return 1;
}

int32_t gl_renderer_init_context(SDL_Window* window)
{
    s_win = window;
    // SDL reads these attributes when it creates the context, so they have to be set before that
    // call.
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    s_ctx = SDL_GL_CreateContext(window);
    if (!s_ctx) {
        std::printf("kestrovan: GL context creation failed (%s)\n", SDL_GetError());
        std::fflush(stdout);
        return 0;
    }
    if (!SDL_GL_MakeCurrent(window, s_ctx)) {
        std::printf("kestrovan: MakeCurrent failed (%s)\n", SDL_GetError());
        std::fflush(stdout);
        SDL_GL_DestroyContext(s_ctx);
        s_ctx = nullptr;
        return 0;
    }
    // The swap interval applies to the current context, hence after SDL_GL_MakeCurrent; a value
    // set before the context existed takes effect here.
    apply_swap_interval();
    /* glGetString and the capability switches are needed before the loader
     * runs; every context has them. */
    p_glGetString = (PFNGLGETSTRINGPROC)SDL_GL_GetProcAddress("glGetString");
    p_glDisable = (PFNGLDISABLEPROC)SDL_GL_GetProcAddress("glDisable");
    if (p_glDisable) {
        p_glDisable(GL_DEPTH_TEST);
        p_glDisable(GL_CULL_FACE);
    }
    const GLubyte* version = p_glGetString ? p_glGetString(GL_VERSION) : nullptr;
    std::printf("kestrovan: OpenGL context created (%s)\n", version ? (const char*)version : "?");
    // atoi stops at the first character that is not a digit, so "4.6.0" gives 4 and text that
    // starts with a letter gives 0. This has to be known before build_pipeline compiles the first
    // shader.
    s_glsl_400 = version && std::atoi((const char*)version) >= 4;

    // Destroying the context frees the GL objects made so far, whichever step failed, so s_conv is
    // all that has to be released by hand. The return value of 0 tells the caller that there is no
    // GL pipeline.
    if (!build_pipeline()) {
        std::printf("kestrovan: GL pipeline init failed \xE2\x80\x94 falling back to software renderer\n");
        std::fflush(stdout);
        SDL_GL_MakeCurrent(window, nullptr);
        SDL_GL_DestroyContext(s_ctx);
        s_ctx = nullptr;
        s_raster_ok = 0;
        std::free(s_conv);
        s_conv = nullptr;
        return 0;
    }
    draw_state_reset();
    coherence_reset();
    present_reset();
    interp_build();
    // Set after the resets, so a flush cannot draw while the draw, coherence and present states
    // are still being prepared.
    s_raster_ok = 1;
    if (s_cpu_auth_dual)
        std::printf("kestrovan: GL GPU pipeline ready (dual-raster, internal scale %dx, SW@1x authority, no FBO "
                    "readback)\n",
                    s_scale);
    else
        std::printf("kestrovan: GL GPU pipeline ready (internal scale %dx, mask-bit stencil, texture window, GPU "
                    "copy/upload)\n",
                    s_scale);
    std::fflush(stdout);
    return 1;
}

void gl_renderer_shutdown(void)
{
    if (s_ctx) {
        // The GPU may hold the sole copy of recent drawing, so it is read back while the context
        // still exists. In dual mode and netplay the CPU VRAM already counts as complete and the
        // flag is just dropped.
        if (s_raster_ok && s_gpu_dirty) {
            if (s_cpu_auth_dual || psx_netplay_active())
                s_gpu_dirty = 0;
            else
                ensure_cpu();
        }
        SDL_GL_MakeCurrent(s_win, nullptr);
        SDL_GL_DestroyContext(s_ctx);
        s_ctx = nullptr;
    }
    // From here on the steps also run when no context was ever made; freeing a null s_conv does
    // nothing.
    present_shutdown();
    interp_shutdown();
    wide_reset();
    std::free(s_conv);
    s_conv = nullptr;
    s_raster_ok = 0;
    depth24_policy_off();
}

// Without a context the value is just stored, and gl_renderer_init_context applies it later.
void gl_renderer_set_swap_interval(int32_t interval)
{
    s_swap_interval = interval;
    if (s_ctx)
        apply_swap_interval();
}

void glb_init(uint16_t* vram)
{
    s_vram = vram;
    sw_renderer_init(vram);
    /* The filter is a setting, not GPU state: both copies keep drawing
     * with the same one. */
    sw_set_texture_filter(s_tex_filter);
    /* A GPU reset keeps VRAM, and the GPU copies may hold drawing the CPU
     * VRAM lacks: primitives already queued are drawn, and nothing is
     * restaged over them. A machine state that replaces VRAM restages
     * through gl_renderer_restage_vram_after_savestate. */
    if (s_raster_ok)
        flush_batches();
    // Comes after the flush, so primitives already queued are drawn before the draw state they
    // were queued under is reset.
    draw_state_reset();
}

void glb_set_scale(int32_t scale)
{
    // Limits the request to 1 to 4: 0 and negative values become 1, 5 and above become 4. The
    // targets in use keep their size until a new context is built.
    s_req_scale = scale <= 0 ? 1 : (scale >= 5 ? 4 : scale);
    // The software renderer stays at native size whatever is requested, since the upload and
    // read-back paths work on native halfwords.
    sw_renderer_set_scale(1);
}

// Reports the scale the targets were built with, which can differ from the last one requested.
int32_t glb_scale(void) { return s_scale; }

void glb_set_texture_filter(int32_t on)
{
    // Kept here as 0 or 1 so that glb_init can hand it to the software renderer again after
    // initialising it.
    s_tex_filter = on != 0;
    sw_set_texture_filter(on);
}

int32_t glb_texture_filter(void) { return s_tex_filter; }

// The entries are matched to the members of GrBackend by position, so their order must follow its
// declaration. The compiler catches a swap only if the signatures differ: glb_render_display and
// glb_render_display_hires, for instance, could change places unnoticed.
const GrBackend GL_BACKEND = {
    "opengl",
    glb_init,
    glb_set_scale,
    glb_scale,
    glb_set_texture_filter,
    glb_texture_filter,
    glb_set_semi_transparency,
    glb_set_mask_bits,
    glb_set_texture_window,
    glb_set_color_modulation,
    glb_set_precise_triangle,
    glb_set_perspective_triangle,
    glb_fill_rect,
    glb_copy_rect,
    glb_draw_flat_triangle,
    glb_draw_gouraud_triangle,
    glb_draw_textured_triangle,
    glb_draw_shaded_textured_triangle,
    glb_draw_flat_rect,
    glb_draw_textured_rect,
    glb_draw_textured_rect_scaled,
    glb_draw_line,
    glb_draw_shaded_line,
    glb_render_display,
    glb_render_display_hires,
    glb_vram_write,
    glb_vram_read,
    glb_vram_transfer_in,
    glb_vram_transfer_out,
    glb_set_draw_area,
    glb_get_draw_area,
    glb_set_draw_offset,
    glb_wide_configure,
    glb_wide_set_target,
    glb_wide_disable_target,
    glb_wide_clear,
    glb_wide_clear_margins,
    glb_render_wide_display,
    glb_wide_dump_full,
};

// The table is constant and lives as long as the program, so callers may keep the pointer and must
// not free it.
const GrBackend* gl_backend_get(void) { return &GL_BACKEND; }
