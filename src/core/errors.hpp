// The errors every layer raises the same way.
#pragma once

#include <string>

namespace ryk::core {

/// Throws std::runtime_error "Corrupt RYK: " + what. Out of line, so that the
/// hot loops that check a file's bytes stay small.
[[noreturn]] void throw_corrupt(std::string const& what);

}  // namespace ryk::core
