/*
 * Every access is logged in events_, and the transmitter is simulated by counting status reads. A
 * store to the transmit register restarts that count, and console() rebuilds the output from the
 * log alone.
 */
#include "bench/uart.h"

#include <stdexcept>

namespace bench {

uint32_t Uart::read(uint32_t offset, unsigned size, uint32_t pc) {
  uint32_t value;
  if (offset == kUartLsr) {
    // Stops at UINT32_MAX, also the start value, because wrapping to 0 would make an idle
    // transmitter look busy. With thresholds 1 and 3, reads after a store give 0x00, 0x20, 0x20,
    // then 0x60.
    if (lsr_reads_ != UINT32_MAX) ++lsr_reads_;
    value = lsr_reads_ <= thre_reads_ ? 0x00 : lsr_reads_ <= temt_reads_ ? 0x20 : 0x60;
  } else if (offset == kUartThr) {
    value = 0;  // nothing is ever received
  } else {
    value = regs_[(offset / 4) % regs_.size()];
  }
  events_.push_back({UartEvent::Read, offset, size, value, pc});
  return value;
}

void Uart::write(uint32_t offset, unsigned size, uint32_t value, uint32_t pc) {
  events_.push_back({UartEvent::Write, offset, size, value, pc});
  if (offset == kUartThr)
    lsr_reads_ = 0;
  else if (offset != kUartLsr)
    regs_[(offset / 4) % regs_.size()] = value;
}

std::string Uart::console() const {
  std::string out;
  for (const auto& e : events_)
    if (e.kind == UartEvent::Write && e.offset == kUartThr) out.push_back(char(e.value & 0xFF));
  return out;
}

void Uart::set_line_status(unsigned thre_reads, unsigned temt_reads) {
  if (temt_reads < thre_reads)
    throw std::invalid_argument("bench: the transmitter cannot be empty before its holding register");
  thre_reads_ = thre_reads;
  temt_reads_ = temt_reads;
}

}  // namespace bench
