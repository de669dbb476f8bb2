include(GNUInstallDirs)

# soundparts_add_library(LAYER SOURCES src... HEADERS public-header...
#                        [DEPENDS target...] [PRIVATE_DEPENDS target...])
#
# One layer of the components: the library soundparts_LAYER, used as SoundParts::LAYER inside the
# tree and by installed users alike. It is built position-independent (so that a static build
# can go into a user's shared library), gets a versioned SONAME when shared, and installs its
# public HEADERS under <prefix>/include/soundparts/LAYER/.
function(soundparts_add_library layer)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;DEPENDS;PRIVATE_DEPENDS" ${ARGN})
  set(target soundparts_${layer})
  add_library(${target} ${ARG_SOURCES} ${ARG_HEADERS})
  add_library(SoundParts::${layer} ALIAS ${target})
  set_target_properties(${target} PROPERTIES
    EXPORT_NAME ${layer}
    POSITION_INDEPENDENT_CODE ON
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    # A shared layer finds the layers below it beside itself, wherever the prefix is.
    INSTALL_RPATH "$ORIGIN")
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${target} PUBLIC ${ARG_DEPENDS} PRIVATE ${ARG_PRIVATE_DEPENDS})
  if(SOUNDPARTS_INSTALL)
    install(TARGETS ${target} EXPORT SoundPartsTargets
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${ARG_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/soundparts/${layer})
  endif()
endfunction()
