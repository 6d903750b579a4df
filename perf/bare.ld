/* The bare decoder's image: driver first, then the SDK's decoder. */
OUTPUT_FORMAT("elf32-tradbigmips")
OUTPUT_ARCH(mips)
ENTRY(bare_decode)
SECTIONS
{
  . = 0x81800000;
  .image : {
    KEEP(*(.text.entry))
    decoder_start = .;
    *(.text .text.*)
    decoder_end = .;
    *(.rodata .rodata.*)
  }
  .bss : { *(.bss .bss.* .sbss .sbss.* COMMON) }
  /DISCARD/ : {
    *(.MIPS.abiflags) *(.reginfo) *(.MIPS.options) *(.pdr) *(.mdebug.*)
    *(.gnu.attributes) *(.comment) *(.note*) *(.eh_frame*)
  }
}
