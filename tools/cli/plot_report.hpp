// `ryk analyze --plot`: the report's figures are drawn with matplotlib, which
// lives on the Python side (ryk.report), so the analysis is handed over as the
// JSON that --json prints, and the program waits for the picture.
#pragma once

#include <string>

namespace ryk::cli {

/// Writes the one-page report of the analysis `analysis_json` (analyze
/// --json's record) of the raster `dem` to `out` (PNG, or HTML for .html and
/// .htm) by running `python -m ryk.report DEM OUT --analysis FILE --context
/// CONTEXT` with the first interpreter of python_interpreters() that imports
/// ryk.report with matplotlib. Its output goes to stderr, so that stdout holds
/// only what the program itself prints. Throws std::runtime_error with one
/// line naming `pip install 'ryk[plot]'` when no interpreter has both, and
/// when the report fails (after ryk.report has said why on stderr).
void write_plot(std::string const& analysis_json, std::string const& dem, std::string const& out,
                std::string const& context);

}  // namespace ryk::cli
