/* Link description of the boot image.
 *
 *   LINK_ADDRESS  code (startup first), read-only data, payload  = the raw image
 *   bss_start     payload_end rounded up to 32: the eight globals
 *   bss_end       bottom of the 8 KiB stack
 *   stack_top     initial sp + 16; the LZMA probability array grows up from here
 *
 * Everything the routines use is fixed here, so a new kernel means a new link.
 */
OUTPUT_FORMAT("elf32-tradbigmips")
OUTPUT_ARCH(mips)
ENTRY(startup)

LOAD_ADDRESS    = 0x80060000;
LINK_ADDRESS    = 0x81800000;
MAX_IMAGE_SPAN  = LINK_ADDRESS - LOAD_ADDRESS;
BSS_SIZE        = 32;
STACK_SIZE      = 0x2000;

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

  bss_start = ALIGN(payload_end, 32);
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
ASSERT(bss_start - LINK_ADDRESS <= MAX_IMAGE_SPAN, "image too large: rounded up to 32 bytes it must be at most 24772608 (0x017A0000) bytes")
