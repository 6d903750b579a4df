/*
 * Holds the loader's shared state; each byte read moves cursor and count together.
 */
#include "loader/payload_reader.h"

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
}
