# php_quillbramble.dll: the extension for the official 32-bit PHP 5.4 for Windows (NTS,
# VC9, php5.dll), cross-built with mingw-w64. docs/engine.md ("Windows build") explains
# each choice; the short reasons are beside the lines below.

set(QB_PHP_SRC "${CMAKE_SOURCE_DIR}/build/php/src" CACHE PATH
  "PHP 5.4 source tree whose headers the Windows DLL is built against")
if(NOT EXISTS "${QB_PHP_SRC}/main/php.h")
  message(FATAL_ERROR "No PHP source tree at ${QB_PHP_SRC} (set QB_PHP_SRC, or run scripts/build-php)")
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The binutils of the same toolchain as the compiler: i686-w64-mingw32-g++ -> i686-w64-mingw32-.
get_filename_component(_qb_cxx "${CMAKE_CXX_COMPILER}" NAME)
string(REGEX REPLACE "g\\+\\+(-[^-]*)?(\\.exe)?$" "" QB_MINGW_PREFIX "${_qb_cxx}")
foreach(tool nm objdump dlltool)
  string(TOUPPER "${tool}" _var)
  find_program(QB_${_var} NAMES ${QB_MINGW_PREFIX}${tool} REQUIRED)
endforeach()

# ---- PHP's headers, as a Windows build of PHP has them ---------------------------------
# A copy of the tree's headers in the build directory with the few mends mingw needs
# (win32/stage-php-headers.py says which and why); the tree itself stays untouched.
set(QB_PHP_STAGE "${CMAKE_BINARY_DIR}/php-headers")
set(QB_PHP_STAGE_STAMP "${CMAKE_BINARY_DIR}/php-headers.stamp")
file(GLOB_RECURSE _qb_php_headers
  "${QB_PHP_SRC}/main/*.h" "${QB_PHP_SRC}/Zend/*.h" "${QB_PHP_SRC}/TSRM/*.h"
  "${QB_PHP_SRC}/win32/*.h" "${QB_PHP_SRC}/ext/*.h")
add_custom_command(OUTPUT "${QB_PHP_STAGE_STAMP}"
  COMMAND "${Python3_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/win32/stage-php-headers.py"
          "${QB_PHP_SRC}" "${QB_PHP_STAGE}" "${QB_PHP_STAGE_STAMP}"
  DEPENDS "${CMAKE_SOURCE_DIR}/win32/stage-php-headers.py" ${_qb_php_headers}
  COMMENT "Staging PHP's headers for mingw-w64"
  VERBATIM)
add_custom_target(qb_php_headers DEPENDS "${QB_PHP_STAGE_STAMP}")

# Include paths as PHP's own Windows build has them: the tree's root, main, Zend, TSRM and
# ext, never win32/ itself (its time.h would hide the C library's). Ahead of them our own
# main/config.w32.h (the NTS VC9 release's configuration) and forwarding headers for the
# SDK names PHP spells with capitals (Ws2tcpip.h), which mingw's headers spell in lower case.
set(QB_WIN32_INCLUDES
  "${CMAKE_SOURCE_DIR}/win32/include/main"
  "${CMAKE_SOURCE_DIR}/win32/include")
set(QB_PHP_INCLUDES
  "${QB_PHP_STAGE}" "${QB_PHP_STAGE}/main" "${QB_PHP_STAGE}/Zend"
  "${QB_PHP_STAGE}/TSRM" "${QB_PHP_STAGE}/ext")

# The C runtime: msvcr90.dll, the one php5.dll of the VC9 release uses (docs/engine.md,
# "Windows engine and wine"). gcc's built-in link rules (-dumpspecs) name -lmsvcrt; a copy
# of them with msvcr90 in its place makes every part of the link, libstdc++ and mingw's own pieces included, bind
# to that one C library, and __MSVCRT_VERSION__ tells mingw's headers which it is.
set(QB_WIN32_CRT msvcr90 CACHE STRING "C runtime DLL of php_quillbramble.dll (msvcr90 or msvcrt)")
set(QB_WIN32_GCC_RULES "${CMAKE_BINARY_DIR}/gcc-${QB_WIN32_CRT}.rules")
execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -dumpspecs OUTPUT_VARIABLE _qb_rules
  RESULT_VARIABLE _qb_rc)
if(NOT _qb_rc EQUAL 0 OR NOT _qb_rules MATCHES "-lmsvcrt ")
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} -dumpspecs names no -lmsvcrt to replace")
endif()
string(REPLACE "-lmsvcrt " "-l${QB_WIN32_CRT} " _qb_rules "${_qb_rules}")
file(WRITE "${QB_WIN32_GCC_RULES}" "${_qb_rules}")
set(QB_WIN32_CRT_VERSION_msvcr90 0x0900)
set(QB_WIN32_CRT_VERSION_msvcrt 0x0700)

# The defines of PHP's Windows build. ZEND_DEBUG=0 and no ZTS: the NTS release. None of
# the *_EXPORTS macros: PHP's headers then declare its functions and globals dllimport,
# which is what reaches them inside php5.dll. _USE_32BIT_TIME_T on the command line as
# well as in config.w32.h, so that a C library header read before PHP's agrees on time_t.
set(QB_WIN32_DEFINES
  ZEND_WIN32 PHP_WIN32 WIN32 _WINDOWS ZEND_DEBUG=0 FD_SETSIZE=256 _USE_32BIT_TIME_T=1
  __MSVCRT_VERSION__=${QB_WIN32_CRT_VERSION_${QB_WIN32_CRT}})

# ---- the objects ---------------------------------------------------------------------
add_library(qb_objects OBJECT ${QB_SOURCES})
add_dependencies(qb_objects qb_php_headers)
target_include_directories(qb_objects PRIVATE src ${QB_WIN32_INCLUDES})
target_include_directories(qb_objects SYSTEM PRIVATE ${QB_PHP_INCLUDES})
target_compile_definitions(qb_objects PRIVATE ${QB_WIN32_DEFINES}
  $<$<CONFIG:Debug>:QB_DEBUG_CHECKS=1>)
target_compile_options(qb_objects PRIVATE ${QB_WARNINGS} "-specs=${QB_WIN32_GCC_RULES}")

# ---- the import library for php5.dll ---------------------------------------------------
# Made from what the objects import, checked against what php5.dll exports
# (win32/php-imports.py); the build stops with a list when an object needs a symbol of
# PHP that php5.dll does not export.
set(QB_PHP5_DEF "${CMAKE_BINARY_DIR}/php5.def")
set(QB_PHP5_LIB "${CMAKE_BINARY_DIR}/libphp5.dll.a")
add_custom_command(OUTPUT "${QB_PHP5_DEF}" "${QB_PHP5_LIB}"
  COMMAND "${Python3_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/win32/php-imports.py"
          --nm "${QB_NM}" --dlltool "${QB_DLLTOOL}" --cxx "${CMAKE_CXX_COMPILER}"
          --headers "${QB_PHP_STAGE}" --php-tree "${QB_PHP_SRC}"
          --cache "${CMAKE_BINARY_DIR}/php-imports.cache" --crt "${QB_WIN32_CRT}"
          --dll php5.dll --def "${QB_PHP5_DEF}" --lib "${QB_PHP5_LIB}"
          "$<TARGET_OBJECTS:qb_objects>"
  DEPENDS qb_objects $<TARGET_OBJECTS:qb_objects> "${QB_PHP_STAGE_STAMP}"
          "${CMAKE_SOURCE_DIR}/win32/php-imports.py"
  COMMENT "Making the import library for php5.dll"
  COMMAND_EXPAND_LISTS VERBATIM)
add_custom_target(qb_php_imports DEPENDS "${QB_PHP5_LIB}")

# ---- the DLL ---------------------------------------------------------------------------
add_library(quillbramble MODULE $<TARGET_OBJECTS:qb_objects>)
add_dependencies(quillbramble qb_php_imports)
set_target_properties(quillbramble PROPERTIES
  PREFIX "" OUTPUT_NAME php_quillbramble SUFFIX ".dll"
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}"
  LINK_DEPENDS "${QB_PHP5_LIB}")
target_link_libraries(quillbramble PRIVATE "${QB_PHP5_LIB}" ws2_32 advapi32 kernel32)
target_link_options(quillbramble PRIVATE
  "-specs=${QB_WIN32_GCC_RULES}"
  # The GCC runtime and libstdc++ inside the DLL: next to php5.dll there is no
  # libgcc_s_dw2-1.dll or libstdc++-6.dll, and no second C++ runtime to clash with.
  -static-libgcc -static-libstdc++
  # Exports are exactly what the code marks QB_EXPORT (dllexport): the module and Zend
  # extension entry points. Nothing from our objects or the static runtime leaks out.
  -Wl,--exclude-all-symbols -Wl,--exclude-libs,ALL
  # A global of php5.dll reached without dllimport must fail the link, not be patched
  # at load time by the runtime's pseudo-relocations.
  -Wl,--disable-auto-import -Wl,--disable-runtime-pseudo-reloc
  # Base policy. The DLL stays relocatable (--dynamicbase, with its relocation table):
  # nothing in the shared segment points into it (images hold addresses in the segment
  # and php5.dll's handlers only), so where Windows puts it does not matter to the cache,
  # and a fixed base could not be guaranteed anyway (a taken range means relocation, or
  # failure without relocations). What does matter is that it not land where the segment
  # wants to be mapped in a later worker, and that it not collide with php5.dll and every
  # other PHP extension at the linker default 0x10000000. So its preferred base is
  # 0x67000000: high, clear of php5.dll and the low heap where the segment goes, below
  # the system DLLs of 32-bit Windows; under ASLR Windows moves it, the same way in every
  # process of a boot.
  -Wl,--dynamicbase -Wl,--nxcompat -Wl,--image-base,0x67000000)

# msvcr90.dll is a side-by-side assembly on Windows: the DLL names it in a manifest of its
# own (resource 2), as a VC9 build of it would, rather than rely on the process's.
if(QB_WIN32_CRT STREQUAL "msvcr90")
  enable_language(RC)
  set(_qb_rc "${CMAKE_BINARY_DIR}/php_quillbramble-manifest.rc")
  file(WRITE "${_qb_rc}" "2 24 \"${CMAKE_SOURCE_DIR}/win32/msvcr90.manifest\"\n")
  set_source_files_properties("${_qb_rc}" PROPERTIES
    OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/win32/msvcr90.manifest")
  target_sources(quillbramble PRIVATE "${_qb_rc}")
endif()

# ---- checks ----------------------------------------------------------------------------
# Prints the DLL's exports and imports; fails on an export other than the five entry
# points or an import from anything but php5.dll and the system.
add_custom_target(check_dll
  COMMAND "${Python3_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/win32/check-dll.py"
          --objdump "${QB_OBJDUMP}" --print "$<TARGET_FILE:quillbramble>"
  DEPENDS quillbramble
  VERBATIM)

# ---- the test-only module --------------------------------------------------------------
# qbtest.dll (tests/ext/qbtest_win32.cpp) for the wine tests alone: it crashes a request on
# purpose. Built as the DLL is, against the same headers, runtime and import library.
add_library(qbtest_win32 MODULE "${CMAKE_SOURCE_DIR}/tests/ext/qbtest_win32.cpp")
add_dependencies(qbtest_win32 qb_php_imports)
set_target_properties(qbtest_win32 PROPERTIES PREFIX "" OUTPUT_NAME qbtest SUFFIX ".dll"
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/ext")
target_include_directories(qbtest_win32 PRIVATE ${QB_WIN32_INCLUDES})
target_include_directories(qbtest_win32 SYSTEM PRIVATE ${QB_PHP_INCLUDES})
target_compile_definitions(qbtest_win32 PRIVATE ${QB_WIN32_DEFINES})
target_compile_options(qbtest_win32 PRIVATE "-specs=${QB_WIN32_GCC_RULES}" -Wno-register)
target_link_libraries(qbtest_win32 PRIVATE "${QB_PHP5_LIB}")
target_link_options(qbtest_win32 PRIVATE "-specs=${QB_WIN32_GCC_RULES}"
  -static-libgcc -static-libstdc++ -Wl,--exclude-libs,ALL -Wl,--disable-auto-import
  -Wl,--disable-runtime-pseudo-reloc)

# qbtest_launch.exe (tests/ext/qbtest_reserve_launch.c): starts a program with an address
# range of it reserved before its DLLs load, so that the wine tests can have php5.dll
# relocated. A plain Windows program: no PHP headers.
add_executable(qbtest_launch "${CMAKE_SOURCE_DIR}/tests/ext/qbtest_reserve_launch.c")
set_target_properties(qbtest_launch PROPERTIES OUTPUT_NAME qbtest_launch SUFFIX ".exe"
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/ext")
target_link_options(qbtest_launch PRIVATE -static)
