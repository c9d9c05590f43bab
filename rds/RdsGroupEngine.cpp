/*
 * Serves the RDS bit stream one bit at a time and, whenever a 104-bit group has run out, decides
 * which builder composes the next one. A decision falls through from the clock minute, pending
 * switching information and a running burst to the operator's sequence and last the built-in
 * rotation. The text kinds take their text part by part from a source, lay it out as display steps
 * and move on when a step has been held long enough. Settings threads reach this state through
 * atomics and try-locked mutexes, so a busy lock postpones a change and does not stall the bits.
 */
#include "rds/RdsGroupEngine.h"

#include "rds/RdsBlockCode.h"

#include <cstring>
#include <ctime>

namespace {

using std::memory_order::relaxed;

// Stops at the capacity as well as at a terminator, so a template that fills its whole buffer
// needs no closing zero.
int templateLength(const char* text) noexcept
{
    int n = 0;
    while (n < RdsTextSource::templateCapacity && text[n] != 0)
        ++n;
    return n;
}

} // namespace

RdsGroupEngine::RdsGroupEngine(Options options)
    : options(std::move(options))
{
    for (auto& b : groupBlocks)
        b = RdsBlockCode::emptyBlock;
    for (auto& f : refreshText)
        f.store(false, relaxed);
    for (auto& m : abMode)
        m.store(0, relaxed);
    for (auto& s : groupStatistics)
        s.store(0, relaxed);
    // The tables must exist before the builders, which keep raw pointers to them. Kinds without a
    // table get null, and buildKind uses that to tell text kinds from the rest.
    stepTables[RdsGroupBuilder::programmeServiceName] = std::make_unique<RdsStepTable>(8, true);
    stepTables[RdsGroupBuilder::radioText] = std::make_unique<RdsStepTable>(64, false);
    stepTables[RdsGroupBuilder::programmeTypeName] = std::make_unique<RdsStepTable>(8, false);
    for (int k = 0; k < kindCount; ++k) {
        builders[k] = std::make_unique<RdsGroupBuilder>(static_cast<RdsGroupBuilder::Kind>(k), stepTables[k].get(),
            settings, &groupCounter, groupStatistics, &this->options.clock);
    }
    // The member is named explicitly because the parameter `options` hides it and has already been
    // moved from.
    for (int k : {0, 1, 3})
        textSources[k] = std::make_unique<RdsTextSource>(k, k == RdsGroupBuilder::radioText,
            RdsTextSource::fileFolderOf(this->options.settingsFolder), this->options.clock, this->options.refusedFile);
    // Load the time-zone rules here, not on the bit-supply thread at its first clock decision.
    tzset();
}

bool RdsGroupEngine::setGroupSequence(const char* text)
{
    std::lock_guard lock(sequenceMutex);
    const bool ok = pendingSequence.parseSequence(text);
    // The generation moves on even when the text did not parse, so that the bit-supply thread also
    // takes over the result of a failed parse instead of going on with its old copy.
    sequenceGeneration.fetch_add(1, std::memory_order_release);
    return ok;
}

bool RdsGroupEngine::setExtendedGroupSequence(const char* text)
{
    std::lock_guard lock(sequenceMutex);
    const bool ok = pendingSequence.parseExtended(text);
    sequenceGeneration.fetch_add(1, std::memory_order_release);
    return ok;
}

void RdsGroupEngine::takeNewSequence() noexcept
{
    // Comparing generations first keeps the mutex out of the usual case in which nothing has
    // changed.
    const std::uint32_t generation = sequenceGeneration.load(std::memory_order_acquire);
    if (generation == sequenceGenerationSeen)
        return;
    // A settings thread that holds the lock is writing a newer sequence: keep the old one for
    // this decision and look again at the next.
    std::unique_lock lock(sequenceMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    sequence = pendingSequence;
    // Read again under the lock: another settings call may have finished since the first load, and
    // its content is already in the copy just made. Storing the older number would only cause a
    // needless second copy.
    sequenceGenerationSeen = sequenceGeneration.load(relaxed);
}

// The first bit is taken with shift 25 and the last with shift 0. The initial blockIndex of 9999
// counts as a used-up group, so the very first nextBit call builds one.
bool RdsGroupEngine::nextGroupBit(std::int32_t* bit) noexcept
{
    if (blockIndex >= 4)
        return false;
    *bit = static_cast<std::int32_t>((groupBlocks[blockIndex] >> (25 - bitIndex)) & 1u);
    if (++bitIndex == 26) {
        bitIndex = 0;
        ++blockIndex;
    }
    return true;
}

// Switching information is requested only if TA is still on. A countdown that ends after TA was
// already switched off therefore announces nothing.
void RdsGroupEngine::expireTrafficAnnouncement() noexcept
{
    if (settings.ta.load(relaxed)) {
        settings.switchingLeft.store(4, relaxed);
        settings.switchingPending.store(true, relaxed);
    }
    settings.ta.store(false, relaxed);
}

bool RdsGroupEngine::nextBit(std::int32_t* bit) noexcept
{
    std::int32_t left = taBitsLeft.load(relaxed);
    while (left > 0) {
        // The exchange fails if a settings thread has written a new countdown meanwhile, and the
        // loop then counts down from that value. A plain store would overwrite it. Only the call
        // that takes the count from 1 to 0 expires the announcement.
        if (taBitsLeft.compare_exchange_weak(left, left - 1, relaxed)) {
            if (left - 1 <= 0)
                expireTrafficAnnouncement();
            break;
        }
    }
    if (nextGroupBit(bit))
        return true;

    const std::int32_t n = builders[RdsGroupBuilder::programmeServiceName]->transmissions;
    // The more often the programme service name has gone out, the more room RadioText gets: a
    // count of 2 gives it every 8th slot, 4 every 4th, and 6 or more every 2nd.
    const std::int32_t rtSpacing = n < 3 ? 8 : (n < 6 ? 4 : 2);
    // A builder may turn out to have nothing to send. The second attempt usually picks another
    // kind, because the slot counters and the sequence position have moved on.
    if (!decideAndBuild(rtSpacing) && !decideAndBuild(rtSpacing)) {
        for (auto& b : groupBlocks)
            b = RdsBlockCode::emptyBlock; // nothing to send: 104 one bits
    }
    for (auto& b : builders)
        b->publishTexts();
    blockIndex = 0;
    bitIndex = 0;
    return nextGroupBit(bit);
}

// The enable flag is tested first because takeEonTurn is a request for a turn, which must not be
// made while other networks are switched off.
bool RdsGroupEngine::eonTurn() noexcept
{
    return settings.eonEnabled.load(relaxed) && slotTable().takeEonTurn();
}

bool RdsGroupEngine::decideAndBuild(std::int32_t rtSpacing) noexcept
{
    int kind = -1;
    if (clockTimeEnabled.load(relaxed)) {
        const std::int64_t ticks = options.clock();
        std::int64_t seconds = ticks / platform::ticksPerSecond;
        // Division truncates towards zero, so times before 1970 need rounding down: one tick
        // before the epoch gives 0 and is corrected to -1.
        if (ticks % platform::ticksPerSecond < 0)
            --seconds;
        const time_t t = static_cast<time_t>(seconds);
        std::tm local{};
        // Second 0 spans about eleven groups of 87.6 ms. Remembering the minute lets only the
        // first of these decisions choose the clock time.
        if (localtime_r(&t, &local) && local.tm_sec == 0 && local.tm_min != lastClockMinute) {
            lastClockMinute = local.tm_min;
            kind = RdsGroupBuilder::clockTime;
        }
    }
    if (kind < 0 && settings.switchingPending.load(relaxed))
        kind = RdsGroupBuilder::fastSwitching;
    if (kind < 0 && slotTable().burstActive && eonTurn())
        kind = RdsGroupBuilder::otherNetworks;
    if (kind < 0 && sequenceEnabled.load(relaxed)) {
        takeNewSequence();
        kind = nextSequenceKind();
    }
    if (kind < 0)
        kind = defaultRotationKind(rtSpacing);
    return buildKind(kind);
}

// The slots are nested: a decision used by one kind returns early and does not advance the
// counters below it. Other networks thus get every 5th decision left over by slow labelling, not
// every 5th group.
int RdsGroupEngine::defaultRotationKind(std::int32_t rtSpacing) noexcept
{
    auto& fastLeft = settings.fast1ALeft;
    // Acquired: a faster announcement sees the PIN stored before it was asked for.
    slowLabelSlotCount = (slowLabelSlotCount + 1) % (fastLeft.load(std::memory_order_acquire) > 0 ? 4 : 9);
    if (slowLabelSlotCount == 0) {
        std::int32_t v = fastLeft.load(std::memory_order_acquire);
        // Counts one fast announcement down without going below zero, even if a settings thread
        // refills the count at the same moment. It is used up even when there turns out to be
        // nothing to send in 1A.
        while (v > 0 && !fastLeft.compare_exchange_weak(v, v - 1, std::memory_order_acquire, relaxed)) { }
        if (chooseSlowLabelVariant())
            return RdsGroupBuilder::slowLabelling;
    }
    eonSlotCount = (eonSlotCount + 1) % 5;
    if (eonSlotCount == 0 && eonTurn())
        return RdsGroupBuilder::otherNetworks;
    // The count goes on while the name is disabled, so after enabling it the name may go out at
    // once instead of waiting for nine slots.
    const std::int32_t c = ptyNameSlotCount + 1;
    if (ptyNameEnabled.load(relaxed) && c > 8) {
        ptyNameSlotCount = 0;
        return RdsGroupBuilder::programmeTypeName;
    }
    ptyNameSlotCount = c;
    const std::int32_t r = rtSlotCount + 1;
    // Tested with >= because the spacing can shrink between calls: with 5 slots counted and the
    // spacing falling from 8 to 2, an equality test would miss its turn. At spacing 8, seven other
    // slots precede each RadioText slot.
    if (r >= rtSpacing) {
        rtSlotCount = 0;
        return radioTextEnabled.load(relaxed) ? RdsGroupBuilder::radioText : RdsGroupBuilder::programmeServiceName;
    }
    rtSlotCount = r;
    return RdsGroupBuilder::programmeServiceName;
}

// Walks round the eight variants from the one after the last sent, so all labels that are set take
// turns. With 3 sent last and only 3 set, it tries 4 to 7, then 0 to 3, and finds 3 again. If only
// the PIN is set, variant 3 is used.
bool RdsGroupEngine::chooseSlowLabelVariant() noexcept
{
    RdsGroupBuilder& b = *builders[RdsGroupBuilder::slowLabelling];
    bool anyLabel = false;
    for (const auto& v : settings.slowLabels)
        anyLabel = anyLabel || v.load(relaxed) > 0;
    if (settings.pin.load(relaxed) <= 0 && !anyLabel)
        return false;
    std::int32_t v = b.slowLabelVariant;
    for (int i = 0; i < 8; ++i) {
        v = v < 0 ? 0 : (v + 1) % 8;
        if (settings.slowLabels[v].load(relaxed) > 0) {
            b.slowLabelVariant = v;
            return true;
        }
    }
    b.slowLabelVariant = 3;
    return true;
}

// A query with side effects: it may advance the 1A variant, use up an other-networks turn or take
// a queued group. Call it only when a true result will be built. `kind` can be written even when
// the result is false. Clock time (code 8) and the version-B codes cannot be sent from a sequence.
bool RdsGroupEngine::sendable(int code, int& kind) noexcept
{
    switch (code) {
    case RdsGroupBuilder::code0A: kind = RdsGroupBuilder::programmeServiceName; return true;
    case RdsGroupBuilder::code1A: kind = RdsGroupBuilder::slowLabelling; return chooseSlowLabelVariant();
    case RdsGroupBuilder::code2A: kind = RdsGroupBuilder::radioText; return radioTextEnabled.load(relaxed);
    case RdsGroupBuilder::code10A: kind = RdsGroupBuilder::programmeTypeName; return ptyNameEnabled.load(relaxed);
    case RdsGroupBuilder::code14A: kind = RdsGroupBuilder::otherNetworks; return eonTurn();
    case 6:
    case 10:
    case 12:
    case 14:
    case 16:
    case 18:
    case 22:
    case 24:
    case 26:
        // Groups without a builder of their own go out only when one is queued for them.
        kind = RdsGroupBuilder::queuedGroups;
        return groupQueue().takeQueuedGroup(true, code);
    default: return false;
    }
}

// Tries the current entry itself (fallThroughIndex -1), then the codes in that entry's
// fall-through list, then the next entry. For example, with RadioText off, entry 4 is refused, and
// a list for 4 that starts with 0 sends a 0A group in its place. A result of -1 leaves the
// decision to the built-in rotation.
int RdsGroupEngine::nextSequenceKind() noexcept
{
    sequenceEntriesTried = 0;
    for (;;) {
        // A newly taken sequence may be shorter than the old position. The length test below must
        // come before any read or modulo by the length.
        if (sequencePosition >= sequence.sequenceLength)
            sequencePosition = 0;
        if (sequence.sequenceLength <= 0)
            return -1;
        const std::int32_t e = sequence.sequence[sequencePosition];
        std::int32_t code;
        if (fallThroughIndex < 0) {
            code = e;
        } else {
            if (e < 0 || e > 31)
                return -1;
            code = sequence.fallThrough[e][fallThroughIndex & 31];
        }
        if (code < 0 || code > 31)
            return -1;
        // Ends the search after one full round in which no entry could be sent; without it the
        // loop would not end.
        if (sequenceEntriesTried >= sequence.sequenceLength)
            return -1;
        int kind = -1;
        if (sendable(code, kind)) {
            fallThroughIndex = -1;
            sequencePosition = (sequencePosition + 1) % sequence.sequenceLength;
            ++sequenceEntriesTried;
            return kind;
        }
        const std::int32_t i = fallThroughIndex + 1;
        if (e >= 0 && e <= 31 && i < sequence.fallThroughLength[e] && i < 32) {
            fallThroughIndex = i;
            continue;
        }
        fallThroughIndex = -1;
        sequencePosition = (sequencePosition + 1) % sequence.sequenceLength;
        ++sequenceEntriesTried;
    }
}

// Builds one group of kind k. When a text builder reports the end of its step, the step is
// repeated or the next one chosen, and only when the table is used up is a new part fetched.
bool RdsGroupEngine::buildKind(int k) noexcept
{
    RdsGroupBuilder& b = *builders[k];
    // Text is exchanged only between complete transmissions, so receivers do not get a mix of old
    // and new segments. The request flag stays set until such a boundary comes.
    if (b.steps && refreshText[k].load(relaxed) && (b.segmentPosition == 0 || b.segmentPosition >= b.steps->width)) {
        RdsTextSource& s = *textSources[k];
        std::unique_lock lock(s.handoverMutex, std::try_to_lock);
        if (lock.owns_lock()) {
            refreshText[k].store(false, relaxed);
            // With a request still outstanding, the working template is left alone and the change
            // is only noted. fetchTextPart applies it once the late result has been taken over.
            if (s.resultPending) {
                s.templateChangePending = true;
            } else {
                std::memcpy(s.workTemplate, s.templateText, sizeof s.workTemplate);
                s.templateReplaced = true;
                s.endedAtSlash.store(false, relaxed);
            }
            // Must be released first: fetchTextPart try-locks the same mutex.
            lock.unlock();
            // These values mark the step as finished and none as selected, so the first build
            // fails and advanceStep starts the new table at step 0.
            b.segmentPosition = 99999;
            b.currentStep = -1;
            return fetchPrepareBuild(k, abMode[k].load(relaxed));
        }
        // A template is being stored right now: refresh at a later group.
    }
    blockIndex = 0;
    if (b.buildGroup(groupBlocks, 0))
        return true;
    if (!b.steps)
        return false;
    if (advanceStep(b) == StepResult::buildAgain && b.buildGroup(groupBlocks, 0))
        return true;
    return fetchPrepareBuild(k, 0);
}

bool RdsGroupEngine::fetchPrepareBuild(int k, std::int32_t mode) noexcept
{
    FetchResult& r = fetchResult;
    fetchTextPart(k, r);
    if (r.havePart && r.length > 0) {
        prepareSteps(k, r);
    } else {
        // A second fetch skips an empty part, and also picks up a request that timed out at the
        // start of a template. If neither fetch yields a part, the steps already in the table are
        // sent again.
        fetchTextPart(k, r);
        if (r.havePart)
            prepareSteps(k, r);
    }
    RdsGroupBuilder& b = *builders[k];
    blockIndex = 0;
    if (b.buildGroup(groupBlocks, mode))
        return true;
    return advanceStep(b) == StepResult::buildAgain && b.buildGroup(groupBlocks, mode);
}

// Call with the handover mutex held and the worker idle. Lengths are clamped to the capacities,
// and the buffers have one more character for the terminator.
void RdsGroupEngine::takeOverResult(RdsTextSource& s, FetchResult& r) noexcept
{
    s.resultPending = false;
    std::int32_t n = s.timingLength < RdsTextSource::timingCapacity ? s.timingLength : RdsTextSource::timingCapacity;
    std::memcpy(r.timing, s.timingText, static_cast<std::size_t>(n));
    r.timing[n] = 0;
    n = s.partLength < RdsTextSource::partCapacity ? s.partLength : RdsTextSource::partCapacity;
    std::memcpy(r.text, s.partText, static_cast<std::size_t>(n));
    r.text[n] = 0;
    r.length = n;
    r.scroll = s.scroll;
    r.wrapMarks = s.wrapMarks;
    // Text counts as constant only if this one part used up the entire template; with further
    // parts to come, it has to change.
    const bool whole = s.constantText.load(relaxed) && s.nextPartPos.load(relaxed) == templateLength(s.workTemplate);
    s.constantText.store(whole, relaxed);
    r.constantText = whole;
    // The tags move into the step table with the part; the changed marks move with them, so
    // the source's copy keeps only what later parts change.
    r.tagsTaken = true;
    r.hasTags = s.hasRtPlusTags;
    for (int i = 0; i < RdsRtPlusTag::tableSize; ++i) {
        r.tags[i] = s.rtPlusTags[i];
        s.rtPlusTags[i].changed = 0;
    }
    r.havePart = true;
}

void RdsGroupEngine::resendLastStep(int k, FetchResult& r) noexcept
{
    // The worker is still busy: send the step shown last once more.
    std::memcpy(r.timing, "1t", 3);
    r.scroll = r.wrapMarks = 0;
    r.constantText = false;
    const RdsStepTable& t = *stepTables[k];
    const std::int32_t count = t.count();
    if (count < 1)
        return;
    const char* last = t.stepText(count - 1);
    // Copied out rather than referenced, because prepareSteps clears this table before laying the
    // text out again.
    std::memcpy(r.text, last, static_cast<std::size_t>(t.width));
    r.text[t.width] = 0;
    r.length = t.width;
    r.havePart = true;
}

// Leaves havePart false when there is nothing to use. Otherwise r holds either a fresh part or,
// while the worker is late, a copy of the last step, which carries no tags.
void RdsGroupEngine::fetchTextPart(int k, FetchResult& r) noexcept
{
    r.havePart = false;
    r.timing[0] = 0;
    r.text[0] = 0;
    r.length = 0;
    r.scroll = r.wrapMarks = 0;
    r.tagsTaken = false;
    RdsTextSource& s = *textSources[k];
    std::unique_lock lock(s.handoverMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        resendLastStep(k, r);
        return;
    }
    if (s.resultPending) {
        // A request that timed out earlier is still the worker's while busy is set. The acquiring
        // load comes before any read of what the worker wrote.
        if (s.busy.load(std::memory_order_acquire)) {
            resendLastStep(k, r);
            return;
        }
        if (s.templateReplaced) {
            s.nextPartPos.store(0, relaxed);
            s.templateReplaced = false;
        }
        takeOverResult(s, r);
        return;
    }
    if (s.templateChangePending) {
        s.templateChangePending = false;
        std::memcpy(s.workTemplate, s.templateText, sizeof s.workTemplate);
        s.endedAtSlash.store(false, relaxed);
        s.nextPartPos.store(0, relaxed);
        s.templateReplaced = false;
    } else if (s.templateReplaced) {
        s.nextPartPos.store(0, relaxed);
        s.templateReplaced = false;
    }
    if (s.nextPartPos.load(relaxed) >= templateLength(s.workTemplate)) {
        // Every part has been used: start again at the first part of the stored template.
        std::memcpy(s.workTemplate, s.templateText, sizeof s.workTemplate);
        s.endedAtSlash.store(false, relaxed);
        s.nextPartPos.store(0, relaxed);
        s.templateChangePending = false;
        s.templateReplaced = false;
        if (s.workTemplate[0] == 0)
            return;
        if (!s.request(options.textWaitSeconds)) {
            // Returns without a part here; the caller's second fetch then finds the result pending
            // and either takes it or resends the last step.
            s.resultPending = true;
            return;
        }
        takeOverResult(s, r);
        return;
    }
    if (!s.request(options.textWaitSeconds)) {
        s.resultPending = true;
        resendLastStep(k, r);
        return;
    }
    takeOverResult(s, r);
}

void RdsGroupEngine::prepareSteps(int k, FetchResult& r) noexcept
{
    RdsStepTable& t = *stepTables[k];
    t.clear();
    layout.layout(t, r.text, r.length, r.scroll, r.wrapMarks, k == RdsGroupBuilder::programmeServiceName);
    const std::int32_t count = t.count();
    float defaultSeconds = k == RdsGroupBuilder::radioText ? 30.0f : 3.0f;
    // A single step of constant text needs no holding time, since there is nothing to change to.
    // The part then ends after each transmission unless the timing list says otherwise.
    if (r.constantText && count == 1)
        defaultSeconds = 0.0f;
    for (std::int32_t i = 0; i < count; ++i) {
        // Scroll positions are held by count, two transmissions each, and other steps by time. The
        // value -1 disables the other condition in advanceStep.
        if (t.scrollPositions[i] > 0) {
            t.minSeconds[i] = -1.0f;
            t.minTransmissions[i] = 2;
        } else {
            t.minSeconds[i] = defaultSeconds;
            t.minTransmissions[i] = -1;
        }
    }
    for (std::int32_t i = 0; i < count;) {
        if (t.scrollPositions[i] <= 0) {
            RdsTextLayout::applyTimingList(t, r.timing, i, i);
            ++i;
            continue;
        }
        // A timing entry covers a whole scroll run, which starts at position 1 and continues while
        // positions are above 1. Positions 0, 1, 2, 3, 1, 2 give the ranges 0 to 0, 1 to 3 and 4
        // to 5.
        std::int32_t last = i;
        while (last + 1 < count && t.scrollPositions[last + 1] > 1)
            ++last;
        RdsTextLayout::applyTimingList(t, r.timing, i, last);
        i = last + 1;
    }
    if (r.tagsTaken) {
        t.hasRtPlusTags = r.hasTags;
        for (int i = 0; i < RdsRtPlusTag::tableSize; ++i) {
            // A tag that changed but was not yet sent keeps its mark while the new part still has it.
            const bool unsent = t.rtPlusTags[i].changed && t.rtPlusTags[i].present;
            const RdsRtPlusTag& n = r.tags[i];
            t.rtPlusTags[i] = n;
            t.rtPlusTags[i].changed = (n.changed || (unsent && n.present)) ? 1 : 0;
        }
    }
}

// Called after a complete transmission. Both minimums, transmissions and seconds, must be met
// before the step is left.
RdsGroupEngine::StepResult RdsGroupEngine::advanceStep(RdsGroupBuilder& b) noexcept
{
    const std::uint32_t now = groupCounter;
    const RdsStepTable& t = *b.steps;
    ++b.transmissions;
    b.segmentPosition = 0;
    std::int32_t s = b.currentStep;
    if (s >= 0 && s < t.count()) {
        bool stay = b.transmissions < t.minTransmissions[s];
        if (!stay) {
            // Groups are the encoder's clock: each lasts 104 bits at 1,187.5 bit/s.
            const auto since = static_cast<std::int32_t>(now - b.stepStartGroup);
            const float elapsed = static_cast<float>((since > 0 ? since : 0) + 1) * 104.0f / bitRate;
            stay = t.minSeconds[s] > elapsed;
        }
        if (stay)
            return StepResult::buildAgain;
    }
    ++s;
    b.stepStartGroup = now;
    if (s >= 0 && s < t.count()) {
        b.currentStep = s;
        return StepResult::buildAgain;
    }
    // Already points at the first step of the part that the caller fetches next, whose holding
    // time counts from this group.
    b.currentStep = 0;
    return StepResult::partFinished;
}
