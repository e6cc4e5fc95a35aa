# A build check, run by ctest: the system library's global data symbols stay
# at LIMIT or fewer, and the files of the serial port and of PCUART export
# no generic name (their shared state lives in one struct in a module
# namespace; what they export is plat_, posix_, win_, uart_, an original
# upper-case name, or in a namespace).
#   cmake -DNM=nm -DLIB=libcardupsys.a -DLIMIT=47 -P global_data.cmake
execute_process(COMMAND ${NM} -C --defined-only -A ${LIB}
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()
string(REPLACE ";" "," listing "${listing}")
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(data 0)
set(generic "")
foreach(line IN LISTS lines)
  # archive:object:address TYPE name
  if(NOT line MATCHES "^[^:]*:([^:]+):[0-9a-fA-F]* ([A-Za-z]) (.*)$")
    continue()
  endif()
  set(object "${CMAKE_MATCH_1}")
  set(type "${CMAKE_MATCH_2}")
  set(name "${CMAKE_MATCH_3}")
  if(type MATCHES "^[BDGRSV]$")
    math(EXPR data "${data} + 1")
  endif()
  if(object MATCHES "^(serial|pcuart)[a-z_]*\\.cpp\\.o$" AND type MATCHES "^[BDGRST]$")
    string(REGEX REPLACE "\\(.*" "" base "${name}")
    if(NOT base MATCHES "::" AND NOT base MATCHES "^(plat|posix|win|uart)_" AND NOT base MATCHES "^[A-Z][A-Z0-9_]*$")
      list(APPEND generic "${object}: ${name}")
    endif()
  endif()
endforeach()
if(generic)
  list(JOIN generic "\n  " shown)
  message(FATAL_ERROR "generic names exported:\n  ${shown}")
endif()
if(data GREATER LIMIT)
  message(FATAL_ERROR "${data} global data symbols in ${LIB}, more than ${LIMIT}: put the new state in its module's struct")
endif()
message(STATUS "${data} global data symbols (limit ${LIMIT}), no generic names")
