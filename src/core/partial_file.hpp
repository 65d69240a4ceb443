// Writing a file so that a failure halfway loses nothing: under a temporary
// name beside its final path, renamed over it once complete.
#pragma once

#include <string>

namespace ryk::core {

/// The file `final_path` while it is being written: its bytes go to path()
/// (final_path + ".ryk-partial"), and commit() renames that over final_path.
/// Destroyed (or discarded) before commit(), it removes the partial file, so
/// a failure leaves neither a partial file nor a lost earlier one. With
/// `in_place_if_special`, an existing final path that is not a regular file
/// (a device, a pipe) is written in place instead. One thread at a time.
class PartialFile {
public:
    explicit PartialFile(std::string final_path, bool in_place_if_special = false);
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    /// Where the bytes go.
    std::string const& path() const noexcept { return path_; }
    /// Where they end up.
    std::string const& final_path() const noexcept { return final_path_; }
    /// `message` with the partial file's name replaced by the final one, for
    /// errors that should name the file the caller asked for.
    std::string naming_final(std::string const& message) const;
    /// Renames the partial file over the final path (nothing when written in
    /// place). Throws std::filesystem::filesystem_error.
    void commit();
    /// Removes the partial file now; later calls do nothing. Never throws.
    void discard() noexcept;

private:
    std::string final_path_;
    std::string path_;
    bool done_ = false;
};

}  // namespace ryk::core
