# What the Touch Portal package is called and holds for the system being built for. Included by
# packaging/CMakeLists.txt, which packs it, and by tests/package/CMakeLists.txt, which reads it back.
#
#   BRINDLE_TPP_FOLDER    the one folder at the root of the .tpp (Touch Portal's plugin folder name)
#   BRINDLE_TPP_PROGRAM   the plugin program inside it
#   BRINDLE_TPP_SYSTEM    the system part of the file name: windows, linux-x86_64, macos-arm64, ...
#   BRINDLE_TPP_START_OS  the start command key's system: windows, linux or mac
#   BRINDLE_TPP_FILE      the package, StreamerBot-Brindle-<version>-<system>.tpp
#   BRINDLE_ENTRY_TP      entry.tp as generated for this system from the catalogue and packaging/entry.tp.in
set(BRINDLE_TPP_FOLDER StreamerBot-Brindle)
set(BRINDLE_TPP_PROGRAM StreamerBot-Brindle${CMAKE_EXECUTABLE_SUFFIX})
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" brindle_arch)
if(brindle_arch STREQUAL "amd64")
  set(brindle_arch x86_64)
endif()
if(WIN32)
  set(BRINDLE_TPP_SYSTEM windows)
  set(BRINDLE_TPP_START_OS windows)
elseif(APPLE)
  set(BRINDLE_TPP_SYSTEM macos-${brindle_arch})
  set(BRINDLE_TPP_START_OS mac)
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}" brindle_os)
  set(BRINDLE_TPP_SYSTEM ${brindle_os}-${brindle_arch})
  set(BRINDLE_TPP_START_OS linux)
endif()
set(BRINDLE_TPP_FILE ${PROJECT_BINARY_DIR}/StreamerBot-Brindle-${PROJECT_VERSION}-${BRINDLE_TPP_SYSTEM}.tpp)
set(BRINDLE_ENTRY_TP ${PROJECT_BINARY_DIR}/packaging/entry.tp)
