#pragma once

#include "foundation/InstanceConfig.h"
#include "mpx/MPXModulator.h"
#include "mpx/MpxOutputBuffer.h"
#include "mpx/MpxOutputStep.h"
#include "mpx/MpxSettings.h"
#include "mpx/RdsRegenerator.h"
#include "tests/mpx/MpxTestSupport.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace mpxtest {

// The MPX rebuilding chain as the receiver's output thread drives it, fed by a synthetic sender:
// decoded planes as the block decoder delivers them at the output rate, the sender's pilot phase
// (16 bits, as carried), RDS bits at exactly 1,187.5 bit/s with their edge information.
struct Chain {
    explicit Chain(const char* configuration = "")
        : config(configuration)
        , rate(config.sampleRate)
        , m1024(make<MPXModulator<1'024>>(&config, &settings))
        , m8192(make<MPXModulator<8'192>>(&config, &settings))
        , regenerator(make<RdsRegenerator>(&config, &settings, static_cast<float>(rate)))
        , buffer(std::make_unique<MpxOutputBuffer>(&config, &settings))
        , step(make<MpxOutputStep>(&config, &settings, *m1024, *m8192, *regenerator, *buffer))
        , rds(rate, 321.0, 11)
        , planes(5 * planeStride, 0.0f)
    {
        // A ring long enough that nothing the tests send wraps, and no reader: no level control.
        settings.bufferSeconds = 14.0f;
        buffer->levelControl = false;
    }

    // The sender's pilot phase (cycles) at stream position p.
    double senderPhase(std::uint64_t p) const
    {
        return std::fmod(senderStart + static_cast<double>(p) * 19'000.0 / rate, 1.0);
    }

    // One decoded block of `count` samples at stream position `ts`.
    void send(std::uint64_t ts, std::uint32_t count, float level = 1.0f, bool pilotOn = true)
    {
        for (int c = 0; c < 3; ++c) {
            const auto& signal = codec[c];
            float* plane = planes.data() + c * planeStride;
            if (signal)
                decoderPlane(plane, ts, count, rate, [&](double t) { return signal(t / codecRate); });
            else
                std::fill_n(plane, count, 0.0f);
        }
        DecodedBlockRecord block;
        block.timestamp = ts;
        block.sampleCount = count;
        block.endTimestamp = (ts + count) & 0xffff'ffffu;
        block.pilotPhase = static_cast<float>(std::floor(senderPhase(block.endTimestamp) * 65'535.0 + 0.5)) / 65'535.0f;
        block.pilotEnabled = pilotOn;
        block.rdsBits = rds.block(static_cast<double>(ts), static_cast<double>(ts + count));
        block.rdsGain = rdsGain;
        block.level = level;
        step->outputBlock(block, planes.data());
    }

    // A run of blocks of the nominal packet length from `ts`; returns the position after them.
    std::uint64_t stream(std::uint64_t ts, double seconds, float level = 1.0f)
    {
        const std::uint32_t packet = config.packetSamples;
        const auto blocks = static_cast<std::uint64_t>(seconds * rate / packet);
        for (std::uint64_t b = 0; b < blocks; ++b, ts += packet)
            send(ts, packet, level);
        return ts;
    }

    // The output buffer's samples for stream positions [from, from + count), found back from the
    // last entry written (the ring runs on without a break while the stream does, also across the
    // 32-bit wrap of the positions); false when any of them is missing.
    bool read(std::uint64_t from, std::uint32_t count, std::vector<float>& mpx, std::vector<float>& phase) const
    {
        mpx.resize(count);
        phase.resize(count);
        const std::uint32_t m = buffer->ringLength();
        const std::uint32_t lastIndex = (buffer->lastWritePosition() + m - 1) % m;
        const std::uint64_t lastStamp = buffer->entry(lastIndex).stamp;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t p = (from + i) & 0xffff'ffffu;
            const std::uint64_t back = (lastStamp - p) & 0xffff'ffffu;
            const auto e = buffer->entry(static_cast<std::uint32_t>((lastIndex + std::uint64_t{m} - back % m) % m));
            if (e.stamp != p)
                return false;
            mpx[i] = e.mpx;
            phase[i] = e.pilotPhase;
        }
        return true;
    }

    ZozuzoriInstanceConfig config;
    MpxSettings settings;
    std::uint32_t rate;
    std::unique_ptr<MPXModulator<1'024>> m1024;
    std::unique_ptr<MPXModulator<8'192>> m8192;
    std::unique_ptr<RdsRegenerator> regenerator;
    std::unique_ptr<MpxOutputBuffer> buffer;
    std::unique_ptr<MpxOutputStep> step;
    RdsBitStream rds;
    std::function<double(double)> codec[3]; // left, right, quadrature component: seconds -> value
    double senderStart = 0.37;
    float rdsGain = 0.05f;
    std::vector<float> planes;
};

} // namespace mpxtest
