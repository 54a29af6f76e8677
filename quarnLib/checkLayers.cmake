# Fails when a file of the library includes a quarnLib header of a higher layer,
# or one that belongs to no layer, naming the file and line of each such include.
#
#   cmake -DMAP=<layers.txt> -DROOT=<source dir> -P checkLayers.cmake
#
# MAP holds one "<layer> <path>" line per file, the layers in ascending order.

cmake_minimum_required(VERSION 3.25)

file(STRINGS ${MAP} entries)
set(order "")
foreach(entry ${entries})
  string(REPLACE " " ";" entry "${entry}")
  list(GET entry 0 layer)
  list(GET entry 1 path)
  if(NOT layer IN_LIST order)
    list(APPEND order ${layer})
  endif()
  list(FIND order ${layer} rank)
  set(rank_${path} ${rank})
  set(layer_${path} ${layer})
  list(APPEND paths ${path})
endforeach()

set(failures "")
foreach(path ${paths})
  # One list element per line; characters that CMake lists treat specially are
  # blanked first, so that the line numbers stay right.
  file(READ ${ROOT}/${path} text)
  string(REGEX REPLACE "[][;\\]" " " text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<](quarnLib/[^\">]+)[\">]")
      set(included ${CMAKE_MATCH_1})
      if(NOT DEFINED rank_${included})
        string(APPEND failures "${path}:${number}: includes ${included}, which is in no layer\n")
      elseif(rank_${included} GREATER rank_${path})
        string(APPEND failures "${path}:${number}: includes ${included} of layer ${layer_${included}}, "
                               "above its own layer ${layer_${path}}\n")
      endif()
    endif()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "quarnLib layers (order: ${order}):\n${failures}")
endif()
