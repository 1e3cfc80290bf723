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

# Every Windows test program runs under Wine with a prefix of this build's own.
if(CMAKE_CROSSCOMPILING)
  set(QZ_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-run.sh ${QZ_WINEPREFIX})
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

if(CMAKE_CROSSCOMPILING)
  # One wineserver per prefix stays alive for the whole test run.
  add_test(NAME wine_start COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-server.sh start ${QZ_WINEPREFIX})
  add_test(NAME wine_stop COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-server.sh stop ${QZ_WINEPREFIX})
  set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine)
  set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)
endif()
