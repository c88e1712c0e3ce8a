# The fuzz targets without clang: each is linked with a small replay main that feeds it every
# file of its saved corpus and of the shared corpus, as one test of the normal test run.
# Included from tests/CMakeLists.txt.
file(GLOB MSGSIFT_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(source ${MSGSIFT_FUZZ_SOURCES})
  get_filename_component(target ${source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${target})
  add_executable(${target}_replay ${source} ${CMAKE_SOURCE_DIR}/tests/fuzz_replay_main.cpp)
  target_link_libraries(${target}_replay PRIVATE msgsift_core)
  add_test(NAME fuzz_replay.${name}
           COMMAND ${target}_replay ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name}
                   ${CMAKE_SOURCE_DIR}/../shared/corpus)
  set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 120)
endforeach()
