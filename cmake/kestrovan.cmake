# Helpers shared by the top-level build, the tests and the benchmarks.

set(KV_SUBSYSTEM_TARGETS "" CACHE INTERNAL "")

function(kv_add_subsystem dir)
  file(GLOB _srcs CONFIGURE_DEPENDS
       ${KESTROVAN_SOURCE_DIR}/${dir}/*.c
       ${KESTROVAN_SOURCE_DIR}/${dir}/*.cpp)
  # The product's main() is its own program, not part of the host library,
  # and the empty code-backend registry belongs to programs without
  # generated code only (kv_no_generated_code below).
  list(FILTER _srcs EXCLUDE REGEX "/host/main\\.cpp$")
  list(FILTER _srcs EXCLUDE REGEX "/machine/psx_bios_registry_default\\.c$")
  if(NOT _srcs)
    return()
  endif()
  set(_t kv_${dir})
  add_library(${_t} STATIC ${_srcs})
  target_include_directories(${_t} PUBLIC ${KESTROVAN_SOURCE_DIR})
  set(KV_SUBSYSTEM_TARGETS ${KV_SUBSYSTEM_TARGETS} ${_t} CACHE INTERNAL "")
endfunction()

function(kv_finish_runtime)
  add_library(kv_runtime INTERFACE)
  target_include_directories(kv_runtime INTERFACE ${KESTROVAN_SOURCE_DIR})
  # A game's own project may set no language level of its own.
  target_compile_features(kv_runtime INTERFACE cxx_std_20 c_std_11)
  string(REPLACE ";" "," _list "${KV_SUBSYSTEM_TARGETS}")
  target_link_libraries(kv_runtime INTERFACE "$<LINK_GROUP:RESCAN,${_list}>")
  # The empty code-backend registry, for a program that links the runtime
  # without generated code: the setup host and the test programs.
  add_library(kv_no_generated_code OBJECT ${KESTROVAN_SOURCE_DIR}/machine/psx_bios_registry_default.c)
  target_include_directories(kv_no_generated_code PRIVATE ${KESTROVAN_SOURCE_DIR})
endfunction()

# A game executable: the runtime with the code generator's output, which
# defines the code-backend registry. The runtime has no registry of its
# own, so a game whose generated code is missing fails to link instead of
# running without it.
#
#   kestrovan_add_game(<target>
#       [SOURCES <files...>]      # generated C sources (or object files)
#       [LIBRARIES <targets...>]) # static libraries of generated code
#
# Generated libraries are linked whole and ahead of the runtime, so the
# registry is found wherever it sits in an archive and whatever order the
# libraries are named in.
function(kestrovan_add_game name)
  cmake_parse_arguments(G "" "" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT G_SOURCES AND NOT G_LIBRARIES)
    message(FATAL_ERROR "kestrovan_add_game(${name}): SOURCES or LIBRARIES of generated code are required")
  endif()
  add_executable(${name} ${KESTROVAN_SOURCE_DIR}/host/main.cpp ${G_SOURCES})
  kestrovan_link_generated_code(${name} LIBRARIES ${G_LIBRARIES})
endfunction()

# The link half of kestrovan_add_game, for a program with a main() of its
# own (the tests): the runtime, the exported cycle charges, and the
# generated libraries linked whole, each made to depend on the runtime so
# that it comes first on the link line.
function(kestrovan_link_generated_code name)
  cmake_parse_arguments(G "" "" "LIBRARIES" ${ARGN})
  # The out-of-line instance of the inline cycle charges, as an object of
  # its own: native modules compiled without inlining call it, and an
  # archive member would be dropped wherever the C++ callers inlined them.
  target_sources(${name} PRIVATE ${KESTROVAN_SOURCE_DIR}/machine/psx_cycles_export.c)
  foreach(_lib ${G_LIBRARIES})
    # Generated code is compiled for a program, not for a shared object (no
    # position-independent code, and the registry must sit in the game):
    # a shared library would only fail later with relocation errors.
    set(_type "")
    if(TARGET ${_lib})
      get_target_property(_type ${_lib} TYPE)
    elseif(_lib MATCHES "\\.so(\\.[0-9]+)*$")
      set(_type SHARED_LIBRARY)
    endif()
    if(_type STREQUAL "SHARED_LIBRARY" OR _type STREQUAL "MODULE_LIBRARY")
      message(FATAL_ERROR "${name}: generated code library ${_lib} is a shared library; generated code links "
                          "statically into the game: build it with add_library(${_lib} STATIC ...) or name its "
                          "sources in SOURCES")
    endif()
    if(TARGET ${_lib})
      get_target_property(_imported ${_lib} IMPORTED)
      if(_imported)
        set_property(TARGET ${_lib} APPEND PROPERTY INTERFACE_LINK_LIBRARIES kv_runtime)
      else()
        target_link_libraries(${_lib} PUBLIC kv_runtime)
      endif()
    endif()
    target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${_lib}>")
  endforeach()
  target_link_libraries(${name} PRIVATE kv_runtime)
  # tcc's objects carry no stack note, which would give the game an
  # executable stack; generated code never needs one.
  target_link_options(${name} PRIVATE -Wl,-z,noexecstack)
  # Freeze dumps name the guest thread's frames with dladdr, and native
  # modules bind to the runtime's entry points: both only see exported
  # symbols.
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
endfunction()

# Fuzz targets: one coverage-guided program per parser of outside input.
#
#   kv_add_fuzz_target(<name>
#       SOURCES <files...>     # defines LLVMFuzzerTestOneInput (no main)
#       LIBS <targets...>      # the libraries holding the parser
#       CORPUS <dirs...>       # seed inputs: first the committed folder
#                              # beside the source, then any fixture folders
#       [DICT <file>])         # libFuzzer dictionary of the format's tokens
#
# A new parser adds its target in tests/fuzz/CMakeLists.txt with a source
# tests/fuzz/<area>/fuzz_<area>.cpp and a small committed corpus in
# tests/fuzz/<area>/corpus; nothing else needs to change.
#
# In a build configured with KESTROVAN_FUZZ=ON (clang, a build folder of its
# own; scripts/test.sh builds them in its sanitizer build) every library is instrumented for
# coverage with ASan and UBSan, the target is a libFuzzer program, and it is
# listed in <build>/fuzz_targets.txt, from which scripts/fuzz.sh runs each
# target for a bounded time. In every other build the target replays its
# corpus once (tests/fuzz/replay_main.cpp) as the CTest test <name>_corpus,
# so the seeds stay a regression test everywhere.
function(kv_add_fuzz_target name)
  cmake_parse_arguments(F "" "DICT" "SOURCES;LIBS;CORPUS" ${ARGN})
  if(NOT F_SOURCES OR NOT F_LIBS OR NOT F_CORPUS)
    message(FATAL_ERROR "kv_add_fuzz_target(${name}): SOURCES, LIBS and CORPUS are required")
  endif()
  if(NOT TARGET fuzz_targets)
    add_custom_target(fuzz_targets)
  endif()
  # Every harness writes its inputs to scratch files: no syncs (see the file).
  list(APPEND F_SOURCES ${KESTROVAN_SOURCE_DIR}/tests/fuzz/fuzz_nosync.cpp
       ${KESTROVAN_SOURCE_DIR}/machine/psx_bios_registry_default.c)
  if(KESTROVAN_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    # The corpus replayer's main, built once for every target.
    if(NOT TARGET kv_fuzz_replay_main)
      add_library(kv_fuzz_replay_main OBJECT ${KESTROVAN_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    endif()
    add_executable(${name} ${F_SOURCES} $<TARGET_OBJECTS:kv_fuzz_replay_main>)
  endif()
  target_include_directories(${name} PRIVATE ${KESTROVAN_SOURCE_DIR})
  string(REPLACE ";" "," _libs "${F_LIBS}")
  target_link_libraries(${name} PRIVATE "$<LINK_GROUP:RESCAN,${_libs}>")
  add_dependencies(fuzz_targets ${name})
  if(KESTROVAN_FUZZ)
    string(REPLACE ";" " " _corpus "${F_CORPUS}")
    # A tab is white space to the shell's read: an empty field would vanish,
    # so a target without a dictionary says "-".
    if(NOT F_DICT)
      set(F_DICT "-")
    endif()
    set_property(GLOBAL APPEND_STRING PROPERTY KV_FUZZ_LIST
                 "${name}\t$<TARGET_FILE:${name}>\t${F_DICT}\t${_corpus}\n")
    get_property(_deferred GLOBAL PROPERTY KV_FUZZ_LIST_DEFERRED)
    if(NOT _deferred)
      set_property(GLOBAL PROPERTY KV_FUZZ_LIST_DEFERRED ON)
      cmake_language(DEFER DIRECTORY ${KESTROVAN_SOURCE_DIR} CALL kv_write_fuzz_list)
    endif()
  elseif(KESTROVAN_TESTS)
    add_test(NAME ${name}_corpus COMMAND ${name} ${F_CORPUS})
    # Every test has a time bound (KV_TEST_TIMEOUT, tests/CMakeLists.txt).
    set_tests_properties(${name}_corpus PROPERTIES LABELS fuzz TIMEOUT ${KV_TEST_TIMEOUT})
  endif()
endfunction()

# One line per fuzz target: name, program, dictionary ("-" for none), seed
# folders separated by blanks; tab-separated, for scripts/fuzz.sh.
function(kv_write_fuzz_list)
  get_property(_list GLOBAL PROPERTY KV_FUZZ_LIST)
  file(GENERATE OUTPUT ${KESTROVAN_BINARY_DIR}/fuzz_targets.txt CONTENT "${_list}")
endfunction()
