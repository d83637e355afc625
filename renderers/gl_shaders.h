/* The OpenGL backend's GLSL sources, built into the program (the build
 * checks each one with glslangValidator). */
#ifndef KESTROVAN_RENDERERS_GL_SHADERS_H
#define KESTROVAN_RENDERERS_GL_SHADERS_H

extern const char* const kv_glsl_present_vert;
extern const char* const kv_glsl_present_frag;
extern const char* const kv_glsl_interp_frag;
extern const char* const kv_glsl_geo_vert;
extern const char* const kv_glsl_geo_frag;
extern const char* const kv_glsl_tex_vert;
extern const char* const kv_glsl_tex_frag;
extern const char* const kv_glsl_blit_vert;
extern const char* const kv_glsl_blit_frag;
extern const char* const kv_glsl_fullscreen_vert;
extern const char* const kv_glsl_pack_frag;

#endif
