// ryk: the command-line front end of the zivizu terrain codec.
//
// Exit status: 0 on success, 1 when `verify` finds the file damaged or
// different, 2 on usage errors and on any error (printed as "ryk: <message>").
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "commands.hpp"
#include "encode_many.hpp"
#include "ryk/api.hpp"
#include "ryk/models.hpp"

namespace {

// Copies the views into owned strings for CLI::IsMember. The braces select vector's iterator-range
// constructor, which may use string's explicit conversion from string_view.
template <std::size_t N>
std::vector<std::string> names(std::array<std::string_view, N> const& list) {
    return {list.begin(), list.end()};
}

}  // namespace

// Declares the whole grammar first, with each option bound to a field of an argument struct, then
// parses once and runs the one subcommand that was given. Parsing and running have separate try
// blocks because help and version requests also arrive as exceptions but must end with status 0.
int main(int argc, char** argv) {
    using namespace ryk::cli;
    using ryk::kContextModelNames, ryk::kPipelineNames;
    // Handed whole to the Python side before parsing: its options are ryk.dask's.
    if (argc >= 2 && std::string(argv[1]) == "encode-many") return run_encode_many(argv + 2);
    // argv[argc] is null, so argv + 2 is a valid null-terminated list even for a bare `ryk
    // encode-large`, where it is simply empty.
    if (argc >= 2 && std::string(argv[1]) == "encode-large") return run_encode_large(argv + 2);
    CLI::App app{"ryk " + std::string(ryk::api::version()) +
                 " - lossless-at-precision compression of terrain rasters (DEMs) into .ryk files"};
    app.set_version_flag("--version", std::string("ryk ") + ryk::api::version());
    // Exactly one subcommand: a bare `ryk` is a parse error and ends with status 2.
    app.require_subcommand(1);

    // The parser keeps references to these fields and writes them during parse, so each argument
    // struct has to stay alive in this scope until its run function returns.
    EncodeArgs encode;
    auto* enc = app.add_subcommand("encode", "Compress a raster (any GDAL-readable format) into .ryk");
    enc->add_option("INPUT", encode.input, "Source raster (band 1 is coded)")->required();
    enc->add_option("OUTPUT", encode.output, "The .ryk file to write")->required();
    // The option handle is kept because the value alone cannot tell an explicit `-p 1` from the
    // default 1.0; its count is read after parsing.
    auto* encode_precision =
        enc->add_option("-p,--precision", encode.precision, "Quantization step in elevation units (max error = p / 2)")
            ->default_val(1.0);
    // EncodeArgs leaves pipeline empty, so default_val is what supplies the name when the option
    // is omitted.
    enc->add_option("--pipeline", encode.pipeline, "predictor or wavelet")
        ->check(CLI::IsMember(names(kPipelineNames)))
        ->default_val("predictor");
    // Has no default_val on purpose of its meaning: the default depends on the pipeline, so an
    // omitted option leaves the string empty for run_encode to resolve.
    enc->add_option("--context", encode.context,
                    "Context model: compact (the default with the predictor pipeline: smaller files than the "
                    "others on every DEM we bench; predictor pipeline only), simple (the default with the "
                    "wavelet pipeline) or extended")
        ->check(CLI::IsMember(names(kContextModelNames)));
    enc->add_flag("--no-quadtree", encode.no_quadtree, "Code fixed 64 x 64 blocks (simple and extended contexts; compact always codes one block per superblock)");
    enc->add_option("-t,--threads", encode.threads, "Worker threads (0 = all hardware threads)")->default_val(0);
    enc->add_flag("--overviews", encode.overviews,
                  "Also write overviews (reduced-resolution levels for zoomed-out views; compact context only)");
    // Left out, the field stays 0.0, the marker in EncodeArgs for using the file's precision.
    enc->add_option("--overview-precision", encode.overview_precision,
                    "Quantization step of the overviews (default: the file's precision; coarser makes them smaller)");
    enc->add_option("--tune", encode.tune,
                    "Compact context: balanced (the default: blocks fast to read unless they cost more than about "
                    "6 %), small (the smallest blocks) or fast (blocks fast to read everywhere)")
        ->check(CLI::IsMember({"balanced", "small", "fast"}))
        ->default_val("balanced");
    enc->add_flag("-q,--quiet", encode.quiet, "No progress bar");
    enc->add_flag("--json", encode.json, "Print the result as JSON");

    DecodeArgs decode;
    auto* dec = app.add_subcommand("decode", "Decompress .ryk to a GeoTIFF (Float64 unless --ot), whole or a region");
    dec->add_option("INPUT", decode.input, "The .ryk file")->required();
    dec->add_option("OUTPUT", decode.output, "The GeoTIFF to write")->required();
    // Bound as plain text with no check attached, so a malformed region passes the parser and is
    // left to run_decode.
    dec->add_option("-r,--region", decode.region, "X,Y,WIDTH,HEIGHT in grid pixels (default: the whole grid)");
    dec->add_option("--ot", decode.output_type,
                    "Output sample type; accepted only when it holds every value to within half a precision step "
                    "(ryk info names the smallest)")
        ->check(CLI::IsMember({"Int16", "UInt16", "Int32", "Float32", "Float64"}))
        ->default_val("Float64");
    // The check refuses negative levels, so the field's initial -1 can only mean that the option
    // was absent and the full grid is wanted. Level 0 is already a reduced level, not the full
    // grid.
    dec->add_option("--overview", decode.overview,
                    "Decode overview level K (0 = the first reduced level; see ryk info) instead of the full grid; "
                    "--region is then in that level's pixels")
        ->check(CLI::NonNegativeNumber);
    dec->add_option("-t,--threads", decode.threads, "Worker threads (0 = all hardware threads)")->default_val(0);
    dec->add_flag("-q,--quiet", decode.quiet, "No progress bar");
    dec->add_flag("--json", decode.json, "Print the result as JSON");

    InfoArgs info;
    auto* inf = app.add_subcommand("info", "Show a .ryk file's header and block index summary");
    inf->add_option("FILE", info.path, "The .ryk file")->required();
    inf->add_flag("--json", info.json, "Print the full record as JSON");

    AddOverviewsArgs add_overviews;
    auto* addov = app.add_subcommand("add-overviews",
                                     "Add overviews to a compact .ryk file in place (replacing any it has; the file is "
                                     "rewritten under a temporary name and renamed)");
    addov->add_option("FILE", add_overviews.path, "The .ryk file")->required();
    addov->add_option("--overview-precision", add_overviews.precision,
                      "Quantization step of the overviews (default: the file's precision)");
    addov->add_option("-t,--threads", add_overviews.threads, "Worker threads (0 = all hardware threads)")->default_val(0);
    addov->add_flag("--json", add_overviews.json, "Print the result as JSON");

    VerifyArgs verify;
    auto* ver = app.add_subcommand("verify", "Check block checksums, or compare the decoded file with its source");
    ver->add_option("FILE", verify.path, "The .ryk file")->required();
    // Optional, unlike FILE: an empty source is what selects the checksum-only mode.
    ver->add_option("SOURCE", verify.source, "Source raster to compare against (default: checksums only)");
    ver->add_flag("--json", verify.json, "Print the result as JSON");

    AnalyzeArgs analyze;
    auto* ana = app.add_subcommand("analyze", "Report how a raster would compress, without writing a file");
    ana->add_option("INPUT", analyze.input, "Source raster")->required();
    ana->add_option("-p,--precision", analyze.precision, "Quantization step in elevation units")->default_val(1.0);
    ana->add_flag("--wavelets", analyze.wavelets, "Also estimate the wavelet pipeline");
    ana->add_option("-t,--threads", analyze.threads, "Worker threads (0 = all hardware threads)")->default_val(0);
    ana->add_flag("--json", analyze.json, "Print the full report as JSON");
    ana->add_option("--plot", analyze.plot,
                    "Also write a one-page report of pictures: PNG, or an HTML page for .html (drawn by "
                    "`python -m ryk.report` with matplotlib: pip install 'ryk[plot]'; RYK_PYTHON names the python)");
    ana->add_option("--plot-context", analyze.plot_context,
                    "Context model of the report's real encode, whose blocks it draws")
        ->check(CLI::IsMember(names(kContextModelNames)))
        ->default_val("compact");

    // Takes no options, so there is no argument struct; the pointer serves only the dispatch
    // below.
    auto* plugin = app.add_subcommand("gdal-plugin-dir",
                                      "Print the directory of the GDAL driver plug-in gdal_RYK.so (for GDAL_DRIVER_PATH)");
    // Registered so that the general help lists it. A normal call has already left main above,
    // before parsing; allow_extras keeps the parser from rejecting arguments it does not know.
    app.add_subcommand("encode-many",
                       "Encode many rasters into .ryk files on a Dask cluster (python -m ryk.dask; see "
                       "`ryk encode-many --help`)")
        ->allow_extras();
    app.add_subcommand("encode-large",
                       "Encode one raster too large for one machine with the compact model, its stripes of 512 rows coded "
                       "on a Dask cluster (python -m ryk._dask_large; see `ryk encode-large --help`)")
        ->allow_extras();

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        // Success derives from ParseError, so this handler must stay first; otherwise --help and
        // --version would end with status 2.
        return app.exit(e);  // --help, --version
    } catch (const CLI::ParseError& e) {
        // Called for the message it prints. Its return value is one of CLI11's own error codes,
        // which is dropped in favour of the documented status 2.
        app.exit(e);
        return 2;
    }

    try {
        // Valid only after parse. A default does not count as an occurrence: `-p 1` gives a count
        // of 1, no -p gives 0, and precision is 1.0 in both cases.
        encode.precision_given = encode_precision->count() > 0;
        // An App converts to true when it was parsed. Only one subcommand can be, so the order of
        // these tests does not matter. The status is returned unchanged, which lets the 1 from
        // verify reach the shell.
        if (*enc) return run_encode(encode);
        if (*dec) return run_decode(decode);
        if (*inf) return run_info(info);
        if (*addov) return run_add_overviews(add_overviews);
        if (*ver) return run_verify(verify);
        if (*ana) return run_analyze(analyze);
        if (*plugin) return run_gdal_plugin_dir();
    } catch (const std::exception& e) {
        // Library exceptions end here as one line on stderr, leaving stdout to the subcommand's
        // own output.
        std::fprintf(stderr, "ryk: %s\n", e.what());
        return 2;
    }
    // Reached only if parsing ended in a subcommand without a branch above, which are the two Dask
    // ones.
    return 2;
}
