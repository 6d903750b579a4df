/*
 * Formats in one pass: the loop sends the literal text up to the next '%', parses one conversion,
 * renders its field into a single stack buffer and sends it before going on. A literal run or
 * field longer than 256 bytes ends in limit_stop, which prints a message and never returns.
 */
#include "console/console.h"

namespace {
constexpr int32_t field_limit = 256;  // longest literal run or field

// Read-only data: the one-byte run of the end-of-output call and the limit message.
const char end_of_output[1] __attribute__((section(".rodata"))) = {0};
const char limit_message[] = "fatal error in lp_Print!";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

extern "C" void lp_Print(const char* format, va_list args) {
  char field[field_limit];  // one field at a time, never past position 255
  const char* run = format;

  for (;;) {
    const char* p = run;
    while (*p != '%' && *p != 0) p++;
    const int32_t run_len = static_cast<int32_t>(p - run);
    if (run_len > field_limit) goto limit_stop;
    console_write(0, run, run_len);  // also when empty
    if (*p == 0) {
      console_write(0, end_of_output, 1);
      return;
    }

    p++;                  // past the '%'
    if (*p == 'l') p++;   // only right after the '%'
    {
      int32_t left = 0;
      if (*p == '-') {
        left = 1;
        p++;
      }
      char fill = ' ';
      if (*p == '0') {
        fill = '0';
        p++;
      }
      uint32_t width_bits = 0;  // wraps silently, read as signed
      while (is_digit(*p)) width_bits = width_bits * 10 + static_cast<uint32_t>(*p++ - '0');
      // A width of 4294967295 becomes -1, which is below any field's natural length and so adds no
      // padding.
      const int32_t width = static_cast<int32_t>(width_bits);
      if (*p == '.') {  // precision: read and ignored
        p++;
        while (is_digit(*p)) p++;
      }

      const char conv = *p;
      uint32_t base = 0;
      int32_t upper = 0;
      bool is_signed = false;
      switch (conv) {
        case 'd': case 'D': base = 10; is_signed = true; break;
        case 'u': case 'U': base = 10; break;
        case 'o': case 'O': base = 8; break;
        case 'x': base = 16; break;
        case 'X': base = 16; upper = 1; break;
        case 'b': base = 2; break;
        default: break;
      }

      if (base != 0) {
        uint32_t value = va_arg(args, uint32_t);
        // Checked before format_number, which pads to the width without a bound of its own. The
        // digits need no check: base 2 gives at most 32.
        if (width > field_limit) goto limit_stop;
        int32_t negative = 0;
        if (is_signed && static_cast<int32_t>(value) < 0) {
          negative = 1;
          // Negated as unsigned, so 0x80000000 stays 2147483648 and prints correctly after the
          // sign.
          value = 0u - value;
        }
        const int32_t len = format_number(field, value, base, negative, width, left, fill, upper);
        console_write(0, field, len);
      } else if (conv == 'c') {
        const char c = static_cast<char>(va_arg(args, uint32_t));
        const int32_t len = width > 1 ? width : 1;
        if (len > field_limit) goto limit_stop;
        for (int32_t i = 0; i < len; i++) field[i] = ' ';
        field[left ? 0 : len - 1] = c;
        console_write(0, field, len);
      } else if (conv == 's') {
        const char* text = reinterpret_cast<const char*>(va_arg(args, uint32_t));
        int32_t n = 0;
        while (text[n] != 0) n++;
        const int32_t len = width > n ? width : n;
        if (len > field_limit) goto limit_stop;
        // Right-aligned by default: "abc" in width 5 starts at position 2. Padding here is spaces
        // even when the format asks for '0'.
        const int32_t at = left ? 0 : len - n;
        for (int32_t i = 0; i < len; i++) field[i] = ' ';
        for (int32_t i = 0; i < n; i++) field[at + i] = text[i];
        console_write(0, field, len);
      } else if (conv != 0) {
        // "%%" prints its single '%' this way, and no argument is consumed.
        console_write(0, p, 1);  // names no conversion: printed itself
      }
      // When the format ends inside a conversion, run stays on the NUL so the next pass finishes
      // normally; stepping past it would read beyond the string.
      run = conv != 0 ? p + 1 : p;
    }
  }

limit_stop:
  console_write(0, limit_message, 24);
  // The volatile asm counts as a side effect, so the compiler has to keep the endless loop.
  for (;;) asm volatile("");
}

extern "C" void console_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  lp_Print(format, args);
  va_end(args);
}
