#include "loader/payload.h"

#include <stddef.h>

extern "C" {

uint32_t payload_remaining;
const uint8_t* payload_cursor;
decoder_properties decoder_state;
uint32_t kernel_size;
uint32_t kernel_load_address;

uint32_t payload_read_byte() {
  payload_remaining--;
  return *payload_cursor++;
}

// The SDK decoder copies a few bytes of look-ahead with memcpy.
void* memcpy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  while (n--) *d++ = *s++;
  return dst;
}
}
