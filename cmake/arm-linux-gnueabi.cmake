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

# zlib of the target, unpacked by scripts/setup.sh.
set(ZLIB_INCLUDE_DIR /opt/vexa-armel/usr/include)
set(ZLIB_LIBRARY /opt/vexa-armel/usr/lib/arm-linux-gnueabi/libz.a)
