// Reading a region stripe by stripe: the stripes come back top to bottom and
// together hold the region's decode; stripes of few superblocks come back a
// few at a time.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "api/region_reader.hpp"
#include "compact_support.hpp"

namespace {

using ryk::api::detail::RegionReader;
using ryk::api::detail::StripePrefetcher;
using ryk::terrain::IntGrid;
using namespace ryk::test;

struct Case {
    const char* what;
    uint32_t width, height, threads;
    ryk::api::DecodeOptions region;
    std::vector<uint32_t> firsts;  ///< the first region row of each piece next() returns
};

TEST(StripePrefetcher, StripesOfFewSuperblocksComeTogether) {
    const Case cases[] = {
        // 2 superblocks a stripe, 8 wanted on 2 threads: 4 stripes at once.
        {"narrow, 2 threads", 700, 2600, 2, {}, {0, 2048}},
        // 4 wanted on 1 thread: 2 stripes at once.
        {"narrow, 1 thread", 700, 2600, 1, {}, {0, 1024, 2048}},
        // 6 superblocks a stripe on 1 thread: one stripe at a time.
        {"wide, 1 thread", 2600, 1100, 1, {}, {0, 512, 1024}},
        // A region of one superblock column whose first stripe is short, and
        // whose last reaches past the grid: at most 8 stripes at once.
        {"one column past the grid, 4 threads", 500, 5000, 4, {100, 300, 200, 5000}, {0, 3796}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const IntGrid grid = hills(c.width, c.height, 10.0, true);
        const auto bytes = compact_file(grid, 2);
        ryk::api::DecodeOptions options = c.region;
        options.num_threads = c.threads;
        const IntGrid whole = RegionReader(std::shared_ptr(reader_of(bytes)), options)
                                  .decode_rows(0, options.height == 0 ? c.height : options.height, {});
        RegionReader region(std::shared_ptr(reader_of(bytes)), options);
        const ryk::ProgressCallback no_progress;
        StripePrefetcher stripes(region, no_progress);
        std::vector<uint32_t> firsts;
        IntGrid joined;
        joined.width = whole.width;
        uint32_t first = 0;
        IntGrid stripe;
        while (stripes.next(first, stripe)) {
            ASSERT_EQ(first, joined.height);
            firsts.push_back(first);
            joined.height += stripe.height;
            joined.values.insert(joined.values.end(), stripe.values.begin(), stripe.values.end());
            joined.nodata_mask.insert(joined.nodata_mask.end(), stripe.nodata_mask.begin(), stripe.nodata_mask.end());
        }
        EXPECT_EQ(firsts, c.firsts);
        ASSERT_EQ(joined.height, whole.height);
        EXPECT_EQ(joined.values, whole.values);
        EXPECT_EQ(joined.nodata_mask, whole.nodata_mask);
    }
}

}  // namespace
