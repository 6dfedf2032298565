include(GoogleTest)

# vembrio_library(<pkg> SOURCES a.cpp ... DEPS target ...)
# Defines the static library vembrio_<pkg> with alias vembrio::<pkg>. Headers are
# included as "agent/shared/<pkg>/x.hpp" (paths from the repository root).
function(vembrio_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(vembrio_${name} STATIC ${A_SOURCES})
  add_library(vembrio::${name} ALIAS vembrio_${name})
  target_include_directories(vembrio_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(vembrio_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# vembrio_test(<name> SOURCES x_test.cpp ... DEPS target ... [LABELS l ...])
# A GoogleTest executable registered with CTest, one CTest test per test case,
# linked with the shared test support (tests/support).
function(vembrio_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} vembrio_test_support GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()

# vembrio_program(<output-name> SOURCES main.cpp ... DEPS target ... [NO_INSTALL])
# Built into build/bin and installed into bin by `cmake --install`, unless
# NO_INSTALL (programs that only tests use).
function(vembrio_program name)
  cmake_parse_arguments(A "NO_INSTALL" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  if(NOT A_NO_INSTALL)
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endfunction()
