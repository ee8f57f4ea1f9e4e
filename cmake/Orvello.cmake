# Package helpers.
#
#   orvello_package(<pkg> [SOURCES a.cpp b.cpp] DEPS base tape ext::Target)
#     declares the static library orvello_<pkg>; without SOURCES it takes every .cpp of the
#     folder that is not a *_test.cpp. A dependency without "::" names another
#     package (orvello_<dep>); one with "::" is an imported target. The include root is src/,
#     so headers are included as "tape/jsonl/store.h".
#
#   orvello_test(<pkg> [SOURCES a_test.cpp] DEPS ... [PROPERTIES <ctest properties>])
#     declares the GoogleTest binary <pkg>_test, linked with orvello_<pkg> and the given
#     dependencies, registered with CTest under the label <pkg>.

function(_orvello_resolve_deps out)
  set(resolved)
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "::")
      list(APPEND resolved ${dep})
    else()
      list(APPEND resolved orvello_${dep})
    endif()
  endforeach()
  set(${out} ${resolved} PARENT_SCOPE)
endfunction()

function(orvello_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT P_SOURCES)
    file(GLOB P_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER P_SOURCES EXCLUDE REGEX "_test\\.cpp$")
  endif()
  _orvello_resolve_deps(deps ${P_DEPS})
  _orvello_resolve_deps(private_deps ${P_PRIVATE_DEPS})
  if(NOT P_SOURCES)
    # A package of headers only.
    add_library(orvello_${name} INTERFACE)
    target_include_directories(orvello_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(orvello_${name} INTERFACE ${deps} ${private_deps})
    return()
  endif()
  add_library(orvello_${name} STATIC ${P_SOURCES})
  target_include_directories(orvello_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(orvello_${name} PUBLIC ${deps} PRIVATE ${private_deps})
endfunction()

function(orvello_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(${name}_test ${T_SOURCES})
  _orvello_resolve_deps(deps ${T_DEPS})
  set(self)
  if(TARGET orvello_${name})
    set(self orvello_${name})
  endif()
  target_link_libraries(${name}_test PRIVATE ${self} ${deps} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_test
    PROPERTIES LABELS ${name} ${T_PROPERTIES}
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

function(orvello_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  _orvello_resolve_deps(deps ${B_DEPS})
  target_link_libraries(${name} PRIVATE ${deps} benchmark::benchmark)
endfunction()
