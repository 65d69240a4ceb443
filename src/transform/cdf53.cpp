// Reversible integer CDF 5/3 lifting with whole-sample symmetric extension.
// Sums wrap in 32 bits (done in uint32_t: signed overflow is undefined), and
// `>>` on the signed result is arithmetic, i.e. rounds toward minus infinity.
#include <stdexcept>

#include "transform/cdf53.hpp"

namespace ryk::transform {
namespace {

inline int32_t wrap_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wrap_sub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
// (a + b) >> 1, the predict step's neighbour mean.
inline int32_t predict_term(int32_t a, int32_t b) { return wrap_add(a, b) >> 1; }
// (a + b + 2) >> 2, the update step's correction.
inline int32_t update_term(int32_t a, int32_t b) { return wrap_add(wrap_add(a, b), 2) >> 2; }

// Lifting on a contiguous signal x[0 .. length), length >= 2: odd samples
// become the details d_i, even ones the smooth values s_i, in place. The
// boundary reads x_L as x_{L-2}, d_{-1} as d_0 and d_m as d_{m-1}.
void lift_forward(int* x, unsigned length) {
    const unsigned n = (length + 1) / 2;
    const unsigned m = length / 2;
    for (unsigned i = 0; i < m; ++i) {
        const unsigned right = 2 * i + 2 < length ? 2 * i + 2 : length - 2;
        x[2 * i + 1] = wrap_sub(x[2 * i + 1], predict_term(x[2 * i], x[right]));
    }
    for (unsigned i = 0; i < n; ++i) {
        const int d_prev = x[i == 0 ? 1 : 2 * i - 1];
        const int d_next = x[i < m ? 2 * i + 1 : 2 * m - 1];
        x[2 * i] = wrap_add(x[2 * i], update_term(d_prev, d_next));
    }
}

void lift_inverse(int* x, unsigned length) {
    const unsigned n = (length + 1) / 2;
    const unsigned m = length / 2;
    for (unsigned i = 0; i < n; ++i) {
        const int d_prev = x[i == 0 ? 1 : 2 * i - 1];
        const int d_next = x[i < m ? 2 * i + 1 : 2 * m - 1];
        x[2 * i] = wrap_sub(x[2 * i], update_term(d_prev, d_next));
    }
    for (unsigned i = 0; i < m; ++i) {
        const unsigned right = 2 * i + 2 < length ? 2 * i + 2 : length - 2;
        x[2 * i + 1] = wrap_add(x[2 * i + 1], predict_term(x[2 * i], x[right]));
    }
}

// The signal is gathered into the scratch buffer (contiguous, whatever the
// stride), lifted there and scattered back low-pass first.
void forward_signal(int* data, std::size_t stride, unsigned length, int* t) {
    for (unsigned k = 0; k < length; ++k) t[k] = data[k * stride];
    lift_forward(t, length);
    const unsigned n = (length + 1) / 2;
    for (unsigned i = 0; 2 * i < length; ++i) data[i * stride] = t[2 * i];
    for (unsigned i = 0; 2 * i + 1 < length; ++i) data[(n + i) * stride] = t[2 * i + 1];
}

void inverse_signal(int* data, std::size_t stride, unsigned length, int* t) {
    const unsigned n = (length + 1) / 2;
    for (unsigned i = 0; 2 * i < length; ++i) t[2 * i] = data[i * stride];
    for (unsigned i = 0; 2 * i + 1 < length; ++i) t[2 * i + 1] = data[(n + i) * stride];
    lift_inverse(t, length);
    for (unsigned k = 0; k < length; ++k) data[k * stride] = t[k];
}

int* checked_signal(std::vector<int>& data, unsigned start, unsigned stride, unsigned length,
                    std::vector<int>& scratch) {
    const uint64_t last = uint64_t{start} + uint64_t{stride} * (length - 1);
    if (last >= data.size()) throw std::invalid_argument("wavelet signal does not lie inside the data");
    if (scratch.size() < length) scratch.resize(length);
    return data.data() + start;
}

void check_block(const std::vector<int>& data, unsigned width, unsigned height) {
    if (data.size() < uint64_t{width} * height)
        throw std::invalid_argument("wavelet data holds fewer than width * height values");
}

unsigned half_up(unsigned v) { return v / 2 + v % 2; }

// Levels that actually transform something: the region halves (rounding up)
// each level and the work stops once it is 1 x 1.
unsigned effective_levels(unsigned width, unsigned height, unsigned levels) {
    unsigned used = 0;
    while (used < levels && (width > 1 || height > 1)) {
        width = half_up(width);
        height = half_up(height);
        ++used;
    }
    return used;
}

}  // namespace

void CDF53Transform::forward_1d(std::vector<int>& data, unsigned start, unsigned stride, unsigned length,
                                std::vector<int>& scratch) {
    if (length < 2) return;
    int* signal = checked_signal(data, start, stride, length, scratch);
    forward_signal(signal, stride, length, scratch.data());
}

void CDF53Transform::inverse_1d(std::vector<int>& data, unsigned start, unsigned stride, unsigned length,
                                std::vector<int>& scratch) {
    if (length < 2) return;
    int* signal = checked_signal(data, start, stride, length, scratch);
    inverse_signal(signal, stride, length, scratch.data());
}

void CDF53Transform::forward_2d(std::vector<int>& data, unsigned width, unsigned height, unsigned levels) {
    check_block(data, width, height);
    const unsigned used = effective_levels(width, height, levels);
    if (used == 0) return;
    std::vector<int> scratch(width > height ? width : height);
    int* t = scratch.data();
    unsigned w = width;
    unsigned h = height;
    for (unsigned level = 0; level < used; ++level) {
        if (w >= 2)
            for (unsigned r = 0; r < h; ++r) forward_signal(data.data() + std::size_t{r} * width, 1, w, t);
        if (h >= 2)
            for (unsigned c = 0; c < w; ++c) forward_signal(data.data() + c, width, h, t);
        w = half_up(w);
        h = half_up(h);
    }
}

void CDF53Transform::inverse_2d(std::vector<int>& data, unsigned width, unsigned height, unsigned levels) {
    check_block(data, width, height);
    const unsigned used = effective_levels(width, height, levels);
    if (used == 0) return;
    std::vector<int> scratch(width > height ? width : height);
    int* t = scratch.data();
    for (unsigned k = used; k-- > 0;) {
        // Region size of level k: the block halved (rounding up) k times.
        unsigned w = width;
        unsigned h = height;
        for (unsigned i = 0; i < k; ++i) {
            w = half_up(w);
            h = half_up(h);
        }
        if (h >= 2)
            for (unsigned c = 0; c < w; ++c) inverse_signal(data.data() + c, width, h, t);
        if (w >= 2)
            for (unsigned r = 0; r < h; ++r) inverse_signal(data.data() + std::size_t{r} * width, 1, w, t);
    }
}

}  // namespace ryk::transform
