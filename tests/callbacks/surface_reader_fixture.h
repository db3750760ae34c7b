// Fixtures of the surface-reader tests: a scratch unit whose records are decoded back from
// its file, feature symbols over small in-memory feature classes, the thread's callback
// manager through its feature interface, and a cancelled tracker on the thread's progressor.
#pragma once

#include "callbacks/surface_readers.h"
#include "callbacks/vu_feature_io_callbacks.h"
#include "engine/vu_progressor.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "platform/host/clsids.h"
#include "platform/host/message_channel.h"
#include "platform/host/progress.h"
#include "platform/legacy/lumbro/lumbro.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "tests/callbacks/thread_objects.h"
#include "tests/support/table_literal.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace dalk::surfacetest {

// A unit of the scratch-record writer; its bytes read back from the file.
class ScratchUnit {
public:
    ScratchUnit() : m_unit(vopenC()) { EXPECT_GE(m_unit, 0); }
    ~ScratchUnit() { vcloseC(m_unit); }
    ScratchUnit(const ScratchUnit&) = delete;
    ScratchUnit& operator=(const ScratchUnit&) = delete;
    LONG* Unit() { return &m_unit; }
    std::vector<uint8_t> Bytes() const {
        char path[1024];
        EXPECT_GT(vpathC(m_unit, path, sizeof path), 0);
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

private:
    LONG m_unit;
};

// Reads packed fields in order from a unit's bytes.
class Records {
public:
    explicit Records(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    template <class T>
    T Next() {
        T value{};
        EXPECT_LE(m_at + sizeof(T), m_bytes.size()) << "record stream ends early";
        if (m_at + sizeof(T) > m_bytes.size()) return value;
        std::memcpy(&value, m_bytes.data() + m_at, sizeof(T));
        m_at += sizeof(T);
        return value;
    }
    bool AtEnd() const { return m_at == m_bytes.size(); }
    size_t Size() const { return m_bytes.size(); }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_at = 0;
};

struct PointRecord {
    double dx, dy;
    float z;
    bool operator==(const PointRecord& o) const { return dx == o.dx && dy == o.dy && z == o.z; }
};
inline std::ostream& operator<<(std::ostream& out, const PointRecord& p) {
    return out << "(" << p.dx << ", " << p.dy << ", " << p.z << ")";
}

inline std::vector<PointRecord> PointRecords(const std::vector<uint8_t>& bytes) {
    Records records(bytes);
    std::vector<PointRecord> points;
    EXPECT_EQ(bytes.size() % 20, 0u);
    while (!records.AtEnd() && records.Size() % 20 == 0) {
        PointRecord p{};
        p.dx = records.Next<double>();
        p.dy = records.Next<double>();
        p.z = records.Next<float>();
        points.push_back(p);
    }
    return points;
}

// One line of vertex offsets as written after a header.
struct Line {
    int32_t header2 = 0;  // the second header field (a height's bits, a run or ring number), when there is one
    std::vector<std::array<double, 2>> vertices;
};

// Lines of header (1 or 2 words) plus vertex records.
inline std::vector<Line> LineRecords(const std::vector<uint8_t>& bytes, bool twoWordHeader) {
    Records records(bytes);
    std::vector<Line> lines;
    while (!records.AtEnd()) {
        Line line;
        const int32_t count = records.Next<int32_t>();
        if (twoWordHeader) line.header2 = records.Next<int32_t>();
        for (int32_t i = 0; i < count && !records.AtEnd(); ++i) {
            const double dx = records.Next<double>();
            const double dy = records.Next<double>();
            line.vertices.push_back({dx, dy});
        }
        EXPECT_EQ(static_cast<int32_t>(line.vertices.size()), count);
        lines.push_back(std::move(line));
    }
    return lines;
}

class SurfaceReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        readers = Thread<IVUFeatureIOCallbacks>(kClsidVUCallbackManager);
        symbols = Thread<IVUSymbolTable>(kClsidVUSymbolTable);
        features = Thread<IVUFeatureSymbolTable>(kClsidVUSymbolTable);
        ASSERT_TRUE(readers && symbols && features);
        store = test::NewMemoryStore();
        host::ClearThreadMessages();
    }
    void TearDown() override {
        surface::RecordStream::SetInitialTotal(100);
        if (ComPtr<IVUProgressor> progressor = Thread<IVUProgressor>(kClsidVUProgressor))
            progressor->putref_TrackCancel(nullptr);
        if (symbols) symbols->Clear();
        readers = nullptr;
        features = nullptr;
        symbols = nullptr;
    }
    // A feature symbol over a new class of the literal (see table_literal.h).
    BString AddSymbol(LONG shapeType, const std::string& literal, const wchar_t* valueField = L"") {
        const std::string name = "fc" + std::to_string(++m_classes);
        ComPtr<IFeatureClass> featureClass = test::MakeFeatureClass(shapeType, literal, store.Get(), name);
        EXPECT_TRUE(featureClass);
        BString symbol;
        EXPECT_EQ(S_OK, features->AddFeatureClass(featureClass.Get(), featureClass.Get(), BString(valueField), &symbol));
        return symbol;
    }
    // The thread's progressor answers every later step with a cancel.
    void CancelSteps() {
        ComPtr<ITrackCancel> tracker;
        ASSERT_EQ(S_OK, YbCreateInstance(host::CLSID_TrackCancel, &tracker));
        tracker->Cancel();
        ComPtr<IVUProgressor> progressor = Thread<IVUProgressor>(kClsidVUProgressor);
        ASSERT_TRUE(progressor);
        progressor->putref_TrackCancel(tracker.Get());
    }

    ComPtr<IVUFeatureIOCallbacks> readers;
    ComPtr<IVUSymbolTable> symbols;
    ComPtr<IVUFeatureSymbolTable> features;
    ComPtr<IWorkspace> store;

private:
    int m_classes = 0;
};

}  // namespace dalk::surfacetest
