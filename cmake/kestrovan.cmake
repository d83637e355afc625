# Helpers shared by the top-level build, the tests and the benchmarks.

set(KV_SUBSYSTEM_TARGETS "" CACHE INTERNAL "")

function(kv_add_subsystem dir)
  file(GLOB _srcs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${dir}/*.c
       ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  # The product's main() is its own program, not part of the host library.
  list(FILTER _srcs EXCLUDE REGEX "/host/main\\.cpp$")
  if(NOT _srcs)
    return()
  endif()
  set(_t kv_${dir})
  add_library(${_t} STATIC ${_srcs})
  target_include_directories(${_t} PUBLIC ${CMAKE_SOURCE_DIR})
  set(KV_SUBSYSTEM_TARGETS ${KV_SUBSYSTEM_TARGETS} ${_t} CACHE INTERNAL "")
endfunction()

function(kv_finish_runtime)
  add_library(kv_runtime INTERFACE)
  target_include_directories(kv_runtime INTERFACE ${CMAKE_SOURCE_DIR})
  string(REPLACE ";" "," _list "${KV_SUBSYSTEM_TARGETS}")
  target_link_libraries(kv_runtime INTERFACE "$<LINK_GROUP:RESCAN,${_list}>")
endfunction()
