# Dear ImGui 1.86 as Debian packages it (libimgui-dev): the core from the
# package's library, its SDL 2 and OpenGL 3 back ends compiled from the
# package's example sources, and our bridge between them and the SDL
# adapter (platform/imgui/). Newer ImGui calls are spelled in
# platform/imgui_compat.h. Everything ImGui needs is wired here only.
find_package(PkgConfig REQUIRED)
find_package(SDL2 REQUIRED)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
set(KV_IMGUI_BACKENDS /usr/share/doc/libimgui-dev/examples/backends)
foreach(_f imgui_impl_sdl.cpp imgui_impl_opengl3.cpp)
  if(NOT EXISTS ${KV_IMGUI_BACKENDS}/${_f})
    message(FATAL_ERROR "Dear ImGui back end ${KV_IMGUI_BACKENDS}/${_f} is missing: run scripts/setup.sh")
  endif()
endforeach()
file(GLOB _kv_imgui_bridge CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/imgui/*.cpp)
add_library(kv_imgui STATIC ${KV_IMGUI_BACKENDS}/imgui_impl_sdl.cpp ${KV_IMGUI_BACKENDS}/imgui_impl_opengl3.cpp
                            ${_kv_imgui_bridge})
# The packaged sources are built as they are. Their OpenGL loader fills a
# 54-entry union through its 53-entry pointer array (the last store lands in
# the union's struct member, inside the object), which the bounds check of
# a sanitizer build would stop at.
set(_kv_imgui_pkg_opts -w)
if(KESTROVAN_SANITIZE OR KESTROVAN_FUZZ)
  list(APPEND _kv_imgui_pkg_opts -fno-sanitize=bounds)
endif()
set_source_files_properties(${KV_IMGUI_BACKENDS}/imgui_impl_sdl.cpp ${KV_IMGUI_BACKENDS}/imgui_impl_opengl3.cpp
                            PROPERTIES COMPILE_OPTIONS "${_kv_imgui_pkg_opts}")
find_path(KV_IMGUI_BACKEND_HEADERS imgui_impl_sdl.h PATHS ${IMGUI_INCLUDE_DIRS} PATH_SUFFIXES backends REQUIRED)
target_include_directories(kv_imgui PUBLIC ${CMAKE_SOURCE_DIR} ${IMGUI_INCLUDE_DIRS} ${KV_IMGUI_BACKEND_HEADERS})
target_link_libraries(kv_imgui PUBLIC PkgConfig::IMGUI SDL2::SDL2 ${CMAKE_DL_LIBS})
