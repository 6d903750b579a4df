/* The loader has no C library: 7zTypes.h includes <errno.h> for error codes the decoder never uses. */
#ifndef LOADER_ERRNO_H
#define LOADER_ERRNO_H
#endif
