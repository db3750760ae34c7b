// Local functions over blocks large enough to be read side by side and evaluated in pieces on
// several threads: every cell as one plain evaluation gives it, and a failed read of either
// operand fails the block with that read's reason on the calling thread.
#include "platform/com/errorinfo.h"
#include "platform/host/cell_convert.h"
#include "platform/host/function/function_raster.h"
#include "platform/host/host.h"
#include "tests/support/full_disk.h"
#include "tests/support/host_rasters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

using namespace dalk::host;

namespace {

// 701 x 613 cells: three pieces and a part, the last mask byte partly used.
constexpr LONG kW = 701, kH = 613;

// Two operands cell by cell, with index i naming the same cell in the four vectors. A mask byte of
// 1 is a valid cell and 0 is NoData.
struct Operands {
    std::vector<double> a, b;
    std::vector<uint8_t> validA, validB;
};

Operands MakeOperands() {
    Operands o;
    const size_t n = size_t(kW) * kH;
    o.a.resize(n);
    o.b.resize(n);
    o.validA.assign(n, 1);
    o.validB.assign(n, 1);
    for (size_t i = 0; i < n; ++i) {
        // Scatters values between -9000 and about 19571.7, so a cell taken from the wrong piece
        // almost surely shows. The round trip through float makes the double here equal to what a
        // PT_FLOAT raster stores, so the plain evaluation starts from the same operands.
        o.a[i] = double(float(double(int64_t(i * 2654435761u % 200003)) / 7.0 - 9000.0));
        // Runs from -6 to 6 and is zero where i % 13 is 6. The cast to a signed type comes before
        // the subtraction, which would otherwise wrap.
        o.b[i] = double(int64_t(i % 13) - 6);  // zeros for the division
        // The two masks have different periods, so there are cells missing in one operand and
        // present in the other.
        if (i % 89 == 3) o.validA[i] = 0;
        if (i % 101 == 7) o.validB[i] = 0;
        // Both operands are infinite at cell 11, which makes inf - inf and inf / inf. Cell 45038
        // has an infinite a and a zero b, which makes inf * 0. These results are NaN and must come
        // out as NoData.
        if (i % 5003 == 11) o.a[i] = std::numeric_limits<double>::infinity();
        if (i % 7001 == 11) o.b[i] = std::numeric_limits<double>::infinity();  // inf - inf, inf * 0
    }
    return o;
}

// Builds the function over a and b in that order, which matters for Minus and Divide. Returns null
// if the function dataset cannot be made, so callers assert on it first.
ComPtr<IRaster> FunctionOf(LocalOp op, IRasterDataset* a, IRasterDataset* b) {
    auto args = CreateFunctionArguments();
    EXPECT_EQ(args->putref_Raster(a), S_OK);
    EXPECT_EQ(args->putref_Raster(b), S_OK);
    ComPtr<IFunctionRasterDataset> frd;
    EXPECT_EQ(CreateFunctionRasterDataset(CreateLocalFunction(op, PT_FLOAT).Get(), args.Get(), &frd), S_OK);
    ComPtr<IRasterDataset> ds;
    if (!frd || FAILED(QueryTo(frd.Get(), &ds))) return {};
    return DefaultRaster(ds.Get());
}

struct OpCase {
    const char* name;
    LocalOp op;
};

class LocalFunctionPieces : public ::testing::TestWithParam<OpCase> {};

TEST_P(LocalFunctionPieces, EveryCellAsOnePlainEvaluation) {
    const Operands o = MakeOperands();
    auto a = dalk::test::MakeMemRaster(PT_FLOAT, kW, kH, o.a, o.validA);
    auto b = dalk::test::MakeMemRaster(PT_FLOAT, kW, kH, o.b, o.validB);
    ComPtr<IRaster> raster = FunctionOf(GetParam().op, a.dataset.Get(), b.dataset.Get());
    ASSERT_TRUE(raster);
    ComPtr<IPixelBlock> block;
    // One block as large as the raster, so a single Read covers all 429713 cells and is big enough
    // to be split.
    ASSERT_EQ(raster->CreatePixelBlock(CreatePnt(kW, kH).Get(), &block), S_OK);
    ASSERT_EQ(raster->Read(CreatePnt(0, 0).Get(), block.Get()), S_OK);
    const dalk::test::Cells got = dalk::test::BlockCells(block.Get());
    size_t invalid = 0;
    for (size_t i = 0; i < o.a.size(); ++i) {
        // A cell missing in either operand is missing in the result, whatever the operation.
        bool valid = o.validA[i] && o.validB[i];
        double r = 0;
        switch (GetParam().op) {
        case LocalOp::Plus: r = o.a[i] + o.b[i]; break;
        case LocalOp::Minus: r = o.a[i] - o.b[i]; break;
        case LocalOp::Times: r = o.a[i] * o.b[i]; break;
        default:
            // Division by zero gives NoData and not an infinity, so the quotient is formed only
            // for a valid cell with a nonzero divisor.
            valid = valid && o.b[i] != 0.0;
            r = valid ? o.a[i] / o.b[i] : 0.0;
            break;
        }
        // The stored cell by the host's one conversion rule (NaN is NoData).
        float stored = 0;
        // The result is worked out in double and narrowed to float once, at the end. A NaN is
        // refused by StoreDouble, which turns the cell into NoData.
        valid = valid && StoreDouble(r, &stored, PT_FLOAT);
        invalid += !valid;
        ASSERT_EQ(got.valid[i], valid) << "cell " << i;
        if (valid) {
            // Values are compared only for valid cells; nothing is required of what a NoData cell
            // holds.
            ASSERT_EQ(got.values[i], double(stored)) << "cell " << i;
        }
    }
    // Makes sure the masks reached the comparison, so the test cannot pass on data without NoData.
    EXPECT_GT(invalid, size_t(0));
}

INSTANTIATE_TEST_SUITE_P(Ops, LocalFunctionPieces,
                         ::testing::Values(OpCase{"plus", LocalOp::Plus}, OpCase{"minus", LocalOp::Minus},
                                           OpCase{"times", LocalOp::Times}, OpCase{"divide", LocalOp::Divide}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LocalFunctionReads, AFailedReadOfEitherOperandFailsWithItsReason) {
    const Operands o = MakeOperands();
    const std::string folder = dalk::test::TempFolder();
    for (int broken = 0; broken < 2; ++broken) {
        // The pass number is part of each file name, so the text expected below can only fit the
        // file cut in this pass.
        const std::string good = folder + "/good" + std::to_string(broken) + ".tif";
        const std::string cut = folder + "/cut" + std::to_string(broken) + ".tif";
        dalk::test::MakeGeoTiff(good, PT_FLOAT, kW, kH, o.a, {}, dalk::test::RasterOptions().Blocks(64, 64));
        dalk::test::MakeGeoTiff(cut, PT_FLOAT, kW, kH, o.b, {}, dalk::test::RasterOptions().Blocks(64, 64));
        // Keeps the first third of the file. It must still open, as asserted below, and fail only
        // when its cells are read, so the error comes from Read and not from the opening.
        std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 3);
        ComPtr<IRasterDataset> goodDs, cutDs;
        ASSERT_EQ(OpenRasterDataset(good, &goodDs), S_OK);
        ASSERT_EQ(OpenRasterDataset(cut, &cutDs), S_OK);
        // The damaged file is the first operand in pass 0 and the second in pass 1, as either of
        // the two reads may be the one that fails.
        ComPtr<IRaster> raster = broken == 0 ? FunctionOf(LocalOp::Plus, cutDs.Get(), goodDs.Get())
                                             : FunctionOf(LocalOp::Plus, goodDs.Get(), cutDs.Get());
        ASSERT_TRUE(raster);
        ComPtr<IPixelBlock> block;
        ASSERT_EQ(raster->CreatePixelBlock(CreatePnt(kW, kH).Get(), &block), S_OK);
        // Empties this thread's error object, so the text taken after the Read belongs to it.
        SetErrorInfo(0, nullptr);
        EXPECT_EQ(raster->Read(CreatePnt(0, 0).Get(), block.Get()), STG_E_READFAULT) << "broken operand " << broken;
        const std::wstring text = dalk::test::TakeErrorText();
        EXPECT_NE(text.find(L"cut" + std::to_wstring(broken) + L".tif"), std::wstring::npos)
            << std::string(text.begin(), text.end());
    }
}

}  // namespace
