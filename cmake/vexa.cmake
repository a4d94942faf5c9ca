# Helpers shared by the subsystem folders.
#
# Layers, bottom to top: platform; protocol and the driver's rings (vexa_rings); isdn; vdsp;
# gateway; management. Each product library links only the libraries below it that it uses
# (DEPS, in layer order, no link group), and its sources include only headers of its own
# folder and of those libraries.
#
# A call upward is an upcall: the lower layer declares it in a header of its own folder named
# *_upcalls.h (isdn/isdn_upcalls.h, protocol/pt_upcalls.h, ...), a higher layer implements
# it in a file named *_upcalls.cpp. Those files are not part of the higher layer's static
# library but of its OBJECT library NAME_upcalls, and every program links the upcall objects
# directly: a static library member that only a library further down the command line
# refers to would otherwise never be pulled in.
#
# Programs: vexa_link_product(TARGET) links the whole product (gwapp, benchmarks);
# vexa_link_layer(TARGET LIB) a program of a lower layer, which compiles that layer's upcall
# fakes among its sources (isdnrun, l3run, pt_board_driver).
# Unit tests: vexa_gtests(DIR LAYER lib [LIBS ...]) links the folder's library LAYER, the
# libraries below it and their upcall objects, and the test folder's *_fixture.cpp files,
# which hold the fakes of LAYER's own upcalls (e.g. isdn/test/isdn_upcalls_fixture.cpp):
# a test of a lower layer never links a higher one.
# The CTest check layers.deps (cmake/layer_check.py) fails when a library refers to a
# symbol defined only in a library it does not link, unless that symbol, with its whole
# signature, is declared in its folder's *_upcalls.h and defined in an *_upcalls.cpp of a
# library above it, or when a source includes a header of such a library by any path form.

# vexa_layer(NAME DIR [DEPS lib...]): records NAME (built from folder DIR) and the libraries
# directly below it that it links, for vexa_gtests and the layer check.
function(vexa_layer name dir)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY VEXA_LAYERS ${name})
  set_property(GLOBAL PROPERTY VEXA_LAYER_DIR_${name} ${dir})
  set_property(GLOBAL PROPERTY VEXA_LAYER_DEPS_${name} ${A_DEPS})
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
endfunction()

# vexa_subsystem(NAME [DEPS lib...]): a static library of every .c/.cpp file directly in the
# current folder (tests live in test/ and are not part of it; main.cpp is a program's), and
# the OBJECT library NAME_upcalls of its *_upcalls.cpp files when there are any.
function(vexa_subsystem name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  set(upcalls ${srcs})
  list(FILTER upcalls INCLUDE REGEX "_upcalls\\.c(pp)?$")
  list(FILTER srcs EXCLUDE REGEX "_upcalls\\.c(pp)?$")
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  vexa_layer(${name} ${CMAKE_CURRENT_SOURCE_DIR} DEPS ${A_DEPS})
  target_link_libraries(${name} PUBLIC Threads::Threads ZLIB::ZLIB)
  if(upcalls)
    add_library(${name}_upcalls OBJECT ${upcalls})
    target_link_libraries(${name}_upcalls PUBLIC ${name})
    set_property(GLOBAL PROPERTY VEXA_LAYER_UPCALLS_${name} ${name}_upcalls)
  endif()
endfunction()

# The layer libraries below and including each of the given ones, into var.
function(vexa_layer_closure var)
  set(todo ${ARGN})
  set(seen)
  while(todo)
    list(POP_FRONT todo l)
    if(NOT l IN_LIST seen)
      list(APPEND seen ${l})
      get_property(d GLOBAL PROPERTY VEXA_LAYER_DEPS_${l})
      list(APPEND todo ${d})
    endif()
  endwhile()
  set(${var} ${seen} PARENT_SCOPE)
endfunction()

# vexa_link_layer(TARGET LIB): TARGET links LIB, the libraries below it and the upcall
# objects of all of them.
function(vexa_link_layer target lib)
  vexa_layer_closure(all ${lib})
  foreach(l ${all})
    get_property(u GLOBAL PROPERTY VEXA_LAYER_UPCALLS_${l})
    if(u)
      target_link_libraries(${target} PRIVATE ${u})
    endif()
  endforeach()
  target_link_libraries(${target} PRIVATE ${lib} Threads::Threads ZLIB::ZLIB)
endfunction()

# The whole product, from its top layer down. Call after all product folders are added.
function(vexa_link_product target)
  vexa_link_layer(${target} vexa_management)
endfunction()

# vexa_gtests(DIR LAYER lib [LIBS ...]): one GoogleTest program per DIR/*_test.cpp, linked
# with the folder's library (vexa_link_layer), LIBS and DIR/*_fixture.cpp, each run by CTest
# inside its own IPC and network namespace (see cmake/isolate.sh).
function(vexa_gtests dir)
  cmake_parse_arguments(A "" "LAYER" "LIBS" ${ARGN})
  if(NOT A_LAYER)
    message(FATAL_ERROR "vexa_gtests(${dir}): LAYER <the folder's library> is missing")
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${dir}/*_fixture.cpp)
  get_filename_component(sub ${dir} DIRECTORY)
  get_filename_component(sub ${sub} NAME)
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    set(exe ${sub}_${n})
    add_executable(${exe} ${t} ${helpers})
    target_link_libraries(${exe} PRIVATE ${A_LIBS})
    vexa_link_layer(${exe} ${A_LAYER})
    target_link_libraries(${exe} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
    add_test(NAME ${sub}.${n} COMMAND ${CMAKE_SOURCE_DIR}/cmake/isolate.sh $<TARGET_FILE:${exe}>)
    set_tests_properties(${sub}.${n} PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()

# The layer check over every recorded library: its archive and upcall objects, its folder and
# its direct dependencies.
function(vexa_layer_check)
  get_property(layers GLOBAL PROPERTY VEXA_LAYERS)
  set(specs)
  foreach(l ${layers})
    get_property(dir GLOBAL PROPERTY VEXA_LAYER_DIR_${l})
    get_property(deps GLOBAL PROPERTY VEXA_LAYER_DEPS_${l})
    string(REPLACE ";" "," deps "${deps}")
    set(files "$<TARGET_FILE:${l}>")
    get_property(u GLOBAL PROPERTY VEXA_LAYER_UPCALLS_${l})
    if(u)
      # the layer's upcall implementations count as its own
      string(APPEND files "+$<JOIN:$<TARGET_OBJECTS:${u}>,+>")
    endif()
    list(APPEND specs "${l}=${files}=${dir}=${deps}")
  endforeach()
  add_test(NAME layers.deps COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/cmake/layer_check.py --nm ${CMAKE_NM}
           --cxx ${CMAKE_CXX_COMPILER} --root ${CMAKE_SOURCE_DIR} ${specs})
  # every tracked C and C++ source laid out as make format lays it
  add_test(NAME format.check COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/format_check.sh)
  # the check itself, against a small tree of its own
  add_test(NAME layers.check_test COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider
           ${CMAKE_SOURCE_DIR}/cmake/test/layer_check_test.py)
  set_tests_properties(layers.check_test PROPERTIES
           ENVIRONMENT "VEXA_CXX=${CMAKE_CXX_COMPILER};VEXA_NM=${CMAKE_NM};VEXA_AR=${CMAKE_AR};PYTHONDONTWRITEBYTECODE=1")
endfunction()
