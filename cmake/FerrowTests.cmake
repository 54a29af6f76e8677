# ferrow_add_test_folders(<prefix> <folder> [LIBS <library>...] [PCH <target>])
#
# One GoogleTest program per subfolder of <folder> that holds sources, named
# <prefix>_<subfolder>_tests, so that the folders build and run apart. Each links
# quarnLib's test main (GoogleTest, GoogleMock, the shared test support and the
# precompiled third-party headers) and the given libraries. PCH names the target
# whose precompiled headers the programs reuse (quarnLib_test_main by default).
function(ferrow_add_test_folders prefix folder)
  cmake_parse_arguments(ARG "" "PCH" "LIBS" ${ARGN})
  if(NOT ARG_PCH)
    set(ARG_PCH quarnLib_test_main)
  endif()
  file(GLOB dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${folder}/*)
  foreach(dir ${dirs})
    if(NOT IS_DIRECTORY ${dir})
      continue()
    endif()
    get_filename_component(ns ${dir} NAME)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
    if(NOT sources)
      continue()
    endif()
    set(target ${prefix}_${ns}_tests)
    add_executable(${target} ${sources})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} quarnLib_test_main)
    target_precompile_headers(${target} REUSE_FROM ${ARG_PCH})
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endforeach()
endfunction()
