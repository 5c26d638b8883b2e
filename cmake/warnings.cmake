# One interface target that carries the project's warning flags.
add_library(brindle_warnings INTERFACE)
target_compile_options(brindle_warnings INTERFACE -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wpedantic)
if(BRINDLE_WERROR)
  target_compile_options(brindle_warnings INTERFACE -Werror)
endif()
if(BRINDLE_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 warns that Asio's atomic_thread_fence is not supported by TSan.
  target_compile_options(brindle_warnings INTERFACE -Wno-tsan)
endif()
