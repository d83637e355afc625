# Built-in GLSL programs: checked with glslangValidator while building, so
# a shader error fails the build, and compiled into the target as strings.
find_program(KV_GLSLANG_VALIDATOR glslangValidator REQUIRED)

function(kv_embed_glsl target dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.vert ${dir}/*.frag)
  file(GLOB _incs CONFIGURE_DEPENDS ${dir}/*.glsl)
  list(SORT _srcs)
  set(_out ${CMAKE_BINARY_DIR}/generated/${target}/gl_shader_sources.cpp)
  string(REPLACE ";" "|" _arg "${_srcs}")
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DVALIDATOR=${KV_GLSLANG_VALIDATOR} "-DSOURCES=${_arg}" -DOUT=${_out}
            -P ${CMAKE_SOURCE_DIR}/cmake/glsl_embed.cmake
    DEPENDS ${_srcs} ${_incs} ${CMAKE_SOURCE_DIR}/cmake/glsl_embed.cmake
    COMMENT "Checking and embedding GLSL programs of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_out})
endfunction()
