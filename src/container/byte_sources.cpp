// The byte sources that need nothing but the operating system: local files
// (positional reads, so threads never share a seek position) and memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "ryk/byte_source.hpp"

namespace ryk {

void ByteSource::throw_read_failure(uint64_t offset, uint64_t size, std::string const& reason) const {
    std::string message = "Failed to read file: " + name() + " (" + std::to_string(size) + " bytes at offset " +
                          std::to_string(offset) + ")";
    if (!reason.empty()) message += ": " + reason;
    throw std::runtime_error(message);
}

// Reads the ranges one after another through read(). Each buffer's size is checked just before its
// own read, so a mismatch at a later range throws after the earlier buffers have been filled.
void ByteSource::read_ranges(std::span<const ByteRange> ranges, std::span<const std::span<uint8_t>> outs) const {
    if (ranges.size() != outs.size()) throw std::invalid_argument("read_ranges: one output buffer per range");
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (outs[i].size() != ranges[i].size) throw std::invalid_argument("read_ranges: a buffer of the range's size");
        read(ranges[i].offset, outs[i]);
    }
}

namespace {

// Whether [offset, offset + size) lies inside `total` bytes, without wrapping.
bool inside(uint64_t offset, uint64_t size, uint64_t total) { return offset <= total && size <= total - offset; }

class FileSource final : public ByteSource {
public:
    // Opening a directory read-only succeeds on POSIX systems, so the S_ISREG test is what turns
    // it away.
    explicit FileSource(std::string path) : path_(std::move(path)) {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            // The destructor does not run for an object whose constructor throws, so the
            // descriptor has to be closed here.
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("Failed to open file for reading: " + path_);
        }
        // The size is taken once, at opening, and every later bounds check uses it.
        size_ = static_cast<uint64_t>(st.st_size);
    }
    ~FileSource() override { ::close(fd_); }
    // A copy would hold the same descriptor, and both destructors would close it.
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    uint64_t size() const override { return size_; }
    std::string const& name() const override { return path_; }

    void read(uint64_t offset, std::span<uint8_t> out) const override {
        if (!inside(offset, out.size(), size_)) throw_read_failure(offset, out.size());
        std::size_t done = 0;
        // pread may deliver fewer bytes than asked for, so the loop goes on from where the last
        // call stopped until the buffer is full. An interrupted call is repeated with nothing
        // lost, because done has not moved.
        while (done < out.size()) {
            const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw_read_failure(offset, out.size(), std::strerror(errno));
            if (n == 0) throw_read_failure(offset, out.size(), "the file ends early");  // it shrank since opening
            done += static_cast<std::size_t>(n);
        }
    }

private:
    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

class MemorySource final : public ByteSource {
public:
    // The view is taken from owned_, the member, after the parameter has been moved into it. This
    // relies on owned_ being declared before bytes_, as members are initialized in declaration
    // order; swapping the two fields would make bytes_ look at a vector not yet constructed.
    MemorySource(std::vector<uint8_t> owned, std::span<const uint8_t> view, std::string name)
        : owned_(std::move(owned)), bytes_(owned_.empty() ? view : std::span<const uint8_t>(owned_)),
          name_(std::move(name)) {}

    uint64_t size() const override { return bytes_.size(); }
    std::string const& name() const override { return name_; }

    void read(uint64_t offset, std::span<uint8_t> out) const override {
        if (!inside(offset, out.size(), bytes_.size())) throw_read_failure(offset, out.size());
        // An empty span may have a null data pointer, which memcpy does not allow even for zero
        // bytes.
        if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
    }

private:
    std::vector<uint8_t> owned_;
    std::span<const uint8_t> bytes_;
    std::string name_;
};

}  // namespace

std::shared_ptr<const ByteSource> open_file_source(std::string const& path) {
    return std::make_shared<FileSource>(path);
}

std::shared_ptr<const ByteSource> memory_source(std::vector<uint8_t> bytes, std::string name) {
    return std::make_shared<MemorySource>(std::move(bytes), std::span<const uint8_t>{}, std::move(name));
}

// Only the view is kept, so the caller's bytes must outlive the returned source.
std::shared_ptr<const ByteSource> borrowed_memory_source(std::span<const uint8_t> bytes, std::string name) {
    return std::make_shared<MemorySource>(std::vector<uint8_t>{}, bytes, std::move(name));
}

}  // namespace ryk
