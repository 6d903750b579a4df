/* The bare decoder for the benchmark: one CLzmaDec set up as the loader's glue
 * does it (model filled by the bench beforehand), then one call of
 * LzmaDec_DecodeToDic over the whole stream. Linked alone with the SDK's
 * decoder and the loader's memcpy (perf/CMakeLists.txt).
 *
 * Returns the SDK's result in bits 0..7, the status in 8..15 and remainLen
 * from bit 16. */
#include "LzmaDec.h"

__attribute__((section(".text.entry")))
unsigned bare_decode(const Byte *in, SizeT in_size, Byte *out, SizeT size, CLzmaProb *probs, unsigned props)
{
  CLzmaDec dec;
  SizeT in_len = in_size - 5;
  ELzmaStatus status;
  SRes res;

  dec.prop.lc = props & 0xFF;
  dec.prop.lp = (props >> 8) & 0xFF;
  dec.prop.pb = (props >> 16) & 0xFF;
  dec.prop.dicSize = size;
  dec.probs = probs;
  dec.dic = out;
  dec.dicBufSize = size;
  LzmaDec_Init(&dec);
#ifdef BARE_SDK26
  dec.probs_1664 = probs + 1664;
  dec.remainLen = 0;
#else
  dec.needInitState = 0;
  dec.needFlush = 0;
#endif
  dec.state = 0;
  dec.reps[0] = dec.reps[1] = dec.reps[2] = dec.reps[3] = 1;
  dec.code = ((UInt32)in[1] << 24) | ((UInt32)in[2] << 16) | ((UInt32)in[3] << 8) | in[4];
  dec.range = 0xFFFFFFFF;
  res = LzmaDec_DecodeToDic(&dec, size, in + 5, &in_len, LZMA_FINISH_ANY, &status);
  return (unsigned)(res & 0xFF) | (unsigned)status << 8 | (unsigned)dec.remainLen << 16;
}
