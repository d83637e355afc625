# Dear ImGui 1.86 as Debian packages it (libimgui-dev): the core as a static
# library with its headers, on the packaged stb. kv_imgui is the one target
# every user of ImGui links; the SDL and OpenGL back ends ship as example
# sources and are compiled into whichever target opens a window with them.
# Code includes <imgui.h>, and "platform/imgui_compat.h" for the few calls
# newer than 1.86.
if(NOT TARGET kv_imgui)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
  add_library(kv_imgui INTERFACE)
  target_link_libraries(kv_imgui INTERFACE PkgConfig::IMGUI)
endif()

# The launcher window's back ends: the package's SDL 2 and OpenGL 3 example
# sources and our bridge between them and the SDL adapter
# (platform/imgui/), so callers need no SDL 2 types.
if(NOT TARGET kv_imgui_sdl_gl)
  find_package(SDL2 REQUIRED)
  set(KV_IMGUI_BACKENDS /usr/share/doc/libimgui-dev/examples/backends)
  foreach(_f imgui_impl_sdl.cpp imgui_impl_opengl3.cpp)
    if(NOT EXISTS ${KV_IMGUI_BACKENDS}/${_f})
      message(FATAL_ERROR "Dear ImGui back end ${KV_IMGUI_BACKENDS}/${_f} is missing: run scripts/setup.sh")
    endif()
  endforeach()
  file(GLOB _kv_imgui_bridge CONFIGURE_DEPENDS ${KESTROVAN_SOURCE_DIR}/platform/imgui/*.cpp)
  add_library(kv_imgui_sdl_gl STATIC ${KV_IMGUI_BACKENDS}/imgui_impl_sdl.cpp
                                     ${KV_IMGUI_BACKENDS}/imgui_impl_opengl3.cpp ${_kv_imgui_bridge})
  # The packaged sources are built as they are. Their OpenGL loader fills a
  # 54-entry union through its 53-entry pointer array (the last store lands
  # in the union's struct member, inside the object), which the bounds
  # check of a sanitizer build would stop at.
  set(_kv_imgui_pkg_opts -w)
  if(KESTROVAN_SANITIZE OR KESTROVAN_FUZZ)
    list(APPEND _kv_imgui_pkg_opts -fno-sanitize=bounds)
  endif()
  set_source_files_properties(${KV_IMGUI_BACKENDS}/imgui_impl_sdl.cpp ${KV_IMGUI_BACKENDS}/imgui_impl_opengl3.cpp
                              PROPERTIES COMPILE_OPTIONS "${_kv_imgui_pkg_opts}")
  find_path(KV_IMGUI_BACKEND_HEADERS imgui_impl_sdl.h PATHS ${IMGUI_INCLUDE_DIRS} PATH_SUFFIXES backends REQUIRED)
  target_include_directories(kv_imgui_sdl_gl PUBLIC ${KESTROVAN_SOURCE_DIR} ${KV_IMGUI_BACKEND_HEADERS})
  target_link_libraries(kv_imgui_sdl_gl PUBLIC kv_imgui SDL2::SDL2 ${CMAKE_DL_LIBS})
endif()
