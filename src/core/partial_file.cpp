/*
 * Directs output to a temporary name and settles its fate once: commit() renames it, discard() or
 * destruction removes it. done_ records that nothing is left to do.
 */
#include "core/partial_file.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

namespace ryk::core {

PartialFile::PartialFile(std::string final_path, bool in_place_if_special) : final_path_(std::move(final_path)) {
    // With an error code, a final path that does not exist yet is no exception here.
    std::error_code ec;
    const auto status = std::filesystem::status(final_path_, ec);
    const bool in_place =
        in_place_if_special && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
    path_ = in_place ? final_path_ : final_path_ + ".ryk-partial";
    done_ = in_place;  // nothing of ours to rename or remove
}

PartialFile::~PartialFile() { discard(); }

std::string PartialFile::naming_final(std::string const& message) const {
    // Only a name at the very end of the message is replaced.
    if (path_ == final_path_ || !message.ends_with(path_)) return message;
    return message.substr(0, message.size() - path_.size()) + final_path_;
}

void PartialFile::commit() {
    if (done_) return;
    std::filesystem::rename(path_, final_path_);
    // Reached only if the rename succeeded; after a failed one the destructor still removes the
    // partial file.
    done_ = true;
}

void PartialFile::discard() noexcept {
    if (done_) return;
    done_ = true;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

}  // namespace ryk::core
