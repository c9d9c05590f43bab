// Arbitrary payloads after a valid reset: no crash, no sanitizer report, no NaN in the planes.
#include "codec/ZozuzoriBlockDecoder.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

struct Harness {
    std::unique_ptr<ZozuzoriBlockDecoder> decoder = std::make_unique<ZozuzoriBlockDecoder>(nullptr);
    std::unique_ptr<DecodeContext> base[4];

    Harness()
    {
        for (std::int32_t version = 1; version <= 3; ++version) {
            auto context = std::make_unique<DecodeContext>();
            context->free = false;
            auto packet = std::make_unique<TRP::Packet>();
            packet->version = version;
            packet->duration = 240;
            std::uint8_t wire[41] = {255, 255, 1, 144, 0};  // 400 kbit/s
            for (int c = 0; c < 2; ++c) {
                for (int k = 0; k < 16; ++k) wire[5 + 18 * c + k] = static_cast<std::uint8_t>(100 + 7 * k);
                wire[5 + 18 * c + 16] = 200;
                wire[5 + 18 * c + 17] = 100;
            }
            packet->resetInfo.extract(wire, version);
            packet->payloadBytes = 0;  // the reset itself fails to decode, the state stays seeded
            decoder->decodeResetPacket(*packet, *context);
            context->errorState = false;
            base[version] = std::move(context);
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Harness harness;
    if (size < 4) return 0;
    const std::int32_t version = 1 + data[0] % 3;
    // Each version needs its own back-end: rebuild it when the fuzzer switches.
    auto context = std::make_unique<DecodeContext>(*harness.base[version]);
    if ((version == 3) != harness.decoder->hasFloatDecoder()) {
        auto packet = std::make_unique<TRP::Packet>();
        packet->version = version;
        std::uint8_t wire[41] = {255, 255, 1, 144, 0};
        packet->resetInfo.extract(wire, version);
        harness.decoder->decodeResetPacket(*packet, *context);
        context = std::make_unique<DecodeContext>(*harness.base[version]);
    }
    auto packet = std::make_unique<TRP::Packet>();
    packet->version = version;
    packet->duration = static_cast<std::uint32_t>(data[1]) * 20;
    packet->differenceCoding = (data[2] & 1) != 0;
    packet->quadAbsent = (data[2] & 2) != 0;
    context->mono = (data[2] & 4) != 0;
    context->floatCoding[2].band = data[3] & 7;
    const std::size_t n = std::min<std::size_t>(size - 4, TRP::Packet::payloadCapacity);
    for (std::size_t i = 0; i < n; ++i) packet->payload[i] = data[4 + i];
    packet->payloadBytes = static_cast<std::uint32_t>(n);
    if (harness.decoder->decodePacket(*packet, *context)) {
        const float* planes = harness.decoder->planes();
        for (std::uint32_t p = 0; p < 5; ++p)
            for (std::uint32_t i = 0; i < harness.decoder->lastSamples(); ++i)
                if (std::isnan(planes[p * 32768 + i])) __builtin_trap();
    }
    return 0;
}
