/*
 * Computes the sine tables from which one repeating stretch of pilot, subcarrier and RDS carrier
 * can be read by index. The constructor allocates every vector at full size, so later rebuilds
 * only overwrite entries and never allocate. A rebuild restarts the read position at 0.
 */
#include "mpx/RdsCarrierTables.h"

#include <cmath>

RdsCarrierTables::RdsCarrierTables()
    : pilotCycleSteps(maxPeriod, 0)
    , pilotTable(maxPeriod, 0.0f)
    , subcarrierSinTable(maxPeriod, 0.0f)
    , subcarrierCosTable(maxPeriod, 0.0f)
    , rdsCarrierTable(maxPeriod, 0.0f)
{
    setSampleRate(192000.0f);
}

void RdsCarrierTables::setSampleRate(float rate) noexcept
{
    // The period and the bit length are whole numbers derived from the rate; a rate that is not
    // positive, or too large to count in 32 bits, has neither.
    if (!(rate > 0.0f) || !std::isfinite(rate) || rate >= 2147483648.0f)
        return;
    sampleRate = rate;
    sampleRateInverse = 1.0f / rate;
    // A change to quadrature takes effect only at the next call, where the differing phase forces
    // a rebuild.
    const float phase = quadrature ? 1.5707964f : 0.0f;
    rdsCarrierPhase = phase;
    // An unchanged key returns here, leaving tablePosition where it was.
    if (rate == tableRate && pilotHz == tablePilotHz && phase == tablePhase)
        return;
    pilotIncrement = sampleRateInverse * pilotHzFloat;
    tableRate = rate;
    tablePilotHz = pilotHz;
    tablePhase = phase;
    tablePosition = 0;

    const auto r = static_cast<std::int32_t>(rate);
    // Stays 0 unless a whole-number period that fits the vectors is found below.
    tablePeriod = 0;
    if (static_cast<float>(r) == rate && r > 0) {
        // Euclid on signed remainders, starting with pilotHz mod r.
        std::int32_t a = r;
        std::int32_t b = pilotHz % r;
        while (b != 0) {
            const std::int32_t t = a % b;
            a = b;
            b = t;
        }
        const std::int32_t g = a;
        if (g >= 1 && r / g <= maxPeriod) {
            // At 192,000 Hz the common divisor is 1,000, so 192 samples hold exactly 19 pilot
            // cycles.
            const std::int32_t p = r / g;
            tablePeriod = p;
            const double rateDouble = static_cast<double>(rate);
            // Starting at -1 makes sample 0 count as a cycle start, so the steps over a 192-sample
            // period add up to 19.
            double previous = -1.0;
            for (std::int32_t i = 0; i < p; ++i) {
                const double m = static_cast<double>(i) * pilotHzDouble / rateDouble;
                const double x = 2.0 * M_PI * m;
                pilotTable[i] = static_cast<float>(std::sin(x));
                subcarrierSinTable[i] = static_cast<float>(std::sin(2.0 * x));
                subcarrierCosTable[i] = static_cast<float>(std::cos(2.0 * x));
                rdsCarrierTable[i] = static_cast<float>(std::sin(3.0 * x + static_cast<double>(rdsCarrierPhase)));
                pilotCycleSteps[i] = static_cast<std::int32_t>(std::trunc(m) - std::trunc(previous));
                previous = m;
            }
        }
    }
    // 16 pilot cycles make one RDS bit.
    const double k = static_cast<double>(rate / pilotHzFloat * 16.0f) + 0.5;
    // At 192,000 Hz, 161.68 + 0.5 truncates to 162.
    auto samplesPerBit = static_cast<std::int32_t>(k);
    if (samplesPerBit < 1)
        samplesPerBit = 1;
    for (int j = 0; j < 512; ++j)
        bitShapeTable[j]
            = std::sin(2.0f * static_cast<float>(M_PI) * static_cast<float>(j) / static_cast<float>(samplesPerBit));
}
