# tess_embed(TARGET name ROOT dir SYMBOL sym [DEPENDS ...])
# Turns every file below ROOT into a C++ source defining `const EmbeddedTree sym`.
function(tess_embed)
  cmake_parse_arguments(E "" "OUT;ROOT;SYMBOL" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS "${E_ROOT}/*")
  add_custom_command(
    OUTPUT ${E_OUT}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/embed.py ${E_ROOT} ${E_SYMBOL} ${E_OUT}
    DEPENDS ${_files} ${E_DEPENDS} ${PROJECT_SOURCE_DIR}/tools/embed.py
    COMMENT "Embedding ${E_ROOT}"
    VERBATIM)
endfunction()

# tess_library(name DEPS ...): a static library from the .cpp files of the current folder
# (and its sub-folders named in DIRS). A folder with no sources yet gives an interface library.
#
# DEPS names the libraries this one really uses. Headers are included by their folder under
# src/ ("core/json.h"), and a library sees only its own folder and those of its dependencies
# (transitively): its include path is a folder in the build tree holding a link to each of
# them, so including a header of a library it does not declare fails to compile.
function(tess_library name)
  cmake_parse_arguments(L "" "" "DEPS;DIRS;EXTRA" ${ARGN})
  set(_globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(d ${L_DIRS})
    list(APPEND _globs ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
  endforeach()
  file(GLOB _src CONFIGURE_DEPENDS ${_globs})
  list(FILTER _src EXCLUDE REGEX "/main\\.cpp$")
  list(APPEND _src ${L_EXTRA})

  # The folders this library may include from: its own and those its dependencies may.
  get_filename_component(_own ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(_subs ${_own})
  foreach(d ${L_DEPS})
    string(REGEX MATCH "tess_[a-z_]+" _dep "${d}")
    if(_dep)
      get_property(_dep_subs GLOBAL PROPERTY TESS_SUBS_${_dep})
      if(NOT _dep_subs)
        message(FATAL_ERROR "${name} uses ${_dep}, which is not defined yet: add_subdirectory order")
      endif()
      list(APPEND _subs ${_dep_subs})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _subs)
  list(SORT _subs)
  set_property(GLOBAL PROPERTY TESS_SUBS_${name} ${_subs})
  set(_inc ${PROJECT_BINARY_DIR}/include/${name})
  tess_link_folders(${_inc} "${PROJECT_SOURCE_DIR}/src" "${_subs}")

  if(_src)
    add_library(${name} STATIC ${_src})
    target_include_directories(${name} PUBLIC ${_inc})
    target_link_libraries(${name} PUBLIC ${L_DEPS})
    # Unity build: the sources of a library compile a dozen to one translation unit, which
    # parses the heavy headers (the JSON library, Boost.Asio and Beast) once per dozen instead
    # of once per file: about half the compile time of src/. Names private to a source file
    # must therefore differ across the library. Generated sources (the embedded page and
    # library, megabytes of byte arrays) stay on their own. -DTESS_UNITY=OFF turns it off.
    if(TESS_UNITY)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 12)
      if(L_EXTRA)
        set_source_files_properties(${L_EXTRA} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${_inc})
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
endfunction()

# tess_link_folders(dir root subs): makes dir hold exactly one symbolic link per name in subs,
# each to root/<name>; links left from an earlier configuration are removed.
function(tess_link_folders dir root subs)
  file(MAKE_DIRECTORY ${dir})
  file(GLOB _have LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  foreach(h ${_have})
    if(NOT h IN_LIST subs)
      # A link is removed, never followed: rm without -r leaves the linked folder alone.
      execute_process(COMMAND rm -f ${dir}/${h})
    endif()
  endforeach()
  foreach(s ${subs})
    if(NOT IS_SYMLINK ${dir}/${s})
      file(CREATE_LINK ${root}/${s} ${dir}/${s} SYMBOLIC)
    endif()
  endforeach()
endfunction()

# tess_harness_flags(level): the Release and RelWithDebInfo flags of the calling folder at
# optimisation `level` and without line tables, for code that only drives what it checks or
# measures (tests, benchmarks); the libraries keep their own flags. A Debug build keeps its.
macro(tess_harness_flags level)
  foreach(_lang C CXX)
    foreach(_cfg RELWITHDEBINFO RELEASE)
      string(REGEX REPLACE "-O[0-3s]" "${level}" CMAKE_${_lang}_FLAGS_${_cfg}
             "${CMAKE_${_lang}_FLAGS_${_cfg}}")
      string(REGEX REPLACE "(^| )-g[0-9]*( |$)" " " CMAKE_${_lang}_FLAGS_${_cfg}
             "${CMAKE_${_lang}_FLAGS_${_cfg}}")
    endforeach()
  endforeach()
endmacro()
