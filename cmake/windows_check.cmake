# Run by ctest (unit_windows_cross_build) with -DSOURCE=<tree> -DBINARY=<folder>: checks the
# Windows icon, then configures and builds platform-win/ with mingw-w64 (warnings are errors
# there). Exits 77 (skipped) when the cross compiler is not installed.
find_program(_mingw x86_64-w64-mingw32-g++-posix)
if(NOT _mingw)
  message("SKIP: x86_64-w64-mingw32-g++-posix not found; install g++-mingw-w64-x86-64 (scripts/setup.sh)")
  cmake_language(EXIT 77)
endif()

# The application icon: seven 32-bit images, 16 to 256 pixels square, each stored as PNG.
file(READ ${SOURCE}/windows/tessaline.ico _ico HEX)
string(SUBSTRING "${_ico}" 8 4 _count)
if(NOT _count STREQUAL "0700")
  message(FATAL_ERROR "windows/tessaline.ico: expected 7 images, the header says ${_count}")
endif()
set(_widths 10 18 20 30 40 80 00)  # the width byte in hex; 00 stands for 256
foreach(i RANGE 0 6)
  math(EXPR _at "(6 + ${i} * 16) * 2")
  string(SUBSTRING "${_ico}" ${_at} 2 _w)
  math(EXPR _bppAt "${_at} + 12")
  string(SUBSTRING "${_ico}" ${_bppAt} 4 _bpp)
  math(EXPR _offAt "${_at} + 24")
  string(SUBSTRING "${_ico}" ${_offAt} 8 _off)
  string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" _off "${_off}")
  math(EXPR _data "0x${_off} * 2")
  string(SUBSTRING "${_ico}" ${_data} 8 _magic)
  list(GET _widths ${i} _want)
  if(NOT _w STREQUAL _want OR NOT _bpp STREQUAL "2000" OR NOT _magic STREQUAL "89504e47")
    message(FATAL_ERROR "windows/tessaline.ico image ${i}: width byte ${_w} (want ${_want}), "
                        "bits ${_bpp} (want 2000), data ${_magic} (want a PNG)")
  endif()
endforeach()

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE}/platform-win -B ${BINARY} -G Ninja
          -DCMAKE_TOOLCHAIN_FILE=${SOURCE}/cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "configuring platform-win failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "the Windows build of the platform layer failed")
endif()
