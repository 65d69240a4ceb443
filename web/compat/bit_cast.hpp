// Debian's Emscripten (3.1.6) ships libc++ 13, which lacks C++20's
// std::bit_cast; its clang has the builtin the library implements it with.
// tools/build-web.sh includes this header first in every file of the
// WebAssembly build; newer toolchains define the feature macro and skip it.
#pragma once

#include <bit>
#include <version>

#if !defined(__cpp_lib_bit_cast)
namespace std {
template <class To, class From>
constexpr To bit_cast(const From& from) noexcept {
    return __builtin_bit_cast(To, from);
}
}  // namespace std
#endif
