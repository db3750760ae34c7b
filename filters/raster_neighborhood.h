// RasterNeighborhood: the neighbourhood of a focal operation (rectangle, circle, annulus,
// wedge, irregular or weight kernel, low-pass, high-pass) with its size in cells or map
// units. Host clients set it through IRasterNeighborhood(2) and read it back through
// IRasterNeighborhoodPrivate as the legacy statement text or the tool text, in cells or in
// map units for a cell size they give, plus its extent in cells and the cells it covers.
// Kernel shapes name a kernel file, which the object writes into the analysis
// environment's workspace (the process temporary folder when it has none) when it holds
// only kernel values; it never deletes such files.
//
// Kernel files: "COLUMNS ROWS" on the first line, then one line per row of " value"
// items. Kernel values are a 2-D VT_R8 or VT_I4 array stored column by column (element
// (r, c) at index c * rows + r); both the legacy text and the file list them row by row.
// Each setter starts afresh: a kernel file written for an earlier shape is not reused.
// A kernel file path with a blank goes into the legacy text in double quotes.
#pragma once

#include "platform/com/variant.h"
#include "platform/host/environment.h"
#include "platform/tolvek/string.h"
#include "server/unknown.h"

#include <optional>

DALK_INTERFACE_(IRasterNeighborhood, IUnknown, "{3297E9CC-93A1-11D2-9F33-00C04F8ED1D7}") {
    virtual HRESULT SetDefault() = 0;
    virtual HRESULT SetAnnulus(double inner, double outer, LONG units) = 0;
    virtual HRESULT SetCircle(double radius, LONG units) = 0;
    virtual HRESULT SetIrregular(LONG rows, LONG columns, VARIANT kernel) = 0;
    virtual HRESULT SetRectangle(double width, double height, LONG units) = 0;
    virtual HRESULT SetWedge(double radius, double startAngle, double endAngle, LONG units) = 0;
    virtual HRESULT SetWeight(LONG rows, LONG columns, VARIANT kernel) = 0;
};

DALK_INTERFACE_(IRasterNeighborhood2, IRasterNeighborhood, "{FDD19DA5-0881-4D0A-B7DD-9A7C3EC24702}") {
    virtual HRESULT SetHighPass() = 0;
    virtual HRESULT SetLowPass() = 0;
    virtual HRESULT SetIrregularFile(BSTR path) = 0;
    virtual HRESULT SetWeightFile(BSTR path) = 0;
};

DALK_INTERFACE_(IRasterNeighborhoodPrivate, IUnknown, "{DDA8201A-D9DF-11D3-A061-00C04F68E699}") {
    virtual HRESULT get_ShapeType(LONG* shape) = 0;
    virtual HRESULT GetGPStringInCells(double cellSize, BSTR* text) = 0;
    virtual HRESULT GetGPStringInMapUnits(double cellSize, BSTR* text) = 0;
    virtual HRESULT SetFilter(LONG kind) = 0;  // 1 low-pass, else high-pass
    virtual HRESULT get_Units(LONG* units) = 0;
    virtual HRESULT GetKernelName(BSTR* name) = 0;
    virtual HRESULT GetLegacyStringInCells(double cellSize, BSTR* text) = 0;
    virtual HRESULT GetLegacyStringInMapUnits(double cellSize, BSTR* text) = 0;
    virtual HRESULT GetKernel(LONG* rows, LONG* columns, VARIANT* kernel) = 0;
    virtual HRESULT ParseCellSize(double cellSize, LONG* rows, LONG* columns) = 0;
    virtual HRESULT GetCellCount(double cellSize, LONG* count) = 0;
    virtual HRESULT GetDefaultAnnulus(double* inner, double* outer, LONG* units) = 0;
    virtual HRESULT GetDefaultCircle(double* radius, LONG* units) = 0;
    virtual HRESULT GetDefaultRectangle(double* width, double* height, LONG* units) = 0;
    virtual HRESULT GetDefaultWedge(double* radius, double* startAngle, double* endAngle, LONG* units) = 0;
};

namespace dalk {

enum NeighborhoodShape : LONG {
    kNbrRectangle = 1,
    kNbrCircle = 2,
    kNbrAnnulus = 3,
    kNbrWedge = 4,
    kNbrIrregular = 5,
    kNbrWeight = 6,
    kNbrLowPass = 7,
    kNbrHighPass = 8,
};
enum NeighborhoodUnits : LONG { kNbrMapUnits = 1, kNbrCells = 2 };

class RasterNeighborhood : public Unknown, public IRasterNeighborhood2, public IRasterNeighborhoodPrivate {
public:
    explicit RasterNeighborhood(IUnknown* outer);

    DALK_DELEGATING_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    const wchar_t* GetClassName() override { return L"RasterNeighborhood"; }
    HRESULT GetClassID(CLSID* clsid) override;

    // IRasterNeighborhood, IRasterNeighborhood2
    HRESULT SetDefault() override;
    HRESULT SetAnnulus(double inner, double outer, LONG units) override;
    HRESULT SetCircle(double radius, LONG units) override;
    HRESULT SetIrregular(LONG rows, LONG columns, VARIANT kernel) override;
    HRESULT SetRectangle(double width, double height, LONG units) override;
    HRESULT SetWedge(double radius, double startAngle, double endAngle, LONG units) override;
    HRESULT SetWeight(LONG rows, LONG columns, VARIANT kernel) override;
    HRESULT SetHighPass() override;
    HRESULT SetLowPass() override;
    HRESULT SetIrregularFile(BSTR path) override;
    HRESULT SetWeightFile(BSTR path) override;

    // IRasterNeighborhoodPrivate
    HRESULT get_ShapeType(LONG* shape) override;
    HRESULT GetGPStringInCells(double cellSize, BSTR* text) override;
    HRESULT GetGPStringInMapUnits(double cellSize, BSTR* text) override;
    HRESULT SetFilter(LONG kind) override;
    HRESULT get_Units(LONG* units) override;
    HRESULT GetKernelName(BSTR* name) override;
    HRESULT GetLegacyStringInCells(double cellSize, BSTR* text) override;
    HRESULT GetLegacyStringInMapUnits(double cellSize, BSTR* text) override;
    HRESULT GetKernel(LONG* rows, LONG* columns, VARIANT* kernel) override;
    HRESULT ParseCellSize(double cellSize, LONG* rows, LONG* columns) override;
    HRESULT GetCellCount(double cellSize, LONG* count) override;
    HRESULT GetDefaultAnnulus(double* inner, double* outer, LONG* units) override;
    HRESULT GetDefaultCircle(double* radius, LONG* units) override;
    HRESULT GetDefaultRectangle(double* width, double* height, LONG* units) override;
    HRESULT GetDefaultWedge(double* radius, double* startAngle, double* endAngle, LONG* units) override;

private:
    // The shape's sizes as the texts give them: whole cells, or map units.
    struct Sizes {
        double a = 0, b = 0, c = 0;  // rectangle columns, rows; radius; inner, outer; radius, start, end
    };
    Sizes ShapeSizes(bool inCells, double cellSize) const;
    void StartSetter();
    // "Word<afterWord>a<between>b..." of the four sized shapes.
    std::wstring SizedShapeText(bool inCells, double cellSize, const wchar_t* afterWord, const wchar_t* between) const;
    HRESULT QueryText(bool tool, bool inCells, double cellSize, BSTR* text);
    HRESULT BuildToolText(bool inCells, double cellSize, String& text);
    HRESULT BuildLegacyText(bool inCells, double cellSize, String& text);
    HRESULT LegacyKernelPart(String& part) const;
    HRESULT ToolKernelFile(String& path);
    HRESULT WriteKernelFile(const std::wstring& contents, String& path);
    HRESULT KernelValuesText(String& fileText) const;
    // Reads the first line of the kernel file ("columns rows"); and its values when asked.
    HRESULT ReadKernelFile(LONG* columns, LONG* rows, LONG* nonZero) const;
    String KernelFileName() const;
    HRESULT CellExtent(double cellSize, LONG* rows, LONG* columns, Sizes* cells);

    LONG m_shape = kNbrRectangle;
    LONG m_units = kNbrCells;
    double m_size1 = 3.0, m_size2 = 3.0, m_size3 = 0.0;
    const double m_defaultRadius = 3.0;
    const double m_defaultInner = 1.0, m_defaultOuter = 3.0;
    const double m_defaultStart = 0.0, m_defaultEnd = 90.0;
    const double m_defaultColumns = 3.0, m_defaultRows = 3.0;
    String m_toolText;
    String m_legacyText;
    VariantHolder m_kernel;
    String m_kernelPath;
    String m_tempKernelPath;
    ComPtr<IRasterAnalysisEnvironment> m_environment;
};

}  // namespace dalk
