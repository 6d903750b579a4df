/*
 * Entry of the boot image: the boot monitor jumps here (the image's first
 * byte) with the four boot words in a0..a3, which nothing below touches.
 *
 * Until the final jump this code runs wherever the monitor placed the image,
 * so it uses only PC-relative branches; the absolute addresses it builds are
 * destinations (link address, BSS, stack, main flow) and one link-time label
 * used to measure the distance from the link address.
 *
 * Registers:  t0 source / line / BSS pointer   t1 destination / scratch
 *             t2 relocation offset             t3 end of the range
 *             t4 copied word                   t5 loop test
 */
#include "image/layout.h"

	.section .text.entry, "ax", @progbits
	.globl	startup
	.type	startup, @function
	.set	push
	.set	noreorder
	.set	noat

startup:
	/* Watch point 0 off, software interrupt requests and Cause flags cleared. */
	mtc0	$zero, $18, 0			/* WatchLo */
	mtc0	$zero, $19, 0			/* WatchHi */
	mtc0	$zero, $13, 0			/* Cause */

	/* Kernel mode, CP0 usable, interrupts off, EXL and ERL cleared. */
	mfc0	$t0, $12, 0			/* Status */
	li	$t1, 0x1000001F
	or	$t0, $t0, $t1			/* set CU0 and the five low bits ... */
	xori	$t0, $t0, 0x1F			/* ... then clear IE, EXL, ERL, KSU */
	mtc0	$t0, $12, 0
	ehb					/* Status write before the next CP0 access */

	/* KSEG0 cacheable, non-coherent, write-back; timer compare cleared. */
	mfc0	$t0, $16, 0			/* Config */
	li	$t1, 0xFFFFFFF8
	and	$t0, $t0, $t1
	ori	$t0, $t0, 3
	mtc0	$t0, $16, 0
	mtc0	$zero, $9, 0			/* Count */
	mtc0	$zero, $11, 0			/* Compare */
	ehb					/* Config, Count, Compare settle */

	/* Find where we run: ra = run-time address of `here`. */
	bal	here
	 nop
here:
	la	$t1, here			/* link-time address of the same instruction */
	subu	$t2, $ra, $t1			/* relocation offset */
	beq	$t2, $zero, clear_bss		/* already at the link address: no copy */
	 nop

	/* Copy the image word by word: [LINK_ADDRESS, bss_start) from offset + that. */
	li	$t1, LINK_ADDRESS		/* destination */
	addu	$t0, $t1, $t2			/* source: where the monitor placed us */
	la	$t3, bss_start			/* end of the copy, 32-byte aligned */
copy:
	lw	$t4, 0($t0)
	addiu	$t0, $t0, 4
	sw	$t4, 0($t1)
	addiu	$t1, $t1, 4
	slt	$t5, $t1, $t3			/* signed: both sides are KSEG0 */
	bne	$t5, $zero, copy
	 nop

	/* Make the copy visible to instruction fetch, line by line. */
	li	$t0, LINK_ADDRESS & ~(CACHE_LINE - 1)
	la	$t3, bss_start
	li	$t1, ~(CACHE_LINE - 1)
	and	$t3, $t3, $t1
	beq	$t0, $t3, copy_done
	 nop
flush:
	cache	0x15, 0($t0)			/* Hit_Writeback_Inv_D */
	cache	0x10, 0($t0)			/* Hit_Invalidate_I */
	addiu	$t0, $t0, CACHE_LINE
	bne	$t0, $t3, flush
	 nop
copy_done:
	sync					/* write-backs complete before we run the copy */

clear_bss:
	/* Zero the BSS above the copy (link-time addresses). */
	la	$t0, bss_start
	la	$t1, bss_end
	beq	$t0, $t1, set_stack
	 nop
clear:
	sw	$zero, 0($t0)
	addiu	$t0, $t0, 4
	bne	$t0, $t1, clear
	 nop

set_stack:
	la	$sp, stack_top - 16

	/* Enter the main flow in the copy; a0..a3 are still the monitor's. */
	la	$t9, kernel_boot_main
	jr	$t9
	 nop

	.set	pop
	.size	startup, . - startup
