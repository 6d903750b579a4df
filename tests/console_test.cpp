// The serial console and the formatter, run from the linked image on the bench:
// serial_put_char and console_write against the UART, format_number on a
// sentinel buffer, lp_Print through console_printf with every console_write
// call recorded.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "bench/board.h"
#include "support/boot_run.h"
#include "support/image_builder.h"

namespace {

using namespace std::string_literals;
using bench::Board;
using bench::StopReason;
using bench::UartEvent;
using Bytes = std::vector<uint8_t>;

// The guest regions are spaced so that they don't run into each other: the format at 0x81E00000
// has 64 KiB before the strings, the strings have 0x70000 bytes before kBuf, and the watched stack
// area starts at 0x81EFC000, well above the end of kBuf's 512 bytes.
constexpr uint32_t kStack = 0x81F00000;     // sp for every call
constexpr uint32_t kStackArea = 0x4000;     // below kStack: filled with kStackFill where it matters
constexpr uint8_t kStackFill = 0xA5;
constexpr uint32_t kText = 0x81E00000;      // format text, console_write runs
constexpr uint32_t kStrings = 0x81E10000;   // %s arguments, 0x1000 apart
constexpr uint32_t kBuf = 0x81E80000;       // format_number's buffer
// Twice the widest field that the format_number cases ask for (256), so a write past the field
// still lands in bytes the test has filled and checks.
constexpr uint32_t kBufSize = 512;
constexpr uint8_t kBufFill = 0xEE;
constexpr uint32_t kUnmapped = 0x90000000;  // physical 256 MiB: beyond the bench's RAM
// Bits 0x20 and 0x40 together: both the holding register and the transmitter are empty, as on an
// idle port.
constexpr uint32_t kLsrReady = 0x60;
// 24 characters. The count is also written out as 24 where the message is checked, so a change to
// the text has to change it there too.
const std::string kLimitMessage = "fatal error in lp_Print!";

// A guest word, or a text placed in guest memory and passed by address.
struct Arg {
  // The constructors below are implicit so that a case can list its arguments as {7, "abc"}. A
  // signed value becomes its two's complement word, so -42 is stored as 0xFFFFFFD6.
  std::variant<uint32_t, std::string> v;
  Arg(int32_t w) : v(uint32_t(w)) {}
  Arg(uint32_t w) : v(w) {}
  Arg(const char* s) : v(std::string(s)) {}
  Arg(std::string s) : v(std::move(s)) {}
};

// One console_write call as the routine saw it on entry.
struct Write {
  // Registers as unsigned words, except that the count is signed, so a negative count shows up as
  // such in a failure message.
  uint32_t ctx, run;
  int32_t count;
  std::string bytes;  // the run's bytes at that moment (count 1..64 KiB)
};

// The image is built once for the suite and only read afterwards; the board and the recorded calls
// belong to one case. A test that loops over cases calls fresh_board() for each, so no memory,
// UART event or hook carries over from the case before.
class Console : public ::testing::Test {
 protected:
  static inline std::unique_ptr<boot_run::LoaderImage> image;
  static inline std::string build_error;

  static void SetUpTestSuite() {
    // The multiplier 7 is odd, so the first 256 bytes hold every byte value once: 3, 10, 17 and so
    // on, wrapping from 255 at index 36 to 6 at index 37.
    Bytes kernel(320);
    for (size_t i = 0; i < kernel.size(); ++i) kernel[i] = uint8_t(i * 7 + 3);
    try {
      image = std::make_unique<boot_run::LoaderImage>(
          boot_run::build_and_load({.kernel_path = write_temp_file(kernel), .notice = "console bench"}).image);
    } catch (const std::runtime_error& e) {
      // The message is kept because a failed build leaves image null, and SetUp then reports it in
      // each test instead of letting the test dereference a null pointer.
      build_error = e.what();
    }
  }
  static void TearDownTestSuite() { image.reset(); }

  std::unique_ptr<Board> board;
  std::vector<Write> writes;

  void SetUp() override {
    ASSERT_TRUE(image) << build_error;
    fresh_board();
  }

  // Replaces the whole board, so hooks, busy settings and guest memory must be set up again after
  // this call. writes lives in the fixture, not on the board, and has to be cleared separately.
  void fresh_board() {
    board = std::make_unique<Board>();
    board->write(bench::kLinkAddress, image->raw);
    writes.clear();
  }

  uint32_t sym(const std::string& name) const { return image->sym(name); }
  // End of the routine starting at `name`: the next symbol above it.
  uint32_t sym_end(const std::string& name) const {
    // The strict comparison skips other names at the same address. With symbols at 0x100, 0x140
    // and 0x1C0, the routine at 0x100 ends at 0x140. The last symbol gets UINT32_MAX as its end.
    uint32_t at = sym(name), end = UINT32_MAX;
    for (auto& [n, v] : image->linked.symbols)
      if (v > at && v < end) end = v;
    return end;
  }
  bool in_routine(uint32_t pc, const std::string& name) const { return pc >= sym(name) && pc < sym_end(name); }
  // Half-open range: the address of rodata_end itself is already outside.
  bool in_rodata(uint32_t a) const { return a >= sym("code_end") && a < sym("rodata_end"); }
  // Reads the built image on the host, not the board's memory, so a match shows that the bytes
  // were linked in and not put there at run time.
  std::string image_bytes(uint32_t a, uint32_t n) const {
    // Unsigned arithmetic: an address one below the link address becomes offset 0xFFFFFFFF and
    // fails the range check. That check compares n with the space left after off, because off + n
    // could wrap. The text returned on failure matches no expected string, so the comparison that
    // follows fails visibly.
    uint32_t off = a - bench::kLinkAddress;
    if (off > image->raw.size() || n > image->raw.size() - off) return "<outside the image>";
    return std::string(image->raw.begin() + off, image->raw.begin() + off + n);
  }

  // Formats and %s arguments need the terminator. Runs for console_write are placed without one,
  // since their length comes from the count alone.
  void put(uint32_t at, const std::string& s, bool nul = true) {
    Bytes b(s.begin(), s.end());
    if (nul) b.push_back(0);
    board->write(at, b);
  }

  void record_writes() {
    // The hook runs at the routine's entry, while registers 4 to 6 still hold its first three
    // arguments. The bytes are copied there and then because a field's run lies on the guest stack
    // and need not survive the call. Register this once per board, before the call to be watched.
    board->on_exec(sym("console_write"), [this](Board& b) {
      Write w{b.gpr(4), b.gpr(5), int32_t(b.gpr(6)), ""};
      // Keeps a wild count from turning into a huge read. A count of zero or less leaves bytes
      // empty too, so tests that care about the difference compare count as well.
      if (w.count > 0 && w.count <= 0x10000) {
        try {
          auto r = b.read(w.run, uint32_t(w.count));
          w.bytes.assign(r.begin(), r.end());
        } catch (const std::out_of_range&) {
          // The exception stays inside the hook; the marker makes the later comparison fail and
          // says why.
          w.bytes = "<unreadable>";
        }
      }
      writes.push_back(w);
    });
  }

  // console_printf(format, args...) on the current board, console_write recorded.
  Board::CallResult print(const std::string& format, const std::vector<Arg>& args) {
    // Expects a board fresh from fresh_board(): a second print() on the same board would register
    // the recording hook again.
    record_writes();
    put(kText, format);
    // The format's address is the first argument word, and the variable arguments follow it in
    // order.
    std::vector<uint32_t> words{kText};
    uint32_t str = kStrings;
    for (auto& a : args) {
      if (auto* w = std::get_if<uint32_t>(&a.v)) {
        words.push_back(*w);
      } else {
        // Each text gets its own 0x1000 bytes, so it may be at most 4095 characters plus the NUL
        // before it would run into the next one.
        put(str, std::get<std::string>(a.v));
        words.push_back(str);
        str += 0x1000;
      }
    }
    return board->call(sym("console_printf"), words, kStack, 50'000'000);
  }

  // Where the run lies matters as much as its content: "%c" with 0 also sends a single NUL, but
  // from a field on the stack, so only the read-only data check tells the two apart.
  bool is_end_of_output(const Write& w) const {
    return w.count == 1 && w.bytes == "\0"s && in_rodata(w.run);
  }
};

// Escapes the backslash as well (\x5c), so different byte strings give different texts and tests
// can compare the shown forms directly. The loop variable is unsigned because a sign-extended 0x8A
// would print as ffffff8a and no longer fit buf.
std::string show(const std::string& s) {
  std::string out;
  char buf[8];
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += char(c);
    } else {
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

std::string show(const std::vector<Write>& ws) {
  std::string out;
  for (auto& w : ws) out += "  [" + std::to_string(w.count) + "] \"" + show(w.bytes) + "\"\n";
  return out;
}

// Expected events for word-sized accesses. The trailing 0 stands in the pc's place and is not
// compared by expect_uart.
UartEvent lsr(uint32_t value) { return {UartEvent::Read, bench::kUartLsr, 4, value, 0}; }
UartEvent thr(uint32_t value) { return {UartEvent::Write, bench::kUartThr, 4, value, 0}; }

// Kind, offset, size and value in order (the pc is checked apart).
void expect_uart(const std::vector<UartEvent>& got, const std::vector<UartEvent>& want) {
  // Guards the indexing below. A failed ASSERT here leaves only this helper; the calling test goes
  // on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("UART access " + std::to_string(i));
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].offset, want[i].offset);
    EXPECT_EQ(got[i].size, want[i].size);
    EXPECT_EQ(got[i].value, want[i].value);
  }
}

// Without busy reads: one ready read, the store, one ready read per word.
std::vector<UartEvent> ready_sends(const std::vector<uint32_t>& words) {
  std::vector<UartEvent> ev;
  // Two words in a row therefore show two reads between their stores: the one that ends the first
  // send and the one that starts the second. No words give no events.
  for (uint32_t w : words) ev.insert(ev.end(), {lsr(kLsrReady), thr(w), lsr(kLsrReady)});
  return ev;
}

// --- serial_put_char / console_write -----------------------------------------

TEST_F(Console, ConsoleWriteSendsEachByteAsItsWordWithCrAfterLf) {
  struct Case {
    std::vector<uint32_t> thr;  // words stored to the transmitter, in order
    std::string run;
    int32_t count;
    uint32_t ctx;
  };
  // The count decides the length, not a NUL: "AB" with count 1 sends only A. A run of count 1
  // whose byte is NUL sends nothing, whatever ctx is, while NULs in longer runs go out. Bytes from
  // 0x80 up arrive sign-extended, so 0x8A is stored as 0xFFFFFF8A. The carriage return follows
  // each line feed without regard to its neighbours: "\r\n" becomes 0D 0A 0D and "\n\r" becomes 0A
  // 0D 0D.
  const std::vector<Case> cases{
      {{0x41}, "A", 1, 0},
      {{0x41}, "AB", 1, 0},
      {{}, "\0"s, 1, 0},  // end of one output: no UART access at all
      {{}, "\0A"s, 1, 0},
      {{}, "\0"s, 1, 0x12345678},
      {{0, 0}, "\0\0"s, 2, 0},
      {{0x41, 0, 0x42}, "A\0B"s, 3, 0},
      {{0x0A, 0x0D}, "\n", 1, 0},
      {{0x0D, 0x0A, 0x0D}, "\r\n", 2, 0},
      {{0x0A, 0x0D, 0x0D}, "\n\r", 2, 0},
      {{0x0A, 0x0D, 0x0A, 0x0D}, "\n\n", 2, 0},
      {{0xFFFFFF8A, 0xFFFFFFFF}, "\x8a\xff", 2, 0},
      {{0x7F, 0xFFFFFF80}, "\x7f\x80", 2, 0},
      {{0x6F, 0x6B, 0x0A, 0x0D}, "ok\n", 3, 0xFFFFFFFF},
      {{0x0A, 0x0D}, "\n", 1, 1},
      {{}, "ABC", 0, 0},
      {{}, "ABC", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("run \"" + show(c.run) + "\" count " + std::to_string(c.count) + " ctx " + std::to_string(c.ctx));
    fresh_board();
    put(kText, c.run, false);
    auto r = board->call(sym("console_write"), std::vector<uint32_t>{c.ctx, kText, uint32_t(c.count)}, kStack);
    ASSERT_EQ(r.run.reason, StopReason::Address) << r.run.error;
    expect_uart(board->uart_events(), ready_sends(c.thr));
    // Checks the source of each access: console_write must reach the port only through
    // serial_put_char.
    for (auto& e : board->uart_events())
      EXPECT_TRUE(in_routine(e.pc, "serial_put_char")) << std::hex << "UART access from 0x" << e.pc;
  }
}

TEST_F(Console, ConsoleWriteReadsNoRunForCountsBelowOne) {
  // The bench faults on a read there: a count that reads shows as a fault.
  struct Case {
    int32_t count;
    bool reads;
  };
  // Counts 1 and 2 are the control: they show that a read at kUnmapped really does fault, without
  // which the silent cases would prove nothing. The negative counts include INT32_MIN and -256,
  // whose low byte is zero, so a test of the count as unsigned or as a byte would be caught.
  const std::vector<Case> cases{{0, false}, {-1, false}, {INT32_MIN, false}, {-256, false},
                                {1, true},  {2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.count));
    fresh_board();
    auto r = board->call(sym("console_write"), std::vector<uint32_t>{0, kUnmapped, uint32_t(c.count)}, kStack);
    if (c.reads) {
      EXPECT_EQ(r.run.reason, StopReason::Fault);
    } else {
      EXPECT_EQ(r.run.reason, StopReason::Address) << r.run.error;
      EXPECT_TRUE(board->uart_events().empty());
    }
  }
}

TEST_F(Console, UartIsPolledBeforeAndAfterEachStore) {
  struct Case {
    std::string what;
    // Status reads that return 0 after a store before the port shows ready again.
    unsigned busy;
    std::string routine;
    std::vector<uint32_t> args;
    std::vector<UartEvent> uart;
  };
  // With two busy reads, the line feed takes one ready read, the store, two reads of 0 and one of
  // 0x60; the carriage return then starts over with its own ready read. The serial_put_char cases
  // show that the word is stored whole, without being masked to a byte.
  const std::vector<Case> cases{
      {"one line feed", 2, "console_write", {0, kText, 1},
       {lsr(0x60), thr(0x0A), lsr(0), lsr(0), lsr(0x60), lsr(0x60), thr(0x0D), lsr(0), lsr(0), lsr(0x60)}},
      {"a whole word", 3, "serial_put_char", {0x12345641},
       {lsr(0x60), thr(0x12345641), lsr(0), lsr(0), lsr(0), lsr(0x60)}},
      {"0xFF's word", 1, "serial_put_char", {0xFFFFFFFF}, {lsr(0x60), thr(0xFFFFFFFF), lsr(0), lsr(0x60)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_board();
    put(kText, "\n", false);
    // Has to come after fresh_board(), which would discard the setting along with the old board.
    board->set_uart_busy_reads(c.busy);
    auto r = board->call(sym(c.routine), c.args, kStack);
    ASSERT_EQ(r.run.reason, StopReason::Address) << r.run.error;
    expect_uart(board->uart_events(), c.uart);
  }
}

// --- format_number ------------------------------------------------------------

TEST_F(Console, FormatNumberWritesExactlyItsField) {
  struct Case {
    std::string expected;
    // value is a magnitude and the sign comes only from negative: -42 is passed as 42 with the
    // flag set, and -2147483648 as 0x80000000. width is a minimum, so 987 in width 2 keeps its
    // three digits, and a negative width acts like 0.
    uint32_t value, base;
    int32_t negative, width, left, fill, upper;
  };
  // With width 5 and fill '0', the sign takes one place, two zeros follow, then 42: "-0042". With
  // another fill, such as a space or '*', the padding goes before the sign: "**-42". A fill of
  // 0x130 acts as '0' because its low byte is 0x30.
  const std::vector<Case> cases{
      {"0", 0, 10, 0, 0, 0, ' ', 0},
      {"00000", 0, 10, 0, 5, 0, '0', 0},
      {"987", 987, 10, 0, 2, 0, ' ', 0},
      {"987", 987, 10, 0, 0, 0, '0', 0},
      {"987", 987, 10, 0, -1, 0, ' ', 0},
      {"987", 987, 10, 0, INT32_MIN, 0, '0', 0},
      {"   42", 42, 10, 0, 5, 0, ' ', 0},
      {"00042", 42, 10, 0, 5, 0, '0', 0},
      // sign before the zeros, after the spaces
      {"-0042", 42, 10, 1, 5, 0, '0', 0},
      {"-042", 42, 10, 1, 4, 0, '0', 0},
      {"-42", 42, 10, 1, 3, 0, '0', 0},
      {"-42", 42, 10, 1, 2, 0, '0', 0},
      {"-42", 42, 10, 1, 0, 0, '0', 0},
      {"-42", 42, 10, 1, -1, 0, '0', 0},
      {"  -42", 42, 10, 1, 5, 0, ' ', 0},
      // left: spaces after, whatever the fill
      {"-42   ", 42, 10, 1, 6, 1, '0', 0},
      {"-42   ", 42, 10, 1, 6, 1, ' ', 0},
      {"42    ", 42, 10, 0, 6, 1, ' ', 0},
      {"42    ", 42, 10, 0, 6, 1, '0', 0},
      // bases over the whole word
      {std::string(32, '1'), 0xFFFFFFFF, 2, 0, 0, 0, ' ', 0},
      {"37777777777", 0xFFFFFFFF, 8, 0, 0, 0, ' ', 0},
      {"4294967295", 0xFFFFFFFF, 10, 0, 0, 0, ' ', 0},
      {"ffffffff", 0xFFFFFFFF, 16, 0, 0, 0, ' ', 0},
      {"-2147483648", 0x80000000, 10, 1, 0, 0, ' ', 0},
      {"-02147483648", 0x80000000, 10, 1, 12, 0, '0', 0},
      {"80060000", 0x80060000, 16, 0, 8, 0, '0', 0},
      // letters
      {"ab", 171, 16, 0, 0, 0, ' ', 0},
      {"AB", 171, 16, 0, 0, 0, ' ', 1},
      {"0000000A", 10, 16, 0, 8, 0, '0', 1},
      {"11111111", 255, 2, 0, 0, 0, ' ', 1},
      {"377", 255, 8, 0, 0, 0, ' ', 1},
      {"255", 255, 10, 0, 0, 0, ' ', 1},
      // any nonzero flag acts as 1; the fill is its low byte
      {"-0042", 42, 10, 2, 5, 0, '0', 0},
      {"-42   ", 42, 10, 1, 6, 2, '0', 0},
      {"AB", 171, 16, 0, 0, 0, ' ', 2},
      {"00042", 42, 10, 0, 5, 0, 0x130, 0},
      {"-0042", 42, 10, 1, 5, 0, 0x130, 0},
      {"***42", 42, 10, 0, 5, 0, '*', 0},
      {"**-42", 42, 10, 1, 5, 0, '*', 0},
      // the negative flag with zero
      {"-0", 0, 10, 1, 0, 0, ' ', 0},
      {"-000", 0, 10, 1, 4, 0, '0', 0},
      // the widest field
      {std::string(255, ' ') + "1", 1, 10, 0, 256, 0, ' ', 0},
      {"1" + std::string(255, ' '), 1, 10, 0, 256, 1, '0', 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("expected \"" + c.expected + "\" value " + std::to_string(c.value) + " base " +
                 std::to_string(c.base) + " neg " + std::to_string(c.negative) + " width " +
                 std::to_string(c.width) + " left " + std::to_string(c.left) + " fill " + std::to_string(c.fill) +
                 " upper " + std::to_string(c.upper));
    fresh_board();
    board->fill(kBuf, kBufSize, kBufFill);
    // The order is that of the guest routine's parameters. The first four words travel in
    // registers and the rest on the stack.
    std::vector<uint32_t> args{kBuf,           c.value,         c.base,         uint32_t(c.negative),
                               uint32_t(c.width), uint32_t(c.left), uint32_t(c.fill), uint32_t(c.upper)};
    auto r = board->call(sym("format_number"), args, kStack);
    ASSERT_EQ(r.run.reason, StopReason::Address) << r.run.error;
    const uint32_t n = uint32_t(c.expected.size());
    // The return value is the field's length, sign and padding included.
    EXPECT_EQ(r.v0, n);
    auto buf = board->read(kBuf, kBufSize);
    EXPECT_EQ(show(std::string(buf.begin(), buf.begin() + n)), show(c.expected));
    // Starts at n itself, so even a terminating NUL after the field would count as a stray write.
    for (uint32_t i = n; i < kBufSize; ++i)
      if (buf[i] != kBufFill) {
        ADD_FAILURE() << "buffer position " << i << " written";
        break;
      }
  }
}

// --- lp_Print through console_printf --------------------------------------------

struct Printed {
  std::string expected;  // the bytes of every call but the end-of-output one
  std::string format;
  std::vector<Arg> args;
};

// The cases pin the order in which a directive is read: an optional single l, then '-', then '0',
// width and precision. A character out of that order ends the directive and is printed itself,
// which is why "%-ld" gives "ld" and "%0-5d" gives "-5d". Precision is read but changes nothing:
// "%.3s" prints all of "abcdef".
TEST_F(Console, PrintSendsTheFormattedText) {
  const std::string t256(256, 't');
  // Where a directive takes no argument, the %d after it must still print 7, which shows that no
  // word was used up. Widths wrap at 32 bits: 4294967301 is 2^32 + 5 and pads to 5. A width of
  // 2147483648 turns negative and pads nothing. %c uses only the low byte, so 0x141 prints A, and
  // neither %c nor %s pads with zeros.
  const std::vector<Printed> cases{
      {"hello, world\n", "hello, world\n", {}},
      {"5", "%d", {5}},
      {"-42|-2147483648|4294967295", "%d|%d|%u", {-42, 0x80000000u, -1}},
      {"ffffffff|FFFFFFFF|17", "%x|%X|%o", {-1, -1, 15}},
      {"-42|4294967254|52", "%D|%U|%O", {-42, -42, 42}},
      {"-5|ff", "%ld|%lx", {-5, 255}},
      // not a conversion: the character itself, no word taken
      {"%|%|%|%|7", "%%|%5%|%-%|%l%|%d", {7}},
      {"i7", "%i%d", {7}},
      {"q7", "%q%d", {7}},
      {"\x80\xff" "7", "%\x80%\xff%d", {7}},
      {"ld7", "%-ld%d", {7}},
      {"ld7", "%lld%d", {7}},
      {"-5d7", "%0-5d%d", {7}},
      {".56d7", "%12.34.56d%d", {7}},
      // flags, width, precision
      {"42   |", "%-05d|", {42}},
      {"00042", "%00005d", {42}},
      {"   42", "%5.3d", {42}},
      {"abcdef", "%.3s", {"abcdef"}},
      {"-0042|  -42", "%05d|%5d", {-42, -42}},
      {"1 2 3 4 5 6", "%d %d %d %d %d %d", {1, 2, 3, 4, 5, 6}},
      // characters and texts
      {"A", "%c", {0x141}},
      {"  A|A  |  A|A|A|A", "%3c|%-3c|%03c|%0c|%1c|%-c", {0x41, 0x41, 0x41, 0x41, 0x41, 0x41}},
      {"  \0"s, "%3c", {0}},
      {"  abc|abc  |  abc|abc", "%5s|%-5s|%05s|%2s", {"abc", "abc", "abc", "abc"}},
      {"[]", "[%s]", {""}},
      // at the limit
      {std::string(256, 'a'), std::string(256, 'a'), {}},
      {std::string(254, ' ') + "42", "%256d", {42}},
      {std::string(255, ' ') + "A", "%256c", {0x41}},
      {"abc" + std::string(253, ' '), "%-256s", {"abc"}},
      {std::string(253, ' ') + "abc", "%256s", {"abc"}},
      {t256, "%s", {t256}},
      // width digits wrap at 2^32; from 2^31 the width is negative
      {"42|   42", "%4294967297d|%4294967301d", {42, 42}},
      {"42|-42|abc|A|A", "%2147483648d|%02147483648d|%2147483648s|%2147483648c|%-2147483648c",
       {42, -42, "abc", 0x41, 0x41}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("format \"" + show(c.format.substr(0, 40)) + "\"");
    fresh_board();
    auto r = print(c.format, c.args);
    ASSERT_EQ(r.run.reason, StopReason::Address) << r.run.error << " at 0x" << std::hex << r.run.pc;
    // Both writes.back() and the size() - 1 bound implied by the loop below need at least one
    // call.
    ASSERT_FALSE(writes.empty());
    EXPECT_TRUE(is_end_of_output(writes.back())) << show(writes);
    std::string text;
    for (size_t i = 0; i + 1 < writes.size(); ++i) {
      EXPECT_FALSE(is_end_of_output(writes[i])) << "end of output before the last call:\n" << show(writes);
      text += writes[i].bytes;
    }
    EXPECT_EQ(show(text), show(c.expected)) << show(writes);
    // The recorded calls show what lp_Print handed over; this shows what reached the port, where a
    // line feed is followed by a carriage return.
    EXPECT_EQ(show(board->console()), show(boot_run::wire(c.expected)));
  }
}

TEST_F(Console, PrintCallsConsoleWriteOncePerRunAndField) {
  const std::string kEnd = "<end>";
  struct Case {
    std::vector<std::string> calls;  // bytes of each call; kEnd: the end-of-output call
    std::string format;
    std::vector<Arg> args;
  };
  // The text before each directive is sent as a call of its own even when empty, and so is the
  // text after the last one: "%d" makes the calls "", "5", "" and the end. A directive cut off by
  // the end of the format makes no field call, so "abc%" gives "abc", "" and the end.
  const std::vector<Case> cases{
      {{"no directive", kEnd}, "no directive", {}},
      {{"", kEnd}, "", {}},
      {{"", "5", "", kEnd}, "%d", {5}},
      {{"Starting kernel at ", "80060000", "...\n\n", kEnd}, "Starting kernel at %08x...\n\n", {0x80060000}},
      // a directive cut by the end of the format
      {{"abc", "", kEnd}, "abc%", {}},
      {{"abc", "", kEnd}, "abc%-", {}},
      {{"abc", "", kEnd}, "abc%05", {}},
      {{"abc", "", kEnd}, "abc%l", {}},
      {{"abc", "", kEnd}, "abc%.7", {}},
      {{"[", "", "]", kEnd}, "[%s]", {""}},
      {{"", "\0"s, "", kEnd}, "%c", {0}},
      {{"", "%", "", kEnd}, "%%", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("format \"" + show(c.format) + "\"");
    fresh_board();
    auto r = print(c.format, c.args);
    ASSERT_EQ(r.run.reason, StopReason::Address) << r.run.error;
    ASSERT_EQ(writes.size(), c.calls.size()) << show(writes);
    std::string sent;
    for (size_t i = 0; i < c.calls.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i));
      if (c.calls[i] == kEnd) {
        EXPECT_TRUE(is_end_of_output(writes[i])) << show(writes);
      } else {
        // Compared apart from the bytes, because a negative count is also recorded with empty
        // bytes.
        EXPECT_EQ(writes[i].count, int32_t(c.calls[i].size()));
        EXPECT_EQ(show(writes[i].bytes), show(c.calls[i]));
        if (c.calls[i] != "\0"s) sent += c.calls[i];
      }
    }
    // a lone NUL field is sent like the end of output: not at all
    EXPECT_EQ(show(board->console()), show(boot_run::wire(sent)));
    // Not even a status read is allowed when nothing is to be sent.
    if (sent.empty()) {
      EXPECT_TRUE(board->uart_events().empty());
    }
  }
}

TEST_F(Console, PrintPassesTheDirectiveToFormatNumber) {
  // Flags are reduced to booleans and the fill to its low byte, since format_number treats any
  // nonzero flag alike and uses only that byte.
  struct FnArgs {
    uint32_t value, base;
    bool negative;
    int32_t width;
    bool left;
    uint8_t fill;
    bool upper;
  };
  struct Case {
    FnArgs expected;
    std::string format;
    uint32_t arg;
  };
  // %d splits -42 into 42 and the negative flag, while %u passes the same word unchanged as
  // 0xFFFFFFD6. The fill stays '0' in "%-05d" even though the field is left-aligned; format_number
  // then ignores it. In "%l12.5o" only the 12 is passed on, not the 5.
  const std::vector<Case> cases{
      {{0x80060000, 16, false, 8, false, '0', false}, "%08x", 0x80060000},
      {{42, 10, true, 5, true, '0', false}, "%-05d", uint32_t(-42)},
      {{0xFFFFFFFF, 16, false, 3, false, ' ', true}, "%3X", 0xFFFFFFFF},
      {{0xFFFFFFD6, 10, false, 0, false, ' ', false}, "%u", uint32_t(-42)},
      {{8, 8, false, 12, false, ' ', false}, "%l12.5o", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("format \"" + c.format + "\"");
    fresh_board();
    std::vector<FnArgs> seen;
    // At entry the stack pointer is still the caller's: the first four arguments are in registers
    // 4 to 7, and the fifth starts at sp + 16, above the space reserved for those four. Reading
    // them later, after the routine has moved sp, would give other words. The hook refers to seen,
    // which lives for one case, so the board must be replaced before the next call.
    board->on_exec(sym("format_number"), [&](Board& b) {
      uint32_t sp = b.gpr(29);
      seen.push_back({b.gpr(5), b.gpr(6), b.gpr(7) != 0, int32_t(b.read32(sp + 16)), b.read32(sp + 20) != 0,
                      uint8_t(b.read32(sp + 24)), b.read32(sp + 28) != 0});
    });
    auto r = print(c.format, {c.arg});
    ASSERT_EQ(r.run.reason, StopReason::Address) << r.run.error;
    ASSERT_EQ(seen.size(), 1u);
    const FnArgs& s = seen[0];
    EXPECT_EQ(s.value, c.expected.value);
    EXPECT_EQ(s.base, c.expected.base);
    EXPECT_EQ(s.negative, c.expected.negative);
    EXPECT_EQ(s.width, c.expected.width);
    EXPECT_EQ(s.left, c.expected.left);
    EXPECT_EQ(s.fill, c.expected.fill);
    EXPECT_EQ(s.upper, c.expected.upper);
  }
}

TEST_F(Console, PastTheLimitPrintStopsWithItsMessage) {
  const std::string t257(257, 't');
  struct Case {
    std::vector<std::string> before;  // calls before the message
    std::string format;
    std::vector<Arg> args;
  };
  // The limit of 256 holds for each run of text and each field, not for the whole output: "x" and
  // "5" go out before the 257 b's stop the call. It is applied to the width after wrapping, so
  // 2^32 + 257 is stopped as 257.
  const std::vector<Case> cases{
      {{}, std::string(257, 'a'), {}},
      {{"x", "5"}, "x%d" + std::string(257, 'b'), {5}},
      {{""}, "%257d", {42}},
      {{"ab"}, "ab%257c", {0x41}},
      {{""}, "%-257s", {"abc"}},
      {{"", "7", ""}, "%d%s", {7, t257}},
      {{""}, "%4294967553d", {42}},  // 2^32 + 257
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("format \"" + show(c.format.substr(0, 40)) + "\"");
    fresh_board();
    auto r = print(c.format, c.args);
    ASSERT_EQ(r.run.reason, StopReason::Halt) << bench::to_string(r.run.reason) << " " << r.run.error;
    EXPECT_TRUE(in_routine(r.run.pc, "lp_Print")) << std::hex << "halt at 0x" << r.run.pc;
    // Exactly one call more than before: the run or field that is too long must not reach
    // console_write, not even in part.
    ASSERT_EQ(writes.size(), c.before.size() + 1) << show(writes);
    std::string sent;
    for (size_t i = 0; i < c.before.size(); ++i) {
      EXPECT_EQ(show(writes[i].bytes), show(c.before[i]));
      EXPECT_EQ(writes[i].count, int32_t(c.before[i].size()));
      sent += c.before[i];
    }
    const Write& m = writes.back();
    EXPECT_EQ(m.count, 24);
    EXPECT_EQ(m.bytes, kLimitMessage);
    EXPECT_TRUE(in_rodata(m.run)) << std::hex << "message at 0x" << m.run;
    EXPECT_EQ(image_bytes(m.run, 24), kLimitMessage);
    // The message contains no line feed, so it is appended as it stands and only the earlier text
    // goes through wire().
    EXPECT_EQ(show(board->console()), show(boot_run::wire(sent) + kLimitMessage));
  }
}

TEST_F(Console, FieldStaysInsideItsBuffer) {
  // The 256 case finds the field (the run of its console_write call); the
  // 257 case must stop before writing any of it.
  struct Case {
    std::string format256;
    std::vector<Arg> args256;
    std::string format257;
    std::vector<Arg> args257;
  };
  const std::vector<Case> cases{
      {"%256d", {42}, "%257d", {42}},
      {"%256c", {0x41}, "%257c", {0x41}},
      {"%-256s", {"abc"}, "%-257s", {"abc"}},
      {"%s", {std::string(256, 'q')}, "%s", {std::string(257, 'q')}},
  };
  // The area from 0x81EFC000 up to kStack. Filling it before the call makes any byte written there
  // visible, as 0xA5 occurs in none of the printed fields.
  const uint32_t low = kStack - kStackArea;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format257);
    fresh_board();
    board->fill(low, kStackArea, kStackFill);
    auto r = print(c.format256, c.args256);
    ASSERT_EQ(r.run.reason, StopReason::Address) << r.run.error;
    std::optional<uint32_t> field;
    // Only the field's call has count 256; the other calls are empty runs and the one-byte end of
    // output.
    for (auto& w : writes)
      if (w.count == 256) field = w.run;
    ASSERT_TRUE(field) << show(writes);
    // The byte after the field must lie in the filled area as well, or the check of position 256
    // would compare memory that was not filled.
    ASSERT_TRUE(*field >= low && *field + 257 <= kStack) << std::hex << "field at 0x" << *field;
    EXPECT_EQ(board->read(*field + 256, 1)[0], kStackFill) << "position 256 written";

    // The address found above is reused here. That works because both runs start from the same sp
    // with the same number of arguments, so lp_Print's buffer lies at the same place.
    fresh_board();
    board->fill(low, kStackArea, kStackFill);
    r = print(c.format257, c.args257);
    ASSERT_EQ(r.run.reason, StopReason::Halt) << bench::to_string(r.run.reason) << " " << r.run.error;
    // All 257 positions must be untouched, so the length has to be checked before any padding,
    // digit or character is stored.
    auto bytes = board->read(*field, 257);
    for (uint32_t i = 0; i < 257; ++i)
      if (bytes[i] != kStackFill) {
        ADD_FAILURE() << "field position " << i << " written before the stop";
        break;
      }
  }
}

TEST_F(Console, EndOfOutputAndLimitMessageAreImageData) {
  // The last call of an output sends bytes the image carries in its read-only
  // data: the one NUL byte that ends it, or the limit message that stops it.
  const std::string t257(257, 't');
  struct Case {
    std::string format;
    std::vector<Arg> args;
    bool limit;    // stopped at the limit: the last call is the message
    size_t calls;  // console_write calls, the last one included
  };
  // "%d and %s" makes six calls: "", "3", " and ", "y", "" and the end. "%d%s" with the long text
  // makes four: "", "7", "" and the message, which replaces the field.
  const std::vector<Case> cases{
      {"x", {}, false, 2},
      {"", {}, false, 2},
      {"%d and %s", {3, "y"}, false, 6},
      {"abc%", {}, false, 3},
      {std::string(257, 'a'), {}, true, 1},
      {"%257d", {42}, true, 2},
      {"%d%s", {7, t257}, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("format \"" + show(c.format.substr(0, 40)) + "\"");
    fresh_board();
    auto r = print(c.format, c.args);
    ASSERT_EQ(r.run.reason, c.limit ? StopReason::Halt : StopReason::Address)
        << bench::to_string(r.run.reason) << " " << r.run.error;
    ASSERT_EQ(writes.size(), c.calls) << show(writes);
    const Write& last = writes.back();
    const std::string bytes = c.limit ? kLimitMessage : "\0"s;
    EXPECT_EQ(last.count, int32_t(bytes.size()));
    EXPECT_TRUE(in_rodata(last.run)) << std::hex << "last run at 0x" << last.run;
    EXPECT_EQ(show(image_bytes(last.run, uint32_t(bytes.size()))), show(bytes));
  }
}

// The port's holding register empties (0x20) some reads before its
// transmitter does (0x40): each wait ends at the first read that shows 0x20,
// and the store follows that read at once.
TEST_F(Console, WaitsEndOnHoldingRegisterEmptyNotTransmitterEmpty) {
  struct Case {
    unsigned thre, temt;         // reads after a store until 0x20, until 0x40
    std::vector<UartEvent> uart;  // for the run "A\n": 0x41, 0x0A, 0x0D
  };
  // The reads are counted from each store. With {1, 4}, the first read after a store gives 0, the
  // second gives 0x20 and ends the wait, and the third opens the next send, so 0x40 is not seen in
  // between. With {2, 3}, the wait ends on the third read and the fourth already shows 0x60. With
  // 1000, a wait for 0x40 would add hundreds of reads and fail the comparison.
  const std::vector<Case> cases{
      {0, 3,
       {lsr(0x60), thr(0x41), lsr(0x20), lsr(0x20), thr(0x0A), lsr(0x20), lsr(0x20), thr(0x0D), lsr(0x20)}},
      {1, 4,
       {lsr(0x60), thr(0x41), lsr(0), lsr(0x20), lsr(0x20), thr(0x0A), lsr(0), lsr(0x20), lsr(0x20), thr(0x0D), lsr(0),
        lsr(0x20)}},
      {2, 3,
       {lsr(0x60), thr(0x41), lsr(0), lsr(0), lsr(0x20), lsr(0x60), thr(0x0A), lsr(0), lsr(0), lsr(0x20), lsr(0x60),
        thr(0x0D), lsr(0), lsr(0), lsr(0x20)}},
      {1, 1000,
       {lsr(0x60), thr(0x41), lsr(0), lsr(0x20), lsr(0x20), thr(0x0A), lsr(0), lsr(0x20), lsr(0x20), thr(0x0D), lsr(0),
        lsr(0x20)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("0x20 after " + std::to_string(c.thre) + " reads, 0x40 after " + std::to_string(c.temt));
    fresh_board();
    board->set_uart_line_status(c.thre, c.temt);
    put(kText, "A\n", false);
    auto r = board->call(sym("console_write"), std::vector<uint32_t>{0, kText, 2}, kStack, 1'000'000);
    ASSERT_EQ(r.run.reason, StopReason::Address) << r.run.error;
    expect_uart(board->uart_events(), c.uart);
  }
}

}  // namespace
