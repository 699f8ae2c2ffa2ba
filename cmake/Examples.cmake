# The examples of the integration guide (docs/examples): two C++ programs, a host tool
# that runs a child under the helper and a child that writes its completion record
# itself, built by the `examples` target. With the tests on they are part of every build,
# and ctest's `examples` test runs them and the Python examples against the helper of the
# host build (the C++ ones under Wine against the Windows build).

set(KOVI_EXAMPLES_DIR ${PROJECT_SOURCE_DIR}/docs/examples)
set(KOVI_EXAMPLE_TARGETS)
foreach(example host_run child_record)
  string(REPLACE "_" "-" name "kovi-example-${example}")
  add_executable(${name} ${KOVI_EXAMPLES_DIR}/${example}.cpp)
  if(NOT KOVI_BUILD_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/examples)
  kovi_configure_target(${name})
  list(APPEND KOVI_EXAMPLE_TARGETS ${name})
endforeach()
if(WIN32)
  target_link_libraries(kovi-example-host-run PRIVATE bcrypt)
endif()
add_custom_target(examples DEPENDS ${KOVI_EXAMPLE_TARGETS})

if(KOVI_BUILD_TESTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(wine_args)
  if(CMAKE_CROSSCOMPILING)
    # The C++ examples under Wine, in the prefix of the wine_prefix fixture (tests/).
    set(wine_args --wine ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
  add_test(NAME examples
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/examples/test_examples.py
                   --helper $<TARGET_FILE:kovi-native-helper>
                   --host-run $<TARGET_FILE:kovi-example-host-run>
                   --child-record $<TARGET_FILE:kovi-example-child-record>
                   ${wine_args})
  set_tests_properties(examples PROPERTIES TIMEOUT 120)
  if(CMAKE_CROSSCOMPILING)
    set_tests_properties(examples PROPERTIES FIXTURES_REQUIRED wine_prefix)
  endif()
endif()
