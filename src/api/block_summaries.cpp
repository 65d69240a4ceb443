// block_summaries: each block's index entry and, from its first bytes, how it
// is coded; what a report needs to draw where the bits go and why.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ryk/api.hpp"
#include "compact/compact.hpp"
#include "predictor/predictor.hpp"

namespace ryk::api {

std::vector<BlockSummary> block_summaries(std::string const& path) {
    container::RykReader reader(path);
    const predictor::PredictorSet predictors;
    std::vector<BlockSummary> summaries;
    summaries.reserve(reader.entries.size());
    std::vector<uint8_t> bytes;
    for (const container::BlockIndexEntry& entry : reader.entries) {
        reader.read_block(entry, bytes);
        BlockSummary summary{entry, {}};
        if (reader.header.context_model == compact::kContextModel) {
            summary.coding = compact::describe_block(bytes.data(), bytes.size());
        } else if (reader.header.pipeline_id == 1) {
            summary.coding = "wavelet";
        } else {
            // The predictor byte leads every predictor-pipeline block: the
            // residual predictor's id times 32 plus the predictor's id.
            if (bytes.empty()) throw std::runtime_error("Corrupt RYK: empty block");
            const predictor::Predictor* first = predictors.by_id(bytes[0] & 31u);
            if (first == nullptr)
                throw std::runtime_error("Corrupt RYK: unknown predictor id " + std::to_string(bytes[0] & 31u));
            summary.coding = first->display_name();
        }
        summaries.push_back(std::move(summary));
    }
    return summaries;
}

}  // namespace ryk::api
