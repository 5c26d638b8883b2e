# The sanitizer switch: applies to every target of the build.
if(BRINDLE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(BRINDLE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT BRINDLE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Unknown BRINDLE_SANITIZE value '${BRINDLE_SANITIZE}'")
endif()

# The fuzzing switch (the fuzz preset): libFuzzer's coverage instrumentation for every target;
# the fuzz targets in tests/fuzz link libFuzzer itself.
option(BRINDLE_FUZZ "Build the libFuzzer targets in tests/fuzz (clang only)" OFF)
if(BRINDLE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "BRINDLE_FUZZ needs clang (libFuzzer); use the fuzz preset")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
