// The main flow: banner, header, expansion, cache maintenance, hand-off.
#include "console/console.h"
#include "image/layout.h"
// The decode glue: loader/payload.h, or the header a build names in
// PAYLOAD_GLUE (the benchmark's glue over another line of the SDK).
#ifdef PAYLOAD_GLUE
#include PAYLOAD_GLUE
#else
#include "loader/payload.h"
#endif

extern "C" {
// Link-time symbols (image/loader.lds.S).
extern const uint8_t payload_start[];
extern const uint8_t payload_end[];
extern uint32_t stack_top[];
// The one-line notice the build supplies (ends with its line feed).
extern const char boot_notice[];

[[noreturn]] void kernel_boot_main(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);
}

namespace {
inline void writeback_invalidate_line(uint32_t line) {
  asm volatile("cache 0x15, 0(%0)\n\tcache 0x10, 0(%0)" : : "r"(line) : "memory");
}
}  // namespace

extern "C" void kernel_boot_main(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  // The boot words stay in this frame until the hand-off.
  volatile uint32_t boot_words[4] = {a0, a1, a2, a3};
  CLzmaDec decoder;

  console_printf("\n\nCalvero kernel loader for AR7XXX/AR9XXX\n");
  console_printf(boot_notice);
  kernel_load_address = LOAD_ADDRESS;

  if (!payload::read_header(payload_start, payload_end)) {
    console_printf("Incorrect LZMA stream properties!\n");
    goto halt;
  }

  console_printf("Decompressing kernel... ");
  decoder_state.probs = stack_top;
  if (!payload::decode(reinterpret_cast<uint8_t*>(LOAD_ADDRESS), &decoder)) {
    console_printf("failed, ");
    console_printf("data error!\n");
    goto halt;
  }
  console_printf("done!\n");

  {
    // Write back and invalidate every line the kernel touches, the last one included.
    const uint32_t first = kernel_load_address & ~uint32_t(CACHE_LINE - 1);
    const uint32_t last = (kernel_load_address + kernel_size - 1) & ~uint32_t(CACHE_LINE - 1);
    for (uint32_t line = first;; line += CACHE_LINE) {
      writeback_invalidate_line(line);
      if (line == last) break;
    }
  }

  console_printf("Starting kernel at %08x...\n\n", kernel_load_address);

  {
    // Plain jump, not a call: the kernel gets a0..a3 as the monitor gave
    // them and the stack pointer as start-up set it.
    register uint32_t r_a0 asm("$4") = boot_words[0];
    register uint32_t r_a1 asm("$5") = boot_words[1];
    register uint32_t r_a2 asm("$6") = boot_words[2];
    register uint32_t r_a3 asm("$7") = boot_words[3];
    register uint32_t entry asm("$25") = kernel_load_address;
    asm volatile(
        ".set push\n\t.set noreorder\n\t"
        "move $sp, %5\n\t"
        "jr %4\n\t"
        " nop\n\t"
        ".set pop"
        :
        : "r"(r_a0), "r"(r_a1), "r"(r_a2), "r"(r_a3), "r"(entry), "r"(reinterpret_cast<uint32_t>(stack_top) - 16)
        : "memory");
    __builtin_unreachable();
  }

halt:
  console_printf("\nSystem halted!\n");
  for (;;) asm volatile("");
}
