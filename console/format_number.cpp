#include "console/console.h"

// Digits are produced least significant first and put in reading order by an
// in-place reversal, so the field needs no second buffer.
static void reverse(char* buf, int32_t h) {
  for (int32_t i = 0; i < h - i; i++) {
    char t = buf[i];
    buf[i] = buf[h - i];
    buf[h - i] = t;
  }
}

extern "C" int32_t format_number(char* buf, uint32_t value, uint32_t base, int32_t negative,
                                 int32_t width, int32_t left, int32_t fill, int32_t upper) {
  const char letter = upper ? 'A' : 'a';
  const char fill_char = static_cast<char>(fill);
  int32_t p = 0;
  for (;;) {
    uint32_t d = value % base;
    buf[p++] = static_cast<char>(d < 10 ? '0' + d : letter + (d - 10));
    if (value < base) break;
    value /= base;
  }
  if (negative) buf[p++] = '-';
  const int32_t n = p;
  const int32_t len = width > n ? width : n;

  if (left) {
    for (int32_t i = n; i < len; i++) buf[i] = ' ';
    reverse(buf, n - 1);
  } else if (negative && fill_char == '0') {
    // Zeros go between the sign and the digits: overwrite the sign, put it last.
    for (int32_t i = n - 1; i < len - 1; i++) buf[i] = '0';
    buf[len - 1] = '-';
    reverse(buf, len - 1);
  } else {
    for (int32_t i = n; i < len; i++) buf[i] = fill_char;
    reverse(buf, len - 1);
  }
  return len;
}
