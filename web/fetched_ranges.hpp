// The bytes of a remote .ryk file that JavaScript has fetched: the directory
// (the file's first bytes and its index) and, for each decode, the blocks it
// needs. The browser fetches; the decoder only reads what it was handed, and
// a read of bytes it was not handed fails as a read of the file would.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "ryk/byte_source.hpp"

namespace ryk::web {

/// A byte source of `size` bytes of which only the ranges added are held.
/// Thread-safe, as every ByteSource.
class FetchedRanges final : public ByteSource {
public:
    FetchedRanges(uint64_t size, std::string name) : size_(size), name_(std::move(name)) {}

    uint64_t size() const override { return size_; }
    std::string const& name() const override { return name_; }

    /// Throws "Failed to read file: <name> (<n> bytes at offset <o>)" when the
    /// range lies outside the file, with ": bytes not fetched" when it lies
    /// inside but outside every range added.
    void read(uint64_t offset, std::span<uint8_t> out) const override;

    /// Holds a copy of `bytes` as the file's bytes at `offset`. Throws
    /// std::invalid_argument when they would reach past the end of the file.
    void add(uint64_t offset, std::span<const uint8_t> bytes);

    /// Forgets every range added.
    void clear();

private:
    uint64_t size_;
    std::string name_;
    mutable std::mutex mutex_;
    std::map<uint64_t, std::vector<uint8_t>> ranges_;  ///< by file offset
};

}  // namespace ryk::web
