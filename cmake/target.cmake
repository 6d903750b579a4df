# Cross-compiled loader objects. The image is linked per kernel by image/mkimage,
# so the objects are built once here and linked many times (the tests build many images).
set(TARGET_OBJ_DIR ${CMAKE_BINARY_DIR}/target)
# -Os: smaller and, on the decode, fewer instructions than -O2 (docs/benchmark.md).
set(TARGET_OPT -Os)
set(TARGET_COMMON_FLAGS
  -march=mips32r2 -EB -mabi=32 -mno-abicalls -fno-pic -G0 -msoft-float
  -ffreestanding -fno-builtin -nostdlib -fno-tree-loop-distribute-patterns
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector
  -ffunction-sections -fdata-sections -fno-tree-switch-conversion -fno-jump-tables
  ${TARGET_OPT} -Wall -Wextra -Werror -I${CMAKE_SOURCE_DIR} -I${CMAKE_SOURCE_DIR}/loader/sdk-include -I${LZMA_SDK_DIR})
set(TARGET_CXX_FLAGS -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics)
set(TARGET_SDK_FLAGS -D_LZMA_PROB32 -Wno-unused-parameter -Wno-implicit-fallthrough)

# name  source  language
set(loader_sources
  "startup        start/startup.S            asm"
  "serial         console/serial.cpp         cxx"
  "format_number  console/format_number.cpp  cxx"
  "lp_print       console/lp_print.cpp       cxx"
  "payload        loader/payload.cpp         cxx"
  "boot_main      loader/boot_main.cpp       cxx"
  "memcpy         loader/memcpy.cpp          cxx"
  "lzma_dec       ${LZMA_SDK_DIR}/LzmaDec.c  sdk")

set(LOADER_OBJECTS "")
foreach(entry IN LISTS loader_sources)
  separate_arguments(parts UNIX_COMMAND "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 src)
  list(GET parts 2 lang)
  if(NOT IS_ABSOLUTE "${src}")
    set(src ${CMAKE_SOURCE_DIR}/${src})
  endif()
  set(obj ${TARGET_OBJ_DIR}/${name}.o)
  if(lang STREQUAL "cxx")
    set(cmd ${CROSS_GXX} ${TARGET_COMMON_FLAGS} ${TARGET_CXX_FLAGS})
  elseif(lang STREQUAL "sdk")
    set(cmd ${CROSS_GCC} ${TARGET_COMMON_FLAGS} ${TARGET_SDK_FLAGS} -std=gnu99)
  else()
    set(cmd ${CROSS_GCC} -march=mips32r2 -EB -mabi=32 -mno-abicalls -fno-pic -G0 -msoft-float -I${CMAKE_SOURCE_DIR})
  endif()
  add_custom_command(OUTPUT ${obj}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TARGET_OBJ_DIR}
    COMMAND ${cmd} -MD -MF ${obj}.d -c ${src} -o ${obj}
    DEPFILE ${obj}.d
    DEPENDS ${src}
    COMMENT "MIPS ${name}.o"
    VERBATIM)
  list(APPEND LOADER_OBJECTS ${obj})
endforeach()
add_custom_target(loader_objects ALL DEPENDS ${LOADER_OBJECTS})
set(LOADER_LDS ${CMAKE_SOURCE_DIR}/image/loader.ld)
