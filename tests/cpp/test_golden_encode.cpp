// Frozen encoder output. The encoder's choices (quadtree splits, predictors,
// second-order predictors, remainder coding) all follow from floating-point
// cost estimates, so a change that looks harmless in a predictor loop or in
// the cost model can move one choice and change the file. These tests pin the
// SHA-256 of whole .ryk files made from the real DEMs in every coding mode,
// and the cost estimates themselves on real residuals, so that any such drift
// fails here first.
//
// The figures were taken from the straightforward implementation (one plain
// walk per estimate, scalar predictor loops) before any speed work.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analyzer/analyzer.hpp"
#include "ryk/api.hpp"
#include "coding/coding.hpp"
#include "ryk/io.hpp"
#include "partition/partition.hpp"
#include "predictor/predictor.hpp"
#include "sha256.hpp"
#include "test_support.hpp"

// Sanitizer builds run about ten times slower: they check a reduced set.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RYK_GOLDEN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The `__has_feature` call sits in a nested `#if` of its own because a preprocessor that lacks it
// could not parse the call, even behind a `defined` test in the same condition.
#define RYK_GOLDEN_SANITIZED 1
#endif
#endif

namespace ryk::test {
namespace {

/// True when the whole matrix should run: always in plain builds; in
/// sanitizer builds only with RYK_GOLDEN_FULL=1.
bool full_matrix() {
#ifdef RYK_GOLDEN_SANITIZED
    // Read on each call, so the variable takes effect for a run without rebuilding.
    const char* env = std::getenv("RYK_GOLDEN_FULL");
    // An unset variable comes back as null and must be ruled out before `strcmp`. The match is
    // exact: "1" turns the full matrix on, while "true", "01" or an empty value leaves the reduced
    // set.
    return env != nullptr && std::strcmp(env, "1") == 0;
#else
    // Plain builds ignore the environment variable altogether.
    return true;
#endif
}

// One frozen case: the encoder settings and the digest of the file they must produce. The table
// fills it by position, and `pipeline` and `context` are both `int32_t`, as are the two
// neighbouring `bool` fields alike, so swapping either pair would still compile but test something
// else.
struct GoldenFile {
    // File name of the source DEM. The part before its first dot also starts the test name.
    const char* dem;
    // Goes unchanged into the encode options. The test name shows it to six decimals at most, so
    // two rows that differ by less than that in precision alone would collide.
    double precision;
    int32_t pipeline;  // 0 predictor, 1 wavelet
    int32_t context;   // 0 simple, 1 extended
    // Stored as the opposite of the encoder's `disable_quadtree` option. It also picks the worker
    // count of the case.
    bool quadtree;
    bool in_reduced_set;  // also checked in sanitizer builds
    // Digest of the entire output file as lower-case hex. It is compared as text, so a new row
    // must keep the same letter case.
    const char* sha256;
};

// Readable form of a case for failure messages and for the parameter printer below.
// `std::to_string` writes six decimals, so 0.01 shows as "0.010000" here, while the test name
// shortens it to "0_01".
std::string describe(const GoldenFile& g) {
    return std::string(g.dem) + " precision " + std::to_string(g.precision) +
           (g.pipeline == 1 ? " wavelet" : " predictor") + (g.context == 1 ? " extended" : " simple") +
           (g.quadtree ? " quadtree" : " fixed-64");
}

// clang-format off
const GoldenFile kGoldenFiles[] = {
{"srtm3_fortworth_tx.tif", 1.0, 0, 0, true, false, "0e726af90642d9a3d7f69c4a71653407bceb7e1b46c445a38a5685aa797b0dc3"},
    {"srtm3_fortworth_tx.tif", 1.0, 0, 0, false, false, "4e3a27c146bd6511d61211f3a4b03e56c20ecc2fd82fbfb39afbade241991974"},
    {"srtm3_fortworth_tx.tif", 1.0, 0, 1, true, true, "17aeb4e64f1e6b85f373f0dfb39c06f8c6ad0238c464b4bd6028df553ffe122a"},
    {"srtm3_fortworth_tx.tif", 1.0, 0, 1, false, false, "3cc536782ade8139a0b55e1422c5a14d0342692d912397b32f66a96a9f55165b"},
    {"srtm3_fortworth_tx.tif", 0.5, 0, 0, true, false, "547e0862d9e9bf62af7d52a8e9779d06190ee8832fcbc4537442b957bb9a376f"},
    {"srtm3_fortworth_tx.tif", 0.5, 0, 0, false, false, "0884042346718c22fedf1ab3d71aac7dbe6f2d12879f907b83084c04b7e6d65b"},
    {"srtm3_fortworth_tx.tif", 0.5, 0, 1, true, true, "856434da150d69ea36419cdd994b03b15aee74e563b30254940e220ec9527be4"},
    {"srtm3_fortworth_tx.tif", 0.5, 0, 1, false, false, "a4b8d97c58e635a6b9f2c2f98d5685881ec50418a424c5f3a0ed1c9a335d8b8f"},
    {"srtm3_fortworth_tx.tif", 0.01, 0, 0, true, false, "a90ef4092257beb3abb7df3dd22dc62798f523b8cf89f3207e377469014b6641"},
    {"srtm3_fortworth_tx.tif", 0.01, 0, 0, false, false, "e8198e3110627c171af496925f9a7f574f182ff7215fcfad66988cbf0b735aa3"},
    {"srtm3_fortworth_tx.tif", 0.01, 0, 1, true, true, "35f1b619f7e43550f2f1be6e964d6c9c26af95a21f2adde157530ed979282c13"},
    {"srtm3_fortworth_tx.tif", 0.01, 0, 1, false, false, "ee3bd9ba12a268f9317eb89d71dd7c7505b638de25d067f2263438112027a058"},
    {"srtm3_fortworth_tx.tif", 1.0, 1, 0, true, false, "94b20782485ce505c4ff188bff55d375a377e325527188b0599276cbcca1dd0f"},
    {"srtm3_fortworth_tx.tif", 1.0, 1, 1, true, true, "27d7787d05878c0b418c3f29542577f23695add78b65aa205a0e4d4260c977e6"},
    {"lidar_gully_3m_float32.tif", 1.0, 0, 0, true, true, "57beec61149400eaef360a7cdd1e3059cbbf9bb58cd3605fa6d50b3a5d400f1c"},
    {"lidar_gully_3m_float32.tif", 1.0, 0, 0, false, true, "7887f9e84cd403da3eb0b619ec930f9bab43f4ee5ec67393ef423d0442ca2cf9"},
    {"lidar_gully_3m_float32.tif", 1.0, 0, 1, true, true, "a6f682e4b3064de4fc8a49da283d2045a4e529a02ff4dc8b24ec986a6617fa7f"},
    {"lidar_gully_3m_float32.tif", 1.0, 0, 1, false, true, "128982f8505cce5e84d7570ca719a49cb060f99d5005d51a90679ad7519c2fc2"},
    {"lidar_gully_3m_float32.tif", 0.5, 0, 0, true, true, "388c55c314b578fe9d413e8933da4b0545323f8f5fae5285de0b2fea8ad49808"},
    {"lidar_gully_3m_float32.tif", 0.5, 0, 0, false, true, "ec809577ae3901513c6abf4b221fd8938b0d89c94b87bc2753eb4227512cc66a"},
    {"lidar_gully_3m_float32.tif", 0.5, 0, 1, true, true, "6c99b0a53b8f3f8c02b45cd1fee5f94efd3f34ee80796a2713eb2e3e310e72b3"},
    {"lidar_gully_3m_float32.tif", 0.5, 0, 1, false, true, "dd9d15157cb45da0ff1698d21afd34d267892da69c313921635a4f783e47e5fd"},
    {"lidar_gully_3m_float32.tif", 0.01, 0, 0, true, true, "742ddee0b74b8db4a46bcb39855203c32197309bbe1be469eb1f2943bbb74d4f"},
    {"lidar_gully_3m_float32.tif", 0.01, 0, 0, false, true, "359127777b3c4b8fa8e408f1fa99e27e1bd3684aacb12b4560a0830b8b7041d2"},
    {"lidar_gully_3m_float32.tif", 0.01, 0, 1, true, true, "d262b37d4bd074b6ad39b35bc7dff3ff0f29d042e24ff3f224a7523cbf56b928"},
    {"lidar_gully_3m_float32.tif", 0.01, 0, 1, false, true, "2106cc4347c5d1f6ff6e3a4e60af3f1e29e1c444fa3b6342160d079d4b22d3e9"},
    {"lidar_gully_3m_float32.tif", 1.0, 1, 0, true, true, "eeb9c5b7cf3d73f82732cc929b33ec27d16ab7d15ee871a7b246c7afe028af01"},
    {"lidar_gully_3m_float32.tif", 1.0, 1, 1, true, true, "98aa53ea66465d9eef1adac7a18aaf081758e4114b0db0cad8425b9a0367df92"},
    {"marsh_tidal_2m_float32.tif", 1.0, 0, 0, true, false, "3b4d7c5cffe3aa17f2990a94fb26e0683ffbb119d4cf8fc66571f95b94d65376"},
    {"marsh_tidal_2m_float32.tif", 1.0, 0, 0, false, false, "c2fe68750acf5cd4e124c37e25fee2567cbc44696b4de7dc64c6d56e824c0eba"},
    {"marsh_tidal_2m_float32.tif", 1.0, 0, 1, true, false, "87dd3b00610e76a0a795a07479da36c5455387d5d22a214a8de4d34b8f9d1571"},
    {"marsh_tidal_2m_float32.tif", 1.0, 0, 1, false, false, "4097017411ac6cd1e20b7344b324bd5c857869a19ccdc48288ea5966bd04ca6c"},
    {"marsh_tidal_2m_float32.tif", 0.5, 0, 0, true, false, "d2f715f5ea6e3e954762c91c9526bd6bb21610fe2470de1a68d3595d888fa315"},
    {"marsh_tidal_2m_float32.tif", 0.5, 0, 0, false, false, "acc90d6374bdba0b606d5bdccdd48e3785ed15be4293750e35b1c7cb8946dc6e"},
    {"marsh_tidal_2m_float32.tif", 0.5, 0, 1, true, false, "327cf79709149e4a798924ea635c0597a99a083b7263beccaabba07b3fc1f105"},
    {"marsh_tidal_2m_float32.tif", 0.5, 0, 1, false, false, "d64fa392fae88ee6d7725db5197dd80614467a67f74329c580b0efea66d98489"},
    {"marsh_tidal_2m_float32.tif", 0.01, 0, 0, true, false, "3eb1d909b407d8ba0bb5560945ab7e0257a46ebf7eed480cbe91168754603de2"},
    {"marsh_tidal_2m_float32.tif", 0.01, 0, 0, false, false, "ff06e0a1d4e9c6cfd07f4ab06e9349106a9b59b02d3e2b70c8ed3447687b4278"},
    {"marsh_tidal_2m_float32.tif", 0.01, 0, 1, true, true, "439d75b689c46ddafaeb65b66ca81b888fe74bfce07965107fb1b4f8a36f1ce6"},
    {"marsh_tidal_2m_float32.tif", 0.01, 0, 1, false, false, "6fee73867ffc3783e88495dc2f44ee43e6f53a0dfb2cee725abfd6a1a98bed94"},
    {"marsh_tidal_2m_float32.tif", 1.0, 1, 0, true, false, "ebbf9caa0fc2a7bf296efcb43fea027a4ec320dee6d53babff66d455342f2020"},
    {"marsh_tidal_2m_float32.tif", 1.0, 1, 1, true, false, "5ed959f53b67686eebabeca9c6993ded60194e72ddf2bf5b11a4c629d04ea854"},
    {"terrainrgb_fuji_z10_float32.tif", 1.0, 0, 0, true, false, "f995515f79ba7dcc141ebf7d51f338a2d7c2d77a9e8ae6a97867765505fb4d12"},
    {"terrainrgb_fuji_z10_float32.tif", 1.0, 0, 0, false, false, "7f17c2f15a69fce94e0ea7b6eea50caa6212750a9d6d0229af8a0e2d8b8edf10"},
    {"terrainrgb_fuji_z10_float32.tif", 1.0, 0, 1, true, false, "621855daf85b202d7be4bb7656d43483b43817c7801e7615163ec146971e3c5a"},
    {"terrainrgb_fuji_z10_float32.tif", 1.0, 0, 1, false, false, "3f3f08d14c61fa51900777bc7d8cf3599a8bec6fc8f898c60309fe7282c5071a"},
    {"terrainrgb_fuji_z10_float32.tif", 0.5, 0, 0, true, false, "02e440f5a583bb71085a220ca334378cd960fe656e91bdfce6e38039582f0fcf"},
    {"terrainrgb_fuji_z10_float32.tif", 0.5, 0, 0, false, false, "5e4a45c1fb65e4aa6bb0d263708a464ceba13bdf8ebd96db4fd3ccb7736875ff"},
    {"terrainrgb_fuji_z10_float32.tif", 0.5, 0, 1, true, false, "2781d59c9dde88af06b51403734ac632067f6434303e33953549d8184a6e3e06"},
    {"terrainrgb_fuji_z10_float32.tif", 0.5, 0, 1, false, false, "23d3fcec75b79dd422376b8b73e632195e5beab937422757e5f7fe3dcaa7a6d4"},
    {"terrainrgb_fuji_z10_float32.tif", 0.01, 0, 0, true, false, "c367e9d7841faea956095ac8d28724d133c9dcb0f28494f1b2a52bb4d842a992"},
    {"terrainrgb_fuji_z10_float32.tif", 0.01, 0, 0, false, false, "0915c85efba81b8cd101973734230bd3326633c97e1aa84a79c9580f01782398"},
    {"terrainrgb_fuji_z10_float32.tif", 0.01, 0, 1, true, false, "809e0b7765b819ddc6034ff0880b8460ceede2abbb60800509f24d35deb2cfa3"},
    {"terrainrgb_fuji_z10_float32.tif", 0.01, 0, 1, false, false, "bc1c3b67406bfd64452e9884f229beddb7f64e873c17bac0240a89eda3827de5"},
    {"terrainrgb_fuji_z10_float32.tif", 1.0, 1, 0, true, false, "784dc5b0ffea66d2a6d950bd4cd2e993bea8e9f22bc66f69fcefde8b74973d6e"},
    {"terrainrgb_fuji_z10_float32.tif", 1.0, 1, 1, true, false, "49e770f3bd471117762fb93a5ba0619f4f925f7b4af889596e0539e14e0402fc"},
    {"srtm1_bigtujunga_utm11n.tif", 1.0, 0, 0, true, false, "6875e5bbff249fc800f1f97988ec780cf257678fff5e542fa095dfb2d76321cb"},
    {"srtm1_bigtujunga_utm11n.tif", 1.0, 0, 0, false, false, "300dfef98e9cf1557b2de6bca367b10a31812e1a05d35f6434f7e4dd1b4c77ee"},
    {"srtm1_bigtujunga_utm11n.tif", 1.0, 0, 1, true, false, "d8b2e786cb04b3a8406c1f74d1477e9d9bab554b0f9057218990dee91dc89d70"},
    {"srtm1_bigtujunga_utm11n.tif", 1.0, 0, 1, false, false, "1ce4d9ffe01490f976ab4c5a139abe02e9c0ea27d18fd88dafaebff76a2ffd80"},
    {"srtm1_bigtujunga_utm11n.tif", 0.5, 0, 0, true, false, "cfe0e43af52188ec9e0b224efdf5b361b39abbd3bb130a65b9fc2845b0d657f6"},
    {"srtm1_bigtujunga_utm11n.tif", 0.5, 0, 0, false, false, "22feae82d6dcf627f205e1d0b2dbf8706a7d7688b14c6f23cafb278319356aa0"},
    {"srtm1_bigtujunga_utm11n.tif", 0.5, 0, 1, true, false, "8f0d01ddf7e875b139feac01dd86d79b91a80e69ff8c7c39aa75f7f94ab2534c"},
    {"srtm1_bigtujunga_utm11n.tif", 0.5, 0, 1, false, false, "02611c28ffce8a0ceabaf90f228b95b0f14fc5472850e04f779c1c1d493f110c"},
    {"srtm1_bigtujunga_utm11n.tif", 0.01, 0, 0, true, false, "8e9af9b8ef64ac69511c37df20915ae75e200df71c40e393d35523fad9e95746"},
    {"srtm1_bigtujunga_utm11n.tif", 0.01, 0, 0, false, false, "9c2eacb32cf8850210f319a12505d2e1f5f472445d822883fd213e0c3475d01f"},
    {"srtm1_bigtujunga_utm11n.tif", 0.01, 0, 1, true, false, "2b2bcfc1ffed3210cc588da738084c1f3b098e469d9e72a2ccb45c9937e9cd90"},
    {"srtm1_bigtujunga_utm11n.tif", 0.01, 0, 1, false, false, "8bde0412ca1a5cba5ba5b20724fdaeb6a260d0c2f0fed0e5e929087731fd05e8"},
    {"srtm1_bigtujunga_utm11n.tif", 1.0, 1, 0, true, false, "071d185049b1599ed97b8d9bbf0ae2aa5a15f6a05df64d12c059503b8be16247"},
    {"srtm1_bigtujunga_utm11n.tif", 1.0, 1, 1, true, false, "764d14afce6d2bcafe3ab42db7c252ae5a5169a5b844fa8dc770a2245c6b3134"},
    {"srtm3_fortworth_tx.tif", 1.0, 1, 0, false, false, "dda1133824b332755378b26bd2b49e612a478e2a0bbc5aef552324f027b9c54d"},
    {"lidar_gully_3m_float32.tif", 1.0, 1, 1, false, true, "3f9d63e9d29edb6738e891ab2cf3ec42894ab1d2b3f522eb265a4978a0166ac6"},
    {"srtm3_alps_n47e009.tif", 1.0, 0, 0, true, false, "c9b404274cb334d0f26f922ac9d21278bb15941ac4fab575677be7cf20725b85"},
    {"srtm3_alps_n47e009.tif", 1.0, 0, 1, false, false, "b9d04b5c0fe259d784b75b04a2d3cbea7d6fb71a6bffb7ce6371a0d71b4a33d8"},
    {"srtm3_alps_n47e009.tif", 1.0, 1, 1, true, false, "09bce0018a4abd168b330d6e2d0938a814fa906fb3c6b8efabb308c326628638"},
    {"lidar_slovenia_1m_float32.tif", 0.01, 0, 1, true, false, "659f1de96de05cb0303497c9062130ea9d6b55f39c1512c89f2f62d8943dcb63"},
    {"lidar_slovenia_1m_float32.tif", 0.01, 0, 0, false, false, "627a3c390c559c5f082cd011a10a5dffb1d39668e02282768f9ddae2e941026d"},
    {"lidar_slovenia_1m_float32.tif", 0.5, 0, 0, true, false, "4ff0d4b8dba561937e8f897d95ce3c20d302029420669a36037a470c493aebaa"},
};
// clang-format on

void PrintTo(const GoldenFile& g, std::ostream* os) { *os << describe(g); }

// Carries nothing but the parameter. Cases share no state, since each makes its own scratch
// directory and options inside the test body.
class GoldenEncode : public ::testing::TestWithParam<GoldenFile> {};

// Encodes the DEM with the settings of one row and hashes the resulting file. The digest covers
// every byte, so a change to the header or the index fails here just as a changed coding choice
// does, and a deliberate format change needs new digests in the table.
TEST_P(GoldenEncode, FileBytesAreFrozen) {
    const GoldenFile& g = GetParam();
    // Decided before the DEM is looked up or encoded, so a skipped case costs a sanitizer build
    // next to nothing.
    if (!g.in_reduced_set && !full_matrix())
        GTEST_SKIP() << "sanitizer build: reduced set only (RYK_GOLDEN_FULL=1 runs everything)";
    // The macro declares `dem`, the path passed to the encoder below.
    RYK_REQUIRE_DEM(dem, g.dem);
    ScratchDir dir;
    const auto out = dir / "golden.ryk";
    // Options not assigned below keep their defaults, so the digests rest on those defaults too:
    // changing one that affects the output changes the files.
    api::EncodeOptions options;
    options.precision = g.precision;
    options.pipeline_id = g.pipeline;
    options.context_model = g.context;
    // Inverted because the row says whether the quadtree is on, while the option says whether it
    // is off.
    options.disable_quadtree = !g.quadtree;
    // Files do not depend on the thread count: half the cases use one worker.
    options.num_threads = g.quadtree ? 2 : 1;
    api::encode_file(dem.string(), out.string(), options);
    // Read back from disk, so the hash covers what was really written rather than a buffer in
    // memory.
    const auto bytes = read_bytes(out);
    // An empty file has a valid SHA-256 as well, so without this stop the failure would look like
    // ordinary drift instead of missing output.
    ASSERT_FALSE(bytes.empty());
    // The byte count in the message helps to tell a change in size from one that altered bytes but
    // kept the length, once compared with the size from a good build.
    EXPECT_EQ(sha256_hex(bytes.data(), bytes.size()), g.sha256) << describe(g) << ", " << bytes.size() << " bytes";
}

// Builds the test name from all five settings of the row. GoogleTest requires such names to be
// unique and made of letters, digits and underscores, so two rows may not agree in all five. For
// example, the lidar gully DEM at 0.01 with the predictor pipeline, extended context and no
// quadtree gives "lidar_gully_3m_float32_p0_01_ext_fixed".
std::string case_name(const ::testing::TestParamInfo<GoldenFile>& info) {
    std::string name = info.param.dem;
    name = name.substr(0, name.find('.'));
    // Six decimals with the trailing zeros stripped: 0.5 goes from "0.500000" to "0.5" and 1.0
    // from "1.000000" to "1.". The point stops the stripping, so zeros of the whole part survive
    // and 10.0 would become "10", not "1".
    std::string p = std::to_string(info.param.precision);
    while (p.back() == '0') p.pop_back();
    // A point is left at the end for whole numbers alone: "1." becomes "1".
    if (p.back() == '.') p.pop_back();
    // A point is not allowed in a test name, so "0.01" becomes "0_01".
    for (char& c : p)
        if (c == '.') c = '_';
    // The predictor pipeline gets no word of its own; names without "_wavelet" mean predictor.
    name += "_p" + p + (info.param.pipeline == 1 ? "_wavelet" : "") + (info.param.context == 1 ? "_ext" : "_simple") +
            (info.param.quadtree ? "_qt" : "_fixed");
    return name;
}

// Makes one test per row, named RealTerrain/GoldenEncode.FileBytesAreFrozen/ followed by the case
// name, so a single row can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(RealTerrain, GoldenEncode, ::testing::ValuesIn(kGoldenFiles), case_name);

// The cost estimate on real first-order residuals: every block of a real DEM
// cut at several sizes (square, odd, one pixel wide or high), under every
// predictor, priced with no context, the simple and the extended model, and
// as two planes (the residuals of two predictors) under both models. The
// exact doubles of every estimate and of its three parts go into one digest.
TEST(GoldenShannonEstimate, RealResidualsAreFrozen) {
    // Four doubles are stored per estimate and five estimates are made per block and predictor, 20
    // in all. Their order follows the loops below, so reordering the sizes, the contexts or the
    // predictors changes the digest even if no estimate changes.
    RYK_REQUIRE_DEM(dem, "srtm3_fortworth_tx.tif");
    io::RasterInfo info;
    // Quantized once and shared by all blocks. The block views below hold a pointer to this grid,
    // so it must outlive them.
    const terrain::IntGrid grid = io::read_gdal_quantized(dem.string(), 1.0, info);

    // Kept as a named object because the reference taken from it on the next line is used
    // throughout the loops. The order of its list matters too: the first entry yields
    // `figures[0]`, and neighbours in the list are paired for the two-plane records.
    const predictor::PredictorSet set;
    const std::vector<const predictor::Predictor*>& predictors = set.list();

    // The second argument selects the model, 0 for simple and 1 for extended, as in the table
    // above. The two-plane variants below differ from these in the first argument alone, 0.5
    // instead of 1.0.
    const auto simple = coding::CodingParameters::make(1.0, 0, 0, false, 1);
    const auto extended = coding::CodingParameters::make(1.0, 1, 0, false, 1);
    const auto simple2 = coding::CodingParameters::make(0.5, 0, 0, false, 1);
    const auto extended2 = coding::CodingParameters::make(0.5, 1, 0, false, 1);
    // The null entry stands for pricing without a context model, and coming first it fills the
    // first four figures of a predictor.
    const coding::CodingParameters* contexts[] = {nullptr, &simple, &extended};

    // Grows by one block of four figures per estimate: the total, then its three parts.
    std::vector<double> figures;
    // Appends the returned total first and then the three parts written through the pointers. The
    // estimator has to set all three, as they have no initial value and go straight into the
    // digest.
    auto record = [&](const std::vector<int>& values, const coding::CodingParameters* params, uint32_t w, uint32_t h) {
        double parts[3];
        figures.push_back(analyzer::estimate_shannon_bits(values, params, w, h, &parts[0], &parts[1], &parts[2]));
        figures.insert(figures.end(), parts, parts + 3);
    };

    // The order of the sizes is part of the digest. The first one supplies the 64 x 64 block
    // behind the two figures spelled out at the end.
    const std::pair<uint32_t, uint32_t> sizes[] = {{64, 64}, {128, 128}, {37, 23}, {1, 97}, {97, 1}, {359, 300}};
    std::vector<int> residuals, params, other, two_planes;
    for (const auto& [bw, bh] : sizes) {
        // Steps by whole blocks and leaves out a remainder at the bottom edge, as the next loop
        // does at the right: a grid 100 high would give one row of 64-high blocks. A block larger
        // than the grid simply yields no pass.
        for (uint32_t y = 0; y + bh <= grid.height; y += bh) {
            for (uint32_t x = 0; x + bw <= grid.width; x += bw) {
                const partition::BlockView view{&grid, x, y, bw, bh};
                for (std::size_t p = 0; p < predictors.size(); ++p) {
                    // The vectors are declared outside the loops and emptied here, which keeps
                    // their storage for reuse while each predictor starts with nothing left from
                    // the one before.
                    residuals.clear();
                    params.clear();
                    predictors[p]->encode(view, residuals, params);
                    // Inside this loop `params` is the coding context and hides the vector of the
                    // same name, whose contents are never priced. The three passes give figures 0
                    // to 11 of this predictor.
                    for (const auto* params : contexts) record(residuals, params, bw, bh);
                    other.clear();
                    params.clear();
                    // The second plane comes from the next predictor in the list, and the
                    // remainder makes the last one pair with the first, so the index stays in
                    // range.
                    predictors[(p + 1) % predictors.size()]->encode(view, other, params);
                    // Copied rather than extended in place: `residuals` stays a single plane, and
                    // the second plane follows the first in the new vector.
                    two_planes = residuals;
                    two_planes.insert(two_planes.end(), other.begin(), other.end());
                    // Width and height still describe one plane although the vector holds two.
                    // This record is figures 12 to 15 of the predictor, and the extended one after
                    // it is 16 to 19.
                    record(two_planes, &simple2, bw, bh);
                    record(two_planes, &extended2, bw, bh);
                }
            }
        }
    }
    // 281160 is 14058 pairs of block and predictor times 20 figures. The assertion stops the test
    // on a mismatch, so the fixed indices below are not read from a vector that is too short.
    ASSERT_EQ(figures.size(), 281160u);
    // Two figures spelled out, so that a failure shows the size of the drift:
    // the first block's Gradient residuals with no context, and as the first
    // of two planes under the simple model.
    EXPECT_EQ(figures[0], 0x1.33f7d977fc903p+13);
    // Index 12 skips the three single-plane records of four figures each. The value is about
    // 21147.5 bits, against about 9854.9 for `figures[0]`, or 2.4 bits per pixel of the 64 x 64
    // block. The hexadecimal form states the double exactly, and the comparison allows no
    // tolerance.
    EXPECT_EQ(figures[3 * 4], 0x1.4a6e29952a45ep+14);
    // Hashes the raw bytes of the doubles, so a change in the last bit of one figure fails the
    // test. That is stricter than comparing values: 0.0 and -0.0 compare equal but hash
    // differently.
    EXPECT_EQ(sha256_hex(figures.data(), figures.size() * sizeof(double)),
              "712700e0c1f8ed46b822c8ab160e1c31e4c52be9756ce69f1c734833e390d624");
}

}  // namespace
}  // namespace ryk::test
