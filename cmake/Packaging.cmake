# What is shipped: the manifest and the version resource of the Windows exe, a
# reproducible Windows build, the install rules and the CPack ZIP with its SHA-256, and the
# integration guide's examples (cmake/Examples.cmake). Included at the end of the top-level CMakeLists.txt,
# after every target exists. The one version is the project() version there.

set(KOVI_FILE_DESCRIPTION "Native helper for host tools: supervised runs, completion records, durability probe")

if(WIN32)
  # Version resource: file and product version, product name, description. windres is
  # the toolchain's resource compiler (CMAKE_RC_COMPILER in the toolchain file).
  # The same script embeds the application manifest (res/kovi-native-helper.manifest.in).
  enable_language(RC)
  set(KOVI_MANIFEST_FILE ${PROJECT_BINARY_DIR}/res/kovi-native-helper.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/res/kovi-native-helper.manifest.in ${KOVI_MANIFEST_FILE} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/res/kovi-native-helper.rc.in
                 ${PROJECT_BINARY_DIR}/res/kovi-native-helper.rc @ONLY)
  target_sources(kovi-native-helper PRIVATE ${PROJECT_BINARY_DIR}/res/kovi-native-helper.rc)
  set_source_files_properties(${PROJECT_BINARY_DIR}/res/kovi-native-helper.rc PROPERTIES
                              OBJECT_DEPENDS ${KOVI_MANIFEST_FILE})

  # Reproducible: the same commit built in any folder gives the same exe, byte for byte.
  # - no folder of the build in the binary: source and build paths are mapped away in
  #   everything the compiler writes (__FILE__, debug info, the object's file name);
  # - no time: the linker leaves the PE header's time stamp at 0 (windres writes none);
  # - no symbol table in the shipped exe: it would carry the object files' names.
  foreach(target kovi_core kovi-native-helper)
    target_compile_options(${target} PRIVATE
      -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
      -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
  endforeach()
  target_link_options(kovi-native-helper PRIVATE
    -Wl,--no-insert-timestamp
    $<$<CONFIG:Release,MinSizeRel>:-s>)

  if(KOVI_BUILD_TESTS)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_test(NAME version_resource
             COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/packaging/check_version_resource.py
                     --windres ${CMAKE_RC_COMPILER} --version ${PROJECT_VERSION}
                     $<TARGET_FILE:kovi-native-helper>)
    set_tests_properties(version_resource PROPERTIES TIMEOUT 60)
    add_test(NAME manifest
             COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/packaging/check_manifest.py
                     $<TARGET_FILE:kovi-native-helper>)
    set_tests_properties(manifest PROPERTIES TIMEOUT 60)
  endif()
endif()

# Install: the Windows package is flat (the exe, README.md and LICENSE side by side, as a
# host tool ships them); on other systems the usual bin/ and share/doc/ folders.
if(WIN32)
  set(KOVI_INSTALL_BINDIR .)
  set(KOVI_INSTALL_DOCDIR .)
else()
  include(GNUInstallDirs)
  set(KOVI_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
  set(KOVI_INSTALL_DOCDIR ${CMAKE_INSTALL_DOCDIR})
endif()
install(TARGETS kovi-native-helper RUNTIME DESTINATION ${KOVI_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${KOVI_INSTALL_DOCDIR})

# cpack in the build folder: kovi-native-helper-<version>-win64.zip (the Windows build)
# with kovi-native-helper-<version>-win64.zip.sha256 beside it, in sha256sum's format.
set(CPACK_PACKAGE_NAME kovi-native-helper)
set(CPACK_PACKAGE_VENDOR "The kovi-native-helper developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${KOVI_FILE_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
if(WIN32)
  set(CPACK_SYSTEM_NAME win64)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)

include(${CMAKE_CURRENT_LIST_DIR}/Examples.cmake)
