#pragma once

#include <atomic>
#include <cstdint>

// What happened to the datagrams of one receiver, counted where it happens so that the status
// pages and the tests can see every drop without parsing log lines. Written by the socket and
// processing threads, read anywhere.
struct ReceptionCounters {
    using Counter = std::atomic<std::uint64_t>;

    // Socket thread.
    Counter datagrams{0}; // datagrams read into a slot with at least one byte
    Counter oversizeDatagrams{0}; // longer than a slot (2,048 bytes): dropped
    Counter emptyDatagrams{0}; // 0 bytes: dropped
    Counter receiveErrors{0}; // failed reads, oversize included
    Counter slotOverruns{0}; // "UDP packets not processed in time - buffer full"

    // Protection.
    Counter decryptionFailures{0}; // verified with neither key
    Counter droppedWithoutKey{0}; // protection on, no key loaded
    Counter secondKeyVerified{0}; // datagrams that verified with the second key only
    Counter secondKeyPromotions{0};

    // Not readable here: not shaped like a stream packet, or from a sender most of whose datagrams
    // are not (a protected stream without its key, anything else sent to the port).
    Counter unreadableDatagrams{0};

    // Dispatch and acceptance.
    Counter otherPortDrops{0}; // not from the listening port, no switch
    Counter portSwitches{0};
    Counter invalidHeaders{0}; // too short, truncated or framing beyond the datagram
    Counter newerVersions{0}; // data packets of a version above 3
    Counter invalidRecoveryHeaders{0};
    Counter recoveryOutOfRange{0};
    Counter recoveryPackets{0}; // handed to the recovery layer
    Counter outOfRangeDrops{0};
    Counter duplicates{0};
    Counter latePackets{0};
    Counter acceptedPackets{0}; // handed to the receiver (received and restored)
    Counter recoveredPackets{0}; // of those, restored from recovery rows
    Counter rangeMoves{0};
    Counter senderRestarts{0}; // restarted senders followed to their new timeline
    Counter damagedPackets{0}; // accepted by their header, but their data could not be decoded
    Counter registryFull{0};

    // Packets that neither came nor were rebuilt by the time the output passed their place, in
    // packets of the nominal length.
    Counter lostPackets{0};
    // Stream time a restarted sender jumped over (never sent, so not lost), in packets of the
    // nominal length.
    Counter restartSkippedPackets{0};

    // Log lines about bad wire input left out because of the rate limit.
    Counter suppressedLogLines{0};
};
