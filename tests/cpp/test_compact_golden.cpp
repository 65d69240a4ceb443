// Frozen compact-model output: the SHA-256 of whole compact files made from
// grids built here and from a real DEM. Any change to the compact bitstream
// (model, contexts, adaptation, coder, header checksum) changes these and
// must be deliberate: files already written must keep decoding.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "compact/block_layout.hpp"
#include "compact/initial_probabilities.hpp"
#include "compact/pixel_model.hpp"
#include "compact/static_block.hpp"
#include "compact_support.hpp"
#include "ryk/api.hpp"
#include "compact/compact.hpp"
#include "sha256.hpp"
#include "test_support.hpp"

namespace {

using ryk::terrain::IntGrid;
using namespace ryk::test;

IntGrid extremes() {
    IntGrid g;
    g.width = 37;
    g.height = 29;
    for (uint32_t i = 0; i < g.width * g.height; ++i)
        g.values.push_back(i % 3 == 0   ? std::numeric_limits<int32_t>::min()
                           : i % 3 == 1 ? std::numeric_limits<int32_t>::max()
                                        : static_cast<int32_t>(i * 2654435761u));
    return g;
}

// The compact file encode_file writes for a DEM.
std::vector<uint8_t> compact_file_of(const std::filesystem::path& dem, double precision, uint32_t threads) {
    ScratchDir dir;
    ryk::api::EncodeOptions options;
    options.context_model = 2;
    options.precision = precision;
    options.num_threads = threads;
    const auto out = dir / "dem.ryk";
    ryk::api::encode_file(dem.string(), out.string(), options);
    return read_bytes(out);
}

// The file up to the end of its block index: what readers without the
// directory extension read. The extension (the blocks' value ranges) follows.
std::vector<uint8_t> through_index(const std::vector<uint8_t>& bytes) {
    const auto reader = reader_of(bytes);
    const uint64_t end = reader->header.index_offset + 4 + ryk::container::kIndexEntryBytes * reader->entries.size();
    return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end)};
}

// Hashes of the file through its index (unchanged since before the directory
// extension) and of the whole file.
void expect_golden(const std::vector<uint8_t>& bytes, const char* through_index_sha256, const char* file_sha256) {
    const std::vector<uint8_t> base = through_index(bytes);
    EXPECT_EQ(sha256_hex(base.data(), base.size()), through_index_sha256);
    EXPECT_EQ(sha256_hex(bytes.data(), bytes.size()), file_sha256);
}

struct GoldenGrid {
    const char* name;
    IntGrid grid;
    double precision;
    const char* sha256;
    const char* file_sha256;
};

// The hills with NoData are coded in format 23 with the NoData mask (option
// 0x10) since 0.3.0; before, in format 22 (44b1780f… through the index).
TEST(CompactGolden, FilesOfGridsMadeHere) {
    const GoldenGrid cases[] = {
        {"hills 300 x 200 at 0.01 with NoData", hills(300, 200, 100.0, true), 0.01,
         "29ff8f462fb3f6319485fb0caf8f23d425fab69316751619062cdab62b303d1a",
         "f56a4ec8f1a16870a38bf221bcebc7bb9c45b9e2e0794326bfcaf7ed1b19ed81"},
        {"hills 513 x 3 at 1", hills(513, 3, 1.0, false), 1.0,
         "caa70b600709be8ff1727f05a56108e02162d4bd9884c08ab28757b205394639",
         "e197ef5df214edbbd32fefc33802fd578a7e62fbf3902122ab999636e67b96ee"},
        {"int32 extremes 37 x 29", extremes(), 1.0,
         "360e3f08985c2898e5441aa2d4057c0f7b9a33fee813402efc60379322d64d2f",
         "10b64eabebc84e3856590fb280926c880dcfcf18a1cc9fa4ae5ee00a65415ccf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto one = compact_file(c.grid, 1, false, c.precision);
        if (!c.grid.nodata_mask.empty()) {
            const auto reader = reader_of(one);
            EXPECT_EQ(one[reader->entries[0].offset], 23);
            EXPECT_EQ(one[reader->entries[0].offset + 1] & 0x10, 0x10);
        }
        expect_golden(one, c.sha256, c.file_sha256);
        EXPECT_EQ(compact_file(c.grid, 3, false, c.precision), one);
    }
}

// A block of each format, forced: every format's bitstream is pinned even
// where the encoder's choice would not pick it (it writes only formats 6 to
// 21 now; files with blocks of formats 0 to 5 must keep decoding). The
// strided formats (9 to 11, 13, 17 to 19 and 21) code the same grid's values
// times 20 plus 7.
TEST(CompactGolden, BlocksOfEachFormat) {
    const IntGrid grid = hills(200, 150, 10.0, true);
    IntGrid strided = grid;
    for (auto& v : strided.values) v = v * 20 + 7;
    const char* expected[ryk::compact::kAdaptiveFormat] = {"ae4a5645b27977867d1871a8a9883171c626011b828253e6b7ffc7b9d340d8fd",
                               "3849f378ce13e99bd7c6c5cebe9a1af2b85aba16d6089c3c51ec7961c51be1ab",
                               "5ba6ac8f866bb094fb282079d8de9e6cfbb0edfe46ca61fdc6c53fec7e6bb80d",
                               "9ff477e14528547408cad1f9ad5a7fe416512ccacc2af54cc0ac8fda24ff6c5c",
                               "1d5dd4fc2ac64269b53966afe03e1d3065df12de339222267b9079e6c1abb0e8",
                               "ff3b06a0a797e31389a1b104d671f3ed3da371c0838177ef91c84f4e0219b0d5",
                               "26c06642991c31eb0c54001a3eb43e8b201157d060282520ad39167dadaa3729",
                               "cb3ec9b4600d23260b7803345c9fd74d4fa554c0506e67c48e3ab1bafcd7b32a",
                               "8929ef05225e98aa69dd3528b1502eeb3e36af0d02173b354dec1e2bad9ddc2a",
                               "4d3fb970c62d23fdbab11457616d258c25636e3ea576bb96b7a954c6bf4005c4",
                               "440a6a568479c73ececcba07294df685a1cf7d52563e73ed568face0d1fdc751",
                               "2e5935448d9331acb4b63179490fbfc488cad8e103c0e4690b0c08e76fc898f7",
                               "d260e875d6ce56da44c859bf8bec558c772cc5334723b73598d72649989e7c27",
                               "556cabeb8444082981877d2789b8362c71807d9fbd02aec6c1365857dbd11acc",
                               "8cbda722465e59c36bdf95803b6721a2558ebc258b7f17d8dbcdbbfd52513c57",
                               "4fbe3feea633137b741073bec610e914800722606388cd4fb66e12363ab923cb",
                               "99dc9ee1c27ff475fd309bc4fe2846ad0653ad2cedfeb16591fa05a34faa23de",
                               "16d6e2520f87ee97d5f5c49426b97ae76c05ae0f46391a595429f2d62f15f8f8",
                               "30fb5373650c3b284ffc7b5529f1e3a1e932f329562284bbaadf1abea06e02cd",
                               "b38047e707b01ddae53f1d7cb36243dc8a2fddb536146de77c14a43e4e888551",
                               "a2f38367c6c7aba87e822757128ed09bf22c956ee5b19a785a43cbdc086cf489",
                               "eb2d965a97a62b6b25e0cee6b24ad778fb09186682b1599af5721f5ce6b73135"};
    for (int f = 0; f < ryk::compact::kAdaptiveFormat; ++f) {
        std::vector<uint8_t> block;
        ryk::compact::encode_superblock(ryk::compact::is_strided(static_cast<uint8_t>(f)) ? strided : grid, block, f);
        EXPECT_EQ(sha256_hex(block.data(), block.size()), expected[f]) << "format " << f;
    }
    // Format 22: each option on its own, and all of them with the sharp weighting.
    struct Options {
        int options;
        const char* sha256;
    };
    const Options options[] = {
        {0x00, "1a7d2e5c2bc54b9aad0a353d45a4d3981cac534bba906617922e569c4c922d33"},
        {0x01, "38a64d9140c01b99daac4e5ef43b46b82fe1f28aed4ec0de93b825c63902236e"},
        {0x02, "039ebf50968d876899ffb7c19a2a7e26a7fff759e858888750015d53cbfa59a0"},
        {0x04, "bd01aed86af66c6333a011ec7a7c3a95b213d4dff08475db247ed2589e77562b"},
        {0x08, "7bab9cb85b5f9eb0291143ee1436dd81e75d15ab0a39565d853d55a88431e1a9"},
        {0x10, "78d7fed1cfde726ad66ba28595afc30188f627298681ae7dff96e795a53eae95"},
        {0x20, "a12c3c166eb206cb94724d3cc49ba10744592abce97cdacc301e8191b89b874f"},
        {0x3D, "21d517b29d80974ec9a11bce9a49b168a58a4914df3519b05a5232ba505d0af6"},
    };
    for (const auto& o : options) {
        std::vector<uint8_t> block;
        ryk::compact::encode_superblock((o.options & ryk::compact::option::kStride) != 0 ? strided : grid, block,
                                        ryk::compact::kAdaptiveFormat, o.options);
        EXPECT_EQ(sha256_hex(block.data(), block.size()), o.sha256) << "options " << o.options;
    }
    // Format 23 (static codes) codes grids without NoData: alone, with the
    // stride and the taps, and with the taps and the fraction contexts (with
    // and without the stride).
    const IntGrid full = hills(200, 150, 10.0, false);
    IntGrid full_strided = full;
    for (auto& v : full_strided.values) v = v * 20 + 7;
    const Options static_options[] = {
        {0x00, "baa2f7a43c8af7b5f27ad89a02e24ab55d576938c3cbfbd35bfe77e2cb28c74c"},
        {0x0C, "e7e33d4da963d5ab47346f3c059ebfc322a0149cb19dd9be1e03f1edf16d996a"},
        {0x28, "fb0b86584487763bf69260353ac674a8dd24b9db6c78da9a7706692e7e372206"},
        {0x2C, "96843214ad4a3a37c8ba0b1c0205e9a2bf60533a51b39e66befc6d738f087dfe"},
    };
    for (const auto& o : static_options) {
        std::vector<uint8_t> block;
        ryk::compact::encode_superblock((o.options & 0x04) != 0 ? full_strided : full, block,
                                        ryk::compact::kStaticFormat, o.options);
        EXPECT_EQ(sha256_hex(block.data(), block.size()), o.sha256) << "format 23, options " << o.options;
    }
    // Format 23 with the NoData mask (0x10): the grid with NoData, alone,
    // with the stride and the taps, and with those and the fraction contexts.
    const Options masked_options[] = {
        {0x10, "7064e31dc9483731535148d88251a321926add54eabb40dc4729a67348ff2a95"},
        {0x1C, "1f946e8644a12a8c6c8c2fb231c9bcb2157db19b4a11ac2feef921f75fa9e3d7"},
        {0x38, "afcc472a6a3430ea0d23b17aef177c8e22430c82904763df7e797eb914e24dd5"},
        {0x3C, "1671070b4e1ee84be647dceb19a8f8ef2ad235ec8e099df62306d2e58d0f0890"},
    };
    for (const auto& o : masked_options) {
        std::vector<uint8_t> block;
        ryk::compact::encode_superblock((o.options & 0x04) != 0 ? strided : grid, block, ryk::compact::kStaticFormat,
                                        o.options);
        EXPECT_EQ(sha256_hex(block.data(), block.size()), o.sha256) << "format 23, options " << o.options;
    }
    // Format 23 with the cliff switch (0x40) on the hills levelled to sea
    // level (cliffs down to 0): with the taps, with the fraction contexts
    // and the stride, with the mask (the grid with NoData, levelled), and
    // with all of them; and with the flat runs (0x80), alone, with the mask
    // and the cliff switch, and with everything.
    auto levelled = [](IntGrid g) {
        for (auto& v : g.values) v = v < 3000 ? 0 : v;
        return g;
    };
    const IntGrid coast = levelled(full), coast_masked = levelled(grid);
    IntGrid coast_strided = coast, coast_masked_strided = coast_masked;
    for (auto& v : coast_strided.values) v = v * 20 + 7;
    for (auto& v : coast_masked_strided.values) v = v * 20 + 7;
    const Options cliff_options[] = {
        {0x48, "18ca71fffd5ca7c591c00878628586feb16bc74116aded006ea1c0e82bf1841d"},
        {0x6C, "4ac494e14b3ddd8ecf6086513780ea41b2961cb48d6c62d804e137f5047619de"},
        {0x58, "ebeaa73444ea0cc2748e5569f7749cadad52ea97a980f6b52c63803f65df6ebc"},
        {0x7C, "39053fe0a2d61b0e2200dc5c8d28fa2582bf639b648f7fb12bfbcf3657e50ede"},
        {0x80, "2699b12e05c80008a9928f1043e40a7d80a9bd7484bb92097fbd253abe4f844d"},
        {0xD8, "abfbc7d6aa7e91dd7e4f69fac5de78b5b019e690b9d6fee705547b4e8d5dcbc9"},
        {0xFC, "de83463fb813b9bd3728100916fa93a6c3894a77b85903fa4a810f663a766aa5"},
    };
    for (const auto& o : cliff_options) {
        const bool masked = (o.options & 0x10) != 0, strided_values = (o.options & 0x04) != 0;
        std::vector<uint8_t> block;
        ryk::compact::encode_superblock(masked ? (strided_values ? coast_masked_strided : coast_masked)
                                               : (strided_values ? coast_strided : coast),
                                        block, ryk::compact::kStaticFormat, o.options);
        EXPECT_EQ(sha256_hex(block.data(), block.size()), o.sha256) << "format 23, options " << o.options;
    }
}

// The gully (43 x 89, 1088 valid pixels, the rest NoData) is where the
// trial of every weighting and the row fill pay: at 0.01 its one superblock is
// coded with the gentle weights, the row fill and the refined exponent
// (format 22, options 0x30; the sharp weights won without the row fill).
TEST(CompactGolden, FileOfATinyMostlyNodataDem) {
    RYK_REQUIRE_DEM(path, "lidar_gully_3m_float32.tif");
    const auto bytes = compact_file_of(path, 0.01, 0);
    auto reader = reader_of(bytes);
    ASSERT_EQ(reader->entries.size(), 1u);
    EXPECT_EQ(bytes[reader->entries[0].offset], 22);
    EXPECT_EQ(bytes[reader->entries[0].offset + 1], 0x30);
    expect_golden(bytes, "f85f477315fb431dab00c60340239c9870eec0d06bc5680c4319e4e91001e621",
                  "18bbbb007cacb7da15bbdfb06c18e37a7acc5c3023b39c78a098ffa57db4cbd0");
}

// The terrain-RGB DEM lies on a 0.1 m grid: at 0.01 its superblock is coded
// as quotients by a stride of 10 with fitted taps, in static codes (format
// 23, options 0x0C).
TEST(CompactGolden, FileOfADemOnADecimetreGrid) {
    RYK_REQUIRE_DEM(path, "terrainrgb_fuji_z10_float32.tif");
    const auto bytes = compact_file_of(path, 0.01, 0);
    auto reader = reader_of(bytes);
    ASSERT_EQ(reader->entries.size(), 1u);
    const uint8_t* block = bytes.data() + reader->entries[0].offset;
    EXPECT_EQ(block[0], 23);
    EXPECT_EQ(block[1], 0x0C);
    EXPECT_EQ(std::vector<uint8_t>(block + 2, block + 10), (std::vector<uint8_t>{10, 0, 0, 0, 0, 0, 0, 0}));
    expect_golden(bytes, "18da93ff1dcf4deaa23ba6699f68c083568d329cb696caf2878306e34b138383",
                  "19b5f6f783cf4ccfb25b4b3c64c57cd2ec70667b12fe54ae1b6cb8fa066ab2c7");
}

// Fort Worth's gentle plains (one superblock) are coded in static codes with
// the taps and the fraction contexts (format 23, options 0x28) since those
// came; before, without them (89c05982… through the index).
TEST(CompactGolden, FileOfARealDem) {
    RYK_REQUIRE_DEM(path, "srtm3_fortworth_tx.tif");
    const auto bytes = compact_file_of(path, 1.0, 2);
    auto reader = reader_of(bytes);
    ASSERT_EQ(reader->entries.size(), 1u);
    EXPECT_EQ(bytes[reader->entries[0].offset], 23);
    EXPECT_EQ(bytes[reader->entries[0].offset + 1], 0x28);
    expect_golden(bytes, "b232620c6b28d8b420ca468ead445e18a835bcb00cbbbd53f88e9ea2dd63f05d",
                  "ff959e9e1a112a2aca7b871333ba701ec2e3d977af86962b19953123e2875c77");
}

// The trained initial probabilities are part of the format: the bytes that
// docs/compact-format.md lists (its appendix, three code blocks of lines
// "<index>: hh hh ...") must be the code's, so that a reader built from the
// document decodes our files.
TEST(CompactGolden, DocumentedInitialProbabilitiesAreTheCodes) {
    std::ifstream doc(std::filesystem::path(RYK_SOURCE_DIR) / "docs" / "compact-format.md");
    ASSERT_TRUE(doc) << "docs/compact-format.md not found";
    std::vector<std::vector<uint8_t>> tables;
    bool in_appendix = false, in_block = false;
    for (std::string line; std::getline(doc, line);) {
        if (line.rfind("## Appendix", 0) == 0) in_appendix = true;
        if (!in_appendix) continue;
        if (line.rfind("```", 0) == 0) {
            in_block = !in_block;
            if (in_block) tables.emplace_back();
            continue;
        }
        if (!in_block) continue;
        std::istringstream in(line.substr(line.find(':') + 1));
        ASSERT_EQ(std::stoul(line.substr(0, line.find(':'))), tables.back().size()) << line;
        for (std::string byte; in >> byte;) tables.back().push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    ASSERT_EQ(tables.size(), 3u);
    EXPECT_EQ(tables[0], std::vector<uint8_t>(ryk::compact::kInitialZero.begin(), ryk::compact::kInitialZero.end()));
    EXPECT_EQ(tables[1], std::vector<uint8_t>(ryk::compact::kInitialSign.begin(), ryk::compact::kInitialSign.end()));
    EXPECT_EQ(tables[2],
              std::vector<uint8_t>(ryk::compact::kInitialExponent.begin(), ryk::compact::kInitialExponent.end()));
}

}  // namespace
