# Registers a GoogleTest binary's tests with CTest in shards: up to SHARD tests of one suite
# per CTest entry, each run as one process with a --gtest_filter naming its tests. A test
# process of a sanitized build spends most of a small test's time starting and ending
# (registering globals, the leak scan at exit), so one process per test would spend most
# of the run there.
#
# Run after each link: cmake -D TEST_EXECUTABLE=... -D TEST_DIR=... -D OUT=... -D SHARD=N
#   -D TIMEOUT=S -P tw_test_shards.cmake
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${TEST_DIR}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${rc}):\n${listing}")
endif()

set(script "")
set(suite "")
set(tests "")
set(part 0)

# Appends one CTest entry for the tests collected so far of the current suite.
macro(_tw_flush)
  if(tests)
    math(EXPR part "${part} + 1")
    set(_name "${suite}")
    if(part GREATER 1 OR _more)
      set(_name "${suite} [${part}]")
    endif()
    list(TRANSFORM tests PREPEND "${suite}.")
    string(REPLACE ";" ":" _filter "${tests}")
    string(APPEND script
      "add_test([==[${_name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${_filter}]==])\n"
      "set_tests_properties([==[${_name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_DIR}]==] TIMEOUT ${TIMEOUT})\n")
    set(tests "")
  endif()
endmacro()

# The listing: a suite line "Suite." (maybe followed by "  # TypeParam = ..."), then its
# tests indented by two spaces (maybe followed by "  # GetParam() = ...").
string(REPLACE "\n" ";" lines "${listing}")
set(entries "")
foreach(line IN LISTS lines)
  if(line MATCHES "^  ([^ #]+)")
    set(test "${CMAKE_MATCH_1}")
    if(NOT suite MATCHES "^DISABLED_" AND NOT suite MATCHES "/DISABLED_" AND NOT test MATCHES "^DISABLED_")
      list(APPEND entries "${suite}.${test}")
    endif()
  elseif(line MATCHES "^([^ #]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
  endif()
endforeach()

# Group consecutive tests of a suite, SHARD at a time.
set(suite "")
set(prev "")
list(LENGTH entries n)
set(i 0)
while(i LESS n)
  list(GET entries ${i} entry)
  string(FIND "${entry}" "." dot REVERSE)
  string(SUBSTRING "${entry}" 0 ${dot} s)
  math(EXPR after "${dot} + 1")
  string(SUBSTRING "${entry}" ${after} -1 t)
  if(NOT s STREQUAL suite)
    set(_more FALSE)
    _tw_flush()
    set(suite "${s}")
    set(part 0)
  endif()
  list(LENGTH tests count)
  if(count EQUAL SHARD)
    set(_more TRUE)
    _tw_flush()
  endif()
  list(APPEND tests "${t}")
  math(EXPR i "${i} + 1")
endwhile()
_tw_flush()

file(WRITE "${OUT}.new" "${script}")
file(RENAME "${OUT}.new" "${OUT}")
