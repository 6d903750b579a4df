/* The loader has no C library: this is all the LZMA SDK decoder asks of <string.h>. */
#ifndef LOADER_STRING_H
#define LOADER_STRING_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void* memcpy(void* dst, const void* src, size_t n);
#ifdef __cplusplus
}
#endif
#endif
