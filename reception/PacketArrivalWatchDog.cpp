/*
 * Reports a missing stream on two levels: the status sink hears of it at each firing, while the
 * log line and marker event come once per loss. streamPresent is the latch between them, cleared
 * here and set again when a packet is accepted.
 */
#include "reception/PacketArrivalWatchDog.h"

#include "foundation/InstanceConfig.h"
#include "foundation/ZozuzoriStatus.h"
#include "reception/StreamMarkerEvents.h"

PacketArrivalWatchDog::PacketArrivalWatchDog(
    ZozuzoriInstanceConfig& config, const ReceptionSettings& settings, std::function<void(std::int64_t)> onTick)
    : Timer(periodSeconds, settings, std::move(onTick))
    , config_(config)
    , markerEvents_(settings.markerEvents)
{
    // Started last, since the thread may call fire, which uses the members initialised above.
    startThread();
}

PacketArrivalWatchDog::~PacketArrivalWatchDog()
{
    // Stopped here rather than left to the base, whose destructor runs when these members are
    // already gone.
    stopThread();
}

void PacketArrivalWatchDog::fire()
{
    if (auto sink = config_.statusSink())
        sink->onNoPackets(elapsedSeconds());
    if (!streamPresent.load() || !receiving.load())
        return;
    StreamMarkerEvents* events = markerEvents_.load();
    if (events != nullptr && events->enabled(StreamMarkerEvents::noStreamEvent)
        && !events->post(StreamMarkerEvents::noStreamEvent))
        config_.logger.log(ZozuzoriLogger::LOG_ERROR, "Notification execution skipped: too many notifications");
    config_.logger.log(ZozuzoriLogger::LOG_WARNING, "No packets in timestamp range received for at least {} seconds!",
        lossReportSeconds);
    // firstPacketPending stays: the first stream after a start is the stream's start, however
    // long it was waited for, not its return.
    streamPresent.store(false);
}
