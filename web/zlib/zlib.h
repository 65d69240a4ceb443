/* The one function of zlib the codec core calls (CRC-32 of headers and
 * blocks), for the WebAssembly build: Debian's Emscripten has no zlib of its
 * own and fetches none without a network. Same names and types as zlib's. */
#ifndef RYK_WEB_ZLIB_H
#define RYK_WEB_ZLIB_H

#include <stddef.h>

#define ZLIB_VERSION "1.2.13"

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned long uLong;
typedef unsigned char Bytef;
typedef size_t z_size_t;

/* The ISO-HDLC CRC-32 (reflected 0xEDB88320, initial and final XOR
 * 0xFFFFFFFF) of `len` bytes, continuing from `crc` (0 to start). */
uLong crc32_z(uLong crc, const Bytef* buf, z_size_t len);

#ifdef __cplusplus
}
#endif

#endif
