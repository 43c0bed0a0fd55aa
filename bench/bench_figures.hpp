#pragma once
// The figures every benchmark prints: elapsed milliseconds, medians and percentiles of samples.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <vector>

namespace kestrova::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The middle sample (the upper one of an even count); 0 without samples.
inline double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The sample at fraction `p` (0…1) of the sorted samples, rounded up; 0 without samples.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size() - 1)))];
}

// The median time of `runs` calls of `call`, in milliseconds.
template <class Call>
double timed(int runs, Call&& call) {
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
        const auto started = Clock::now();
        call();
        samples.push_back(ms_since(started));
    }
    return median(samples);
}

}  // namespace kestrova::bench
