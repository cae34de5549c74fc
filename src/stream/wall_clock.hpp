#pragma once
// Wall-clock time in fractional seconds, injectable so that tests choose the time.

#include <functional>

namespace durid {

using wall_clock_fn = std::function<double()>;
double system_wall_clock();

} // namespace durid
