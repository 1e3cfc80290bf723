# Helpers shared by every target of the project.

# Collect the .cpp files of the given folders (not recursive), without the
# link-time backend selectors.
function(qz_glob_sources out)
  set(result "")
  foreach(dir ${ARGN})
    file(GLOB files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(FILTER files EXCLUDE REGEX "/default_backend\\.cpp$")
    list(APPEND result ${files})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Our own code builds warning-free.
function(qz_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Floating point must give the same bytes in every build: no x87 excess
# precision on 32-bit x86 and no contraction into fused multiply-adds.
add_compile_options(-ffp-contract=off)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "i[3-6]86" OR CMAKE_CXX_COMPILER MATCHES "i686")
  add_compile_options(-msse2 -mfpmath=sse)
endif()

if(QZ_FUZZ)
  # Every object is instrumented for the fuzzer's coverage and checked by
  # AddressSanitizer and UBSan; only the fuzz targets link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer
                      -fsanitize-coverage-ignorelist=${CMAKE_SOURCE_DIR}/tests/fuzz/coverage-ignore.txt)
  add_link_options(-fsanitize=address,undefined)
elseif(QZ_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QZ_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(WIN32)
  # Only system DLLs at run time.
  add_link_options(-static -static-libgcc -static-libstdc++)
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN STRSAFE_NO_DEPRECATE _WIN32_WINNT=0x0601)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    add_link_options(-Wl,--enable-stdcall-fixup)
  endif()
endif()

# Every Windows test program runs under Wine in a prefix of this build's pool
# (scripts/wine-pool.sh): one program per prefix at a time, so programs run in
# parallel, and a prefix's registry is shared only with the programs that use
# it after (each leaves what it changes as it found it).
if(CMAKE_CROSSCOMPILING)
  set(QZ_WINEPREFIX ${CMAKE_BINARY_DIR}/wine-pool)
  set(QZ_WINE_RUN ${CMAKE_SOURCE_DIR}/scripts/wine-run.sh ${QZ_WINEPREFIX})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QZ_WINE_RUN})
endif()

# Registers one test program as one ctest test (the whole program runs once:
# Wine start-up costs too much to start it per test case). Each run writes its
# gtest XML report beside the build, for the summary of scripts/test.sh.
function(qz_add_gtest target)
  set(xml ${CMAKE_BINARY_DIR}/test-reports/${target}.xml)
  if(CMAKE_CROSSCOMPILING)
    # Wine sees the build tree through its Z: drive.
    set(xmlarg "--gtest_output=xml:Z:${xml}")
  else()
    set(xmlarg "--gtest_output=xml:${xml}")
  endif()
  add_test(NAME ${target} COMMAND ${target} ${xmlarg} ${ARGN})
  if(CMAKE_CROSSCOMPILING)
    set_tests_properties(${target} PROPERTIES FIXTURES_REQUIRED wine)
  endif()
endfunction()

# Registers a run of a Windows gtest program under Wine as the ctest test
# <name>, its report in test-reports/<name>.xml:
#   qz_wine_test(<name> <target> [FILTER <gtest filter>] [ENV <VAR=value>...]
#                [TIMEOUT <seconds>] [COST <seconds>] [DISPLAY] [ARGS <argument>...]
#                [SHARDS <suffix> <pattern> [<suffix> <pattern>...]])
# DISPLAY runs it with an X display. COST, about the seconds a run takes,
# lets a first ctest run (no times of an earlier one) start the long ones
# first. SHARDS splits the run into several,
# in parallel: <name>_<suffix> runs the cases of the filter that match
# <pattern> and no pattern before it, and <name>_rest the cases no pattern
# matches, so that every case runs exactly once whatever the patterns.
function(qz_wine_test name target)
  cmake_parse_arguments(PARSE_ARGV 2 run "DISPLAY" "FILTER;TIMEOUT;COST" "ENV;ARGS;SHARDS")
  if(NOT run_FILTER)
    set(run_FILTER "*")
  endif()
  if(NOT run_TIMEOUT)
    set(run_TIMEOUT 600)
  endif()
  if(run_SHARDS)
    # The filter's own positive and negative patterns.
    string(FIND "${run_FILTER}" "-" dash)
    if(dash EQUAL -1)
      set(positive "${run_FILTER}")
      set(negative "")
    else()
      string(SUBSTRING "${run_FILTER}" 0 ${dash} positive)
      math(EXPR dash "${dash} + 1")
      string(SUBSTRING "${run_FILTER}" ${dash} -1 negative)
    endif()
    set(taken "${negative}")
    set(shards ${run_SHARDS})
    while(shards)
      list(POP_FRONT shards suffix pattern)
      if(taken)
        set(filter "${pattern}-${taken}")
      else()
        set(filter "${pattern}")
      endif()
      qz_wine_test_run(${name}_${suffix} ${target} "${filter}")
      if(taken)
        set(taken "${taken}:${pattern}")
      else()
        set(taken "${pattern}")
      endif()
    endwhile()
    qz_wine_test_run(${name}_rest ${target} "${positive}-${taken}")
  else()
    qz_wine_test_run(${name} ${target} "${run_FILTER}")
  endif()
endfunction()

# One ctest test of qz_wine_test, with the options parsed there.
macro(qz_wine_test_run test target filter)
  set(xml ${CMAKE_BINARY_DIR}/test-reports/${test}.xml)
  set(command ${QZ_WINE_RUN} $<TARGET_FILE:${target}> "--gtest_output=xml:Z:${xml}" "--gtest_filter=${filter}"
              ${run_ARGS})
  if(run_DISPLAY)
    list(PREPEND command ${CMAKE_SOURCE_DIR}/tests/win/with-display.sh)
  endif()
  add_test(NAME ${test} COMMAND ${command})
  set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT ${run_TIMEOUT})
  if(run_ENV)
    set_tests_properties(${test} PROPERTIES ENVIRONMENT "${run_ENV}")
  endif()
  if(run_COST)
    set_tests_properties(${test} PROPERTIES COST ${run_COST})
  endif()
endmacro()

if(CMAKE_CROSSCOMPILING)
  # One wineserver per prefix of the pool stays alive for the whole test run.
  add_test(NAME wine_start COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-server.sh start ${QZ_WINEPREFIX})
  add_test(NAME wine_stop COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-server.sh stop ${QZ_WINEPREFIX})
  set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine)
  set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)
endif()
