# dsdemo_add_tests(PREFIX LIBRARIES lib... [SOURCES src...] [ENVIRONMENT var=value...])
#
# Builds one test executable per tests/*_test.cpp of the calling folder, named PREFIX_<file>,
# so that each can be built and run on its own, and registers its tests with CTest. The names
# of the executables are left in PREFIX_TEST_TARGETS for settings of the folder's own.
function(dsdemo_add_tests prefix)
  cmake_parse_arguments(ARG "" "" "LIBRARIES;SOURCES;ENVIRONMENT" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  set(targets "")
  foreach(test_source ${test_sources})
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
