# wyrm_fuzz(<name> SOURCES ... CORPUS <dir> [LIBS ...] [COVER <library target> ...] [INCLUDES ...])
#
# A libFuzzer target: SOURCES define LLVMFuzzerTestOneInput. Every build
# replays the corpus through it as the unit test <name>_replay, so the
# corpus keeps working as a regression test with gcc too. With clang the
# target also builds as the fuzzing program <name>; the COVER libraries (the
# code under test) are then linked as copies compiled with the fuzzer's
# coverage instrumentation, so the fuzzer steers by their branches and not
# only the harness's. LIBS are linked as they are; INCLUDES are the harness's
# own include directories.
function(wyrm_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS;COVER;INCLUDES" ${ARGN})
  add_executable(${name}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay.cpp)
  target_link_libraries(${name}_replay PRIVATE ${F_COVER} ${F_LIBS})
  target_include_directories(${name}_replay PRIVATE ${F_INCLUDES})
  wyrm_test_run(${name}_replay LABEL unit COMMAND ${name}_replay ${F_CORPUS})
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  set(covered)
  foreach(lib IN LISTS F_COVER)
    _wyrm_fuzz_cover(${lib})
    list(APPEND covered ${lib}_fuzzcov)
  endforeach()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${covered} ${F_LIBS})
  target_include_directories(${name} PRIVATE ${F_INCLUDES})
endfunction()

# <lib>_fuzzcov: the library built again from its own sources, include
# directories, definitions, options and links, with coverage for the fuzzer.
# Only fuzzing programs link it: the instrumentation needs libFuzzer's runtime.
function(_wyrm_fuzz_cover lib)
  if(TARGET ${lib}_fuzzcov)
    return()
  endif()
  get_target_property(type ${lib} TYPE)
  get_target_property(dir ${lib} SOURCE_DIR)
  get_target_property(srcs ${lib} SOURCES)
  set(files)
  foreach(src IN LISTS srcs)
    if(IS_ABSOLUTE ${src})
      list(APPEND files ${src})
    else()
      list(APPEND files ${dir}/${src})
    endif()
  endforeach()
  if(type STREQUAL "OBJECT_LIBRARY")
    add_library(${lib}_fuzzcov OBJECT ${files})
  else()
    add_library(${lib}_fuzzcov STATIC ${files})
  endif()
  foreach(prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS INTERFACE_INCLUDE_DIRECTORIES
               INTERFACE_COMPILE_DEFINITIONS POSITION_INDEPENDENT_CODE)
    get_target_property(value ${lib} ${prop})
    if(value)
      set_property(TARGET ${lib}_fuzzcov PROPERTY ${prop} ${value})
    endif()
  endforeach()
  get_target_property(links ${lib} LINK_LIBRARIES)
  if(links)
    target_link_libraries(${lib}_fuzzcov PUBLIC ${links})
  endif()
  target_compile_options(${lib}_fuzzcov PRIVATE -fsanitize=fuzzer-no-link)
endfunction()
