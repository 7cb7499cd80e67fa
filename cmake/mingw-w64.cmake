# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model, for std::thread and
# std::mutex); test executables run under wine through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

# libsodium, OpenSSL and libcurl for Windows come from scripts/windows-libs, whose prefix arrives as
# CMAKE_PREFIX_PATH (the windows-cross preset takes it from CORVANE_WINDOWS_LIBS). Searches stay inside
# the mingw root and those prefixes, so nothing built for the host is ever picked up.
set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the cross prefixes' .pc files, never the host's.
set(_pc_dirs /usr/${_triple}/lib/pkgconfig)
foreach(_prefix IN LISTS CMAKE_PREFIX_PATH)
  list(APPEND _pc_dirs ${_prefix}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" _pc_dirs "${_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_pc_dirs}")
# The Windows prefix holds static libraries only; this also brings in the system libraries they need.
set(OPENSSL_USE_STATIC_LIBS TRUE)

# One self-contained executable each: no libstdc++/libgcc/winpthread DLLs to ship or to find under wine.
# No link time in the PE header either (its time stamp, and with it the checksum; ld writes
# SOURCE_DATE_EPOCH there when it is set, else 0), so that two builds of one commit give the same bytes.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")

find_program(CORVANE_WINE wine)
if(CORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVANE_WINE})
endif()

# nlohmann/json is header-only C++, so the host's package serves the cross build too. Its own config
# file would put /usr/include on the include path, where glibc's headers would shadow mingw's; this
# stand-in exposes only the nlohmann folder.
if(CMAKE_BINARY_DIR AND EXISTS /usr/include/nlohmann/json.hpp)
  set(_shim ${CMAKE_BINARY_DIR}/mingw-shim)
  if(NOT EXISTS ${_shim}/nlohmann_json/nlohmann_jsonConfig.cmake)
    file(MAKE_DIRECTORY ${_shim}/include ${_shim}/nlohmann_json)
    file(CREATE_LINK /usr/include/nlohmann ${_shim}/include/nlohmann SYMBOLIC)
    file(WRITE ${_shim}/nlohmann_json/nlohmann_jsonConfig.cmake
"if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES \"${_shim}/include\")
endif()
")
    file(WRITE ${_shim}/nlohmann_json/nlohmann_jsonConfigVersion.cmake
"include(/usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake)
")
  endif()
  set(nlohmann_json_DIR ${_shim}/nlohmann_json CACHE PATH "" FORCE)
endif()
