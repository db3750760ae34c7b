// The analysis environment the zonal read tests run under: a parallel factor and, when
// given, a mask dataset. Shared by the tests of this folder.
#pragma once

#include "platform/host/host.h"

#include <gtest/gtest.h>

inline ComPtr<IRasterAnalysisEnvironment> ZonalTestEnvironment(LONG workers, IUnknown* mask) {
    ComPtr<IRasterAnalysisEnvironment> env = dalk::host::CreateEnvironment();
    ComPtr<IRasterAnalysisSettings> settings;
    EXPECT_EQ(QueryTo(env.Get(), settings.GetAddressOf()), S_OK);
    if (settings) settings->put_ParallelFactor(workers);
    if (mask) {
        ComPtr<IGeoDataset> geo;
        EXPECT_EQ(QueryTo(mask, geo.GetAddressOf()), S_OK);
        env->putref_Mask(geo.Get());
    }
    return env;
}
