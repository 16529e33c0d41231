# Shared build rules: warnings, sanitizers, and helpers that let each area of the
# tree bring its own CMakeLists.txt without touching the top-level one.

add_compile_options(-Wall -Wextra -Wpedantic)

# Programs in build/bin find build/lib relative to themselves, so a build tree can be
# moved or copied whole.
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
if(OXMERE_WERROR)
  add_compile_options(-Werror)
endif()

if(OXMERE_SANITIZE)
  add_compile_options(-fsanitize=${OXMERE_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${OXMERE_SANITIZE})
  if(OXMERE_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio uses atomic_thread_fence, which g++ flags under tsan; the fences are
    # paired with atomics tsan already understands.
    add_compile_options(-Wno-tsan)
  endif()
  if(OXMERE_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

if(OXMERE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "Fuzz targets need clang (use the fuzz preset)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Adds every direct child of DIR that holds a CMakeLists.txt, in name order.
function(oxmere_add_subdirectories dir)
  file(GLOB children CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(sub ${child} DIRECTORY)
    add_subdirectory(${dir}/${sub})
  endforeach()
endfunction()

# oxmere_add_test(NAME name SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest binary in build/tests, each test case registered with ctest.
function(oxmere_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} oxmere_test_support GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Under a sanitizer, a report from any process the test starts fails the test, even
  # from a child whose exit status the test never looks at: its report reaches the
  # test's output through the inherited standard error.
  set(sanitizer_reports "")
  if(OXMERE_SANITIZE)
    # "." for the blank, which the generated test files would not keep quoted.
    set(sanitizer_reports FAIL_REGULAR_EXPRESSION "SUMMARY:.[A-Za-z]+Sanitizer")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ${sanitizer_reports} TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# oxmere_add_fuzzer(NAME name SOURCES ... LIBS ... [CORPUS dir])
# With OXMERE_FUZZ a libFuzzer binary; otherwise the same entry point behind a
# small driver that replays the seed corpus as an ordinary test.
function(oxmere_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${F_NAME})
  if(OXMERE_FUZZ)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/ReplayMain.cpp)
    if(OXMERE_TESTS AND F_CORPUS)
      add_test(NAME ${F_NAME}.corpus COMMAND ${F_NAME} ${F_CORPUS})
    endif()
  endif()
endfunction()

# Adds every CMakeLists.txt found below the current source directory. Only leaf
# directories carry one, so each area (tests/helper/wire, fuzz/wire, ...) is
# self-contained.
function(oxmere_add_tree)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list ${lists})
    get_filename_component(sub ${list} DIRECTORY)
    add_subdirectory(${sub})
  endforeach()
endfunction()

# oxmere_forbid_link(TARGET target FORBIDDEN library)
# Fails the configuration when TARGET reaches FORBIDDEN through its link libraries,
# directly or through any library it links. Checked once every target exists.
function(oxmere_forbid_link)
  cmake_parse_arguments(L "" "TARGET;FORBIDDEN" "" ${ARGN})
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY \"${PROJECT_SOURCE_DIR}\" CALL _oxmere_check_forbidden_link \"${L_TARGET}\" \"${L_FORBIDDEN}\")")
endfunction()

function(_oxmere_check_forbidden_link target forbidden)
  set(pending ${target})
  set(seen "")
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    if(current STREQUAL forbidden)
      message(FATAL_ERROR "${target} links ${forbidden}, which it must not")
    endif()
    get_target_property(type ${current} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    list(APPEND pending ${links})
  endwhile()
endfunction()
