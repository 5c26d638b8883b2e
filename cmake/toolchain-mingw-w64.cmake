# Cross build for 64-bit Windows with Debian's MinGW-w64 (package g++-mingw-w64-x86-64-posix).
# The posix flavour gives std::thread and std::mutex through winpthreads.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)
set(CMAKE_AR ${MINGW_TRIPLET}-gcc-ar-posix)
set(CMAKE_RANLIB ${MINGW_TRIPLET}-gcc-ranlib-posix)

# Look for libraries and headers only in the MinGW sysroot, for programs only on the build host.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: the C++ runtime, libgcc and winpthreads are linked in, so it imports
# nothing but Windows system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# The release program ships to users: without the symbols and the runtime's debug sections.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# Tests run through Wine (ctest and gtest discovery use this).
find_program(BRINDLE_WINE wine)
if(BRINDLE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRINDLE_WINE})
endif()

# Boost is header-only, so the build host's headers serve. The cross compiler must not see the
# rest of /usr/include (glibc's headers would shadow MinGW's), so it gets a folder that holds
# only a link to the Boost headers.
get_property(brindle_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT brindle_in_try_compile AND NOT BOOST_INCLUDE_DIR)
  set(brindle_boost_dir ${CMAKE_BINARY_DIR}/mingw-boost-include)
  if(NOT EXISTS ${brindle_boost_dir}/boost/version.hpp)
    file(MAKE_DIRECTORY ${brindle_boost_dir})
    file(CREATE_LINK /usr/include/boost ${brindle_boost_dir}/boost SYMBOLIC)
  endif()
  set(BOOST_INCLUDE_DIR ${brindle_boost_dir} CACHE PATH "Folder holding only the Boost headers")
endif()
