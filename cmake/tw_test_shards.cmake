# Registers a GoogleTest binary's tests with CTest in shards of up to SHARD tests, each run
# as one process with a --gtest_filter naming its tests. A test process of a sanitized build
# spends most of a small test's time starting and ending (registering globals, the leak scan
# at exit), so one process per test, or per small suite, would spend most of the run there.
# A suite of more than SHARD tests is split into entries "Suite [1]", "Suite [2]", ...; what
# is left of a suite joins the small suites next to it in the binary, up to SHARD tests an
# entry, named after the suites it holds ("A + B [3] + C").
#
# Run after each link: cmake -D TEST_EXECUTABLE=... -D TEST_DIR=... -D OUT=... -D SHARD=N
#   -D TIMEOUT=S -P tw_test_shards.cmake
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${TEST_DIR}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${rc}):\n${listing}")
endif()

# The listing: a suite line "Suite." (maybe followed by "  # TypeParam = ..."), then its
# tests indented by two spaces (maybe followed by "  # GetParam() = ..."). Collects the
# suites in order, and the enabled tests of each in _tests_<index>.
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(index -1)
foreach(line IN LISTS lines)
  if(line MATCHES "^  ([^ #]+)")
    set(test "${CMAKE_MATCH_1}")
    if(index GREATER_EQUAL 0 AND NOT suite MATCHES "^DISABLED_" AND NOT suite MATCHES "/DISABLED_"
       AND NOT test MATCHES "^DISABLED_")
      list(APPEND _tests_${index} "${suite}.${test}")
    endif()
  elseif(line MATCHES "^([^ #]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    math(EXPR index "${index} + 1")
    list(APPEND suites "${suite}")
    set(_tests_${index} "")
  endif()
endforeach()

set(script "")
set(entry_name "")
set(entry_tests "")
macro(_tw_flush)
  if(entry_tests)
    string(REPLACE ";" ":" _filter "${entry_tests}")
    string(APPEND script
      "add_test([==[${entry_name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${_filter}]==])\n"
      "set_tests_properties([==[${entry_name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_DIR}]==] TIMEOUT ${TIMEOUT})\n")
  endif()
  set(entry_name "")
  set(entry_tests "")
endmacro()
# Adds the tests of one part of a suite (named label) to the entry being filled, starting
# a new entry when they would not fit.
macro(_tw_add label part)
  list(LENGTH entry_tests _have)
  list(LENGTH ${part} _adding)
  math(EXPR _total "${_have} + ${_adding}")
  if(_total GREATER SHARD)
    _tw_flush()
  endif()
  if(entry_name STREQUAL "")
    set(entry_name "${label}")
  else()
    string(APPEND entry_name " + ${label}")
  endif()
  list(APPEND entry_tests ${${part}})
endmacro()

set(i 0)
foreach(suite IN LISTS suites)
  set(tests "${_tests_${i}}")
  math(EXPR i "${i} + 1")
  list(LENGTH tests n)
  if(n EQUAL 0)
    continue()
  endif()
  if(n LESS_EQUAL SHARD)
    _tw_add("${suite}" tests)
    continue()
  endif()
  # A large suite: full shards of its own, the rest shared.
  set(part 0)
  set(chunk "")
  foreach(t IN LISTS tests)
    list(APPEND chunk "${t}")
    list(LENGTH chunk c)
    if(c EQUAL SHARD)
      math(EXPR part "${part} + 1")
      _tw_flush()
      _tw_add("${suite} [${part}]" chunk)
      _tw_flush()
      set(chunk "")
    endif()
  endforeach()
  if(chunk)
    math(EXPR part "${part} + 1")
    _tw_add("${suite} [${part}]" chunk)
  endif()
endforeach()
_tw_flush()

file(WRITE "${OUT}.new" "${script}")
file(RENAME "${OUT}.new" "${OUT}")
