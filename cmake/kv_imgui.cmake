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
