#include "console/console.h"
#include "image/layout.h"

namespace {
// Whole 32-bit accesses through KSEG1; the register's 8 bits are bits 7..0.
volatile uint32_t* const uart_thr = reinterpret_cast<volatile uint32_t*>(UART_BASE + 0x00);
volatile uint32_t* const uart_lsr = reinterpret_cast<volatile uint32_t*>(UART_BASE + 0x14);
constexpr uint32_t lsr_thr_empty = 0x20;
}  // namespace

// Kept out of line: it is the one place that touches the transmitter.
extern "C" __attribute__((noinline)) void serial_put_char(uint32_t c) {
  while ((*uart_lsr & lsr_thr_empty) == 0) {
  }
  *uart_thr = c;
  // Return only once the holding register has drained again.
  while ((*uart_lsr & lsr_thr_empty) == 0) {
  }
}

extern "C" void console_write(uint32_t, const char* run, int32_t count) {
  if (count == 1 && run[0] == 0) return;  // end of one formatted output
  for (int32_t i = 0; i < count; i++) {
    int32_t c = static_cast<signed char>(run[i]);
    serial_put_char(static_cast<uint32_t>(c));
    if (c == '\n') serial_put_char('\r');
  }
}
