// Serial console: the only code that touches the UART, and the printf-style
// formatter on top of it. Plain C linkage so the routines keep their names.
#pragma once

#include <stdarg.h>
#include <stdint.h>

extern "C" {

// One character to the UART's transmitter (bits 7..0 of the word).
void serial_put_char(uint32_t c);

// Sends `count` bytes of `run`, each line feed followed by a carriage return.
// A run of exactly one NUL byte closes one formatted output and sends nothing.
void console_write(uint32_t context, const char* run, int32_t count);

// Renders `value` into `buf` and returns the field's length (at most 256 by
// the caller's guarantee). Writes nothing past the field.
int32_t format_number(char* buf, uint32_t value, uint32_t base, int32_t negative,
                      int32_t width, int32_t left, int32_t fill, int32_t upper);

// The formatter: walks `format`, takes one 32-bit word from `args` for each
// conversion that needs one, and sends everything through console_write.
void lp_Print(const char* format, va_list args);

void console_printf(const char* format, ...);
}
