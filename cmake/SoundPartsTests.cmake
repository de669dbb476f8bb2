# soundparts_add_tests(PREFIX TESTS file_test.cpp... LIBRARIES lib... [SOURCES src...]
#                      [ENVIRONMENT var=value...])
#
# Builds one test executable per file of TESTS (paths relative to the calling folder), named
# PREFIX_<file>, so that each can be built and run on its own, and registers its tests with
# CTest. The names of the executables are left in PREFIX_TEST_TARGETS for settings of the
# folder's own.
function(soundparts_add_tests prefix)
  cmake_parse_arguments(ARG "" "" "TESTS;LIBRARIES;SOURCES;ENVIRONMENT" ${ARGN})
  set(targets "")
  foreach(test_source ${ARG_TESTS})
    get_filename_component(test_name ${test_source} NAME_WE)
    set(target ${prefix}_${test_name})
    add_executable(${target} ${test_source} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES})
    if(ARG_ENVIRONMENT)
      gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
    else()
      gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST)
    endif()
    list(APPEND targets ${target})
  endforeach()
  set(${prefix}_TEST_TARGETS ${targets} PARENT_SCOPE)
endfunction()
