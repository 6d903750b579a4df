// Sample kernel: checksums its own image, prints the boot words and the
// checksum on the UART, then halts. Registers only: it trusts no stack.
//
// Checksum: h = 1; for each big-endian word w from _start to _image_end:
// h = h * 33 + w (mod 2^32). Odd weights catch any single-word change,
// position-dependent weights catch moved data.

#define UART_BASE 0xB8020000    /* KSEG1: uncached */
#define UART_THR  0x00
#define UART_LSR  0x14
#define LSR_THRE  0x20

        .set    noreorder
        .set    noat
        .section .text.entry, "ax"
        .globl  _start
        .ent    _start
_start:
        // a0..a3 are never written: they hold the boot monitor's words.
        la      $8, _start              // t0: cursor
        la      $9, _image_end          // t1: end (image length is a multiple of 4)
        li      $10, 1                  // t2: h
1:      lw      $11, 0($8)
        sll     $12, $10, 5
        addu    $10, $10, $12           // h *= 33
        addiu   $8, $8, 4
        bne     $8, $9, 1b
         addu   $10, $10, $11           // h += w
        move    $16, $10                // s0: checksum

        la      $17, str_a0
        jal     puts
         move   $18, $4
        jal     puthex
         nop
        la      $17, str_a1
        jal     puts
         move   $18, $5
        jal     puthex
         nop
        la      $17, str_a2
        jal     puts
         move   $18, $6
        jal     puthex
         nop
        la      $17, str_a3
        jal     puts
         move   $18, $7
        jal     puthex
         nop
        la      $17, str_sum
        jal     puts
         move   $18, $16
        jal     puthex
         nop
        la      $17, str_eol
        jal     puts
         nop

halt:   b       halt                    // the bench takes a branch to itself as a halt
         nop
        .end    _start

// puts: NUL-terminated string at s1. Uses v0, s1, s7.
        .ent    puts
puts:   move    $23, $31
2:      lbu     $2, 0($17)
        beqz    $2, 3f
         addiu  $17, $17, 1
        jal     putc
         nop
        b       2b
         nop
3:      jr      $23
         nop
        .end    puts

// puthex: s2 as 8 lower-case hex digits. Uses v0, s2, s3, s4, s7.
        .ent    puthex
puthex: move    $23, $31
        li      $19, 8
        la      $20, hexdigits
4:      rotr    $18, $18, 28            // next nibble to the bottom
        andi    $2, $18, 0xf
        addu    $2, $2, $20
        jal     putc
         lbu    $2, 0($2)
        addiu   $19, $19, -1
        bnez    $19, 4b
         nop
        jr      $23
         nop
        .end    puthex

// putc: byte in v0. Leaf; uses t8, t9. Whole-word accesses, as the UART wants.
        .ent    putc
putc:   lui     $24, %hi(UART_BASE)
5:      lw      $25, UART_LSR($24)
        andi    $25, $25, LSR_THRE
        beqz    $25, 5b
         nop
        sw      $2, UART_THR($24)
        jr      $31
         nop
        .end    putc

        .section .rodata, "a"
hexdigits: .ascii "0123456789abcdef"
str_a0:  .asciz "Sample kernel: a0="
str_a1:  .asciz " a1="
str_a2:  .asciz " a2="
str_a3:  .asciz " a3="
str_sum: .asciz " sum="
str_eol: .asciz "\r\n"

// Filler that makes the image the size, and roughly the entropy, of a real
// kernel. The code area above is padded to 4 KiB so the filler size does not
// depend on the code size.
        .section .filler, "a"
        .balign 4
        .incbin "padding.bin"
