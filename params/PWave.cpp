/*
 * Draws a waveform from a sample history, either rolling or held in place by a trigger. graphData
 * notices new samples or a new zoom and queues the display; writeWords then places the window with
 * findWindowStart, asks takeElapsed how much of it is new, fetches that part with copyHistory,
 * turns it into columns with renderTrace and sends them. The order matters, because the steps hand
 * on state kept per reader slot. A display with a master takes zoom and window alignment from it,
 * and zoom steps from the browser go to the root of the chain.
 */
#include "params/PWave.h"

#include "dsp/OldSamples.h"
#include "params/NumberText.h"
#include "params/ReceivedValues.h"
#include "params/UpdateContext.h"
#include "params/UpdateRecord.h"
#include "params/WaveRenderContext.h"
#include "params/WordWriter.h"

#include <fmt/printf.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace {

// Non-negative position modulo length, for any (also negative) position.
std::int32_t wrap(std::int64_t position, std::int32_t length) noexcept
{
    if (length <= 0) {
        return 0;
    }
    // The remainder takes the sign of the position: -3 modulo 100 gives -3, and adding the length
    // gives 97.
    const std::int64_t r = position % length;
    return static_cast<std::int32_t>(r < 0 ? r + length : r);
}

// Truncation toward zero into 32 bits, saturating; NaN gives 0.
std::int32_t saturatingInt32(double value) noexcept
{
    if (std::isnan(value)) {
        return 0;
    }
    // The clamp comes before the cast because converting a double outside the 32-bit range is
    // undefined.
    return static_cast<std::int32_t>(std::clamp(std::trunc(value), -2147483648.0, 2147483647.0));
}

// The zoom steps of the browser's zoom keys: 2 is the coarse step.
constexpr float coarseZoomStep = 1.0677778F;
constexpr double zoomStep = 1.0333333;
// Zooms between these jump to 6.4 s, so that one coarse step passes over 5 s.
constexpr float skipLow = 4.9F;
constexpr float skipHigh = 5.1F;
constexpr float skipTo = 6.4F;
constexpr float zoomRefused = 12.5F;
// Windows up to this length (seconds) are triggered; longer ones roll.
constexpr float triggeredSeconds = 0.1F;
constexpr float triggeredZoom = 0.06F;
// Samples kept beyond a window for the trigger search and the block being written (x factor).
constexpr std::int32_t historyReserve = 65536;
constexpr std::int32_t waveWriterLead = 256;

} // namespace

PWave::PWave(Model* ownerModel, std::int32_t identifier, ParamKind paramKind, OldSamples* history, PWave* masterWave,
    float zoom, const ParamKey& shortKeyIn, const ParamName& sectionIn, const ParamName& keyNameIn)
    : ValueParam<float>(ownerModel, identifier, paramKind, ParamItemList("|"), zoom, shortKeyIn, sectionIn, keyNameIn)
    , source(history)
    , master(masterWave)
{
    // A zoom of -1 differs from any zoom in seconds, so the first graphData call for a slot queues
    // the display even without new samples.
    lastSeenPos.fill(-1);
    lastZoom.fill(-1.0F);
    boxHeight = 100;
    // A display without a key name holds no setting.
    persistent = !keyName.empty();
    skippable = !keyName.empty();
    if (master != nullptr && master->followerCount < maxFollowers) {
        master->followers[static_cast<std::size_t>(master->followerCount++)] = this;
    }
}

const PWave& PWave::root() const
{
    const PWave* wave = this;
    while (wave->master != nullptr) {
        wave = wave->master;
    }
    return *wave;
}

float PWave::value(ParamValueKind selector) const
{
    // Asked up the chain, so a group shares the zoom of its root and a follower's own stored zoom
    // is not used here.
    return master != nullptr ? master->value(selector) : ValueParam<float>::value(selector);
}

int PWave::readerSlot(int viewer) const
{
    if (source == nullptr || viewer < 0 || viewer >= viewerCount) {
        return -1;
    }
    // The slot indexes the per-reader state of the history, such as marks, trigger and elapsed
    // counts. A follower uses its root's base, so one viewer has the same slot in both, which lets
    // findWindowStart copy the master's offset by slot.
    const int slot = (master != nullptr ? root().readerBase : readerBase) + viewer;
    return slot >= 0 && slot < viewerCount ? slot : -1;
}

float PWave::viewerOffset(int viewer) const
{
    if (owner == nullptr || viewer < 0 || viewer >= viewerCount) {
        return 0.0F;
    }
    const float seconds = owner->viewerTimeOffset[static_cast<std::size_t>(viewer)].load(std::memory_order_relaxed);
    return std::isfinite(seconds) && seconds > 0.0F ? seconds : 0.0F;
}

std::optional<std::string> PWave::itemText(int viewer, int item) const
{
    return formatItem(viewer, item, value(kindLive));
}

std::optional<std::string> PWave::formatItem(int, int item, float zoom) const
{
    if (item < 0 || item >= items.count) {
        return std::nullopt;
    }
    std::string text = items.item[static_cast<std::size_t>(item)].substr(0, ParamItemList::maxLength);
    if (kind == ParamKinds::mpx) {
        return text;
    }
    text += zoomDisabled() ? std::string("Disabled by zoom factor")
                           : fmt::sprintf("%.2g sec", static_cast<double>(zoom));
    return text;
}

std::string PWave::valueText(int) const
{
    if (!persistent) {
        return {};
    }
    return fmt::sprintf("%f", static_cast<double>(value(kindLive)));
}

float PWave::normalizedValue(int) const
{
    // The scale must match fromNormalized: 6.4 s becomes 0.00625 here and 6.4 s again there.
    return value(kindLive) / 1024.0F;
}

std::optional<float> PWave::parse(std::string_view text, int)
{
    const double number = NumberText::atof(text);
    // std::clamp returns NaN unchanged, since both of its comparisons fail, so NaN is caught
    // first.
    if (std::isnan(number)) {
        return minimumZoom;
    }
    return static_cast<float>(std::clamp(number, static_cast<double>(minimumZoom), static_cast<double>(maximumZoom)));
}

float PWave::fromNormalized(float position, int) const
{
    const float zoom = position * 1024.0F;
    return std::isnan(zoom) ? minimumZoom : std::clamp(zoom, minimumZoom, maximumZoom);
}

std::int32_t PWave::windowSampleCount() const
{
    const float zoom = value(kindLive);
    // A negative zoom is a sample count and does not depend on the rate: -8,192 gives 8,192
    // samples. A positive one is seconds: 0.05 at a rate of 192,000 gives 9,600.
    if (zoom < 0.0F) {
        return saturatingInt32(-static_cast<double>(zoom));
    }
    if (source == nullptr) {
        return 0;
    }
    return saturatingInt32(static_cast<double>(zoom * source->ringRate));
}

bool PWave::zoomDisabled() const
{
    return root().ValueParam<float>::value(kindLive) <= disabledZoom;
}

bool PWave::isDetailed() const
{
    if (master != nullptr) {
        return master->isDetailed();
    }
    if (source == nullptr) {
        return false;
    }
    const float seconds = static_cast<float>(windowSampleCount()) / std::max(1.0F, source->ringRate);
    // Both limits must hold: a zoom of 0.08 s passes the first and fails the second. A negative
    // zoom passes the second at once, so its sample count decides.
    return seconds <= triggeredSeconds && value(kindLive) <= triggeredZoom;
}

bool PWave::reserveHistory(int, float seconds, std::int32_t samples)
{
    if (source == nullptr) {
        return false;
    }
    const float rate = source->ringRate;
    std::int64_t extra = 0;
    // findWindowStart uses the viewer's offset just for windows this short, so longer ones need no
    // extra history for it.
    if (static_cast<float>(samples) / std::max(1.0F, rate) <= triggeredSeconds) {
        extra = saturatingInt32(static_cast<double>(rate * (std::isfinite(seconds) ? seconds : 0.0F)));
    }
    // Summed in 64 bits, because the reserve times the factor could overflow 32 bits before the
    // clamp.
    const std::int64_t need
        = static_cast<std::int64_t>(samples) + extra + static_cast<std::int64_t>(historyReserve) * source->factor;
    return source->request(static_cast<std::int32_t>(std::clamp<std::int64_t>(need, 0, 0x7fffffff)));
}

std::int32_t PWave::takeElapsed(int viewer)
{
    const int slot = readerSlot(viewer);
    if (slot < 0) {
        return -1;
    }
    const float rate = std::max(1.0F, source->ringRate);
    auto& advance = source->advance[static_cast<std::size_t>(slot)];
    float elapsed = static_cast<float>(advance) / rate;
    // Reading consumes the count. This also clears a -1 left by updateElapsed, which would
    // otherwise stay and force a full redraw each time.
    advance = 0;
    if (!(elapsed > 0.0F)) {
        elapsed = -1.0F;
    }
    if (zoomChanged.exchange(false)) {
        elapsed = -1.0F;
    }
    if (elapsed < 0.0F) {
        return -1;
    }
    // The way through seconds can leave a count slightly low; adding one half before truncation
    // restores the whole number.
    return saturatingInt32(static_cast<double>(elapsed * source->ringRate + 0.5F));
}

void PWave::updateElapsed(int slot, std::int64_t reference)
{
    OldSamples& history = *source;
    const std::int32_t length = history.historyLength.load();
    const std::int32_t written = history.writePos.load();
    // Positions are ring indices, so the wraps since the last call are added back: in a ring of
    // 1,000, going from 900 to 100 with one wrap is 200 samples.
    const std::int64_t moved = static_cast<std::int64_t>(written) - history.lastWritePos.load()
        + static_cast<std::int64_t>(history.wrapCount.exchange(0)) * length;
    history.lastWritePos.store(written);
    const auto s = static_cast<std::size_t>(slot);
    if (moved > length / 2) {
        // The writer lapped the view (a stall, a restart): the whole window is drawn again.
        history.lastOffset[s] = -1;
        history.advance[s] = -1;
        return;
    }
    std::int64_t distance = reference - history.lastOffset[s];
    // The reference moves round the ring too: with a length of 1,000, going from 950 to 30 is a
    // distance of 80.
    if (distance < 0) {
        distance += length;
    }
    history.lastOffset[s] = static_cast<std::int32_t>(reference);
    // A waiting -1 is kept until takeElapsed reads it, so a later small step cannot turn a due
    // full redraw into a partial one. A reference before the start of the ring asks for a full
    // redraw as well.
    if (reference < 0 || distance < 0 || history.advance[s] < 0) {
        history.advance[s] = -1;
    } else {
        history.advance[s] = static_cast<std::int32_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(history.advance[s]) + distance, 0x7fffffff));
    }
}

void PWave::findWindowStart(int index, float seconds, std::int32_t samples)
{
    const int slot = readerSlot(index);
    if (slot < 0) {
        return;
    }
    const auto s = static_cast<std::size_t>(slot);
    OldSamples& history = *source;
    // Zero means no alignment; copyHistory then keeps the window a writer's lead behind the mark.
    windowOffset[s] = 0.0F;
    const float rate = std::max(1.0F, history.ringRate);
    const std::int32_t mark = history.markers[s].load();
    if (master != nullptr) {
        // A follower takes its master's window alignment.
        windowOffset[s] = master->windowOffset[s];
        updateElapsed(
            slot, mark - static_cast<std::int64_t>(saturatingInt32(static_cast<double>(rate * windowOffset[s]))));
        return;
    }
    if (samples == 0) {
        return;
    }
    const OldSamples::Reader read(history, slot);
    if (!read.valid()) {
        return;
    }
    const std::int32_t length = read.length();
    std::int64_t back = 0;
    if (static_cast<float>(samples) / rate > triggeredSeconds) {
        // A rolling window keeps back at 0. Clearing the level lets the next triggered search
        // start its smoothing from zero.
        history.triggerLevel[s] = 0.0F;
    } else {
        // The trigger: the peak of an exponentially smoothed signal since the last search, so
        // that a periodic signal is drawn from the same phase every time.
        std::int32_t prior = wrap(history.triggerPos[s], length);
        // Samples from prior to start just settle the smoothing; the peak is sought from start to
        // end. A window of 9,600 samples settles over 2,400.
        std::int32_t start = wrap(static_cast<std::int64_t>(prior) + samples / 4, length);
        const std::int64_t lead = std::max<std::int64_t>(saturatingInt32(static_cast<double>(seconds) * rate), samples);
        // The search ends at least one window and the writer's lead before the mark, so the half
        // window drawn after the peak lies behind the mark.
        const std::int32_t end
            = wrap(static_cast<std::int64_t>(mark) - lead - static_cast<std::int64_t>(waveWriterLead) * history.factor,
                length);
        // A distance over half the ring means that start has passed end or the last search is long
        // ago. Both loops then run empty and the peak falls on end, instead of nearly the whole
        // ring being scanned.
        if (wrap(static_cast<std::int64_t>(end) - start, length) > length / 2) {
            start = end;
            prior = end;
        }
        // The product comes to 56.25 / samples, so longer windows are smoothed more: 9,600 samples
        // give about 0.0059, and 225 or fewer reach the cap of 0.25.
        const float a = std::min(0.25F, (2400.0F / static_cast<float>(samples)) * 0.0234375F);
        float level = history.triggerLevel[s];
        std::int32_t peak = prior;
        if (value(kindLive) < triggeredZoom) {
            for (std::int32_t p = prior; p != start; p = p + 1 == length ? 0 : p + 1) {
                level = level * (1.0F - a) + read.at(p) * a;
            }
            // Starting at 0 means a smoothed level that stays negative leaves the peak at prior.
            // Of equal peaks the later one is taken.
            float best = 0.0F;
            for (std::int32_t p = start; p != end; p = p + 1 == length ? 0 : p + 1) {
                level = level * (1.0F - a) + read.at(p) * a;
                if (level >= best) {
                    best = level;
                    peak = p;
                }
            }
        }
        // The next search starts where this one ended and carries its smoothed level on.
        history.triggerPos[s] = end;
        history.triggerLevel[s] = level;
        // Puts the peak in the middle of the window, which ends half its length later. With the
        // mark at 10,000, 2,000 samples and the peak at 7,500, the window ends at 8,500 and back
        // is 1,500.
        back = wrap(static_cast<std::int64_t>(mark) - (samples / 2 + static_cast<std::int64_t>(peak)), length);
    }
    updateElapsed(slot, mark - back);
    windowOffset[s] = static_cast<float>(back) / rate;
}

void PWave::graphData(int viewer, float)
{
    const int slot = readerSlot(viewer);
    if (slot < 0) {
        return;
    }
    const auto s = static_cast<std::size_t>(slot);
    const auto v = static_cast<std::size_t>(viewer);
    const float zoom = value(kindLive);
    if (master == nullptr) {
        // A short window waits until more than a whole window of samples has arrived; a longer one
        // is redrawn after two new samples.
        const std::int32_t threshold = zoom < triggeredZoom ? windowSampleCount() : 1;
        const std::int32_t mark = source->markers[s].load();
        std::int64_t moved = static_cast<std::int64_t>(mark) - lastSeenPos[s];
        if (moved < 0) {
            moved += source->historyLength.load();
        }
        const bool fresh = moved > threshold;
        newData[v].store(fresh);
        if (fresh) {
            lastSeenPos[s] = mark;
        }
    } else {
        // The master runs first: when it finds something new it sets newData in its followers, and
        // the test below reads that flag.
        master->graphData(viewer, 0.0F);
    }
    if (!(zoom == lastZoom[s])) {
        lastZoom[s] = zoom;
        // Makes a later takeElapsed ask for a full redraw, because columns drawn at the old zoom
        // cannot be joined to new ones.
        zoomChanged.store(true);
    } else if (!newData[v].load()) {
        return;
    }
    newData[v].store(false);
    float offset = viewerOffset(viewer);
    if (zoom + offset > maximumZoom) {
        offset = std::max(0.0F, maximumZoom - zoom);
    }
    const std::int32_t samples = std::min(windowSampleCount(), maxWindowSamples);
    if (kind != ParamKinds::mpx && samples > 0 && reserveHistory(viewer, offset, samples)) {
        findWindowStart(0, offset, samples);
        takeElapsed(viewer);
    }
    for (int f = 0; f < followerCount; ++f) {
        followers[static_cast<std::size_t>(f)]->newData[v].store(true);
    }
    valueChangedFor.mark(slot);
    queueChanged();
    lastSource.store(kindLive, std::memory_order_relaxed);
}

bool PWave::applyZoom(float factor)
{
    float zoom = value(kindLive) * factor;
    // The negated comparison also catches NaN, so an infinite factor or an undefined product ends
    // at maximumZoom.
    if (!(zoom < maximumZoom)) {
        zoom = maximumZoom;
    }
    // For example, 4.7 s times the coarse step is about 5.02 s, which falls in the gap and becomes
    // 6.4 s.
    if (skipLow < zoom && zoom < skipHigh) {
        zoom = skipTo;
    }
    if (kind != ParamKinds::mpx) {
        zoom = std::max(zoom, minimumZoom);
    }
    if (zoom < minimumZoom || !(zoom < zoomRefused)) {
        return false;
    }
    if (!isInRange(zoom) || !setValue(zoom)) {
        return false;
    }
    commitUserEdit();
    return true;
}

bool PWave::readWords(const UpdateContext&, const ReceivedValues& values, UpdateRecord& record)
{
    record.readViewSize(values, maxWidth, maxHeight);
    // With two or more values the first two are the view size and the step comes third, so exactly
    // two carry no step and are refused below. A single value is the step itself.
    const int position = values.count() >= 2 ? 3 : 1;
    if (values.count() < position || kind == ParamKinds::mpx) {
        return false;
    }
    // The browser sends its zoom steps offset by 32,768. Any 32-bit value may arrive: the step is
    // worked out in 64 bits, and a step far out of range gives a factor of 0 or infinity, which the
    // zoom's limits take.
    const std::int64_t step = std::int64_t{values.at(position)} - 32768;
    // A received 32,771 is step 3 and multiplies the zoom by about 1.103; 32,767 is step -1 and
    // gives about 0.968.
    const float factor = step == 2 ? coarseZoomStep : static_cast<float>(std::pow(zoomStep, static_cast<double>(step)));
    // The step must reach the root, because value() reads the zoom there and one stored in a
    // follower would have no effect.
    auto& top = const_cast<PWave&>(root());
    if (!top.applyZoom(factor)) {
        return false;
    }
    // The window length changes for the whole path up to the root, so these displays must be drawn
    // afresh, not extended.
    for (PWave* wave = this; wave != nullptr; wave = wave->master) {
        wave->zoomChanged.store(true);
    }
    return true;
}

void PWave::copyHistory(int viewer, float* buffer, std::int32_t samples, std::int32_t start)
{
    const int slot = readerSlot(viewer);
    if (slot < 0 || buffer == nullptr || samples <= 0) {
        return;
    }
    const auto s = static_cast<std::size_t>(slot);
    OldSamples& history = *source;
    const std::int32_t mark = history.markers[s].load();
    if (wrap(static_cast<std::int64_t>(mark) - lastSeenPos[s], history.historyLength.load()) > 0) {
        // Samples fetched here count as seen, so graphData does not report them as new again.
        lastSeenPos[s] = mark;
    }
    const float offset = windowOffset[s];
    const OldSamples::Reader read(history, slot);
    // The window's first sample: its length and the alignment offset, turned from seconds into
    // samples, back from the mark.
    std::int64_t p = static_cast<std::int64_t>(mark) - samples
        - saturatingInt32(static_cast<double>(history.ringRate * offset + 0.5F));
    if (offset == 0.0F) {
        p -= static_cast<std::int64_t>(waveWriterLead) * history.factor;
    }
    // One sample before start is fetched too, because renderTrace draws its first line from there.
    // The buffer below that is not filled and must not be read.
    const std::int32_t first = std::max(start - 1, 0);
    if (first < samples) {
        read.copy(p + first, 1, samples - first, static_cast<float>(history.factor), buffer + first);
    }
}

void PWave::renderTrace(
    WaveRenderContext& context, int width, int height, std::int32_t samples, std::int32_t start, const float* buffer)
{
    const int clear = std::min(width + 4, WaveRenderContext::columnCount);
    for (int c = 0; c < clear; ++c) {
        for (int level = 0; level < 4; ++level) {
            context.minColumn[static_cast<std::size_t>(level)][static_cast<std::size_t>(c)]
                = WaveRenderContext::noMinimum;
            context.maxColumn[static_cast<std::size_t>(level)][static_cast<std::size_t>(c)]
                = WaveRenderContext::noMaximum;
        }
        context.markerMin[static_cast<std::size_t>(c)] = WaveRenderContext::noMinimum;
        context.markerMax[static_cast<std::size_t>(c)] = WaveRenderContext::noMaximum;
    }
    const std::int32_t n = std::max(samples, 1);
    // A width of 801 and 1,600 samples give half a column per sample.
    const float f = static_cast<float>(width - 1) / static_cast<float>(n); // columns per sample
    // Full scale (+-32,768) spans the middle band, a seventh of the height free above and below.
    const int q = height / 7;
    // For a height of 700 the band has 500 rows and its centre is row 349, so full scale runs from
    // about row 99.5 to 598.5. Louder samples use the free rows and stop at row 0 or height - 2.
    const int band = height - 2 * q;
    const float u = static_cast<float>(band - 1) / 65536.0F;
    const int centre = q + (band - 1) / 2;
    const auto rowOf = [&](float sample) {
        float y = static_cast<float>(centre) - sample * u;
        // Written as a negation so that NaN goes to the middle row along with values too large to
        // place.
        if (!(y > -400000.0F && y < 400000.0F)) {
            return static_cast<float>(height / 2);
        }
        return std::min(static_cast<float>(height - 2), std::max(0.0F, y));
    };
    // With width 801, 1,600 samples and start 1,400, the new part begins at column 700 and scroll
    // is 801 - 704 = 97.
    context.scroll = width - (static_cast<int>(static_cast<float>(start) * f + 0.5F) + 4);
    // Rounded up to the first whole column at or after start: position 700.5 gives column 701.
    context.startColumn = static_cast<std::int32_t>((static_cast<std::int64_t>(width - 1) * start + samples - 1) / n);
    if (buffer == nullptr || samples < 1) {
        return;
    }
    const std::int32_t previous = std::max(start - 1, 0);
    float px = static_cast<float>(previous) * f;
    float py = rowOf(buffer[previous]);
    for (std::int32_t i = start; i < samples; ++i) {
        const float x = static_cast<float>(i) * f;
        const float y = rowOf(buffer[i]);
        if (i > 0) {
            // A steep edge is filled with about one point per pixel of its length.
            const float d = std::max(f, std::fabs(y - py));
            if (d > 1.0F) {
                // At half a column per sample, a jump of 10 rows gives ten points, each 0.05
                // columns and one row on from the last.
                const float dx = f / d;
                const float dy = (y - py) / d;
                float ix = px;
                float iy = py;
                const int steps = static_cast<int>(d);
                for (int j = 1; j <= steps; ++j) {
                    ix += dx;
                    iy += dy;
                    context.plotPoint(ix, iy);
                }
            }
        }
        context.plotPoint(x, y);
        px = x;
        py = y;
    }
}

void PWave::writeWords(const UpdateContext& context, UpdateRecord& record, WordWriter& words)
{
    words.word(static_cast<std::uint32_t>(record.width));
    words.word(static_cast<std::uint32_t>(record.height));
    WaveRenderContext* render = context.render;
    if (record.width < 1 || !showsContentTo(context.viewer) || render == nullptr) {
        return;
    }
    render->scroll = 0;
    render->startColumn = 0;
    const float zoom = value(kindLive);
    float offset = viewerOffset(context.viewer);
    // Zoom and offset together stay within 5 s where the zoom allows it: 4 s with an offset of 3 s
    // keeps 1 s, and 6.4 s keeps none.
    if (zoom + offset > 5.0F) {
        offset = std::max(0.0F, 5.0F - zoom);
    }
    const std::int32_t samples = std::min(windowSampleCount(), maxWindowSamples);
    const int slot = readerSlot(record.viewer);
    if (slot >= 0) {
        std::unique_lock lock(viewerMutexes[static_cast<std::size_t>(slot)], std::defer_lock);
        // A slot that stays busy gets no new picture this time; its state is not touched
        // without the mutex. (A wall-clock deadline: the steady-clock form is invisible to this
        // toolchain's thread sanitizer.)
        if (lock.try_lock_until(std::chrono::system_clock::now() + slotWait) && samples > 0
            && reserveHistory(record.viewer, offset, samples) && render->reserveSamples(samples)) {
            findWindowStart(record.viewer, offset, samples);
            // A forced record draws the whole window and leaves the elapsed count unread.
            const std::int32_t elapsed = record.forced ? -1 : takeElapsed(record.viewer);
            // Of 9,600 samples with 2,400 elapsed, drawing starts at 7,200. With no valid count,
            // or one covering the window, it starts at 0.
            std::int32_t start = elapsed > 0 && elapsed < samples ? samples - elapsed : 0;
            // A triggered window is placed anew by its peak, so nothing of the old picture can be
            // scrolled and kept.
            if (isDetailed()) {
                start = 0;
            }
            // About three columns of samples earlier, so the new part joins the old smoothly.
            if (record.width > 1) {
                // For 9,600 samples on 801 columns this is 12 per column, so a start of 7,200
                // moves back 36 to 7,164.
                const double perColumn = static_cast<double>(samples) / (record.width - 1);
                start = std::max(0, start - saturatingInt32(3.0 * perColumn + 0.5));
            }
            copyHistory(record.viewer, render->samples, samples, start);
            renderTrace(*render, record.width, record.height, samples, start, render->samples);
        }
    }
    words.flag(isDetailed());
    words.word(static_cast<std::uint32_t>(render->scroll));
    words.word(static_cast<std::uint32_t>(render->startColumn));
    // The zoom is sent in 2,048ths of a second, rounded: 6.4 s becomes 13,107.
    words.int32(saturatingInt32(0.5 + static_cast<double>(zoom) * 2048.0));
    const int width = std::min(record.width, WaveRenderContext::columnCount);
    for (int i = std::max(render->startColumn, 0); i < width; ++i) {
        const auto c = static_cast<std::size_t>(i);
        const std::array<std::int32_t, 6> rows = columnRows(*render, i, true);
        const auto before = static_cast<std::size_t>(std::max(i - 1, 0));
        for (const std::int32_t row : rows) {
            words.word(static_cast<std::uint32_t>(row));
        }
        // The marker range takes in the column before, so a marker crossing from one column to the
        // next shows no gap.
        words.word(static_cast<std::uint32_t>(std::max(render->markerMax[c], render->markerMax[before])));
        words.word(static_cast<std::uint32_t>(std::min(render->markerMin[before], render->markerMin[c])));
    }
}

std::array<std::int32_t, 6> PWave::columnRows(const WaveRenderContext& render, int column, bool clampRows)
{
    const auto c = static_cast<std::size_t>(column);
    const auto row = [clampRows](std::int32_t v) { return clampRows ? std::clamp(v, 0, 32767) : v; };
    // Three lower limits from levels 0 to 2, then three upper limits from levels 3 down to 1. The
    // filling below runs along this order, so the assignments must keep their sequence.
    std::int32_t a = row(render.minColumn[0][c]);
    std::int32_t b = row(render.minColumn[1][c]);
    std::int32_t cc = row(render.minColumn[2][c]);
    std::int32_t d = row(render.maxColumn[3][c]);
    std::int32_t e = row(render.maxColumn[2][c]);
    std::int32_t f = row(render.maxColumn[1][c]);
    // Levels missing in a column take the neighbouring level's rows, so the browser can draw
    // every level as one range.
    if (b == WaveRenderContext::noMinimum) {
        b = a;
    }
    if (cc == WaveRenderContext::noMinimum) {
        cc = b;
    }
    if (d == 0) {
        d = cc;
    }
    if (e == 0) {
        e = d;
    }
    if (f == 0) {
        f = e;
    }
    // The way back fills zeros that the first pass could not, because their neighbour was zero
    // too. If f alone is 7 and the rest are 0, they all become 7 and the result is 7, 7, 7, 8, 8,
    // 8.
    if (e == 0) {
        e = f;
    }
    if (d == 0) {
        d = e;
    }
    if (cc == 0) {
        cc = d;
    }
    if (b == 0) {
        b = cc;
    }
    if (a == 0) {
        a = b;
    }
    return {a, b, cc, d + 1, e + 1, f + 1};
}

float PWave::currentPeak(int viewer) const
{
    if (source == nullptr) {
        return 0.0F;
    }
    OldSamples::Reader read(*source, std::clamp(viewer, 0, viewerCount - 1));
    if (!read.valid()) {
        return 0.0F;
    }
    constexpr int points = 1024;
    // The block the writer may be storing lies ahead of readPos; stay a quarter block behind it
    // (at the stride) so that a half-written block never reads as a peak.
    constexpr int lead = 256;
    const std::int64_t stride = std::max<std::int32_t>(source->factor, 1);
    std::int64_t start = static_cast<std::int64_t>(source->readPos.load()) - (points + lead) * stride;
    // Rounds down to a multiple of the stride: with stride 4, 4,883 becomes 4,880. The second
    // remainder keeps this right for a negative start, where -5 becomes -8.
    start -= ((start % stride) + stride) % stride;
    float largest = 0.0F;
    for (int i = 0; i < points; ++i) {
        const float magnitude = std::fabs(read.at(start + i * stride));
        // A NaN sample fails this comparison and is passed over.
        if (magnitude > largest) {
            largest = magnitude;
        }
    }
    // Levels are scaled up by the stride, the same factor copyHistory hands to its copy, and
    // capped at 32,767 when the stride is above 1.
    float peak = static_cast<float>(stride) * largest;
    if (stride > 1) {
        peak = std::min(peak, 32767.0F);
    }
    // A sample that is not a number is no level; an infinite one reads as the largest level.
    return std::isnan(peak) ? 0.0F : std::min(peak, std::numeric_limits<float>::max());
}
