// What the grid object and the band hand to krigeCC and make of its answer: the search
// radius read from the radius object's text, the legacy model and drift order of a
// semivariogram type (and back), and the numbered message of each failure code.
#pragma once

#include "platform/com/com.h"
#include "platform/host/semivariogram.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace dalk::analysis {

// kind 1: "SAMPLE" (a count of nearest points, then a maximum distance); 2: otherwise
// ("RADIUS": a distance, then a minimum count).
struct KrigingRadius {
    int32_t kind = 2;
    double values[2] = {0.0, 0.0};
};

// "KEYWORD, first, second" with the keyword compared exactly; "#" or an absent number is 0.
KrigingRadius ParseRadiusText(std::wstring_view text);

// Semivariogram types 2 to 8: models 1 to 5 ordinary, then model 5 with drift order 1 and 2.
bool ModelOfType(LONG type, int32_t& model, int32_t& order);
// The type of a model and order; 0 for none.
LONG TypeOfModel(int32_t model, int32_t order);

// The numbered message of a negative krigeCC code, posted with clsid; the points' and the
// output's names go into the messages that name them. E_FAIL for a code of no message.
HRESULT PostKrigingFailure(int32_t code, const CLSID& clsid, const std::wstring& points, const std::wstring& output);

// One call of krigeCC as both objects make it: names as the engine reads them (paths or
// symbols), the type already checked (ModelOfType), the window (1, 1, 0, 0: the points' own).
struct KrigingCall {
    std::wstring points, second, output, variance, field;
    LONG type = 0;
    KrigingRadius radius;
    double cellSize = 0.0;
    double extent[4] = {1.0, 1.0, 0.0, 0.0};
    CLSID clsid{};
};

// Reads the parameters the caller's semivariogram object gives (when it is of the type asked
// for and all three read) and its distance, runs krigeCC, posts the message of a failure and
// writes the parameters used (given or fitted) and the lag back into the object. Without an
// object nothing is read or written; an object that gave nothing is left as it was.
HRESULT RunKriging(const KrigingCall& call, ISemivariogram* semivariogram);

}  // namespace dalk::analysis
