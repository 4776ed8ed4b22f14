# qel_add_layer(NAME DIR [DEPS ...]): one static library per source folder, sources globbed.
function(qel_add_layer name dir)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${L_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
endfunction()

# qel_add_test_suite(NAME [LIBS ...] [ALONE Suite ...]): one GoogleTest executable per folder,
# sources globbed. A process costs the sanitized test programs a good part of a second to start, so
# CTest runs each test suite (TEST's first argument, with its parameterised instances) as one
# entry, `<executable>:<Suite>`; an entry `<executable>:others` runs whatever the source scan missed
# (a suite added since CMake last ran). The suites named in ALONE change what all cases of a process
# share (the environment, signal dispositions, resource limits, test hooks, the process's standard
# output) and keep one process per case, named `Suite.Case`.
function(qel_add_test_suite name)
  cmake_parse_arguments(T "" "" "LIBS;ALONE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_link_libraries(test_${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)

  set(suites)
  foreach(src IN LISTS srcs)
    file(STRINGS ${src} heads REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([ \t]*[A-Za-z0-9_]+")
    foreach(head IN LISTS heads)
      string(REGEX REPLACE "^[ \t]*[A-Z_]+\\([ \t]*([A-Za-z0-9_]+).*" "\\1" suite "${head}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  list(SORT suites)

  # A suite's own cases, its parameterised instances (Prefix/Suite.Case/N) and typed ones (Suite/N.Case).
  set(known)
  foreach(suite IN LISTS suites T_ALONE)
    list(APPEND known "${suite}.*" "*/${suite}.*" "${suite}/*")
  endforeach()
  list(REMOVE_DUPLICATES known)
  foreach(suite IN LISTS suites)
    if(suite IN_LIST T_ALONE)
      continue()
    endif()
    add_test(NAME test_${name}:${suite}
             COMMAND test_${name} "--gtest_filter=${suite}.*:*/${suite}.*:${suite}/*")
    set_tests_properties(test_${name}:${suite} PROPERTIES TIMEOUT 600)
  endforeach()
  list(JOIN known ":" known_filter)
  add_test(NAME test_${name}:others COMMAND test_${name} "--gtest_filter=-${known_filter}")
  set_tests_properties(test_${name}:others PROPERTIES TIMEOUT 600)

  if(T_ALONE)
    set(alone)
    foreach(suite IN LISTS T_ALONE)
      list(APPEND alone "${suite}.*" "*/${suite}.*" "${suite}/*")
    endforeach()
    list(JOIN alone ":" alone_filter)
    gtest_discover_tests(test_${name} TEST_FILTER "${alone_filter}" DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 120)
  endif()
endfunction()
