// Feeds arbitrary datagrams through the receiving path: protection check, dispatch, header
// parsing, body framing and acceptance, with the receiver's positions following the stream.

#include "reception/TRPReceiver.h"
#include "reception/TrpHeader.h"

#include "foundation/InstanceConfig.h"
#include "tests/reception/StubReceiver.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

struct Harness {
    Harness()
    {
        texts.setKeyText(1, "000102030405060708090a0b0c0d0e0f");
        texts.setKeyText(2, "f0e1d2c3b4a5968778695a4b3c2d1e0f");
        ReceptionSettings settings;
        settings.clock = [this] { return now; };
        settings.timerTick = std::chrono::hours(1);
        receiver = std::make_unique<zoztest::StubReceiver>(config, texts, settings);
        receiver->followStream = true;
    }

    std::int64_t now = 1'000'000'000'000;
    ZozuzoriInstanceConfig config;
    StreamKeyTexts texts;
    std::unique_ptr<zoztest::StubReceiver> receiver;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Harness harness;
    if (size == 0)
        return 0;
    // First byte: protection, port, priority, buffered output, clock step.
    const std::uint8_t mode = data[0];
    harness.texts.protectionEnabled = (mode & 1) != 0;
    harness.receiver->buffered = (mode & 8) != 0;
    harness.now += static_cast<std::int64_t>(mode >> 4) * 500'000'000;

    std::array<std::uint8_t, 2048> slot{};
    const std::size_t length = std::min(size - 1, slot.size());
    std::memcpy(slot.data(), data + 1, length);
    const std::size_t verified = harness.receiver->decryptor().decryptAndVerify(std::span(slot.data(), length));
    if (verified == 0)
        return 0;
    // The shape check the processing thread makes before the dispatch.
    [[maybe_unused]] const bool shaped
        = TRP::looksLikeStreamPacket(std::span<const std::uint8_t>(slot.data(), verified));
    std::int64_t arrival = harness.now;
    const std::int32_t port = (mode & 2) ? 8854 : 8855;
    harness.receiver->onDatagram(std::span<const std::uint8_t>(slot.data(), verified), arrival, port, (mode & 4) != 0);
    // The same bytes as a packet restored by the recovery layer.
    TRP::Header header;
    harness.receiver->acceptPacket(std::span<const std::uint8_t>(slot.data(), verified), true, arrival, header, port);
    return 0;
}
