# Helpers shared by the subsystem folders.
#
# vexa_subsystem(NAME DIR): a static library of every .c/.cpp file directly in DIR
# (tests live in DIR/test and are not part of it).
function(vexa_subsystem name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC Threads::Threads ZLIB::ZLIB)
endfunction()

# All product libraries, in one link group (they reference each other's globals and upcalls).
set(VEXA_PRODUCT_LIBS vexa_platform vexa_protocol vexa_rings vexa_isdn vexa_vdsp vexa_gateway vexa_management)
function(vexa_link_product target)
  target_link_libraries(${target} PRIVATE -Wl,--start-group ${VEXA_PRODUCT_LIBS} -Wl,--end-group Threads::Threads ZLIB::ZLIB)
endfunction()

# vexa_gtests(DIR [LIBS ...]): one GoogleTest program per DIR/*_test.cpp, each run by CTest
# inside its own IPC and network namespace (see cmake/isolate.sh).
function(vexa_gtests dir)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${dir}/*_fixture.cpp)
  get_filename_component(sub ${dir} DIRECTORY)
  get_filename_component(sub ${sub} NAME)
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    set(exe ${sub}_${n})
    add_executable(${exe} ${t} ${helpers})
    vexa_link_product(${exe})
    target_link_libraries(${exe} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    add_test(NAME ${sub}.${n} COMMAND ${CMAKE_SOURCE_DIR}/cmake/isolate.sh $<TARGET_FILE:${exe}>)
    set_tests_properties(${sub}.${n} PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
