# Run as a script (cmake -P) at build time: compiles each GLSL file to
# SPIR-V for Vulkan 1.1 with glslangValidator, checks the binary with
# spirv-val, and only when all of them pass writes one C++ file holding them
# as 32-bit word arrays spv_<name>_<stage> with their sizes in bytes.
# Inputs: VALIDATOR, SPIRV_VAL, SOURCES (list separated by |), OUT.

string(REPLACE "|" ";" SOURCES "${SOURCES}")
get_filename_component(_outdir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${_outdir})
set(_cpp "// Generated from renderers/shaders/vk at build time; do not edit.\n")
string(APPEND _cpp "#include \"renderers/vk_shaders.h\"\n\n")
set(_failed 0)
foreach(_src IN LISTS SOURCES)
  get_filename_component(_name ${_src} NAME_WE)
  get_filename_component(_ext ${_src} LAST_EXT)
  string(SUBSTRING ${_ext} 1 -1 _stage)
  set(_spv ${_outdir}/${_name}.${_stage}.spv)
  execute_process(COMMAND ${VALIDATOR} -V --target-env vulkan1.1 -o ${_spv} ${_src}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(SEND_ERROR "SPIR-V compile failed for ${_src}:\n${_out}${_err}")
    set(_failed 1)
    continue()
  endif()
  execute_process(COMMAND ${SPIRV_VAL} --target-env vulkan1.1 ${_spv}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(SEND_ERROR "spirv-val rejected ${_src}:\n${_out}${_err}")
    set(_failed 1)
    continue()
  endif()
  file(READ ${_spv} _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _bytes "${_len} / 2")
  # Little-endian words: every four bytes a, b, c, d become 0xdcba.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])"
         "0x\\4\\3\\2\\1u," _words "${_hex}")
  string(REGEX REPLACE "((0x[0-9a-f]+u,){8})" "\\1\n    " _words "${_words}")
  string(APPEND _cpp "const uint32_t spv_${_name}_${_stage}[] = {\n    ${_words}\n};\n")
  string(APPEND _cpp "const size_t spv_${_name}_${_stage}_size = ${_bytes};\n\n")
endforeach()
if(_failed)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "SPIR-V program check failed")
endif()
file(WRITE ${OUT}.tmp "${_cpp}")
file(RENAME ${OUT}.tmp ${OUT})
