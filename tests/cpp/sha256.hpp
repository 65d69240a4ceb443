// SHA-256 of a byte range as lowercase hex, through GDAL's implementation.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#if __has_include(<cpl_sha256.h>)
#include <cpl_sha256.h>
#else
// Some GDAL packages do not install this header although the library exports
// the function.
#include <cpl_port.h>
CPL_C_START
void CPL_DLL CPL_SHA256(const void* data, size_t len, GByte hash[32]);
CPL_C_END
#endif

namespace ryk::test {

inline std::string sha256_hex(const void* data, std::size_t size) {
    GByte digest[32];
    CPL_SHA256(data, size, digest);
    std::string hex;
    char byte[3];
    for (GByte b : digest) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        hex += byte;
    }
    return hex;
}

}  // namespace ryk::test
