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

set(TARGET_ASM_FLAGS -march=mips32r2 -EB -mabi=32 -mno-abicalls -fno-pic -G0 -msoft-float -I${CMAKE_SOURCE_DIR})

# name  source  language ("sdk": the SDK's LzmaDec.c, from the folder the caller names)
set(loader_sources
  "startup        start/startup.S            asm"
  "serial         console/serial.cpp         cxx"
  "format_number  console/format_number.cpp  cxx"
  "lp_print       console/lp_print.cpp       cxx"
  "payload        loader/payload.cpp         cxx"
  "boot_main      loader/boot_main.cpp       cxx"
  "memcpy         loader/memcpy.cpp          cxx"
  "lzma_dec       LzmaDec.c                  sdk")

# Compiles every loader source into DIR; the objects' paths go to OUT_VAR.
# The benchmark calls it again with another decoder source and other flags.
function(compile_loader_objects out_var dir sdk_source common_flags sdk_flags tag)
  set(objs "")
  foreach(entry IN LISTS loader_sources)
    separate_arguments(parts UNIX_COMMAND "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 src)
    list(GET parts 2 lang)
    if(lang STREQUAL "sdk")
      set(src ${sdk_source})
    elseif(NOT IS_ABSOLUTE "${src}")
      set(src ${CMAKE_SOURCE_DIR}/${src})
    endif()
    set(obj ${dir}/${name}.o)
    if(lang STREQUAL "cxx")
      set(cmd ${CROSS_GXX} ${common_flags} ${TARGET_CXX_FLAGS})
    elseif(lang STREQUAL "sdk")
      set(cmd ${CROSS_GCC} ${common_flags} ${sdk_flags} -std=gnu99)
    else()
      set(cmd ${CROSS_GCC} ${TARGET_ASM_FLAGS})
    endif()
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${cmd} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPFILE ${obj}.d
      DEPENDS ${src}
      COMMENT "MIPS ${tag}${name}.o"
      VERBATIM)
    list(APPEND objs ${obj})
  endforeach()
  set(${out_var} ${objs} PARENT_SCOPE)
endfunction()

compile_loader_objects(LOADER_OBJECTS ${TARGET_OBJ_DIR} ${LZMA_SDK_DIR}/LzmaDec.c
  "${TARGET_COMMON_FLAGS}" "${TARGET_SDK_FLAGS}" "")

# The link description: image/loader.lds.S through the preprocessor with
# image/layout.h (-undef: the cross compiler would define "mips" to 1).
include(${CMAKE_CURRENT_LIST_DIR}/layout.cmake)
set(LOADER_LDS ${CMAKE_BINARY_DIR}/image/loader.lds)
add_custom_command(OUTPUT ${LOADER_LDS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/image
  COMMAND ${CROSS_GCC} -E -P -undef -x assembler-with-cpp -I${CMAKE_SOURCE_DIR}
          -DMAX_KERNEL_SIZE_DECIMAL=${LAYOUT_MAX_KERNEL_SIZE_DEC}
          -MD -MF ${LOADER_LDS}.d ${CMAKE_SOURCE_DIR}/image/loader.lds.S -o ${LOADER_LDS}
  DEPFILE ${LOADER_LDS}.d
  DEPENDS ${CMAKE_SOURCE_DIR}/image/loader.lds.S
  COMMENT "Link description loader.lds"
  VERBATIM)

# What mkimage links: the objects and the link description.
add_custom_target(loader_objects ALL DEPENDS ${LOADER_OBJECTS} ${LOADER_LDS})
