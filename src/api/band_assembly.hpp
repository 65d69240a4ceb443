// A compact encode in pieces: bands of superblock rows coded anywhere (other
// processes, other machines) and assembled into one file in band order. The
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

/// One band of superblock rows (rows 512 x band .. 512 x band + 511) of a
/// compact encode, coded: one block per superblock, in superblock order
/// (the blocks' `superblock` is the file-wide index).
struct CodedBand {
    uint32_t band = 0;
    std::vector<container::RykWriter::PendingBlock> blocks;
    uint64_t nonfinite_nodata = 0;  ///< NaN or infinite samples of the band made NoData
};

/// Reads bands [first_band, first_band + count) of `input` through GDAL and
/// codes them with the compact model (options.context_model must be 2), on
/// options.num_threads workers. Together with BandWriter the pieces of an
/// encode spread over processes or machines: the file they make equals
/// encode_file's. Throws the raster reader's errors, std::invalid_argument
/// for rejected options, bands outside the raster, and a valid sample that
/// does not fit in int32 (naming it).
std::vector<CodedBand> encode_bands(std::string const& input, uint32_t first_band, uint32_t count,
                                    EncodeOptions const& options);

/// Assembles a compact file from coded bands arriving in any order: writes
/// them in band order under `output` + ".ryk-partial" (memory holds only the
/// bands that arrive early) and renames that to `output` in finish(). A
/// writer destroyed before finish() removes its partial file, so no file that
/// looks complete is ever left. One thread at a time.
class BandWriter {
public:
    /// Opens `input` for its size and georeferencing only. Throws the raster
    /// reader's opening errors, std::invalid_argument for rejected options
    /// (or a model other than compact) and "Failed to open file for writing".
    BandWriter(std::string const& input, std::string const& output, EncodeOptions const& options);
    BandWriter(io::RasterInfo const& info, std::string const& output, EncodeOptions const& options);
    ~BandWriter();
    BandWriter(const BandWriter&) = delete;
    BandWriter& operator=(const BandWriter&) = delete;

    io::RasterInfo const& raster_info() const noexcept;
    /// Bands of the raster: ceil(height / 512).
    uint32_t band_count() const noexcept;
    /// Hands over one coded band (each band once).
    void write(CodedBand band);
    /// After every band: the index, the header (NoData NaN when NaN or
    /// infinite samples turned up in a source without a NoData value), the
    /// rename. Throws "Incomplete encode: N of M bands written" before that,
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
