#include "fetched_ranges.hpp"

#include <algorithm>
#include <stdexcept>

namespace ryk::web {

void FetchedRanges::read(uint64_t offset, std::span<uint8_t> out) const {
    if (offset > size_ || out.size() > size_ - offset) throw_read_failure(offset, out.size());
    if (out.empty()) return;
    std::lock_guard lock(mutex_);
    // The range that starts last at or before `offset` is the only one that
    // can hold it whole; ranges that together cover it are not joined, since
    // JavaScript hands over each block inside one fetched range.
    auto it = ranges_.upper_bound(offset);
    if (it != ranges_.begin()) {
        --it;
        const uint64_t start = it->first, length = it->second.size();
        if (offset - start <= length && out.size() <= length - (offset - start)) {
            std::copy_n(it->second.begin() + static_cast<std::ptrdiff_t>(offset - start), out.size(), out.begin());
            return;
        }
    }
    throw_read_failure(offset, out.size(), "bytes not fetched");
}

void FetchedRanges::add(uint64_t offset, std::span<const uint8_t> bytes) {
    if (offset > size_ || bytes.size() > size_ - offset)
        throw std::invalid_argument("fetched bytes reach past the end of the file");
    std::lock_guard lock(mutex_);
    auto& held = ranges_[offset];
    if (bytes.size() >= held.size()) held.assign(bytes.begin(), bytes.end());
}

void FetchedRanges::clear() {
    std::lock_guard lock(mutex_);
    ranges_.clear();
}

}  // namespace ryk::web
