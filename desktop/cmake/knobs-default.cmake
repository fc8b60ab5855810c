# Checks that the test knobs are off unless a build asks for them: app-config.cmake read as a
# configure step reads it, for every build type, leaves QUILLON_TEST_KNOBS off.
#   cmake -DCONFIG=desktop/app-config.cmake -P knobs-default.cmake
foreach(type "" Debug Release RelWithDebInfo MinSizeRel Quick)
  unset(QUILLON_TEST_KNOBS)
  unset(QUILLON_TEST_KNOBS CACHE)
  set(CMAKE_BUILD_TYPE "${type}")
  set(CMAKE_CURRENT_BINARY_DIR "${CMAKE_CURRENT_LIST_DIR}")
  include(${CONFIG})
  if(QUILLON_TEST_KNOBS)
    message(FATAL_ERROR "build type '${type}': the test knobs are on by default")
  endif()
endforeach()
message(STATUS "the test knobs are off by default for every build type")
