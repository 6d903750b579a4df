// The board's UART as the bench models it: a 16550-like register window,
// registers 4 bytes apart, that records every access in program order.
// Nothing is ever received; the line status register reports the transmitter.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

constexpr uint32_t kUartThr = 0x00;  // transmit holding register offset
constexpr uint32_t kUartLsr = 0x14;  // line status register offset

// One access to the UART's register window, in program order.
struct UartEvent {
  enum Kind { Read, Write } kind;
  uint32_t offset;  // from the UART's base
  unsigned size;    // access width in bytes
  uint32_t value;   // value read or stored
  uint32_t pc;      // address of the accessing instruction
};

class Uart {
 public:
  // An access at `offset` by the instruction at `pc`; a read returns the value.
  uint32_t read(uint32_t offset, unsigned size, uint32_t pc);
  void write(uint32_t offset, unsigned size, uint32_t value, uint32_t pc);

  const std::vector<UartEvent>& events() const { return events_; }
  std::string console() const;  // bytes stored to the transmit register, low 8 bits each

  // The line status register after each transmit store: 0x00 for the first
  // `thre_reads` reads, then the holding register empty (0x20) up to read
  // number `temt_reads`, then the transmitter empty too (0x60). 0, 0: always
  // 0x60. Throws when temt_reads is below thre_reads.
  void set_line_status(unsigned thre_reads, unsigned temt_reads);

 private:
  std::vector<UartEvent> events_;
  std::array<uint32_t, 1024> regs_{};  // the other registers: read back as stored
  unsigned thre_reads_ = 0, temt_reads_ = 0;
  uint32_t lsr_reads_ = UINT32_MAX;  // since the last transmit store
};

}  // namespace bench
