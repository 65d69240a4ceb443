// The subcommands of the ryk program. Each returns the process exit status
// and lets library exceptions through to main.
#pragma once

#include <cstdint>
#include <string>

namespace ryk::cli {

struct EncodeArgs {
    std::string input, output, pipeline, context;
    double precision = 1.0;
    bool no_quadtree = false, quiet = false, json = false;
    bool precision_given = false;  ///< --precision was on the command line
    uint32_t threads = 0;
    bool overviews = false;
    double overview_precision = 0.0;  ///< 0: the file's precision
    std::string tune = "balanced";    ///< compact context: balanced, small or fast
};

struct AddOverviewsArgs {
    std::string path;
    double precision = 0.0;  ///< 0: the file's precision
    uint32_t threads = 0;
    bool json = false;
};

struct DecodeArgs {
    std::string input, output, region, output_type = "Float64";
    uint32_t threads = 0;
    int64_t overview = -1;  ///< -1: the full grid
    bool quiet = false, json = false;
};

struct InfoArgs {
    std::string path;
    bool json = false;
};

struct VerifyArgs {
    std::string path, source;
    bool json = false;
};

struct AnalyzeArgs {
    std::string input;
    std::string plot;  ///< the report to write (PNG or HTML); empty: none
    std::string plot_context = "compact";  ///< the context model of the report's real encode
    double precision = 1.0;
    bool wavelets = false, json = false;
    uint32_t threads = 0;
};

int run_encode(const EncodeArgs& args);
int run_decode(const DecodeArgs& args);
int run_info(const InfoArgs& args);
int run_add_overviews(const AddOverviewsArgs& args);
int run_verify(const VerifyArgs& args);
int run_analyze(const AnalyzeArgs& args);
int run_gdal_plugin_dir();

}  // namespace ryk::cli
