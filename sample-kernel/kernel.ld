/* Runs where the loader expands it; entered at its first byte. */
OUTPUT_ARCH(mips)
ENTRY(_start)

SECTIONS
{
  . = 0x80060000;
  .text : {
    _image_start = .;
    KEEP(*(.text.entry))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
    ASSERT(. - _image_start <= 0x1000, "sample kernel code area exceeds 4 KiB");
    . = _image_start + 0x1000;
    KEEP(*(.filler))
    . = ALIGN(4);
    _image_end = .;
  }
  /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.MIPS.options) *(.pdr) *(.gnu.attributes) *(.comment) *(.note*) }
}

ASSERT(_image_end - _image_start == SAMPLE_KERNEL_SIZE, "sample kernel image size differs from SAMPLE_KERNEL_SIZE");
