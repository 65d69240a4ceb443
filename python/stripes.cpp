// The pieces of an encode spread over processes or machines (ryk.dask's
// encode_large): stripes coded apart as plain tuples that
// pickle, and the writer that assembles them into one compact file.
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <tuple>
#include <vector>

#include "bindings.hpp"
#include "api/stripe_assembly.hpp"
#include "ryk/api.hpp"
#include "compact/compact.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace ryk::python {
namespace {

// (x, y, width, height, superblock index, coded bytes, (min, max, valid pixels))
using ValuesTuple = std::tuple<int32_t, int32_t, uint32_t>;
using BlockTuple = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, nb::bytes, ValuesTuple>;
// (stripe, NaN/infinity samples made NoData, blocks)
using StripeTuple = std::tuple<uint32_t, uint64_t, std::vector<BlockTuple>>;

// Runs the argument through Python's os.fspath, so a str and an os.PathLike object such as
// pathlib.Path both work, and anything else raises TypeError. It calls into the interpreter, so
// the GIL must be held.
std::string path_of(nb::handle path) {
    return nb::cast<std::string>(nb::module_::import_("os").attr("fspath")(path));
}

// The one place where Python arguments become encode options. Coding stripes and constructing the
// writer both go through it, so equal arguments on both sides give equal options. Options not set
// here keep their defaults.
api::EncodeOptions compact_options(double precision, uint32_t num_threads, const std::string& tune) {
    api::EncodeOptions options;
    options.tune = api::parse_tune(tune);
    options.precision = precision;
    options.context_model = compact::kContextModel;
    options.num_threads = num_threads;
    return options;
}

}  // namespace

void register_stripe_functions(nb::module_& m) {
    // The tuples built here are read back by position in write below: the coded bytes are element
    // 5 of a block and the value summary element 6. A change to the layout has to be made in both
    // places.
    m.def(
        "_encode_stripes",
        [](nb::handle input, uint32_t first_stripe, uint32_t count, double precision, uint32_t num_threads,
           const std::string& tune) {
            const std::string path = path_of(input);
            std::vector<api::CodedStripe> stripes;
            {
                // The path is already a C++ string, so nothing under this guard touches a Python
                // object. The inner scope ends before the tuples are built, because creating bytes
                // objects needs the GIL again; the guard also takes it back when encode_stripes
                // throws.
                nb::gil_scoped_release release;
                stripes = api::encode_stripes(path, first_stripe, count, compact_options(precision, num_threads, tune));
            }
            std::vector<StripeTuple> out;
            for (auto& stripe : stripes) {
                std::vector<BlockTuple> blocks;
                for (auto& b : stripe.blocks) {
                    // The tuple has no way to say that the summary is absent, so a block without
                    // one carries a default-constructed BlockValues.
                    const container::BlockValues v = b.values.value_or(container::BlockValues{});
                    // The bytes object takes its own copy of the coded data, so the result doesn't
                    // depend on the stripes vector, which dies on return.
                    blocks.emplace_back(b.x, b.y, b.width, b.height, b.superblock,
                                        nb::bytes(reinterpret_cast<const char*>(b.data.data()), b.data.size()),
                                        ValuesTuple{v.min, v.max, v.valid});
                }
                out.emplace_back(stripe.stripe, stripe.nonfinite_nodata, std::move(blocks));
            }
            return out;
        },
        "input"_a, "first_stripe"_a, "count"_a, "precision"_a = 1.0, "num_threads"_a = 0, "tune"_a = "balanced",
        "Read stripes [first_stripe, first_stripe + count) of superblock rows (512 rows each) of a raster through GDAL and "
        "code them with the compact model: a list of (stripe, nonfinite_nodata, blocks), blocks as (x, y, width, "
        "height, superblock, bytes, (min, max, valid pixels)). Raises ValueError for a value that does not fit at this precision.");

    nb::class_<api::StripeWriter>(m, "_StripeWriter",
                                "Assembles a compact .ryk file from stripes coded by _encode_stripes, in any order; the "
                                "file appears under its name only when finish() succeeds.")
        .def(
            "__init__",
            [](api::StripeWriter* self, nb::handle input, nb::handle output, double precision, uint32_t num_threads,
               const std::string& tune) {
                // nanobind supplies raw storage for the instance, so the writer is constructed in
                // place rather than assigned. The GIL stays held, which both path_of calls need.
                new (self) api::StripeWriter(path_of(input), path_of(output), compact_options(precision, num_threads, tune));
            },
            "input"_a, "output"_a, "precision"_a = 1.0, "num_threads"_a = 0, "tune"_a = "balanced")
        .def_prop_ro("stripe_count", &api::StripeWriter::stripe_count)
        .def("write",
             [](api::StripeWriter& writer, const StripeTuple& stripe) {
                 api::CodedStripe coded;
                 coded.stripe = std::get<0>(stripe);
                 coded.nonfinite_nodata = std::get<1>(stripe);
                 for (const BlockTuple& b : std::get<2>(stripe)) {
                     container::RykWriter::PendingBlock block;
                     // Fills the five integer fields in tuple order; the bytes and the summary are
                     // skipped here because each needs its own conversion below.
                     std::tie(block.x, block.y, block.width, block.height, block.superblock, std::ignore,
                              std::ignore) = b;
                     const auto& [min, max, valid] = std::get<6>(b);
                     block.values = container::BlockValues{min, max, valid};
                     const nb::bytes& data = std::get<5>(b);
                     const auto* bytes = static_cast<const uint8_t*>(data.data());
                     // Copied out of the Python object so that the block owns its data and can be
                     // written without the GIL.
                     block.data.assign(bytes, bytes + data.size());
                     coded.blocks.push_back(std::move(block));
                 }
                 // Released only once the last Python object has been read. Being declared after
                 // coded, the guard is destroyed first, so the GIL is back before the lambda
                 // returns.
                 nb::gil_scoped_release release;
                 writer.write(std::move(coded));
             },
             "stripe"_a)
        .def("finish", [](api::StripeWriter& writer) {
            // The guard ends with the lambda, so the result is turned into a Python object with
            // the GIL held again.
            nb::gil_scoped_release release;
            return writer.finish();
        })
        .def("abort", &api::StripeWriter::abort, "Give up: remove the partial file.");
}

}  // namespace ryk::python
