#pragma once

#include "reception/Timer.h"

#include <atomic>
#include <cstdint>

class ZozuzoriInstanceConfig;

// The receiver's packet-arrival watchdog: a 5-second Timer that packet acceptance restarts for
// every packet it hands on. Once 5 seconds pass without one, every check tells the status sink
// how long the stream has been missing; once per loss, while the receiver runs, it also logs the
// loss and sends the "no stream" marker event.
class PacketArrivalWatchDog : public Timer {
public:
    // Where the stream-state marker events go (null: nowhere); the watchdog's thread may be
    // running.
    void setMarkerEvents(StreamMarkerEvents* events) noexcept { markerEvents_.store(events); }
    static constexpr std::int32_t periodSeconds = 5;

    PacketArrivalWatchDog(ZozuzoriInstanceConfig& config, const ReceptionSettings& settings,
        std::function<void(std::int64_t)> onTick = {});
    ~PacketArrivalWatchDog() override;

    // Cleared by a loss report; set again by acceptance for every accepted packet.
    std::atomic<bool> streamPresent{true};
    // Set at construction and by each start of the receiver, cleared by the first accepted packet
    // ("Receiving packets."): that packet is the stream's start, also after a reported wait.
    std::atomic<bool> firstPacketPending{true};
    // Set while the receiver runs; loss and return are reported only then.
    std::atomic<bool> receiving{false};
    std::int32_t lossReportSeconds = periodSeconds;
    // Datagrams on the listening port since the last accepted packet.
    std::atomic<std::int32_t> uselessPackets{0};

protected:
    void fire() override;

private:
    ZozuzoriInstanceConfig& config_;
    std::atomic<StreamMarkerEvents*> markerEvents_; // set at construction or by setMarkerEvents
};
