// The payload's reader and the header step of the main flow: the eight BSS
// words and the 13-byte LZMA-alone header. The header step is an inline
// stretch of kernel_boot_main; it lives here so the host can build it too.
#pragma once

#include <stdint.h>

#include "image/layout.h"

extern "C" {

struct decoder_properties {
  uint32_t lc, lp, pb;
  uint32_t* probs;  // probability array: 32-bit entries from the stack top up
};

// The eight 32-bit words of the BSS.
extern uint32_t payload_remaining;        // payload bytes not yet read
extern const uint8_t* payload_cursor;     // next unread payload byte
extern decoder_properties decoder_state;  // lc, lp, pb, probs
extern uint32_t kernel_size;              // expanded size from the header
extern uint32_t kernel_load_address;      // the kernel's load and entry address

// Next payload byte (no bounds test: the caller knows one remains).
uint32_t payload_read_byte();
}

namespace payload {

constexpr uint32_t header_size = 13;
constexpr uint32_t max_kernel_size = MAX_KERNEL_SIZE;  // from the load address up to the link address

// Opens the reader over [start, end), reads the 13 header bytes, stores
// kernel_size and, when the properties byte is below 225, splits it into
// decoder_state. Returns false for a refused properties byte.
__attribute__((always_inline)) inline bool read_header(const uint8_t* start, const uint8_t* end) {
  payload_cursor = start;
  payload_remaining = static_cast<uint32_t>(end - start);

  uint8_t props[5];
  for (auto& b : props) b = static_cast<uint8_t>(payload_read_byte());
  uint32_t size = 0;
  for (int shift = 0; shift < 32; shift += 8) size |= payload_read_byte() << shift;
  kernel_size = size;
  for (int i = 0; i < 4; i++) payload_read_byte();  // high half of the 64-bit size: dropped

  uint32_t p = props[0];
  if (p >= 9 * 5 * 5) return false;
  uint32_t pb = 0, lp = 0;
  while (p >= 45) { p -= 45; pb++; }
  while (p >= 9) { p -= 9; lp++; }
  decoder_state.lc = p;
  decoder_state.lp = lp;
  decoder_state.pb = pb;
  return true;
}

}  // namespace payload
