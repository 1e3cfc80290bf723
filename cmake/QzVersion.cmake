# The one version of the product: the DriverVer of the driver package
# (driver/qzcamera.inf). Every binary's version resource (both modules and
# qzcapture in both bitnesses), the INF and the installer's ProductVersion
# and File table take it from there.
set(QZ_VERSION_SOURCE ${CMAKE_SOURCE_DIR}/driver/qzcamera.inf)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QZ_VERSION_SOURCE})
file(STRINGS ${QZ_VERSION_SOURCE} qz_driver_ver REGEX "^DriverVer[ \t]*=")
if(NOT qz_driver_ver MATCHES ",[ \t]*([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)")
  message(FATAL_ERROR "${QZ_VERSION_SOURCE}: no DriverVer version")
endif()
set(QZ_VERSION_MAJOR ${CMAKE_MATCH_1})
set(QZ_VERSION_MINOR ${CMAKE_MATCH_2})
set(QZ_VERSION_BUILD ${CMAKE_MATCH_3})
set(QZ_VERSION_REVISION ${CMAKE_MATCH_4})
set(QZ_VERSION "${QZ_VERSION_MAJOR}.${QZ_VERSION_MINOR}.${QZ_VERSION_BUILD}.${QZ_VERSION_REVISION}")

# The version for resource scripts: qz_version.h in the build tree.
configure_file(${CMAKE_SOURCE_DIR}/resources/qz_version.h.in
  ${CMAKE_BINARY_DIR}/generated/qz_version.h @ONLY)
add_library(qz_version INTERFACE)
target_include_directories(qz_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
