# A build check, run by ctest: no include in the system points up the layer
# table of docs/ARCHITECTURE.md. A file of a folder in the table may include
# its own folder, common/, and folders of a larger layer number (further
# down); anything else (a folder further up, one beside it on the same
# layer, a tool, a test) fails the check, each such line named. The test
# seams (platform/platform_seams.h) are for the back ends and the tests only:
# a file of another folder of the table that includes them fails too.
#   cmake -DROOT=<top of the tree> -P layers.cmake
# tests/layers/ is a small tree with an upward include and an include of the
# seams: the check must fail on it, naming each (ctest's layers_fixture and
# layers_fixture_seams).
if(NOT ROOT)
  message(FATAL_ERROR "ROOT: the top of the tree to check")
endif()
file(READ ${ROOT}/docs/ARCHITECTURE.md doc)
# Rows of the table: | 3 | `files/` | ... ; "1½" sits between 1 and 2.
string(REGEX MATCHALL "\n\\| [0-9]+(½)? \\| `[a-z]+/` \\|" rows "${doc}")
set(dirs)
foreach(row IN LISTS rows)
  string(REGEX MATCH "\\| ([0-9]+)(½)? \\| `([a-z]+)/`" _ "${row}")
  math(EXPR rank "${CMAKE_MATCH_1} * 10")
  if(CMAKE_MATCH_2)
    math(EXPR rank "${rank} + 5")
  endif()
  set(rank_${CMAKE_MATCH_3} ${rank})
  list(APPEND dirs ${CMAKE_MATCH_3})
endforeach()
list(LENGTH dirs n)
if(n LESS 2)
  message(FATAL_ERROR "${ROOT}/docs/ARCHITECTURE.md: no layer table found")
endif()

set(bad)
foreach(dir IN LISTS dirs)
  file(GLOB_RECURSE files ${ROOT}/${dir}/*.cpp ${ROOT}/${dir}/*.h)
  foreach(f IN LISTS files)
    file(STRINGS ${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
    foreach(line IN LISTS includes)
      string(REGEX MATCH "\"([^\"/]+)/" _ "${line}")
      set(to ${CMAKE_MATCH_1})
      file(RELATIVE_PATH rel ${ROOT} ${f})
      if(line MATCHES "\"platform/platform_seams\\.h\"" AND NOT dir STREQUAL "platform")
        list(APPEND bad "${rel}: ${line} (the test seams are for the back ends and the tests only)")
        continue()
      endif()
      if(to STREQUAL dir OR to STREQUAL "common")
        continue()
      endif()
      if(NOT DEFINED rank_${to})
        list(APPEND bad "${rel}: ${line} (${to}/ is not in the system's layers)")
      elseif(NOT rank_${to} GREATER rank_${dir})
        list(APPEND bad "${rel}: ${line} (points up: ${to}/ is not below ${dir}/)")
      endif()
    endforeach()
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "includes against the layer table of docs/ARCHITECTURE.md:\n  ${text}")
endif()
message(STATUS "layers: ${n} folders, no include points up, none above platform/ takes its test seams")
