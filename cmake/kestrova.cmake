# kestrova_library(NAME DIR [PUBLIC deps...] [PRIVATE deps...])
# A static library made of every .cpp in DIR (not recursing into subfolders,
# which are libraries of their own). Headers are included as "folder/file.hpp"
# relative to src/.
function(kestrova_library name dir)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT sources)
    # A folder whose code is still to come: headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC} ${ARG_PRIVATE})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

# kestrova_tests(NAME DIR libs...)
# One GoogleTest executable made of every *_test.cpp in DIR, registered with CTest
# test by test. tests/support holds fixtures shared by all test folders.
function(kestrova_tests name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
  add_executable(${name} ${sources} ${support})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# kestrova_build_identity(TARGET VERSION v ENDPOINT url (PUBKEY text | PUBKEY_FILE file) [CA_FILE file])
# Gives TARGET its build identity (src/app/build_identity.hpp): a source generated into the build
# tree. A key given as text is written at configure time; a key file made during the build is
# read when the source is generated, after it.
function(kestrova_build_identity target)
  cmake_parse_arguments(ARG "" "VERSION;ENDPOINT;PUBKEY;PUBKEY_FILE;CA_FILE" "" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/generated/identity/${target}.cpp)
  set(script ${CMAKE_SOURCE_DIR}/cmake/write_build_identity.cmake)
  set(template ${CMAKE_SOURCE_DIR}/cmake/build_identity.cpp.in)
  set(values -DOUT=${out} -DVERSION=${ARG_VERSION} -DENDPOINT=${ARG_ENDPOINT} -DCA_FILE=${ARG_CA_FILE})
  if(DEFINED ARG_PUBKEY_FILE)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} ${values} -DPUBKEY_FILE=${ARG_PUBKEY_FILE} -P ${script}
      DEPENDS ${ARG_PUBKEY_FILE} ${script} ${template} VERBATIM)
  else()
    execute_process(COMMAND ${CMAKE_COMMAND} ${values} -DPUBKEY=${ARG_PUBKEY} -P ${script} RESULT_VARIABLE written)
    if(NOT written EQUAL 0)
      message(FATAL_ERROR "unable to write the build identity of ${target}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script} ${template})
  endif()
  target_sources(${target} PRIVATE ${out})
endfunction()

# kestrova_bench(NAME LIBRARY...): the benchmark bench/NAME.cpp, which may use the tests' helpers.
function(kestrova_bench name)
  add_executable(${name} bench/${name}.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARGN})
endfunction()
