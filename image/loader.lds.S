/* Link description of the boot image, run through the C preprocessor with
 * image/layout.h; the build writes the result to its own folder.
 *
 *   LINK_ADDRESS  code (startup first), read-only data, payload  = the raw image
 *   bss_start     payload_end rounded up to a cache line: the eight globals
 *   bss_end       bottom of the 8 KiB stack
 *   stack_top     initial sp + 16; the LZMA probability array grows up from here
 *
 * Everything the routines use is fixed here, so a new kernel means a new link.
 */
#include "image/layout.h"

/* A message with numbers from layout.h in it. MAX_KERNEL_SIZE_DECIMAL comes
 * from the build, which reads it from layout.h (cpp cannot print a decimal). */
#define TEXT_(...) #__VA_ARGS__
#define TEXT(...) TEXT_(__VA_ARGS__)

OUTPUT_FORMAT("elf32-tradbigmips")
OUTPUT_ARCH(mips)
ENTRY(startup)

SECTIONS
{
  . = LINK_ADDRESS;

  .image : {
    image_start = .;
    KEEP(*(.text.entry))
    *(.text .text.*)
    code_end = .;
    *(.rodata .rodata.* .rodata.str*)
    rodata_end = .;
    . = ALIGN(4);
    payload_start = .;
    KEEP(*(.payload))
    payload_end = .;
  }

  /* Writable initialised data would not survive: the image carries none. */
  .data : { *(.data .data.* .sdata .sdata.* .got .got.*) }

  bss_start = ALIGN(payload_end, CACHE_LINE);
  .bss bss_start (NOLOAD) : { *(.bss .bss.* .sbss .sbss.* COMMON) }
  bss_end = bss_start + BSS_SIZE;
  stack_top = bss_end + STACK_SIZE;

  /DISCARD/ : {
    *(.MIPS.abiflags) *(.reginfo) *(.MIPS.options) *(.pdr) *(.mdebug.*)
    *(.gnu.attributes) *(.comment) *(.note*) *(.eh_frame*)
  }
}

ASSERT(image_start == LINK_ADDRESS && startup == LINK_ADDRESS, "startup must be the first byte of the image")
ASSERT(SIZEOF(.data) == 0, "the loader must not carry writable initialised data")
ASSERT(SIZEOF(.bss) == BSS_SIZE, "the BSS must be exactly eight 32-bit words")
ASSERT(payload_end > payload_start, "the image carries no payload")
ASSERT(bss_start - LINK_ADDRESS <= LINK_ADDRESS - LOAD_ADDRESS,
       TEXT(image too large: rounded up to CACHE_LINE bytes it must be at most MAX_KERNEL_SIZE_DECIMAL (MAX_KERNEL_SIZE) bytes))
