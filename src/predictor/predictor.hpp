// Prediction: the predictor interface and the six spatial predictors.
//
// A predictor turns one block of a grid into residuals (pixel minus
// prediction, one per pixel in row-major order of the block) plus a short list
// of integer parameters, and back. All prediction arithmetic is signed 32-bit
// with two's-complement wrap-around and divisions truncate toward zero, so
// decode(encode(block)) restores every pixel for every input.
//
// Every predictor is stateless: one const instance may serve any number of
// blocks on any number of threads, as long as no two threads write the same
// grid region at once.
#pragma once

#include <cstdint>
#include <vector>

#include "partition/block_view.hpp"

namespace ryk::predictor {

/// Frozen identifier of a predictor class, written into coded blocks.
enum class PredictorId : uint8_t {
    Gradient = 0,
    Left = 1,
    JpegLs = 2,
    Polynomial = 3,
    Gap = 4,
    LeastSquares = 5,
};

/// The abstract predictor.
///
/// `encode` replaces the contents of `residuals` with width * height values
/// and of `params` with the predictor's parameters; it reads the grid and
/// never writes it.
///
/// `decode` rebuilds the block's pixels into the grid from the residuals
/// (at least width * height of them) and the parameters. Left, Gradient and
/// JPEG-LS read the W, N and NW neighbours of the block's first row and
/// column from the grid, so those pixels must already hold their final
/// values; the other predictors never read outside the block.
///
/// Both throw std::invalid_argument when the view has no grid or does not lie
/// inside it, and `decode` when it is given fewer residuals than pixels.
/// Decoders that take parameters throw std::runtime_error with a message
/// beginning "Corrupt RYK: " on unusable parameters; any parameter values
/// are otherwise accepted.
class Predictor {
public:
    virtual ~Predictor() = default;
    virtual void encode(partition::BlockView const& block, std::vector<int>& residuals,
                        std::vector<int>& params) const = 0;
    virtual void decode(std::vector<int> const& residuals, std::vector<int> const& params,
                        partition::MutableBlockView& block) const = 0;
    /// The frozen display name, a static NUL-terminated string.
    virtual const char* display_name() const = 0;
    virtual PredictorId frozen_id() const = 0;

protected:
    Predictor() = default;
    Predictor(const Predictor&) = default;
    Predictor& operator=(const Predictor&) = default;
};

/// P = W + N - NW, with neighbours outside the grid taken as 0 ("Gradient").
/// No parameters.
class GradientPredictor final : public Predictor {
public:
    void encode(partition::BlockView const& block, std::vector<int>& residuals,
                std::vector<int>& params) const override;
    void decode(std::vector<int> const& residuals, std::vector<int> const& params,
                partition::MutableBlockView& block) const override;
    const char* display_name() const override { return "Gradient"; }
    PredictorId frozen_id() const override { return PredictorId::Gradient; }
};

/// P = W, or 0 on the grid's first column ("Left"). No parameters.
class LeftPredictor final : public Predictor {
public:
    void encode(partition::BlockView const& block, std::vector<int>& residuals,
                std::vector<int>& params) const override;
    void decode(std::vector<int> const& residuals, std::vector<int> const& params,
                partition::MutableBlockView& block) const override;
    const char* display_name() const override { return "Left"; }
    PredictorId frozen_id() const override { return PredictorId::Left; }
};

/// The median edge detector of LOCO-I on N, W, NW; W on the grid's first
/// row, N on its first column, 0 at its top-left pixel ("JPEG-LS"). No
/// parameters.
class JpegLsPredictor final : public Predictor {
public:
    void encode(partition::BlockView const& block, std::vector<int>& residuals,
                std::vector<int>& params) const override;
    void decode(std::vector<int> const& residuals, std::vector<int> const& params,
                partition::MutableBlockView& block) const override;
    const char* display_name() const override { return "JPEG-LS"; }
    PredictorId frozen_id() const override { return PredictorId::JpegLs; }
};

/// Bivariate polynomial surface of order 1 to 3 fitted by least squares, the
/// order chosen by estimated cost ("Polynomial"). Block-local. params =
/// [order, q_0 ... q_{T-1}] with T = 3, 6 or 10 coefficients in units of
/// 1/16384; extra parameters are ignored. decode throws std::runtime_error
/// "Corrupt RYK: Polynomial predictor missing order parameter",
/// "Corrupt RYK: Invalid polynomial order" or
/// "Corrupt RYK: Polynomial predictor missing coefficients".
/// Blocks may be at most 65536 pixels a side (std::invalid_argument beyond).
class PolynomialPredictor final : public Predictor {
public:
    void encode(partition::BlockView const& block, std::vector<int>& residuals,
                std::vector<int>& params) const override;
    void decode(std::vector<int> const& residuals, std::vector<int> const& params,
                partition::MutableBlockView& block) const override;
    const char* display_name() const override { return "Polynomial"; }
    PredictorId frozen_id() const override { return PredictorId::Polynomial; }
};

/// Gradient-adjusted prediction in the manner of CALIC ("GAP (CALIC)").
/// Block-local. No parameters.
class GapPredictor final : public Predictor {
public:
    void encode(partition::BlockView const& block, std::vector<int>& residuals,
                std::vector<int>& params) const override;
    void decode(std::vector<int> const& residuals, std::vector<int> const& params,
                partition::MutableBlockView& block) const override;
    const char* display_name() const override { return "GAP (CALIC)"; }
    PredictorId frozen_id() const override { return PredictorId::Gap; }
};

/// Block-adaptive weights of W, N and NW fitted by least squares
/// ("Least Squares"). Block-local. params = the three weights in units of
/// 1/256 ([256, 256, -256] when the fit is degenerate); extra parameters are
/// ignored. decode throws std::runtime_error
/// "Corrupt RYK: Least Squares predictor requires 3 parameters, got N".
class LeastSquaresPredictor final : public Predictor {
public:
    void encode(partition::BlockView const& block, std::vector<int>& residuals,
                std::vector<int>& params) const override;
    void decode(std::vector<int> const& residuals, std::vector<int> const& params,
                partition::MutableBlockView& block) const override;
    const char* display_name() const override { return "Least Squares"; }
    PredictorId frozen_id() const override { return PredictorId::LeastSquares; }
};

/// One instance of each predictor. `list()` holds them in frozen-id order, so
/// a predictor's position equals its PredictorId: the candidate list of the
/// encoder and the analysis, and the decoder's lookup table. Not copyable or
/// movable, since the list points into the object.
class PredictorSet {
public:
    PredictorSet() = default;
    PredictorSet(const PredictorSet&) = delete;
    PredictorSet& operator=(const PredictorSet&) = delete;

    const std::vector<const Predictor*>& list() const { return list_; }
    /// The predictor whose PredictorId is `id`, or null when no predictor has it.
    const Predictor* by_id(uint32_t id) const { return id < list_.size() ? list_[id] : nullptr; }

    const GradientPredictor gradient{};
    const LeftPredictor left{};
    const JpegLsPredictor jpeg_ls{};
    const PolynomialPredictor polynomial{};
    const GapPredictor gap{};
    const LeastSquaresPredictor least_squares{};

private:
    const std::vector<const Predictor*> list_{&gradient, &left, &jpeg_ls, &polynomial, &gap, &least_squares};
};

}  // namespace ryk::predictor
