# Boost is used header-only (Asio, Beast, JSON, UUID), so the same headers serve the Windows cross build.
find_package(Threads REQUIRED)
find_path(BOOST_INCLUDE_DIR boost/version.hpp REQUIRED)
add_library(brindle_boost INTERFACE)
target_include_directories(brindle_boost SYSTEM INTERFACE ${BOOST_INCLUDE_DIR})
target_compile_definitions(brindle_boost INTERFACE
  BOOST_ALL_NO_LIB BOOST_JSON_NO_LIB BOOST_CONTAINER_NO_LIB
  BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(brindle_boost INTERFACE Threads::Threads)
if(WIN32)
  target_compile_definitions(brindle_boost INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(brindle_boost INTERFACE ws2_32 mswsock bcrypt)
endif()
