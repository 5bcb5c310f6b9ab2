# libFuzzer targets for session loading, the timeline's CSV import and a
# colouring's parameter annotations, over the whole core. They are made
# only by a build configured for fuzzing (scripts/fuzz.sh), where
# everything is compiled with clang for coverage and the address and
# undefined-behaviour sanitizers; `make fuzz` runs them with the palette
# reader's target.
option(PELMORA_FUZZ "Build the libFuzzer targets (clang, with the fuzzing flags of scripts/fuzz.sh)" OFF)
if(PELMORA_FUZZ)
  foreach(name session csv params)
    add_executable(fuzz_${name} ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_${name}.cc)
    target_link_libraries(fuzz_${name} PRIVATE pelmora_core)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  endforeach()
endif()
