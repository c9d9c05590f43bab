#pragma once

// The click band of the tests: the one the feed judges measure recordings by.
#include "tools/feedcheck/ClickBand.h"

namespace zoztest {

using zoztools::largestBandRms;
using zoztools::largestBandSample;

} // namespace zoztest
