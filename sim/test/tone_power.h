// The power of one frequency in a block of 8 kHz samples (Goertzel), in dB relative to a
// full-scale sine: the audio checks of the DSP model's tests measure tones by it.
#ifndef VEXA_SIM_TEST_TONE_POWER_H
#define VEXA_SIM_TEST_TONE_POWER_H

#include <cmath>
#include <cstdint>
#include <vector>

namespace simtest {

inline double powerDb(const std::vector<int16_t>& x, double hz)
{
    const double pi = 3.14159265358979323846;
    double k = 2 * std::cos(2 * pi * hz / 8000), s1 = 0, s2 = 0;
    for (int16_t v : x) {
        double s = v + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    double n = x.empty() ? 1 : (double)x.size();
    return 10 * std::log10((s1 * s1 + s2 * s2 - k * s1 * s2) / (n * n / 4) / (32767.0 * 32767.0) + 1e-12);
}

} // namespace simtest

#endif
