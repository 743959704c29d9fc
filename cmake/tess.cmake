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
function(tess_library name)
  cmake_parse_arguments(L "" "" "DEPS;DIRS;EXTRA" ${ARGN})
  set(_globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(d ${L_DIRS})
    list(APPEND _globs ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
  endforeach()
  file(GLOB _src CONFIGURE_DEPENDS ${_globs})
  list(FILTER _src EXCLUDE REGEX "/main\\.cpp$")
  list(APPEND _src ${L_EXTRA})
  if(_src)
    add_library(${name} STATIC ${_src})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${L_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
endfunction()
