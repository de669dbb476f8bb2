# What `cmake --install` writes besides the libraries and headers: the CMake package
# (find_package(SoundParts 1.0 CONFIG REQUIRED) gives SoundParts::SoundParts and one target per
# layer) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(SOUNDPARTS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/SoundParts)
install(EXPORT SoundPartsTargets NAMESPACE SoundParts:: DESTINATION ${SOUNDPARTS_CMAKE_DIR})
configure_package_config_file(cmake/SoundPartsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/SoundPartsConfig.cmake
  INSTALL_DESTINATION ${SOUNDPARTS_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/SoundPartsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/SoundPartsConfig.cmake
  ${PROJECT_BINARY_DIR}/SoundPartsConfigVersion.cmake
  DESTINATION ${SOUNDPARTS_CMAKE_DIR})

# The libraries in link order, the highest layer first.
set(SOUNDPARTS_PC_LIBS "-lsoundparts_sound -lsoundparts_wave -lsoundparts_dsound -lsoundparts_vcl -lsoundparts_win")
# Static libraries carry no record of what they link against: then a plain `pkg-config --libs`
# must name SDL2, libpulse and the threads too.
if(BUILD_SHARED_LIBS)
  set(SOUNDPARTS_PC_REQUIRES "Requires.private: sdl2 libpulse")
  set(SOUNDPARTS_PC_LIBS_PRIVATE "Libs.private: -pthread")
else()
  set(SOUNDPARTS_PC_REQUIRES "Requires: sdl2 libpulse")
  string(APPEND SOUNDPARTS_PC_LIBS " -pthread")
  set(SOUNDPARTS_PC_LIBS_PRIVATE "")
endif()
# The prefix is found from the file's own place, so that an install to another prefix
# (`cmake --install --prefix P`) gives a file that points into P.
set(SOUNDPARTS_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${SOUNDPARTS_PC_DIR}")
  set(SOUNDPARTS_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH SOUNDPARTS_PC_UP /${SOUNDPARTS_PC_DIR} /)
  string(REGEX REPLACE "/$" "" SOUNDPARTS_PC_UP "${SOUNDPARTS_PC_UP}")
  set(SOUNDPARTS_PC_PREFIX "\${pcfiledir}/${SOUNDPARTS_PC_UP}")
endif()
configure_file(cmake/soundparts.pc.in ${PROJECT_BINARY_DIR}/soundparts.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/soundparts.pc DESTINATION ${SOUNDPARTS_PC_DIR})
