# quorl_module(NAME SOURCES ... [DEPS ...] [TESTS ...] [TEST_DEPS ...] [LABELS ...])
#
# Makes the static library quorl_NAME from SOURCES (include root: src/) and,
# when TESTS are given, the test program NAME_test registered with CTest.
function(quorl_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;TESTS;TEST_DEPS;LABELS" ${ARGN})
  set(lib quorl_${name})
  if(M_SOURCES)
    add_library(${lib} STATIC ${M_SOURCES})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC ${M_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${lib} INTERFACE ${M_DEPS})
  endif()
  if(M_TESTS)
    string(REPLACE "/" "_" test_name "${name}_test")
    add_executable(${test_name} ${M_TESTS})
    target_link_libraries(${test_name} PRIVATE ${lib} ${M_TEST_DEPS} GTest::gtest GTest::gmock
                          GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${test_name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300
                         ENVIRONMENT "QUORL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    if(M_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${M_LABELS}")
    endif()
  endif()
endfunction()
