/*
 * Each command turns its parsed arguments into library options, calls the ryk API and prints the
 * result either as one JSON document or as an aligned text report. Results go to stdout and the
 * encoder's precision hint to stderr, so JSON output stays parseable. The commands return 0 when
 * they finish, except verification, which returns 1 on a failed check. Errors are mostly left to
 * propagate as exceptions; only the output type probe behind the info command catches them and
 * reports the reason in its place.
 */
#include "commands.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "plot_report.hpp"
#include "progress_bar.hpp"
#include "records_json.hpp"
#include "analyzer/analyzer.hpp"
#include "ryk/api.hpp"
#include "compact/compact.hpp"
#include "ryk/models.hpp"
#include "ryk/terrain.hpp"

namespace ryk::cli {
namespace {

using records::predictor_name;
using records::to_json;

// The text is passed as an argument and not as the format, so percent signs inside the data are
// printed literally.
void print_json(const records::Json& j) { std::printf("%s\n", records::dump(j).c_str()); }

// The exact byte count is shown at every size; from 1048576 bytes on, a rounded figure follows, so
// 1572864 gives "1572864 bytes (1.50 MiB)".
std::string format_bytes(uint64_t bytes) {
    char buf[64];
    if (bytes >= (uint64_t{1} << 20))
        std::snprintf(buf, sizeof buf, "%" PRIu64 " bytes (%.2f MiB)", bytes, static_cast<double>(bytes) / (1 << 20));
    else
        std::snprintf(buf, sizeof buf, "%" PRIu64 " bytes", bytes);
    return buf;
}

// "X,Y,WIDTH,HEIGHT" as four unsigned 32-bit numbers.
api::DecodeOptions parse_region(const std::string& text) {
    api::DecodeOptions options;
    // Without a region the options keep their defaults.
    if (text.empty()) return options;
    // The order of these pointers defines the order of the numbers in the text.
    uint32_t* fields[] = {&options.x, &options.y, &options.width, &options.height};
    std::stringstream in(text);
    std::string item;
    int n = 0;
    while (std::getline(in, item, ',')) {
        // The count is tested before anything is stored, so a fifth item cannot index past the
        // four pointers. Allowing digits only rules out signs and spaces, and the limit of ten
        // characters keeps stoull within 64 bits.
        if (n == 4 || item.empty() || item.find_first_not_of("0123456789") != std::string::npos || item.size() > 10)
            throw std::invalid_argument("--region must be X,Y,WIDTH,HEIGHT (four non-negative integers)");
        const uint64_t v = std::stoull(item);
        // Ten digits can still exceed 32 bits: 4294967295 is accepted, 4294967296 is not.
        if (v > UINT32_MAX) throw std::invalid_argument("--region values must be below 4294967296");
        *fields[n++] = static_cast<uint32_t>(v);
    }
    // Catches short lists such as "0,0,512", where the loop ends with n at 3.
    if (n != 4) throw std::invalid_argument("--region must be X,Y,WIDTH,HEIGHT (four non-negative integers)");
    return options;
}

}  // namespace

int run_encode(const EncodeArgs& args) {
    api::EncodeOptions options;
    options.precision = args.precision;
    // CLI11 has checked both names against the same lists.
    const Pipeline pipeline = find_pipeline(args.pipeline).value_or(Pipeline::predictor);
    options.pipeline_id = static_cast<int32_t>(pipeline);
    // The default context depends on the pipeline, so the pipeline has to be resolved first.
    options.context_model = static_cast<int32_t>(
        args.context.empty() ? default_context_model(pipeline) : find_context_model(args.context).value());
    options.disable_quadtree = args.no_quadtree;
    options.num_threads = args.threads;
    options.overviews = args.overviews;
    options.overview_precision = args.overview_precision;
    options.tune = api::parse_tune(args.tune);
    io::RasterInfo raster;
    api::EncodeResult r;
    {
        // The callback holds the bar by reference, so the bar must outlive the encode call. Its
        // scope closes before the report is printed.
        ProgressBar bar("encoding", !args.quiet && !args.json);
        r = api::encode_file(args.input, args.output, options, [&](uint32_t done, uint32_t total) { bar(done, total); },
                             &raster);
    }
    // Only a floating-point source encoded without an explicit precision gets the hint. It appears
    // even with --json, which is why it goes to stderr.
    if (raster.floating_point && !args.precision_given)
        std::fprintf(stderr,
                     "ryk: note: precision 1 keeps whole units only (largest error 0.5); "
                     "`ryk analyze %s --precision P` shows what a finer precision costs\n",
                     args.input.c_str());
    if (args.json) {
        print_json(to_json(r));
        return 0;
    }
    std::error_code ec;
    // Passing ec makes a failed size query set an error instead of throwing. The encode has
    // already succeeded by then, so the report merely drops the input size and the ratios.
    const auto input_bytes = std::filesystem::file_size(args.input, ec);
    // Widened before multiplying, because a 65536 x 65536 grid already overflows 32 bits.
    const uint64_t pixels = uint64_t{r.width} * r.height;
    std::printf("%s -> %s\n", args.input.c_str(), args.output.c_str());
    std::printf("  grid          %u x %u, %" PRIu64 " valid of %" PRIu64 " pixels\n", r.width, r.height,
                raster.valid_pixels, pixels);
    if (!ec) std::printf("  input         %s\n", format_bytes(input_bytes).c_str());
    std::printf("  output        %s", format_bytes(r.output_bytes).c_str());
    // The second ratio counts four bytes for every grid pixel, NoData included: a 1000 x 1000 grid
    // stored in 500000 bytes gives 8.00 : 1.
    if (!ec && r.output_bytes > 0)
        std::printf(", ratio %.2f : 1 to the input file, %.2f : 1 to float32",
                    static_cast<double>(input_bytes) / static_cast<double>(r.output_bytes),
                    4.0 * static_cast<double>(pixels) / static_cast<double>(r.output_bytes));
    std::printf("\n");
    // A grid of NoData alone has no valid pixels to divide by. The whole file, header and index
    // included, is spread over the valid pixels.
    if (raster.valid_pixels > 0)
        std::printf("  rate          %.3f bits per valid pixel\n",
                    8.0 * static_cast<double>(r.output_bytes) / static_cast<double>(raster.valid_pixels));
    // This is the bound that rounding to a step implies, not a measured error: precision 0.5 gives
    // 0.25.
    std::printf("  max error     %g (precision %g)\n", args.precision / 2, args.precision);
    // The label names the source's NoData value only if there is one and it is not itself NaN.
    if (r.nonfinite_nodata > 0)
        std::printf("  NaN/infinity  %" PRIu64 " samples stored as NoData (%s)\n", r.nonfinite_nodata,
                    raster.nodata && !std::isnan(*raster.nodata) ? "the source's NoData value" : "NoData value NaN");
    std::printf("  blocks        %u", r.total_blocks);
    // The first entry follows a colon and later ones a comma, so the line also reads correctly
    // when there are no counts.
    const char* sep = ": ";
    for (const auto& [id, n] : r.predictor_counts) {
        std::printf("%s%s %u", sep, predictor_name(id), n);
        sep = ", ";
    }
    // The blocks line is still open at this point, so both branches have to finish it before
    // starting the time line. The streamed case gives only the total, since its phases overlap.
    if (options.context_model == compact::kContextModel)  // streamed: reading and coding interleave
        std::printf(" (one per superblock)\n  time          %.0f ms (streamed: the source read stripe by stripe while "
                    "the previous stripe is coded)\n",
                    r.time_total_ms);
    else
        std::printf("\n  time          %.0f ms (load %.0f ms; summed over threads: partition %.0f ms, coding %.0f ms)\n",
                    r.time_total_ms, r.time_load_ms, r.time_quadtree_ms, r.time_entropy_ms);
    return 0;
}

int run_decode(const DecodeArgs& args) {
    // The region and the sample type are both parsed before decoding starts, so a malformed
    // argument throws before decode_file is called.
    api::DecodeOptions options = parse_region(args.region);
    options.num_threads = args.threads;
    // A negative number means that no overview was requested and leaves the option unset.
    if (args.overview >= 0) options.overview = static_cast<uint32_t>(args.overview);
    const terrain::SampleType type = terrain::parse_sample_type(args.output_type);
    // A steady clock cannot jump when the system time is adjusted, so the difference is never
    // negative.
    const auto t0 = std::chrono::steady_clock::now();
    api::DecodeResult r;
    {
        ProgressBar bar("decoding", !args.quiet && !args.json);
        r = api::decode_file(
            args.input, args.output, options, [&](uint32_t done, uint32_t total) { bar(done, total); }, type);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (args.json) {
        records::Json j = to_json(r);
        // Width and height come from the result and not from the options, which keep their
        // defaults when no region was given.
        j["region"] = {{"x", options.x}, {"y", options.y}, {"width", r.width}, {"height", r.height}};
        j["output_type"] = terrain::sample_type_name(type);
        j["time_ms"] = ms;
        print_json(j);
        return 0;
    }
    std::printf("%s -> %s\n  region        %u x %u at (%u, %u)\n  type          %s\n  blocks        %u decoded\n"
                "  time          %.0f ms\n",
                args.input.c_str(), args.output.c_str(), r.width, r.height, options.x, options.y,
                terrain::sample_type_name(type), r.blocks_decoded, ms);
    return 0;
}

namespace {

// The smallest GeoTIFF type that holds every decoded value ("" when the file
// does not decode). The file is decoded one row of superblocks at a time, so
// memory holds one stripe of the grid's width, whatever its height.
std::string smallest_type(const std::string& path, const container::RykHeader& h, std::string& error) {
    try {
        std::optional<double> nodata;
        if (h.flags & container::kFlagHasNodata) nodata = h.nodata_value;
        // Indexed by the numeric value of SampleType. The empty grid makes NoData the first
        // constraint; from here on entries can only turn from true to false.
        std::array<bool, 5> exact = terrain::exact_types(terrain::IntGrid{}, h.precision, nodata);  // the NoData value
        constexpr uint32_t kStripe = 512;
        // Also covers an empty grid: with zero width or height nothing is decoded and NoData alone
        // decides.
        for (uint32_t y = 0; y < h.height && h.width > 0; y += kStripe) {
            // The last stripe is cut to the rows that remain: a height of 1300 gives 512, 512 and
            // 276.
            const api::DecodeOptions stripe{0, y, h.width, std::min(kStripe, h.height - y), 0};
            const std::array<bool, 5> fits = terrain::exact_types(api::decode_grid(path, stripe), h.precision, nodata);
            // A type survives only if every stripe fits it, so one value of 40000 in any stripe
            // rules out int16 for the file.
            for (std::size_t t = 0; t < exact.size(); ++t) exact[t] = exact[t] && fits[t];
        }
        // The list order is the preference: the two 16-bit types come first, and int32 wins over
        // float32 when both are exact.
        for (const auto t : {terrain::SampleType::int16, terrain::SampleType::uint16, terrain::SampleType::int32,
                             terrain::SampleType::float32})
            if (exact[static_cast<std::size_t>(t)]) return terrain::sample_type_name(t);
        // The last resort, returned without looking at its own flag.
        return terrain::sample_type_name(terrain::SampleType::float64);
    } catch (const std::exception& e) {
        // Caught here so that a file whose header reads but whose blocks do not decode can still
        // be described.
        error = e.what();
        return "";
    }
}

}  // namespace

int run_info(const InfoArgs& args) {
    const api::FileInfo r = api::info_file(args.path);
    std::string decode_error;
    // The directory's value ranges answer without decoding where they can.
    const std::optional<terrain::SampleType> known = api::directory_sample_type(r);
    // An empty type means that decoding failed, and decode_error then holds the reason. JSON shows
    // this as null, the text report as "unknown" with the reason.
    const std::string type = known ? terrain::sample_type_name(*known) : smallest_type(args.path, r.header, decode_error);
    if (args.json) {
        records::Json j = to_json(r);
        j["smallest_output_type"] = type.empty() ? records::Json(nullptr) : records::Json(type);
        print_json(j);
        return 0;
    }
    const auto& h = r.header;
    const auto& t = h.transform;
    std::printf("%s\n", args.path.c_str());
    std::printf("  grid          %u x %u, precision %g\n", h.width, h.height, h.precision);
    // The context model is tested before the quadtree flag, so a file with one block per
    // superblock is described that way whatever the flag says.
    std::printf("  coding        %s pipeline, %s context, %s\n", pipeline_name(h.pipeline_id).c_str(),
                context_model_name(h.context_model).c_str(),
                h.context_model == 2                            ? "one block per superblock"
                : (h.flags & container::kFlagQuadtreeDisabled) ? "fixed 64 x 64 blocks"
                                                                : "quadtree");
    // The flag decides, not the stored value, which may hold anything when no NoData is set.
    if (h.flags & container::kFlagHasNodata)
        std::printf("  nodata        %g\n", h.nodata_value);
    else
        std::printf("  nodata        none\n");
    std::printf("  origin        %.10g, %.10g\n  pixel size    %.10g, %.10g", t.origin_x, t.origin_y, t.pixel_width,
                t.pixel_height);
    if (t.rotation_x != 0 || t.rotation_y != 0) std::printf(" (rotation %.10g, %.10g)", t.rotation_x, t.rotation_y);
    std::string wkt = h.wkt_projection.empty() ? std::string("none") : h.wkt_projection;
    // Keeps long projections on one line: 69 characters plus three dots make 72.
    if (wkt.size() > 72) wkt = wkt.substr(0, 69) + "...";
    std::printf("\n  projection    %s\n", wkt.c_str());
    std::printf("  blocks        %" PRIu64 ", %s of payload, index at byte %" PRIu64 "\n", r.block_count,
                format_bytes(r.total_payload_bytes).c_str(), h.index_offset);
    if (!r.overviews.empty()) {
        std::printf("  overviews    ");
        for (const auto& [w, hh] : r.overviews) std::printf(" %u x %u", w, hh);
        std::printf("\n");
    }
    if (!type.empty())
        std::printf("  output type   %s holds every value exactly (ryk decode --ot %s)\n", type.c_str(), type.c_str());
    else
        std::printf("  output type   unknown: %s\n", decode_error.c_str());
    return 0;
}

int run_add_overviews(const AddOverviewsArgs& args) {
    api::OverviewOptions options;
    options.precision = args.precision;
    options.num_threads = args.threads;
    const uint32_t levels = api::add_overviews(args.path, options);
    // Read back from the file after the levels were added, so the sizes listed are those it now
    // holds.
    const api::FileInfo r = api::info_file(args.path);
    if (args.json) {
        print_json(to_json(r));
        return 0;
    }
    std::printf("%s: %u overview level%s,", args.path.c_str(), levels, levels == 1 ? "" : "s");
    for (const auto& [w, h] : r.overviews) std::printf(" %u x %u", w, h);
    std::printf("\n");
    return 0;
}

int run_verify(const VerifyArgs& args) {
    const api::VerifyResult r = api::verify_file(args.path, args.source);
    if (args.json)
        print_json(to_json(r));
    else
        std::printf("%s: %s\n", r.passed ? "OK" : "FAILED", r.message.c_str());
    // The exit status carries the verdict in JSON mode as well, so scripts need not parse the
    // output.
    return r.passed ? 0 : 1;
}

int run_analyze(const AnalyzeArgs& args) {
    api::EncodeOptions options;
    options.precision = args.precision;
    options.num_threads = args.threads;
    analyzer::AnalyzerOptions analyzer_options;
    analyzer_options.wavelets = args.wavelets;
    const analyzer::AnalysisReport r = api::analyze_file(args.input, options, analyzer_options, nullptr, nullptr);
    if (args.json) {
        // Printed before the plot is written, so the analysis is already out if writing the plot
        // throws.
        print_json(to_json(r));
        if (!args.plot.empty()) write_plot(records::dump(to_json(r)), args.input, args.plot, args.plot_context);
        return 0;
    }
    std::printf("%s at precision %g\n", args.input.c_str(), r.precision);
    std::printf("  grid          %u x %u, %" PRIu64 " NoData pixels\n", r.width, r.height, r.nodata_pixels);
    std::printf("  elevations    %.3f .. %.3f, mean %.3f, stddev %.3f\n", r.raw.min_val, r.raw.max_val, r.raw.mean,
                r.raw.stddev);
    if (r.raw.nonfinite_nodata > 0)
        std::printf("  NaN/infinity  %" PRIu64 " samples, treated as NoData\n", r.raw.nonfinite_nodata);
    // Zero means that no exact step was found. With an exact step of 0.1 and a precision of 1, the
    // line adds that this precision rounds the values.
    if (r.raw.exact_precision > 0.0)
        std::printf("  exact at      precision %g: every valid value is a multiple of it%s\n", r.raw.exact_precision,
                    r.raw.exact_precision < r.precision ? " (this precision rounds them)" : "");
    std::printf("  correlation   horizontal %.4f, vertical %.4f, diagonal %.4f\n", r.corr_h, r.corr_v, r.corr_d);
    std::printf("  estimate      %.3f bits per pixel, %.0f bytes, ratio %.2f : 1 to float32\n", r.budget.total_bpp,
                r.estimated_file_bytes, r.estimated_compression_ratio);
    std::printf("  blocks        %" PRIu64 " quadtree blocks (%" PRIu64 " of 512 px, %" PRIu64 " of 256, %" PRIu64
                " of 128, %" PRIu64 " of 64); %s predicts %.1f %% of them best;\n"
                "                a second prediction of the errors pays on %.1f %%\n",
                r.total_blocks, r.leaves_512, r.leaves_256, r.leaves_128, r.leaves_64,
                r.chosen_predictor_name().c_str(), r.chosen_usage_pct, r.second_order_usage_pct);
    std::printf("\n  %-14s %12s %12s %8s %14s\n", "predictor", "coded bits", "entropy bits", "blocks",
                "mean |error|");
    // A predictor without a name prints as "?", because passing a null pointer to %s is undefined.
    for (const auto& p : r.predictors)
        std::printf("  %-14s %12.3f %12.3f %8" PRIu64 " %14.3f\n", p.name ? p.name : "?", p.selection_bpp,
                    p.shannon_bpp, p.usage_blocks, p.avg_abs_residual);
    std::printf("  coded bits: bits per pixel the coder's cost model gives the predictor alone on whole superblocks\n"
                "  entropy bits: Shannon entropy of its prediction errors, in bits per pixel\n"
                "  blocks: quadtree blocks it wins; mean |error|: mean absolute prediction error in precision steps\n");
    if (!r.precision_estimates.empty()) {
        std::printf("\n  %-14s %14s %14s\n", "precision", "bits per pixel", "file bytes");
        for (const auto& e : r.precision_estimates)
            std::printf("  %-14g %14.3f %14.0f\n", e.precision, e.bpp, e.estimated_file_bytes);
        std::printf("  (estimated size at this precision and coarser ones)\n");
    }
    // The wavelet figures mean something only if that evaluation ran, so the section is left out
    // otherwise.
    if (r.wavelet_evaluated)
        std::printf("\n  wavelet       %.3f bpp against %.3f bpp predicted: %s\n", r.wavelet_estimate_bpp,
                    r.predictor_estimate_bpp, r.wavelet_recommended ? "wavelet recommended" : "predictors recommended");
    // Compact is set against the winner of the earlier comparison: the wavelet estimate if that
    // was recommended, otherwise the predictor budget. The "(wavelet)" label follows the same
    // condition and must change with it.
    std::printf("\n  compact       %.3f bpp coded against %.3f bpp predicted%s: %s\n", r.compact_bpp,
                r.wavelet_recommended ? r.wavelet_estimate_bpp : r.budget.total_bpp,
                r.wavelet_recommended ? " (wavelet)" : "",
                r.compact_recommended ? "compact recommended (--context compact)" : "compact not smaller");
    // The report line comes after write_plot returns, so it never names a plot whose writing
    // threw.
    if (!args.plot.empty()) {
        write_plot(records::dump(to_json(r)), args.input, args.plot, args.plot_context);
        std::printf("\n  report        %s (a real %s encode beside the estimates)\n", args.plot.c_str(),
                    args.plot_context.c_str());
    }
    return 0;
}

}  // namespace ryk::cli
