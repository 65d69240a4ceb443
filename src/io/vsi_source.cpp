// Files behind GDAL's virtual file systems (/vsicurl/, /vsis3/, /vsigs/,
// /vsiaz/, /vsizip/, ...) as byte sources, and the URLs users write for them.
#include <cpl_vsi.h>
#include <cpl_vsi_error.h>

#include <array>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/gdal_support.hpp"
#include "ryk/io.hpp"

namespace ryk::io {
namespace {

// Lets unique_ptr close the handle on every exit, including a throw from the VsiSource
// constructor; unique_ptr skips its deleter for null, so a failed open closes nothing.
struct VsiCloser {
    void operator()(VSILFILE* file) const noexcept { VSIFCloseL(file); }
};

// GDAL's reason for the last failure of a virtual file system call on this
// thread (an HTTP status, a message of the object store), if any.
std::string vsi_reason() {
    // The VSI error is tried first and the general CPL error only when it is empty; an empty
    // result means GDAL gave no reason. Callers reset both states before their GDAL calls, or this
    // could return the text of an earlier failure.
    const char* text = VSIGetLastErrorMsg();
    if (text != nullptr && *text != '\0') return text;
    return CPLGetLastErrorType() != CE_None ? CPLGetLastErrorMsg() : "";
}

class VsiSource final : public ByteSource {
public:
    VsiSource(std::string name, std::string const& gdal_name) : name_(std::move(name)) {
        detail::QuietGdalErrors quiet;
        VSIErrorReset();
        CPLErrorReset();
        // TRUE asks GDAL to record why an open failed, which vsi_reason then picks up.
        file_.reset(VSIFOpenExL(gdal_name.c_str(), "rb", TRUE));
        // The size is found by seeking to the end, and the null test comes first so that the seek
        // never gets a null handle.
        if (file_ == nullptr || VSIFSeekL(file_.get(), 0, SEEK_END) != 0) {
            const std::string reason = vsi_reason();
            throw std::runtime_error("Failed to open file for reading: " + name_ + (reason.empty() ? "" : ": " + reason));
        }
        size_ = VSIFTellL(file_.get());
    }

    uint64_t size() const override { return size_; }
    std::string const& name() const override { return name_; }
    bool remote() const override { return true; }

    void read(uint64_t offset, std::span<uint8_t> out) const override {
        // Compares without adding, as offset + out.size() could wrap: with a size of 100, 20 bytes
        // at offset 90 fail because 20 > 10, while an empty read at 100 passes.
        if (offset > size_ || out.size() > size_ - offset) throw_read_failure(offset, out.size());
        if (out.empty()) return;
        detail::QuietGdalErrors quiet;
        // Seek and read share one lock, or another thread could move the position between them.
        std::lock_guard lock(mutex_);
        VSIErrorReset();
        CPLErrorReset();
        if (VSIFSeekL(file_.get(), offset, SEEK_SET) != 0 ||
            VSIFReadL(out.data(), 1, out.size(), file_.get()) != out.size())
            throw_read_failure(offset, out.size(), vsi_reason());
    }

    void read_ranges(std::span<const ByteRange> ranges, std::span<const std::span<uint8_t>> outs) const override {
        if (ranges.size() != outs.size()) throw std::invalid_argument("read_ranges: one output buffer per range");
        if (ranges.empty()) return;
        if (ranges.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
            throw std::invalid_argument("read_ranges: too many ranges");
        std::vector<void*> data(ranges.size());
        std::vector<vsi_l_offset> offsets(ranges.size());
        std::vector<size_t> sizes(ranges.size());
        uint64_t total = 0;
        // All ranges are checked before the read starts, so a bad one throws with no buffer
        // written.
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            const ByteRange& r = ranges[i];
            if (outs[i].size() != r.size) throw std::invalid_argument("read_ranges: a buffer of the range's size");
            if (r.offset > size_ || r.size > size_ - r.offset) throw_read_failure(r.offset, r.size);
            data[i] = outs[i].data();
            offsets[i] = r.offset;
            sizes[i] = r.size;
            total += r.size;
        }
        detail::QuietGdalErrors quiet;
        std::lock_guard lock(mutex_);
        VSIErrorReset();
        CPLErrorReset();
        if (VSIFReadMultiRangeL(static_cast<int>(ranges.size()), data.data(), offsets.data(), sizes.data(),
                                file_.get()) != 0) {
            // With one range the total is that range's size, so the failure is reported as in
            // read.
            if (ranges.size() == 1) throw_read_failure(ranges.front().offset, total, vsi_reason());
            const std::string reason = vsi_reason();
            throw std::runtime_error("Failed to read file: " + name_ + " (" + std::to_string(total) + " bytes in " +
                                     std::to_string(ranges.size()) + " ranges from offset " +
                                     std::to_string(ranges.front().offset) + ")" +
                                     (reason.empty() ? "" : ": " + reason));
        }
    }

private:
    std::string name_;
    std::unique_ptr<VSILFILE, VsiCloser> file_;
    uint64_t size_ = 0;
    mutable std::mutex mutex_;  // a GDAL file handle has one position and no locking of its own
};

}  // namespace

std::string gdal_path(std::string const& path_or_url) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSchemes{{
        {"http://", "/vsicurl/http://"},
        {"https://", "/vsicurl/https://"},
        {"s3://", "/vsis3/"},
        {"gs://", "/vsigs/"},
        {"az://", "/vsiaz/"},
    }};
    // Matching is case-sensitive, and a name with no listed scheme, including one already starting
    // with /vsi, comes back unchanged.
    for (auto const& [scheme, prefix] : kSchemes)
        if (path_or_url.starts_with(scheme)) return std::string(prefix) + path_or_url.substr(scheme.size());
    return path_or_url;
}

std::shared_ptr<const ByteSource> open_source(std::string const& path_or_url) {
    const std::string gdal_name = gdal_path(path_or_url);
    // Tested on the rewritten name, so URLs and /vsi paths written out by the user both reach
    // VsiSource, which keeps the original spelling for its messages.
    if (!gdal_name.starts_with("/vsi")) return open_file_source(path_or_url);
    return std::make_shared<VsiSource>(path_or_url, gdal_name);
}

std::unique_ptr<container::RykReader> open_reader(std::string const& path_or_url) {
    return std::make_unique<container::RykReader>(open_source(path_or_url));
}

}  // namespace ryk::io
