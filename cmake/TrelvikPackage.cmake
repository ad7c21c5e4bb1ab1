# The CMake package an application finds with find_package(Trelvik).
include(CMakePackageConfigHelpers)
set(TR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Trelvik)
install(EXPORT TrelvikTargets NAMESPACE Trelvik:: DESTINATION ${TR_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TrelvikConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TrelvikConfig.cmake INSTALL_DESTINATION ${TR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TrelvikConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TrelvikConfig.cmake
              ${PROJECT_BINARY_DIR}/TrelvikConfigVersion.cmake
        DESTINATION ${TR_CMAKE_DIR})
