# cmake -DOBJDUMP=<objdump> -DEXE=<program.exe> -P check_imports.cmake
# The Windows program must start on a bare Windows: every DLL it imports has to ship with Windows.
# A DLL of the MinGW runtime (libstdc++-6, libgcc_s_seh-1, libwinpthread-1) means the static
# linking broke.
cmake_minimum_required(VERSION 3.25)
if(NOT OBJDUMP OR NOT EXE)
  message(FATAL_ERROR "usage: cmake -DOBJDUMP=<objdump> -DEXE=<program.exe> -P check_imports.cmake")
endif()

# Lower case; api-ms-win-* are the API sets of the Universal CRT and of Windows itself.
set(system_dlls
  advapi32.dll bcrypt.dll crypt32.dll dnsapi.dll gdi32.dll iphlpapi.dll kernel32.dll msvcrt.dll
  mswsock.dll ncrypt.dll ntdll.dll ole32.dll oleaut32.dll rpcrt4.dll secur32.dll shell32.dll
  shlwapi.dll ucrtbase.dll user32.dll userenv.dll version.dll winhttp.dll ws2_32.dll)

execute_process(COMMAND ${OBJDUMP} -p ${EXE} RESULT_VARIABLE rc OUTPUT_VARIABLE headers ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed (${rc}): ${err}")
endif()
if(NOT headers MATCHES "file format pei-x86-64")
  message(FATAL_ERROR "${EXE} is not a 64-bit Windows program")
endif()

string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${headers}")
set(imports "")
set(imports_lower "")
set(foreign "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^DLL Name: *" "" dll "${line}")
  string(STRIP "${dll}" dll)
  list(APPEND imports ${dll})
  string(TOLOWER "${dll}" lower)
  list(APPEND imports_lower ${lower})
  if(NOT lower IN_LIST system_dlls AND NOT lower MATCHES "^api-ms-win-[a-z0-9-]+\\.dll$")
    list(APPEND foreign ${dll})
  endif()
endforeach()

message(STATUS "${EXE} imports: ${imports}")
# No imports at all would mean the listing above was not understood.
if(NOT "kernel32.dll" IN_LIST imports_lower)
  message(FATAL_ERROR "no import of KERNEL32 found in the output of ${OBJDUMP} -p")
endif()
if(foreign)
  message(FATAL_ERROR "${EXE} imports DLLs that are not part of Windows: ${foreign}")
endif()
