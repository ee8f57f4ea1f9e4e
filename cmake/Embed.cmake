# Embedding a folder of files into a program.
#
#   orvello_embed(<target> DIR <folder> FUNCTION <name> [NAMESPACE <ns>] [GENERATED]
#                 [DEPENDS <files or targets>])
#
# declares the static library orvello_<target> (a package name for DEPS) holding every
# regular file below <folder>, and a
# function `const orvello::desktop::shell::AssetTable& <ns>::<name>()` that answers their
# table (path, bytes, MIME type; see src/desktop/shell/assets.h). The declaration is in the
# generated header "<target>/<target>.h". The files are read when the target is built: a
# folder that exists at configure time is watched file by file; one that a build step makes
# (a bundler's output) is marked GENERATED and names that step's output in DEPENDS: its files
# change names from one build to the next, so they are never listed at configure time.

add_executable(orvello_embedgen ${CMAKE_CURRENT_LIST_DIR}/embedgen.cpp)

function(orvello_embed target)
  cmake_parse_arguments(E "GENERATED" "DIR;FUNCTION;NAMESPACE" "DEPENDS" ${ARGN})
  if(NOT E_DIR OR NOT E_FUNCTION)
    message(FATAL_ERROR "orvello_embed(${target}): DIR and FUNCTION are required")
  endif()
  get_filename_component(dir ${E_DIR} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(files)
  if(NOT E_GENERATED AND IS_DIRECTORY ${dir})
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${dir}/*)
  endif()
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_embed)
  set(out_cpp ${out_dir}/${target}/${target}.cpp)
  set(out_h ${out_dir}/${target}/${target}.h)
  add_custom_command(
    OUTPUT ${out_cpp} ${out_h}
    COMMAND orvello_embedgen ${dir} ${out_cpp} ${out_h} ${E_FUNCTION} ${E_NAMESPACE}
    DEPENDS orvello_embedgen ${files} ${E_DEPENDS}
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
  add_library(orvello_${target} STATIC ${out_cpp} ${out_h})
  target_include_directories(orvello_${target} PUBLIC ${out_dir})
  target_link_libraries(orvello_${target} PUBLIC orvello_desktop_shell)
endfunction()
