// A compact encode in pieces: stripes coded anywhere (other
// processes, other machines) and assembled into one file in stripe order. The
// Dask module's encode_large is built on these.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ryk/api.hpp"
#include "ryk/container.hpp"
#include "ryk/io.hpp"

namespace ryk::api {

/// One stripe (rows 512 x stripe .. 512 x stripe + 511) of a
/// compact encode, coded: one block per superblock, in superblock order
/// (the blocks' `superblock` is the file-wide index).
struct CodedStripe {
    uint32_t stripe = 0;
    std::vector<container::RykWriter::PendingBlock> blocks;
    uint64_t nonfinite_nodata = 0;  ///< NaN or infinite samples of the stripe made NoData
};

/// Reads stripes [first_stripe, first_stripe + count) of `input` through GDAL and
/// codes them with the compact model (options.context_model must be 2), on
/// options.num_threads workers. Together with StripeWriter the pieces of an
/// encode spread over processes or machines: the file they make equals
/// encode_file's. Throws the raster reader's errors, std::invalid_argument
/// for rejected options, stripes outside the raster, and a valid sample that
/// does not fit in int32 (naming it).
std::vector<CodedStripe> encode_stripes(std::string const& input, uint32_t first_stripe, uint32_t count,
                                    EncodeOptions const& options);

/// Assembles a compact file from coded stripes arriving in any order: writes
/// them in stripe order under `output` + ".ryk-partial" (memory holds only the
/// stripes that arrive early) and renames that to `output` in finish(). A
/// writer destroyed before finish() removes its partial file, so no file that
/// looks complete is ever left. One thread at a time.
class StripeWriter {
public:
    /// Opens `input` for its size and georeferencing only. Throws the raster
    /// reader's opening errors, std::invalid_argument for rejected options
    /// (or a model other than compact) and "Failed to open file for writing".
    StripeWriter(std::string const& input, std::string const& output, EncodeOptions const& options);
    StripeWriter(io::RasterInfo const& info, std::string const& output, EncodeOptions const& options);
    ~StripeWriter();
    StripeWriter(const StripeWriter&) = delete;
    StripeWriter& operator=(const StripeWriter&) = delete;

    io::RasterInfo const& raster_info() const noexcept;
    /// Stripes of the raster: ceil(height / 512).
    uint32_t stripe_count() const noexcept;
    /// Hands over one coded stripe (each stripe once).
    void write(CodedStripe stripe);
    /// After every stripe: the index, the header (NoData NaN when NaN or
    /// infinite samples turned up in a source without a NoData value), the
    /// rename. Throws "Incomplete encode: N of M stripes written" before that,
    /// and the writer's "Failed to write file: ".
    EncodeResult finish();
    /// Gives up: removes the partial file; later calls throw. Done by the
    /// destructor of an unfinished writer.
    void abort() noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace ryk::api
