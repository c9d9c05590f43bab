#pragma once

#include <cstdint>
#include <vector>

// The encoder's carrier and bit-shape tables for one output sample rate: one exact period of
// the 19 kHz pilot, the 38 kHz subcarrier (sine and cosine) and the 57 kHz RDS carrier, the
// pilot cycles begun at each sample, and one sine cycle spread over an RDS bit. Built for
// 192,000 Hz at construction and rebuilt when the output rate changes.
class RdsCarrierTables {
public:
    static constexpr std::int32_t maxPeriod = 192000;

    RdsCarrierTables();
    RdsCarrierTables(const RdsCarrierTables&) = delete;
    RdsCarrierTables& operator=(const RdsCarrierTables&) = delete;

    // Adapts to `rate` (Hz). Rebuilds the tables when the rate, the pilot frequency or the RDS
    // carrier phase differs from what they were built for; a rate that is not a whole number of
    // hertz, or whose period would exceed 192,000 samples, leaves the carrier tables invalid
    // (tablePeriod 0). A rate that is not above 0 (or not finite) is refused and changes nothing.
    void setSampleRate(float rate) noexcept;

    float sampleRate = 192000.0f;
    float sampleRateInverse = 1.0f / 192000.0f;
    float tableRate = -1.0f;
    std::int32_t tablePilotHz = -1;
    float tablePhase = -1.0f;
    float pilotIncrement = 0.0f; // pilot cycles per sample
    std::int32_t tablePeriod = 0; // valid entries per carrier table; 0 = none
    std::int32_t tablePosition = 0;
    std::vector<std::int32_t> pilotCycleSteps; // pilot cycles that begin at each sample of the period
    std::vector<float> pilotTable; // sin(x), x = 2 pi x pilot cycles elapsed
    std::vector<float> subcarrierSinTable; // sin(2x)
    std::vector<float> subcarrierCosTable; // cos(2x)
    std::vector<float> rdsCarrierTable; // sin(3x + rdsCarrierPhase)
    float bitShapeTable[512] = {}; // sin(2 pi j / K), K samples per RDS bit rounded
    bool quadrature = false; // 57 kHz carrier in quadrature with the third pilot harmonic
    float rdsCarrierPhase = 0.0f;
    std::int32_t pilotHz = 19000;
    float pilotHzFloat = 19000.0f;
    double pilotHzDouble = 19000.0;
};
