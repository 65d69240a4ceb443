/*
 * Puts the common corruption prefix before the caller's detail and throws.
 */
#include "core/errors.hpp"

#include <stdexcept>

namespace ryk::core {

void throw_corrupt(std::string const& what) { throw std::runtime_error("Corrupt RYK: " + what); }

}  // namespace ryk::core
