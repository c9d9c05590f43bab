#include "reception/RedundancyManager.h"

#include "codec/Timestamp.h"
#include "foundation/InstanceConfig.h"
#include "reception/TrpHeader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

using ZozuzoriLogger::LOG_CRITICAL;
using ZozuzoriLogger::LOG_ERROR;
using ZozuzoriLogger::LOG_INFO;
using ZozuzoriLogger::LOG_TRACE;
using ZozuzoriLogger::LOG_WARNING;

namespace {

constexpr std::uint64_t wrap = 1ull << 32;
constexpr std::int32_t statusBitstreamError = 2;
constexpr std::int32_t statusWarning = 1;

// Brings a normal packet's stored copy to L bytes: zeros, then the number of added bytes
// big-endian in the last one or two bytes, with that count's width in byte 1 bits 3-2.
void padRow(std::uint8_t* row, std::uint32_t length, std::uint32_t blockLength) noexcept
{
    if (length >= blockLength || length < 2)
        return;
    const std::uint32_t added = blockLength - length;
    const std::uint32_t width = added < 256 ? 1 : 2;
    row[1] = static_cast<std::uint8_t>((row[1] & ~0x0cu) | (width << 2));
    std::memset(row + length, 0, added);
    if (width == 1) {
        row[blockLength - 1] = static_cast<std::uint8_t>(added);
    } else {
        row[blockLength - 2] = static_cast<std::uint8_t>(added >> 8);
        row[blockLength - 1] = static_cast<std::uint8_t>(added & 0xff);
    }
}

} // namespace

void RedundancyBlockDecoder::reset() noexcept
{
    isFree = true;
    start = end = 0;
    blockLength = 0;
    k = m = 0;
    packetDuration = 0;
    normalCount = recoveryCount = 0;
    port = -1;
    recovered = false;
    settled = checked = false;
    disagreementReported = contradicted = codeNoted = awaitsCode = false;
    rowDuration = 0;
    agreeingRows = refusedRows = 0;
    adoptPending = hasRival = passed = false;
    rival = Geometry{};
    rivalRow = rivalSlot = -1;
    for (auto& r : rows)
        r = RowSlot{};
}

bool RedundancyBlockDecoder::holds(std::uint64_t t) const noexcept
{
    if (end >= wrap)
        return t >= start || t <= end - wrap;
    if (start <= end)
        return start <= t && t <= end;
    return t >= start || t <= end;
}

void RedundancyManager::PacketStore::init()
{
    slots.assign(slotCount, PacketSlot{});
    payload = platform::ZeroPages<std::uint8_t>(slotCount * slotBytes);
    if (!payload)
        throw std::bad_alloc();
    free.clear();
    free.reserve(slotCount);
    for (std::size_t i = slotCount; i-- > 0;) {
        slots[i].data = payload.get() + i * slotBytes;
        free.push_back(static_cast<std::int32_t>(i));
    }
    index.clear();
    index.reserve(slotCount);
}

std::int32_t RedundancyManager::PacketStore::take(std::uint64_t timestamp) noexcept
{
    const std::int32_t slot = free.back();
    free.pop_back();
    const auto at = std::upper_bound(
        index.begin(), index.end(), timestamp, [](std::uint64_t t, const Entry& e) { return t < e.timestamp; });
    index.insert(at, Entry{timestamp, slot}); // within the reserved capacity: no allocation
    return slot;
}

void RedundancyManager::PacketStore::eraseIndex(std::int32_t slot) noexcept
{
    const std::uint64_t t = slots[static_cast<std::size_t>(slot)].timestamp;
    auto it = std::lower_bound(
        index.begin(), index.end(), t, [](const Entry& e, std::uint64_t v) { return e.timestamp < v; });
    for (; it != index.end() && it->timestamp == t; ++it)
        if (it->slot == slot) {
            index.erase(it);
            return;
        }
}

void RedundancyManager::PacketStore::release(std::int32_t slot) noexcept
{
    eraseIndex(slot);
    PacketSlot& s = slots[static_cast<std::size_t>(slot)];
    std::memset(s.data, 0, slotBytes);
    s.state = 2;
    s.length = 0;
    s.timestamp = s.duration = 0;
    s.port = 0;
    free.push_back(slot);
}

RedundancyManager::RedundancyManager(ZozuzoriInstanceConfig& config, PacketCallback callback,
    std::function<std::int64_t()> clock, std::uint32_t outputSampleRate_hz, DamageCallback damaged, PacketCheck check)
    : config_(config)
    , callback_(std::move(callback))
    , damaged_(std::move(damaged))
    , clock_(std::move(clock))
    , outputSampleRate_(outputSampleRate_hz)
    , rowCheck_(slotBytes, std::move(check))
    , blocks_(blockCount)
    , rebuilt_(new std::uint8_t[ErasureCode::maxRows * slotBytes])
{
    freeBlocks_.reserve(blockCount);
    for (std::size_t i = blockCount; i-- > 0;)
        freeBlocks_.push_back(&blocks_[i]);
    blockMap_.reserve(blockCount);
    rowSlots_.init();
    heldPackets_.init();
    rebuiltLengths_.reserve(ErasureCode::maxRows);
}

RedundancyManager::~RedundancyManager() = default;

void RedundancyManager::bitstreamError() noexcept
{
    config_.statusMessages.post(statusBitstreamError, "Bitstream error - decoding failed. Check the log for details");
}

void RedundancyManager::addNormalPacket(
    std::span<const std::uint8_t> bytes, std::int32_t port, const TRP::Header& header) noexcept
{
    if (bytes.size() < 2 || bytes.size() > slotBytes)
        return;
    if (rowSlots_.free.empty()) {
        report(LOG_CRITICAL, "No space left to store packets for recovery");
        return;
    }
    if (((bytes[1] >> 2) & 3u) != 0) {
        report(LOG_ERROR, "Invalid packet - padding expected to be zero. Skipping packet...");
        return;
    }
    // A block that one row vouches for waits with its rebuild until the stream went past its end
    // (a data packet beyond it arrived after the row): by then its other rows had their chance
    // to disagree.
    for (const BlockEntry& entry : blockMap_) {
        RedundancyBlockDecoder& block = *entry.block;
        if (block.isFree || block.passed || block.port != port)
            continue;
        const std::uint64_t beyond = (header.timestamp - block.end) & 0xffff'ffffu;
        if (beyond != 0 && beyond < (1ull << 31)) {
            block.passed = true;
            recoverBlock(block);
        }
    }
    // Blocks of one stream do not overlap. Where a damaged row stretched a block over others or
    // put one in the middle of another, the packet goes to the block that starts nearest before
    // it among those whose rows could hold it.
    const auto length = static_cast<std::uint32_t>(bytes.size());
    RedundancyBlockDecoder* owner = nullptr;
    std::uint64_t nearest = 0;
    bool ownerFits = false;
    for (const BlockEntry& entry : blockMap_) {
        RedundancyBlockDecoder& block = *entry.block;
        if (block.isFree || block.port != port || !block.holds(header.timestamp))
            continue;
        const std::uint64_t from = (header.timestamp - block.start) & 0xffff'ffffu;
        const bool fitting = RowMembership::fits(
            block.start, RowMembership::present(block), header.timestamp, header.duration, length);
        if (owner == nullptr || (fitting && !ownerFits) || (fitting == ownerFits && from < nearest)) {
            owner = &block;
            nearest = from;
            ownerFits = fitting;
        }
    }
    if (owner == nullptr) {
        holdPacket(header.timestamp, header.duration, bytes, port);
        handOverRebuilt();
        return;
    }
    RedundancyBlockDecoder& block = *owner;
    if (!block.recovered && !ownerFits) {
        // A data packet the block's rows cannot hold tells which of two disagreeing rows is
        // damaged; one that outgrows a block only one row vouches for unseats that row. Until
        // then the packet is held for the block that will hold it.
        if (block.hasRival
            && RowMembership::fits(block.start, block.rival, header.timestamp, header.duration, length)) {
            switchToRival(block);
            adoptHeld(block);
        } else if (block.agreeingRows < 2) {
            if (!block.hasRival && length > block.blockLength) {
                unfileRows(block);
                block.reset();
            }
            holdPacket(header.timestamp, header.duration, bytes, port);
            readoptUnfiled(port);
            handOverRebuilt();
            return;
        }
    }
    if (fileNormalPacket(header.timestamp, header.duration, bytes, port, block))
        recoverBlock(block);
    readoptUnfiled(port);
    handOverRebuilt();
}

void RedundancyManager::holdPacket(
    std::uint64_t timestamp, std::uint64_t duration, std::span<const std::uint8_t> bytes, std::int32_t port) noexcept
{
    if (heldPackets_.free.empty()) {
        report(LOG_ERROR, "Failed to store normal packet in redundancy decoder - no space left");
        return;
    }
    const std::int32_t slot = heldPackets_.take(timestamp);
    PacketSlot& s = heldPackets_.slots[static_cast<std::size_t>(slot)];
    s.state = 1;
    s.timestamp = timestamp;
    s.duration = duration;
    s.length = static_cast<std::uint32_t>(bytes.size());
    s.port = port;
    std::memcpy(s.data, bytes.data(), bytes.size());
    s.data[1] &= static_cast<std::uint8_t>(~0x0cu); // a filed copy carried its row padding here
}

void RedundancyManager::adoptHeld(RedundancyBlockDecoder& block) noexcept
{
    block.adoptPending = false;
    // The walk erases as it goes.
    for (std::size_t i = 0; i < heldPackets_.index.size();) {
        const std::int32_t slot = heldPackets_.index[i].slot;
        PacketSlot& s = heldPackets_.slots[static_cast<std::size_t>(slot)];
        if (s.port != block.port || !block.holds(s.timestamp)) {
            ++i;
            continue;
        }
        // One the block's rows cannot hold stays held: a row that disagreed may yet prove right.
        if (fileNormalPacket(s.timestamp, s.duration, {s.data, s.length}, s.port, block))
            heldPackets_.release(slot); // erases index entry i
        else
            ++i;
    }
}

void RedundancyManager::addRecoveryPacket(
    std::span<const std::uint8_t> bytes, const TRP::RecoveryHeader& header, std::int32_t port) noexcept
{
    if (rowSlots_.free.empty()) {
        report(LOG_CRITICAL, "No space left to store packets for recovery");
        return;
    }
    if (header.headerLength <= 0 || bytes.size() < static_cast<std::size_t>(header.headerLength))
        return;
    const auto payload = bytes.subspan(static_cast<std::size_t>(header.headerLength));
    const std::uint64_t last = header.timestamp + static_cast<std::uint64_t>(header.k) * header.duration - 1;

    for (const BlockEntry& entry : blockMap_)
        if (entry.start == header.timestamp && entry.block->port == port) {
            addRecoveryToBlock(payload, header, last, port, *entry.block);
            handOverRebuilt();
            return;
        }
    // An unconfigured block with this start (its first recovery packet was refused) is taken
    // up by a later packet of the same start whatever the port, through obtainContext.
    RedundancyBlockDecoder* block = obtainContext(header.timestamp);
    if (block == nullptr) {
        report(LOG_CRITICAL, "Failed to obtain a free redundancy context");
        return;
    }
    addRecoveryToBlock(payload, header, last, port, *block);
    handOverRebuilt();
}

void RedundancyManager::addRecoveryToBlock(std::span<const std::uint8_t> payload, const TRP::RecoveryHeader& header,
    std::uint64_t last, std::int32_t port, RedundancyBlockDecoder& block) noexcept
{
    if (rowSlots_.free.empty())
        return;
    // The row is stored before it is judged: settling a disagreement may free other slots.
    const std::int32_t slot = rowSlots_.take(header.timestamp);
    PacketSlot& s = rowSlots_.slots[static_cast<std::size_t>(slot)];
    s.state = 0;
    s.timestamp = header.timestamp;
    s.length = static_cast<std::uint32_t>(payload.size());
    s.port = port;
    std::memcpy(s.data, payload.data(), std::min(payload.size(), slotBytes)); // longer ones are refused
    const RowVerdict verdict
        = acceptRecoveryRow(header, last, s.data, static_cast<std::uint32_t>(payload.size()), port, block);
    if (verdict == RowVerdict::refused) {
        rowSlots_.release(slot);
        refusedRecoveryRows.fetch_add(1, std::memory_order_relaxed);
        config_.logger.log(LOG_TRACE, "Rejected redundancy packet {} for {}-{}", header.row, header.timestamp, last);
        return;
    }
    if (verdict == RowVerdict::rival) {
        block.rivalSlot = slot;
        config_.logger.log(LOG_TRACE, "Holding redundancy packet {} for {}-{} until its block's rows agree", header.row,
            header.timestamp, last);
    } else {
        block.rows[block.k + header.row].slot = slot;
        config_.logger.log(LOG_TRACE, "Accepted redundancy packet {} for {}-{}", header.row, header.timestamp, last);
    }
    if (block.adoptPending) {
        settleOthers(block);
        adoptHeld(block);
    }
    readoptUnfiled(port);
    // Only geometry that more than one row vouches for (or, in a stream of single rows, data
    // packets filed under it) speaks for the sender's settings; a damaged header gives no advice.
    if (verdict == RowVerdict::filed && (block.agreeingRows >= 2 || (block.m == 1 && block.normalCount > 0))) {
        checkDecoderDelay(block.start, block.start + static_cast<std::uint64_t>(block.k) * block.rowDuration - 1);
        // The stream's rows flow: remembered beyond the block's release, which comes as soon as
        // the output has played it.
        if (!rows_.seen || rows_.port != port || Timestamp::isLater(Timestamp::low(block.end), rows_.end))
            rows_ = {true, port, Timestamp::low(block.end), static_cast<std::uint64_t>(block.k) * block.rowDuration};
    }
    recoverBlock(block);
}

bool RedundancyManager::rowIsSound(
    const TRP::RecoveryHeader& header, std::uint32_t length, const RedundancyBlockDecoder& block) noexcept
{
    if (header.k == 0 || header.m == 0) {
        report(
            LOG_WARNING, "Invalid redundancy packet received - k = {}, m = {}, both must be > 0", header.k, header.m);
        return false;
    }
    // Refused before anything is set up or indexed: a block of more than 256 rows overruns the
    // row table, a duration of 0 makes a block that covers the whole timestamp circle, and an
    // empty, oversize or unaligned row cannot be stored or rebuilt. None of these touches the
    // block: a row that is wrong on its own never decides what the block's other rows must be.
    if (header.k + header.m > RedundancyBlockDecoder::maxRows) {
        bitstreamError();
        report(LOG_WARNING, "Invalid redundancy packet received - k = {}, m = {}, k + m must not exceed 256", header.k,
            header.m);
        return false;
    }
    if (header.duration == 0) {
        bitstreamError();
        report(LOG_WARNING, "Invalid redundancy packet received - duration 0");
        return false;
    }
    if (header.row >= 255 || header.row >= header.m) {
        bitstreamError();
        report(LOG_WARNING, "Invalid redundancy packet received - row index {}", header.row);
        return false;
    }
    if (length == 0 || length > slotBytes || length % ErasureCode::rowAlignment != 0) {
        bitstreamError();
        report(LOG_WARNING,
            "Recovery row {} of block {} refused: {} bytes long, where a row is 8 to 2,048 bytes in whole 8-byte "
            "words (cut short or damaged on the way)",
            header.row, header.timestamp, length);
        return false;
    }
    return true;
}

void RedundancyManager::refuseRow(
    RedundancyBlockDecoder& block, const TRP::RecoveryHeader& header, std::uint32_t length) noexcept
{
    bitstreamError();
    // One line per block; the rest are counted and summed up when the block goes.
    if (++block.refusedRows > 1)
        return;
    if (block.k != header.k || block.m != header.m || block.rowDuration != header.duration)
        report(LOG_WARNING,
            "Recovery row {} of block {} refused: its header says k {}, m {} and packets of {} samples, where the "
            "block's rows say k {}, m {} and {} samples (a header damaged on the way)",
            header.row, block.start, header.k, header.m, header.duration, block.k, block.m, block.rowDuration);
    else
        report(LOG_WARNING,
            "Recovery row {} of block {} refused: {} bytes long, where the block's rows are {} bytes (cut short or "
            "damaged on the way)",
            header.row, block.start, length, block.blockLength);
}

bool RedundancyManager::refuted(
    const RedundancyBlockDecoder& block, const RedundancyBlockDecoder::Geometry& g) const noexcept
{
    // The nearest start of another block of the stream after this one's.
    std::uint64_t next = 0;
    for (const BlockEntry& entry : blockMap_) {
        const RedundancyBlockDecoder& other = *entry.block;
        if (&other == &block || other.isFree || other.port != block.port)
            continue;
        const std::uint64_t from = (other.start - block.start) & 0xffff'ffffu;
        if (from != 0 && from < (1ull << 31) && (next == 0 || from < next))
            next = from;
    }
    const auto packetAt = [&](int row) {
        const PacketSlot& s = rowSlots_.slots[static_cast<std::size_t>(block.rows[row].slot)];
        return RowMembership::FiledPacket{s.timestamp, s.duration, s.length};
    };
    return RowMembership::refuted(block, g, packetAt, next);
}

void RedundancyManager::configure(RedundancyBlockDecoder& block, const RedundancyBlockDecoder::Geometry& g) noexcept
{
    block.isFree = false;
    block.created = clock_();
    block.end = g.end;
    block.blockLength = g.length;
    block.k = g.k;
    block.m = g.m;
    block.rowDuration = g.duration;
    block.packetDuration = 0;
    block.agreeingRows = 0;
    block.adoptPending = true;
    block.settled = block.checked = false;
}

void RedundancyManager::unfileRows(RedundancyBlockDecoder& block) noexcept
{
    // Data rows go back to the held packets, to be filed again under the geometry that holds.
    for (auto& row : block.rows) {
        if (row.state == RedundancyBlockDecoder::emptyRow || row.slot < 0) {
            row = RedundancyBlockDecoder::RowSlot{};
            continue;
        }
        if (row.state == RedundancyBlockDecoder::normalRow) {
            const PacketSlot& s = rowSlots_.slots[static_cast<std::size_t>(row.slot)];
            holdPacket(s.timestamp, s.duration, {s.data, s.length}, s.port);
            unfiled_ = true;
        }
        rowSlots_.release(row.slot);
        row = RedundancyBlockDecoder::RowSlot{};
    }
    if (block.hasRival)
        dropRival(block);
    block.normalCount = block.recoveryCount = 0;
}

void RedundancyManager::dropRival(RedundancyBlockDecoder& block) noexcept
{
    rowSlots_.release(block.rivalSlot);
    block.hasRival = false;
    block.rivalSlot = block.rivalRow = -1;
    countRefused(block, 1);
}

void RedundancyManager::countRefused(RedundancyBlockDecoder& block, std::int32_t rows) noexcept
{
    block.refusedRows += rows;
    refusedRecoveryRows.fetch_add(static_cast<std::uint64_t>(rows), std::memory_order_relaxed);
}

void RedundancyManager::switchToRival(RedundancyBlockDecoder& block) noexcept
{
    const RedundancyBlockDecoder::Geometry g = block.rival;
    const std::int32_t row = block.rivalRow;
    const std::int32_t slot = block.rivalSlot;
    block.hasRival = false; // its slot is kept: the row becomes the block's first
    block.rivalSlot = block.rivalRow = -1;
    countRefused(block, block.recoveryCount);
    unfileRows(block);
    configure(block, g);
    auto& entry = block.rows[block.k + row];
    entry.data = rowSlots_.slots[static_cast<std::size_t>(slot)].data;
    entry.length = g.length;
    entry.state = RedundancyBlockDecoder::recoveryRow;
    entry.row = row;
    entry.slot = slot;
    block.recoveryCount = 1;
    block.agreeingRows = 1;
}

void RedundancyManager::settle(RedundancyBlockDecoder& block) noexcept
{
    if (!block.hasRival)
        return;
    switch (RowMembership::settle(refuted(block, RowMembership::present(block)), refuted(block, block.rival))) {
    case RowMembership::Settlement::none: break;
    case RowMembership::Settlement::takeRival: switchToRival(block); break;
    case RowMembership::Settlement::dropRival: dropRival(block); break;
    }
}

void RedundancyManager::settleOthers(const RedundancyBlockDecoder& configured) noexcept
{
    for (const BlockEntry& entry : blockMap_) {
        RedundancyBlockDecoder& block = *entry.block;
        if (&block == &configured || !block.hasRival || block.port != configured.port)
            continue;
        settle(block);
        if (block.adoptPending)
            adoptHeld(block);
        recoverBlock(block);
    }
}

bool RedundancyManager::streamPassed(const RedundancyBlockDecoder& block) const noexcept
{
    if (block.passed)
        return true;
    // The next block of the stream starts right where this one ends.
    const std::uint64_t next = (block.end + 1) & 0xffff'ffffu;
    for (const BlockEntry& entry : blockMap_)
        if (entry.start == next && !entry.block->isFree && entry.block->port == block.port)
            return true;
    return false;
}

void RedundancyManager::readoptUnfiled(std::int32_t port) noexcept
{
    if (!unfiled_)
        return;
    unfiled_ = false;
    // A block that gave up a wrong extent let go of packets that belong to its neighbours.
    for (const BlockEntry& entry : blockMap_) {
        RedundancyBlockDecoder& block = *entry.block;
        if (block.isFree || block.recovered || block.port != port)
            continue;
        adoptHeld(block);
        recoverBlock(block);
    }
}

RedundancyManager::RowVerdict RedundancyManager::acceptRecoveryRow(const TRP::RecoveryHeader& header,
    std::uint64_t last, std::uint8_t* destination, std::uint32_t length, std::int32_t port,
    RedundancyBlockDecoder& block) noexcept
{
    if (!rowIsSound(header, length, block))
        return RowVerdict::refused;
    if (block.recovered)
        return RowVerdict::refused;
    const RedundancyBlockDecoder::Geometry g{
        header.k, header.m, length, header.duration, last < header.timestamp ? last + wrap : last};
    if (block.isFree) {
        block.port = port;
        block.start = header.timestamp;
        configure(block, g);
    } else if (block.start != header.timestamp || block.port != port) {
        report(LOG_ERROR, "Redundancy packet {}-{} not accepted by block {}-{}", header.timestamp, last, block.start,
            block.end);
        return RowVerdict::refused;
    }
    using Verdict = RowMembership::Verdict;
    switch (RowMembership::judgeRow(
        block, g, [&](const RedundancyBlockDecoder::Geometry& x) { return refuted(block, x); })) {
    case Verdict::file: break;
    case Verdict::takeRival: switchToRival(block); break;
    case Verdict::startAfresh:
        unfileRows(block);
        configure(block, g);
        break;
    case Verdict::replace:
        countRefused(block, block.recoveryCount);
        unfileRows(block);
        configure(block, g);
        break;
    case Verdict::refuse: refuseRow(block, header, length); return RowVerdict::refused;
    case Verdict::rival:
        bitstreamError();
        if (block.refusedRows == 0)
            report(LOG_WARNING,
                "Recovery rows of block {} disagree: k {}, m {} and packets of {} samples in one, k {}, m {} and {} "
                "samples in the other (a header damaged on the way); the block waits for what settles it",
                block.start, block.k, block.m, block.rowDuration, header.k, header.m, header.duration);
        block.hasRival = true;
        block.rival = g;
        block.rivalRow = static_cast<std::int32_t>(header.row);
        return RowVerdict::rival;
    }
    if (block.rows[block.k + header.row].state != RedundancyBlockDecoder::emptyRow) {
        config_.logger.log(LOG_TRACE, "Received redundancy packet for row {}, but row is already occupied", header.row);
        return RowVerdict::refused;
    }
    if (!insertRow(header.row, destination, length, RedundancyBlockDecoder::recoveryRow, block))
        return RowVerdict::refused;
    ++block.agreeingRows;
    if (block.hasRival && block.agreeingRows >= 2)
        dropRival(block);
    return RowVerdict::filed;
}

bool RedundancyManager::insertRow(std::uint32_t row, std::uint8_t* data, std::uint32_t length, std::int32_t kind,
    RedundancyBlockDecoder& block) noexcept
{
    const std::int64_t now = clock_();
    const double age = static_cast<double>(now - block.created) / 1e9;
    if (age > maxBlockAgeSeconds) {
        report(LOG_CRITICAL, "Redundancy block decoder too old! {} / {}", block.created, now);
        return false;
    }
    const char* kindName = kind == RedundancyBlockDecoder::normalRow ? "normal" : "recovery";
    const std::uint32_t index = kind == RedundancyBlockDecoder::normalRow ? row : row + block.k;
    const std::uint32_t limit = kind == RedundancyBlockDecoder::normalRow ? block.k : block.k + block.m;
    if (index >= limit || index >= RedundancyBlockDecoder::maxRows) {
        report(LOG_CRITICAL, "Invalid {} packet index calculated, row {}, k {}, m {}", kindName, row, block.k, block.m);
        return false;
    }
    RedundancyBlockDecoder::RowSlot& slot = block.rows[index];
    if (slot.state != RedundancyBlockDecoder::emptyRow) {
        config_.logger.log(LOG_TRACE, "Received {} packet for row {}, but row is already occupied (k={},m={})",
            kindName, row, block.k, block.m);
        return false;
    }
    slot.data = data;
    slot.length = length;
    slot.state = kind;
    slot.row = static_cast<std::int32_t>(row);
    if (kind == RedundancyBlockDecoder::normalRow)
        ++block.normalCount;
    else
        ++block.recoveryCount;
    return true;
}

bool RedundancyManager::fileNormalPacket(std::uint64_t timestamp, std::uint64_t duration,
    std::span<const std::uint8_t> bytes, std::int32_t port, RedundancyBlockDecoder& block) noexcept
{
    if (rowSlots_.free.empty())
        return false;
    if (block.packetDuration != 0 && block.packetDuration != duration) {
        bitstreamError();
        report(LOG_WARNING, "Invalid data packet received - duration {} does not match earlier received {}", duration,
            block.packetDuration);
        config_.logger.log(LOG_TRACE, "Rejected normal packet {} for {}-{}", timestamp, block.start, block.end);
        return false;
    }
    if (duration == 0) {
        bitstreamError();
        report(LOG_WARNING, "Invalid data packet received - duration 0");
        config_.logger.log(LOG_TRACE, "Rejected normal packet {} for {}-{}", timestamp, block.start, block.end);
        return false;
    }
    if (duration != block.rowDuration) {
        config_.logger.log(LOG_TRACE, "Rejected normal packet {} for {}-{}", timestamp, block.start, block.end);
        return false;
    }
    block.packetDuration = duration;
    const std::uint64_t t = timestamp < block.start ? timestamp + wrap : timestamp;
    const std::uint64_t offset = t - block.start;
    const std::uint32_t rowLength = std::min<std::uint32_t>(block.blockLength, slotBytes);
    // A packet longer than the rows, or one that does not start on a row boundary, would be
    // filed as a wrong row and poison the rebuild of the others.
    if (bytes.size() > rowLength || bytes.size() < 2 || offset % duration != 0) {
        config_.logger.log(LOG_TRACE, "Rejected normal packet {} for {}-{}", timestamp, block.start, block.end);
        return false;
    }
    const std::uint64_t row = offset / duration;
    const std::int32_t slot = rowSlots_.free.back();
    PacketSlot& s = rowSlots_.slots[static_cast<std::size_t>(slot)];
    if (row >= block.k
        || !insertRow(static_cast<std::uint32_t>(row), s.data, static_cast<std::uint32_t>(bytes.size()),
            RedundancyBlockDecoder::normalRow, block)) {
        if (row >= block.k)
            report(LOG_CRITICAL, "Invalid {} packet index calculated, row {}, k {}, m {}", "normal", row, block.k,
                block.m);
        config_.logger.log(LOG_TRACE, "Rejected normal packet {} for {}-{}", timestamp, block.start, block.end);
        return false;
    }
    block.rows[row].slot = slot;
    rowSlots_.take(timestamp);
    s.state = 0;
    s.timestamp = timestamp;
    s.duration = duration;
    s.length = static_cast<std::uint32_t>(bytes.size());
    s.port = port;
    std::memcpy(s.data, bytes.data(), bytes.size());
    padRow(s.data, s.length, rowLength);
    config_.logger.log(LOG_TRACE, "Accepted normal packet {} for {}-{}", timestamp, block.start, block.end);
    return true;
}

void RedundancyManager::dropRow(RedundancyBlockDecoder& block, int row) noexcept
{
    RedundancyBlockDecoder::RowSlot& r = block.rows[row];
    if (r.state == RedundancyBlockDecoder::emptyRow)
        return;
    damagedRows.fetch_add(1, std::memory_order_relaxed);
    if (r.slot >= 0)
        rowSlots_.release(r.slot);
    r = RedundancyBlockDecoder::RowSlot{};
    if (row < block.k) {
        --block.normalCount;
        const std::uint64_t t = Timestamp::advance(block.start, static_cast<std::uint64_t>(row) * block.rowDuration);
        report(LOG_WARNING,
            "Data packet {} disagrees with the other recovery rows of its block {}-{}: damaged on the way, "
            "treated as lost and rebuilt",
            t, block.start, block.end);
        if (damaged_)
            damaged_(t, block.port);
    } else {
        --block.recoveryCount;
        countRefused(block, 1);
        // A block of one recovery row (or one whose rows 1 and up are another code's) has no other
        // recovery row to disagree with.
        if (block.m == 1 || !rowCode_.usesFurtherRows(block.port))
            report(LOG_WARNING,
                "Recovery row {} of block {}-{} disagrees with the block's data packets: damaged on the way, left out",
                row - block.k, block.start, block.end);
        else
            report(LOG_WARNING,
                "Recovery row {} of block {}-{} disagrees with the block's data packets and its other recovery rows: "
                "damaged on the way, left out",
                row - block.k, block.start, block.end);
    }
}

void RedundancyManager::takeRebuilt(RedundancyBlockDecoder& block, const RowCheck::RowSet& missing) noexcept
{
    // Copied out before the first is handed over: the hand-over re-enters the receiver.
    rebuiltPort_ = block.port;
    int restored = 0;
    for (int i = 0; i < block.k; ++i) {
        if (!missing.test(static_cast<std::size_t>(i)))
            continue;
        const std::uint8_t* p = rowCheck_.solved(i);
        if (!rowCheck_.plausibleRow(block, i, p)) {
            implausibleRebuilds.fetch_add(1, std::memory_order_relaxed);
            report(LOG_WARNING,
                "Rebuilt packet of row {} of block {}-{} is no packet of its place (header or padding count "
                "wrong): the block's rows do not fit together; dropped",
                i, block.start, block.end);
            continue;
        }
        const std::uint32_t length = RowCheck::packetLength(p, block.blockLength);
        std::memcpy(rebuilt_.get() + rebuiltLengths_.size() * slotBytes, p, length);
        rebuiltLengths_.push_back(length);
        ++restored;
        // A received copy that its block's rows refused (its header disagrees with theirs: a
        // duration damaged on the way decodes all the same and puts the stream off its place)
        // may still wait: the rows' copy takes its place.
        if (damaged_)
            damaged_(Timestamp::advance(block.start, static_cast<std::uint64_t>(i) * block.rowDuration), block.port);
    }
    if (restored > 0)
        config_.logger.log(
            LOG_TRACE, "Rebuilt {} packets of block {}-{} from its recovery rows", restored, block.start, block.end);
}

void RedundancyManager::recoverBlock(RedundancyBlockDecoder& block) noexcept
{
    if (block.isFree)
        return;
    const NotedSolution noted = noteRowCode(block);
    if (block.recovered || block.checked || block.hasRival || block.recoveryCount == 0)
        return;
    const bool passed = streamPassed(block);
    const bool furtherRows = rowCode_.usesFurtherRows(block.port);
    const RowCheck::RowSet all = RowCheck::presentRows(block);
    RowCheck::RowSet present = furtherRows ? all : RowCheck::withoutFurtherRows(block, all);
    // The recovery rows that can judge the block: all of them, or row 0 alone.
    const int rowsUsed = furtherRows ? block.m : 1;
    const int rowsThere = static_cast<int>(present.count()) - block.normalCount;
    if (rowsThere == 0) {
        // Rows of another code only: the block's packets wait no longer once row 0 cannot come.
        block.settled = block.settled || passed;
        return;
    }
    if (rowsUsed >= 2 && block.agreeingRows < 2 && !passed)
        return; // a second row may still show this one damaged
    const bool moreRows = rowsThere < rowsUsed && !passed;
    if (static_cast<int>(present.count()) < block.k) {
        // Too few rows to rebuild anything: its packets wait no longer once no more rows are to be
        // expected (one that comes all the same still rebuilds).
        block.settled = block.settled || !moreRows;
        return;
    }
    // Packets rebuilt earlier in this call wait for their hand-over beside these; without room the
    // block is tried again at its next row.
    if (rebuiltLengths_.size() + static_cast<std::size_t>(block.k - block.normalCount) > ErasureCode::maxRows)
        return;
    // The rows were solved a moment ago when the block's code was noted: the same rows need no
    // second solution.
    RowCheck::Result check = noted.solved && present == all ? noted.result : rowCheck_.solve(block, present);
    if (check == RowCheck::Result::inconsistent) {
        const bool asAnotherCode = furtherRows && rowCheck_.onlyFurtherRowsDisagree(block);
        int damaged = rowCheck_.disagreeingRow(block, present);
        if (damaged < 0 && moreRows)
            return; // another row may tell which one disagrees
        if (damaged < 0)
            damaged = rowCheck_.implausibleRow(block, present);
        if (damaged >= 0) {
            dropRow(block, damaged);
            present = rowsInUse(block);
            check = rowCheck_.solve(block, present);
            if (check == RowCheck::Result::unchecked || check == RowCheck::Result::consistent)
                check = RowCheck::Result::consistent;
        } else if (asAnotherCode && !rowCode_.inDoubt(block.port)) {
            // Rows 1 and up that agreed so far contradict the packets (and row 0, where it came):
            // damage, or a sender of another code that took over. The next whole block tells which.
            block.awaitsCode = true;
            return;
        } else if (asAnotherCode) {
            // The newest whole block said the same of rows 1 and up: row 0 alone rebuilds.
            block.awaitsCode = false;
            present = RowCheck::withoutFurtherRows(block, present);
            check = rowCheck_.solve(block, present);
        } else {
            muteContradicted(block);
            return;
        }
    }
    if (check == RowCheck::Result::failed) {
        failedRecoveries.fetch_add(1, std::memory_order_relaxed);
        report(LOG_WARNING, "Failed to restore data from redundant blocks");
        return;
    }
    RowCheck::RowSet missing;
    for (int i = 0; i < block.k; ++i)
        if (block.rows[i].state == RedundancyBlockDecoder::emptyRow)
            missing.set(static_cast<std::size_t>(i));
    if (missing.any()) {
        takeRebuilt(block, missing);
        block.recovered = true;
    } else if (check == RowCheck::Result::consistent) {
        block.checked = true;
        verifiedBlocks.fetch_add(1, std::memory_order_relaxed);
    }
    block.settled = true;
}

RowCheck::RowSet RedundancyManager::rowsInUse(const RedundancyBlockDecoder& block) const noexcept
{
    const RowCheck::RowSet present = RowCheck::presentRows(block);
    return rowCode_.usesFurtherRows(block.port) ? present : RowCheck::withoutFurtherRows(block, present);
}

RedundancyManager::NotedSolution RedundancyManager::noteRowCode(RedundancyBlockDecoder& block) noexcept
{
    // Once per block, when all its data packets, row 0 and a row 1 or up are there (a row that
    // comes later says nothing more: a sender's rows follow one code).
    const int k = block.k;
    if (block.codeNoted || block.hasRival || block.contradicted || block.normalCount != k || block.m < 2
        || block.rows[k].state != RedundancyBlockDecoder::recoveryRow || block.recoveryCount < 2)
        return {};
    block.codeNoted = true;
    const RowCheck::Result result = rowCheck_.solve(block, RowCheck::presentRows(block));
    if (result == RowCheck::Result::failed)
        return {};
    const RowCheck::RowSet& disagreeing = rowCheck_.disagreeing();
    const RowCheck::RowSet further = rowCheck_.checked() & ~RowCheck::withoutFurtherRows(block, rowCheck_.checked());
    const bool rowZeroAgrees = !disagreeing.test(static_cast<std::size_t>(k));
    const bool furtherRowAgrees = (further & ~disagreeing).any();
    const SenderRowCode::Change change = rowCode_.observe(block.port, rowZeroAgrees, furtherRowAgrees);
    switch (change) {
    case SenderRowCode::Change::none: break;
    case SenderRowCode::Change::recognised:
        config_.statusMessages.post(statusWarning,
            "The sender's recovery rows 1 and up follow another code than this decoder's: they never agree with the "
            "blocks that arrive whole, while row 0 does. Lost packets are rebuilt from row 0 alone (one per block); "
            "rows 1 and up are not used.");
        [[fallthrough]];
    case SenderRowCode::Change::recognisedAgain:
        furtherRowsForeign.store(true, std::memory_order_relaxed);
        report(LOG_WARNING,
            "The sender's recovery rows 1 and up follow another code than this decoder's: in {} blocks in a row that "
            "arrived whole, up to block {}-{}, row 0 agreed and no row 1 or up did. Lost packets are rebuilt from row "
            "0 alone (one per block); rows 1 and up are left out of rebuilding and checking",
            SenderRowCode::blocksToRecognise, block.start, block.end);
        break;
    case SenderRowCode::Change::ours:
        furtherRowsForeign.store(false, std::memory_order_relaxed);
        report(LOG_INFO,
            "The sender's recovery rows 1 and up agree with block {}-{}, which arrived whole: they rebuild and check "
            "packets again",
            block.start, block.end);
        break;
    }
    if (!rowZeroAgrees || !decideAwaitingCode(block, furtherRowAgrees))
        return {true, result};
    return {}; // other blocks were solved since
}

bool RedundancyManager::decideAwaitingCode(const RedundancyBlockDecoder& whole, bool furtherRowAgrees) noexcept
{
    bool any = false;
    for (const BlockEntry& entry : blockMap_) {
        RedundancyBlockDecoder& block = *entry.block;
        if (&block == &whole || !block.awaitsCode || block.port != whole.port)
            continue;
        any = true;
        block.awaitsCode = false;
        // Rows 1 and up agree with a whole block: they are the sender's, and their contradiction is
        // damage. Otherwise they are in doubt (or known for another code's) and row 0 rebuilds.
        if (furtherRowAgrees)
            muteContradicted(block);
        else
            recoverBlock(block);
    }
    return any;
}

void RedundancyManager::muteContradicted(RedundancyBlockDecoder& block) noexcept
{
    // The rows prove the block damaged but not where: whichever packets are, played as received
    // they would put noise on air until the next reset packet, and a rebuild from the rows would
    // use the damage itself. The block counts as lost instead (the pilot plays on through it):
    // each received packet still waiting goes, none is rebuilt, and later rows are refused.
    disagreeingBlocks.fetch_add(1, std::memory_order_relaxed);
    if (!block.disagreementReported)
        report(LOG_WARNING,
            "The rows of recovery block {}-{} disagree and nothing tells which packet is damaged: the block's "
            "packets are dropped as lost rather than played",
            block.start, block.end);
    block.disagreementReported = true;
    block.contradicted = true;
    block.recovered = true;
    block.settled = true;
    if (!damaged_)
        return;
    for (int i = 0; i < block.k; ++i)
        if (block.rows[i].state == RedundancyBlockDecoder::normalRow)
            damaged_(Timestamp::advance(block.start, static_cast<std::uint64_t>(i) * block.rowDuration), block.port);
}

bool RedundancyManager::awaitsRows(std::uint64_t timestamp, std::int32_t port) const noexcept
{
    bool any = rows_.seen && rows_.port == port;
    std::uint64_t end = rows_.end;
    std::uint64_t span = rows_.span;
    // The block whose rows can judge the packet: one that holds it on its grid of rows, the
    // nearest start first, as a data packet is filed. A recovery header damaged on the way sets up
    // a block of its own, at a start and with a row duration no data packet has, which may span
    // seconds of the stream: the packets in its range would wait for rows that never come, and
    // every packet behind them with them.
    const RedundancyBlockDecoder* owner = nullptr;
    std::uint64_t nearest = 0;
    for (const BlockEntry& entry : blockMap_) {
        const RedundancyBlockDecoder& block = *entry.block;
        if (block.isFree || block.port != port || block.rowDuration == 0)
            continue;
        const std::uint64_t from = Timestamp::distance(timestamp, block.start);
        if (block.holds(timestamp) && from % block.rowDuration == 0 && (owner == nullptr || from < nearest)) {
            owner = &block;
            nearest = from;
        }
        // Only a block whose extent more than one row vouches for, or that data packets of the
        // stream were filed in, says where the stream's rows are: no data packet lies on the grid
        // of a block that a damaged header set up.
        if (block.agreeingRows < 2 && block.normalCount == 0)
            continue;
        if (!any || Timestamp::isLater(Timestamp::low(block.end), end)) {
            any = true;
            end = Timestamp::low(block.end);
            span = static_cast<std::uint64_t>(block.k) * block.rowDuration;
        }
    }
    if (owner != nullptr)
        return !owner->settled;
    if (!any)
        return false; // no rows on this stream
    // A block's rows come after its last packet: while the stream's rows flow, a packet after the
    // newest block waits for its own block's rows (up to the block after next: the rows of the
    // next may be lost).
    const std::uint64_t ahead = Timestamp::distance(timestamp, end);
    return ahead != 0 && ahead <= 2 * span;
}

bool RedundancyManager::offTheGrid(std::uint64_t timestamp, std::int32_t port) const noexcept
{
    bool off = false;
    for (const BlockEntry& entry : blockMap_) {
        const RedundancyBlockDecoder& block = *entry.block;
        // Only a block that more than one row or filed data packets vouch for has a grid: a
        // damaged recovery header sets up one of its own that no packet lies on.
        if (block.isFree || block.port != port || block.rowDuration == 0 || !block.holds(timestamp)
            || (block.agreeingRows < 2 && block.normalCount == 0))
            continue;
        if (Timestamp::distance(timestamp, block.start) % block.rowDuration == 0)
            return false;
        off = true;
    }
    return off;
}

void RedundancyManager::withdraw(std::uint64_t timestamp, std::int32_t port) noexcept
{
    for (const BlockEntry& entry : blockMap_) {
        RedundancyBlockDecoder& block = *entry.block;
        if (block.isFree || block.port != port || !block.holds(timestamp) || block.rowDuration == 0)
            continue;
        const std::uint64_t offset = Timestamp::distance(timestamp, block.start);
        const std::uint64_t row = offset / block.rowDuration;
        if (offset % block.rowDuration != 0 || row >= block.k
            || block.rows[row].state != RedundancyBlockDecoder::normalRow)
            continue;
        RedundancyBlockDecoder::RowSlot& r = block.rows[row];
        if (r.slot >= 0)
            rowSlots_.release(r.slot);
        r = RedundancyBlockDecoder::RowSlot{};
        --block.normalCount;
        if (block.contradicted)
            return; // lost already, and its rows rebuild nothing
        // The rows were left as they came: the block may rebuild the packet now (and what it
        // rebuilt before comes again, to be refused as a duplicate).
        block.settled = block.checked = block.recovered = false;
        recoverBlock(block);
        handOverRebuilt();
        return;
    }
    auto& index = heldPackets_.index;
    for (std::size_t i = 0; i < index.size();) {
        const PacketSlot& s = heldPackets_.slots[static_cast<std::size_t>(index[i].slot)];
        if (index[i].timestamp == timestamp && s.port == port)
            heldPackets_.release(index[i].slot);
        else
            ++i;
    }
}

void RedundancyManager::handOverRebuilt() noexcept
{
    if (rebuiltLengths_.empty() || handingOver_)
        return;
    handingOver_ = true;
    for (std::size_t i = 0; i < rebuiltLengths_.size(); ++i) {
        recoveredPackets.fetch_add(1, std::memory_order_relaxed);
        callback_({rebuilt_.get() + i * slotBytes, rebuiltLengths_[i]}, clock_(), rebuiltPort_);
    }
    rebuiltLengths_.clear();
    handingOver_ = false;
}

void RedundancyManager::checkDecoderDelay(std::uint64_t first, std::uint64_t last) noexcept
{
    const float delay = decoderDelay();
    const float delayInSamples = delay * static_cast<float>(outputSampleRate_);
    const auto delaySamples
        = delayInSamples > 0.0f && delayInSamples < 4294967295.0f ? static_cast<std::uint32_t>(delayInSamples) : 0u;
    if (delaySamples != lastDelaySamples_) {
        delayWarned_ = false;
        lastDelaySamples_ = delaySamples;
    }
    // Stream positions are 32-bit: the span is their difference modulo 2^32. A span beyond the
    // receiver's 15 s range comes from a damaged header, not from a sender's setting, and gives
    // no advice.
    const std::uint64_t span = (last - first) & 0xffff'ffffu;
    if (span > std::uint64_t{15} * outputSampleRate_)
        return;
    // What the play-out side needs on top of the block's span: a packet goes on to be played
    // some time before the sound card reaches it. In the units of the delay setting (seconds to
    // the millisecond), rounded up, so that the delay advised is enough.
    const double needed = playout_ != nullptr ? playout_->delayForRowsSeconds(span, outputSampleRate_)
                                              : static_cast<double>(span) / outputSampleRate_;
    const double advised = std::ceil(needed * 1000.0 - 1e-6) / 1000.0;
    if (advised > static_cast<double>(delay) + 0.0005) {
        if (!delayWarned_) {
            config_.statusMessages.post(statusWarning,
                "The decoder delay of {:.3f} seconds is too short for the stream's error correction: rebuilding lost "
                "packets from their recovery rows and checking packets against them needs at least {:.3f} seconds. "
                "Increase the decoder delay to at least {:.3f} seconds or decrease the error correction delay in the "
                "encoder.",
                static_cast<double>(delay), advised, advised);
            config_.logger.log(LOG_WARNING,
                "The decoder delay of {:.3f} seconds is too short for the stream's error correction: rebuilding lost "
                "packets from their recovery rows and checking packets against them needs at least {:.3f} seconds. "
                "Increase the decoder delay to at least {:.3f} seconds or decrease the error correction delay in the "
                "encoder.",
                static_cast<double>(delay), advised, advised);
            delayWarned_ = true;
        }
    } else {
        delayWarned_ = false;
    }
}

RedundancyBlockDecoder* RedundancyManager::obtainContext(std::uint64_t timestamp) noexcept
{
    if (freeBlocks_.empty())
        return nullptr;
    auto at = std::lower_bound(blockMap_.begin(), blockMap_.end(), timestamp,
        [](const BlockEntry& e, std::uint64_t t) { return e.start < t; });
    if (at != blockMap_.end() && at->start == timestamp) {
        if (!at->block->isFree)
            report(
                LOG_CRITICAL, "Context with timestamp {} is already present but should not have been here", timestamp);
        releaseBlockAt(static_cast<std::size_t>(at - blockMap_.begin()));
        at = std::lower_bound(blockMap_.begin(), blockMap_.end(), timestamp,
            [](const BlockEntry& e, std::uint64_t t) { return e.start < t; });
    }
    RedundancyBlockDecoder* block = freeBlocks_.back();
    freeBlocks_.pop_back();
    blockMap_.insert(at, BlockEntry{timestamp, block});
    return block;
}

void RedundancyManager::releaseBlockAt(std::size_t mapIndex) noexcept
{
    RedundancyBlockDecoder* block = blockMap_[mapIndex].block;
    if (block->refusedRows > 1)
        report(LOG_WARNING, "Refused {} redundancy packets for block {}-{} in all", block->refusedRows, block->start,
            block->end);
    if (block->hasRival)
        rowSlots_.release(block->rivalSlot);
    // Each filled row names its own slot, so every slot of the block goes back whatever else
    // lies in the index around it.
    for (auto& row : block->rows)
        if (row.state != RedundancyBlockDecoder::emptyRow && row.slot >= 0)
            rowSlots_.release(row.slot);
    block->reset();
    blockMap_.erase(blockMap_.begin() + static_cast<std::ptrdiff_t>(mapIndex));
    freeBlocks_.push_back(block);
}

void RedundancyManager::clearAll() noexcept
{
    rows_ = {};
    // A new start of the stream, perhaps from another sender: its rows are judged afresh.
    rowCode_.restart();
    furtherRowsForeign.store(false, std::memory_order_relaxed);
    while (!blockMap_.empty())
        releaseBlockAt(blockMap_.size() - 1);

    while (!heldPackets_.index.empty())
        heldPackets_.release(heldPackets_.index.back().slot);
}

void RedundancyManager::releaseStaleBlocks(std::uint64_t writePosition) noexcept
{
    // Every block is looked at: after the 32-bit wrap the blocks still needed sort before the
    // old ones. A block never configured has no end; its start stands in for it.
    for (std::size_t i = 0; i < blockMap_.size();) {
        const RedundancyBlockDecoder& block = *blockMap_[i].block;
        const std::uint64_t last = block.isFree ? blockMap_[i].start : block.end;
        if (Timestamp::endsBefore(last, writePosition)) {
            config_.logger.log(
                LOG_TRACE, "Clearing recovery block {}-{} (moving to {})", block.start, block.end, writePosition);
            releaseBlockAt(i);
        } else {
            ++i;
        }
    }
}

void RedundancyManager::releaseHeldPackets(std::uint64_t timestamp) noexcept
{
    auto& index = heldPackets_.index;
    auto it = std::lower_bound(index.begin(), index.end(), timestamp,
        [](const PacketStore::Entry& e, std::uint64_t v) { return e.timestamp < v; });
    while (it != index.end() && it->timestamp == timestamp) {
        const auto offset = it - index.begin();
        heldPackets_.release(it->slot);
        it = index.begin() + offset;
    }
}
