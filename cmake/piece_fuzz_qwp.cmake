# A short run of the palette reader's fuzz target, when clang is at hand.
find_program(PELMORA_CLANGXX NAMES clang++)
if(PELMORA_CLANGXX)
  add_test(NAME fuzz_qwp
    COMMAND ${CMAKE_COMMAND} -E env CLANGXX=${PELMORA_CLANGXX}
            sh ${CMAKE_SOURCE_DIR}/scripts/fuzz-qwp.sh 20 ${CMAKE_BINARY_DIR}/fuzz)
  set_tests_properties(fuzz_qwp PROPERTIES TIMEOUT 300)
endif()
