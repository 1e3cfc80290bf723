# The DirectShow module of Windows builds: our base-class layer as a static
# library, and the COM server DLL QZVideoSource built on it.

qz_glob_sources(QZ_DSHOW_SOURCES src/dshow)
add_library(qz_dshow STATIC ${QZ_DSHOW_SOURCES})
target_include_directories(qz_dshow PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qz_dshow PUBLIC strmiids ole32 oleaut32 uuid comctl32 user32 gdi32 advapi32)
qz_warnings(qz_dshow)

qz_glob_sources(QZ_MODULE_SOURCES src/module src/controls src/filter src/pin src/pages src/mf)
file(GLOB QZ_MODULE_RESOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/*.rc)
add_library(QZVideoSource SHARED ${QZ_MODULE_SOURCES} ${QZ_MODULE_RESOURCES}
  ${CMAKE_SOURCE_DIR}/src/module/QZVideoSource.def)
# The file name hosts register: QZVideoSource.dll, no "lib" prefix.
set_target_properties(QZVideoSource PROPERTIES PREFIX "" IMPORT_PREFIX "" OUTPUT_NAME QZVideoSource)
target_include_directories(QZVideoSource PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/resources)
target_compile_definitions(QZVideoSource PRIVATE QZ_USE_CORE_RECORDS)
# The Media Foundation media source (src/mf) needs Media Foundation's GUIDs;
# its functions are looked up at run time (mf_library.h), so that the module
# loads on a Windows without Media Foundation.
add_library(qz_mf_platform INTERFACE)
target_link_libraries(qz_mf_platform INTERFACE mfuuid)
target_link_libraries(QZVideoSource PRIVATE qz_dshow qz_core qz_mf_platform qz_version)
qz_warnings(QZVideoSource)

# The camera backend is chosen at link time: the emulated camera in an
# emulator build, WinUSB otherwise.
if(QZ_CAMERA_EMULATOR)
  if(TARGET qz_backend_emulator_held)
    target_link_libraries(QZVideoSource PRIVATE qz_backend_emulator_held)
  elseif(TARGET qz_backend_emulator)
    target_link_libraries(QZVideoSource PRIVATE qz_backend_emulator)
  endif()
else()
  if(TARGET qz_backend_winusb)
    target_link_libraries(QZVideoSource PRIVATE qz_backend_winusb)
  endif()
endif()
