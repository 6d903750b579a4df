/* Fixed addresses and sizes of the boot image, shared by the assembly start-up
 * and the C++ routines. The link description (image/loader.ld) repeats them
 * and checks the layout rules when the image is linked. */
#ifndef IMAGE_LAYOUT_H
#define IMAGE_LAYOUT_H

#define LOAD_ADDRESS    0x80060000  /* where the monitor puts the image; the kernel's entry */
#define LINK_ADDRESS    0x81800000  /* where the image runs after start-up */
#define MAX_KERNEL_SIZE 0x017A0000  /* LINK_ADDRESS - LOAD_ADDRESS */
#define CACHE_LINE      32
#define UART_BASE       0xB8020000  /* physical 0x18020000 through uncached KSEG1 */

#endif
