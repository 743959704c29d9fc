# Run by ctest (unit_api_route_table_build) with -DCXX=<compiler> -DSTD=<standard flag>
# -DTABLE=<src/api/route_table.cpp> -DINCLUDES=<tess_api's include folders, "|"-separated>
# -DWORK=<scratch folder>: the route table as it is compiles, and one row more whose handler
# does not exist, or whose pattern another row already has, does not.
string(REPLACE "|" ";" _includes "${INCLUDES}")
set(_flags ${STD} -fsyntax-only)
foreach(i ${_includes})
  list(APPEND _flags -I${i})
endforeach()
file(READ ${TABLE} _table)
set(_catch_all "    TESS_ROUTE(\"/\", serveStatic),")
string(FIND "${_table}" "${_catch_all}" _at)
if(_at LESS 0)
  message(FATAL_ERROR "${TABLE}: the catch-all row `${_catch_all}` is not there")
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# _try(name extra_row out_rc out_text): compiles the table with `extra_row` before the catch-all.
function(_try name row rc_var text_var)
  string(REPLACE "${_catch_all}" "${row}\n${_catch_all}" _text "${_table}")
  file(WRITE ${WORK}/${name}.cpp "${_text}")
  execute_process(COMMAND ${CXX} ${_flags} ${WORK}/${name}.cpp
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  set(${rc_var} ${_rc} PARENT_SCOPE)
  set(${text_var} "${_out}" PARENT_SCOPE)
endfunction()

_try(as_is "" _rc _out)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "the route table as it is does not compile:\n${_out}")
endif()

# Each case: a row, then a text the compiler's complaint must hold.
set(_cases
  "    TESS_ROUTE(\"GET /api/nowhere\", nowhere)," "nowhere"
  "    TESS_ROUTE(\"GET /api/meta\", listScripts)," "two routes share a pattern")
list(LENGTH _cases _n)
math(EXPR _last "${_n} - 1")
foreach(k RANGE 0 ${_last} 2)
  math(EXPR _w "${k} + 1")
  list(GET _cases ${k} _row)
  list(GET _cases ${_w} _want)
  _try(case_${k} "${_row}" _rc _out)
  if(_rc EQUAL 0)
    message(FATAL_ERROR "a table with the row `${_row}` compiles")
  endif()
  string(FIND "${_out}" "${_want}" _found)
  if(_found LESS 0)
    message(FATAL_ERROR "the row `${_row}` fails, but not for `${_want}`:\n${_out}")
  endif()
endforeach()
