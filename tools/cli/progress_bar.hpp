// A one-line progress bar on stderr, drawn only when stderr is a terminal.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace ryk::cli {

class ProgressBar {
public:
    ProgressBar(std::string label, bool enabled) : label_(std::move(label)), enabled_(enabled && isatty(2)) {}
    ~ProgressBar() {
        // Returns to column 0 and erases the line, so later output starts clean; skipped if
        // nothing was drawn.
        if (drawn_) std::fputs("\r\033[K", stderr);
    }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void operator()(uint32_t done, uint32_t total) {
        // A zero total would divide by zero below.
        if (!enabled_ || total == 0) return;
        constexpr int kWidth = 30;
        // Widened to 64 bits because done * 30 can exceed 32. For 50 of 200 this gives 1500 / 200
        // = 7 marks and 23 spaces. Expects done <= total.
        const int filled = static_cast<int>(uint64_t{done} * kWidth / total);
        std::fprintf(stderr, "\r%s [%.*s%*s] %u/%u superblocks", label_.c_str(), filled,
                     "##############################", kWidth - filled, "", done, total);
        std::fflush(stderr);
        drawn_ = true;
    }

private:
    std::string label_;
    bool enabled_;
    bool drawn_ = false;
};

}  // namespace ryk::cli
