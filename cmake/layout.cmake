# Reads the boot image's numbers from image/layout.h, their one statement, for
# the parts of the build that are not C: mkimage and the link description.
# Sets LAYOUT_<NAME> as written there (e.g. 0x017A0000) and LAYOUT_<NAME>_DEC.
set(LAYOUT_H ${CMAKE_SOURCE_DIR}/image/layout.h)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LAYOUT_H})
file(STRINGS ${LAYOUT_H} layout_lines REGEX "^#define [A-Z_]+ ")
foreach(name LOAD_ADDRESS LINK_ADDRESS MAX_KERNEL_SIZE CACHE_LINE UART_BASE BSS_SIZE STACK_SIZE)
  set(value "")
  foreach(line IN LISTS layout_lines)
    if(line MATCHES "^#define ${name} +(0x[0-9A-Fa-f]+|[0-9]+)( |$)")
      set(value ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(value STREQUAL "")
    message(FATAL_ERROR "image/layout.h: ${name} must be defined as a plain number")
  endif()
  set(LAYOUT_${name} ${value})
  math(EXPR LAYOUT_${name}_DEC "${value}" OUTPUT_FORMAT DECIMAL)
endforeach()
