# Built-in GLSL programs: checked with glslangValidator while building, so
# a shader error fails the build, and compiled into the target as strings.
find_program(KV_GLSLANG_VALIDATOR glslangValidator REQUIRED)

function(kv_embed_glsl target dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.vert ${dir}/*.frag)
  file(GLOB _incs CONFIGURE_DEPENDS ${dir}/*.glsl)
  list(SORT _srcs)
  set(_out ${KESTROVAN_BINARY_DIR}/generated/${target}/gl_shader_sources.cpp)
  string(REPLACE ";" "|" _arg "${_srcs}")
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DVALIDATOR=${KV_GLSLANG_VALIDATOR} "-DSOURCES=${_arg}" -DOUT=${_out}
            -P ${KESTROVAN_SOURCE_DIR}/cmake/glsl_embed.cmake
    DEPENDS ${_srcs} ${_incs} ${KESTROVAN_SOURCE_DIR}/cmake/glsl_embed.cmake
    COMMENT "Checking and embedding GLSL programs of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_out})
endfunction()

# Vulkan programs: compiled to SPIR-V 1.3 (Vulkan 1.1) with glslangValidator
# and checked with spirv-val while building, so either tool's error fails
# the build; the binaries are compiled into the target as word arrays named
# spv_<name>_<stage>.
find_program(KV_SPIRV_VAL spirv-val REQUIRED)

function(kv_embed_spirv target dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.vert ${dir}/*.frag ${dir}/*.comp)
  # Sources include shared GLSL from their own and the parent folder.
  file(GLOB _incs CONFIGURE_DEPENDS ${dir}/*.glsl ${dir}/../*.glsl)
  list(SORT _srcs)
  set(_out ${KESTROVAN_BINARY_DIR}/generated/${target}/vk_spirv.cpp)
  string(REPLACE ";" "|" _arg "${_srcs}")
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DVALIDATOR=${KV_GLSLANG_VALIDATOR} -DSPIRV_VAL=${KV_SPIRV_VAL} "-DSOURCES=${_arg}"
            -DOUT=${_out} -P ${KESTROVAN_SOURCE_DIR}/cmake/spirv_embed.cmake
    DEPENDS ${_srcs} ${_incs} ${KESTROVAN_SOURCE_DIR}/cmake/spirv_embed.cmake
    COMMENT "Compiling and checking the SPIR-V programs of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_out})
endfunction()
