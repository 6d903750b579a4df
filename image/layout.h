/* Fixed addresses and sizes of the boot image: their one statement for the
 * loader (start-up and the C++ routines), its link description (loader.lds.S,
 * preprocessed from this file), the image tools lzpack and elfwrap, and
 * mkimage (the build reads the values below and writes them into it).
 * Keep each value a plain number: cmake/layout.cmake reads them as text. */
#ifndef IMAGE_LAYOUT_H
#define IMAGE_LAYOUT_H

#define LOAD_ADDRESS    0x80060000  /* where the monitor puts the image; the kernel's entry */
#define LINK_ADDRESS    0x81800000  /* where the image runs after start-up */
/* The largest kernel, and the largest image rounded up to a cache line: both
 * must end at or below the link address when they start at the load address. */
#define MAX_KERNEL_SIZE 0x017A0000
#define CACHE_LINE      32          /* also the alignment of bss_start: start-up's cache pass ends there */
#define UART_BASE       0xB8020000  /* physical 0x18020000 through uncached KSEG1 */
#define BSS_SIZE        32          /* the eight 32-bit globals */
#define STACK_SIZE      0x2000

#if MAX_KERNEL_SIZE != LINK_ADDRESS - LOAD_ADDRESS
#error "MAX_KERNEL_SIZE must be LINK_ADDRESS - LOAD_ADDRESS"
#endif

#endif
