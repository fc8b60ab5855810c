# Run by ctest before it runs any test (a TEST_INCLUDE_FILES script, see quillon_test in the top
# CMakeLists.txt): lists the tests of one GoogleTest binary and registers one CTest entry per test
# suite, named <package>/<Suite>, that runs the binary with --gtest_filter=<Suite>.*.
#
# One process per suite rather than per test: under the sanitizers a test binary's start costs a
# quarter of a second of CPU (85 shared libraries, the shadow memory, the leak check at exit),
# which for one process per test was over a third of the sanitizer run. The tests of a suite
# share a process as GoogleTest means them to; the suites still run in parallel.
#
# Expects: GS_BINARY, GS_PACKAGE, GS_LABELS (list), GS_CONCURRENT (list of suite names that also
# carry the label "concurrent"), GS_ENVIRONMENT (list), GS_WORKING_DIRECTORY.
if(NOT EXISTS "${GS_BINARY}")
  # A build makes only the binaries its suites need; the others show as one entry without
  # labels, which a run by label leaves out.
  add_test("${GS_PACKAGE}_NOT_BUILT" "${GS_PACKAGE}_NOT_BUILT")
  return()
endif()

set(listing "${GS_BINARY}.suites")
if(NOT EXISTS "${listing}" OR "${GS_BINARY}" IS_NEWER_THAN "${listing}")
  execute_process(COMMAND "${GS_BINARY}" --gtest_list_tests
    WORKING_DIRECTORY "${GS_WORKING_DIRECTORY}" OUTPUT_VARIABLE out RESULT_VARIABLE rc
    ERROR_VARIABLE err TIMEOUT 60)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${GS_BINARY} --gtest_list_tests failed (${rc}): ${err}")
  endif()
  # Suite lines start in the first column and end with a dot (a comment may follow for typed
  # and value-parameterised suites); test lines are indented.
  string(REPLACE ";" "\\;" out "${out}")
  string(REPLACE "\n" ";" lines "${out}")
  set(suites "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
      list(APPEND suites "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  file(WRITE "${listing}" "${suites}")
endif()
file(READ "${listing}" suites)

foreach(suite IN LISTS suites)
  # The CONCURRENT names are the suites' own names, without a parameterisation prefix.
  string(REGEX REPLACE "^.*/" "" base "${suite}")
  set(labels ${GS_LABELS})
  list(FIND GS_CONCURRENT "${base}" at)
  if(at GREATER -1)
    list(APPEND labels concurrent)
  endif()
  set(name "${GS_PACKAGE}/${suite}")
  add_test("${name}" "${GS_BINARY}" "--gtest_filter=${suite}.*")
  set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${GS_WORKING_DIRECTORY}"
    LABELS "${labels}" ENVIRONMENT "${GS_ENVIRONMENT}")
endforeach()
