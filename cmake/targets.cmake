# How every target of the project is made.
#
# Each library has an include root of its own in the build tree holding one
# link to its folder, so "framework/window.h" resolves only for a target that
# links orv_framework: a layer that includes a header of a layer it does not
# depend on fails to build instead of growing a hidden dependency.

# The warnings every target of ours is built with (nothing of ours is set
# globally, so third-party code keeps its own).
add_library(orv_warnings INTERFACE)
target_compile_options(orv_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)

# orv_target(NAME): C++20 and the warnings, for executables and anything
# made outside orv_library.
function(orv_target name)
  get_target_property(_type ${name} TYPE)
  if(_type STREQUAL "EXECUTABLE")
    target_compile_features(${name} PRIVATE cxx_std_20)
  else()
    target_compile_features(${name} PUBLIC cxx_std_20)
  endif()
  target_link_libraries(${name} PRIVATE orv_warnings)
endfunction()

# orv_include_root(NAME FOLDER): makes FOLDER (relative to the source root,
# such as "src/console") includable as "FOLDER/..." by NAME and by what links
# NAME, and by nothing else.
function(orv_include_root name folder)
  set(_root ${PROJECT_BINARY_DIR}/include/${name})
  get_filename_component(_parent ${_root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${_parent})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${_root}/${folder} SYMBOLIC)
  target_include_directories(${name} PUBLIC ${_root})
endfunction()

# orv_library(NAME FOLDER SOURCE...): a static library of the sources listed
# (relative to the calling CMakeLists.txt), exporting the headers of FOLDER.
function(orv_library name folder)
  add_library(${name} STATIC ${ARGN})
  orv_target(${name})
  orv_include_root(${name} ${folder})
endfunction()

# orv_embed_assets(OUT FUNCTION COMMENT KEY=FILE...): brotli-compresses each
# FILE into the generated source OUT, whose std::vector<fw::Asset>
# orv::FUNCTION() serves it under KEY. The one way files are built into a
# program: pages and icons alike.
function(orv_embed_assets out function comment)
  set(_files)
  foreach(kv ${ARGN})
    string(REGEX REPLACE "^[^=]*=" "" f "${kv}")
    list(APPEND _files ${f})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND embed_assets ${out} ${function} ${ARGN}
    DEPENDS embed_assets ${_files}
    COMMENT "${comment}")
endfunction()
