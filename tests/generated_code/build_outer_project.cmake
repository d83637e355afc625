# Configures (once) and builds the outer game project (outer_project/) in a
# folder of the runtime's build: cmake -P with SOURCE, BINARY, GENERATOR,
# C_COMPILER, CXX_COMPILER and, when the runtime's build uses one,
# LAUNCHER. It is a Release build without optimization (assertions off, as
# in every build of the runtime). Later builds reconfigure by themselves
# when a CMake file changed.
if(NOT EXISTS ${BINARY}/CMakeCache.txt)
  set(_args -S ${SOURCE} -B ${BINARY} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release
            "-DCMAKE_C_FLAGS_RELEASE=-O0 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O0 -DNDEBUG"
            -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
  if(LAUNCHER)
    list(APPEND _args -DCMAKE_C_COMPILER_LAUNCHER=${LAUNCHER} -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} ${_args} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    file(REMOVE ${BINARY}/CMakeCache.txt)
    message(FATAL_ERROR "the outer game project did not configure")
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "the outer game project did not build")
endif()
