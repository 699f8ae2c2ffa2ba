# What is shipped: the manifest and the version resource of the Windows exe, a
# reproducible Windows build, its third-party notices, the install rules (scripts/package
# makes the ZIP from them), and the integration guide's examples (cmake/Examples.cmake).
# Included at the end of the top-level CMakeLists.txt, after every target exists. The one version is the project() version there.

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

  # Third-party notices: the linker's map names every object file and archive member
  # that went into the exe; tools/third_party.py gives each the licence of its own
  # sources from the copyright file of the Debian package that installed it, and writes
  # THIRD_PARTY_NOTICES.txt (shipped) and third-party.json (read by scripts/package for
  # the bill of materials). The map changes nothing in the exe.
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(KOVI_LINK_MAP ${PROJECT_BINARY_DIR}/kovi-native-helper.map)
  set(KOVI_NOTICES ${PROJECT_BINARY_DIR}/THIRD_PARTY_NOTICES.txt)
  target_link_options(kovi-native-helper PRIVATE -Wl,-Map=${KOVI_LINK_MAP})
  add_custom_command(
    OUTPUT ${KOVI_NOTICES} ${PROJECT_BINARY_DIR}/third-party.json
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/third_party.py notices
            --map ${KOVI_LINK_MAP} --link-dir ${PROJECT_BINARY_DIR}
            --objdump ${CMAKE_OBJDUMP} --ar ${CMAKE_AR} --nm ${CMAKE_NM}
            --version ${PROJECT_VERSION}
            --notices ${KOVI_NOTICES} --pieces ${PROJECT_BINARY_DIR}/third-party.json
    DEPENDS kovi-native-helper ${PROJECT_SOURCE_DIR}/tools/third_party.py
    COMMENT "Third-party notices of kovi-native-helper.exe from its linker map"
    VERBATIM)
  add_custom_target(third-party-notices ALL DEPENDS ${KOVI_NOTICES})

  if(KOVI_BUILD_TESTS)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_test(NAME version_resource
             COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/packaging/check_version_resource.py
                     --windres ${CMAKE_RC_COMPILER} --version ${PROJECT_VERSION}
                     --changelog ${PROJECT_SOURCE_DIR}/CHANGELOG.md
                     $<TARGET_FILE:kovi-native-helper>)
    set_tests_properties(version_resource PROPERTIES TIMEOUT 60)
    add_test(NAME third_party_notices
             COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/third_party.py check
                     --map ${KOVI_LINK_MAP} --notices ${KOVI_NOTICES})
    add_test(NAME manifest
             COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/packaging/check_manifest.py
                     $<TARGET_FILE:kovi-native-helper>)
    set_tests_properties(manifest PROPERTIES TIMEOUT 60)
  endif()
endif()

# Install. The Windows build installs what the ZIP of scripts/package holds, flat as a host
# tool ships it: the exe, a README written for the ZIP, LICENSE, the third-party notices,
# the changelog, and what that README links to (the integration guide with its examples in
# docs/, the JSON Schemas in schemas/). Other systems get the usual bin/ and share/doc/.
if(WIN32)
  install(TARGETS kovi-native-helper RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/res/README-zip.md DESTINATION . RENAME README.md)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${KOVI_NOTICES}
          DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/integration.md DESTINATION docs)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/examples/ DESTINATION docs/examples
          PATTERN __pycache__ EXCLUDE)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/schemas/ DESTINATION schemas)
else()
  include(GNUInstallDirs)
  install(TARGETS kovi-native-helper RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

include(${CMAKE_CURRENT_LIST_DIR}/Examples.cmake)
