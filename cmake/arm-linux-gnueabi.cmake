# Cross build for the board's 32-bit ARM CPU (compile and link of gwapp only).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# zlib for armel, unpacked by scripts/setup.sh; linked statically so the board needs no
# further library.
if(NOT DEFINED ENV{ARMEL_SYSROOT})
  set(VEXA_ARMEL_SYSROOT /opt/vexa-armel)
else()
  set(VEXA_ARMEL_SYSROOT $ENV{ARMEL_SYSROOT})
endif()
set(ZLIB_INCLUDE_DIR ${VEXA_ARMEL_SYSROOT}/usr/include CACHE PATH "zlib headers for armel")
set(ZLIB_LIBRARY ${VEXA_ARMEL_SYSROOT}/usr/lib/arm-linux-gnueabi/libz.a CACHE FILEPATH "zlib for armel")
