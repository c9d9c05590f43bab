/*
 * Stores meter readings per viewer in atomics and prepares them for the web page. setReading
 * stores values unchecked; readMeterValues copies one viewer's set, replaces faults and then
 * applies the logarithmic scale if it is chosen. Faults of all meters collect in one text behind a
 * mutex, which also feeds the popup alert. PPeq and PLink just hold what they are constructed
 * with.
 */
#include "params/PDisplayOne.h"

#include "platform/PopupSlot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace {

// Indexed by Reading, main to median, so the order must follow that enum; releaseHold is not
// checked and has no label.
constexpr const char* faultLabels[5] = {"1a", "1g", "1bl", "1bg", "1m"};
constexpr const char* faultHeading = "GUI: Saw NAN.\n\nThis is not a serious problem but it should not happen.\n\n";
constexpr std::size_t alertLength = 254;

struct FaultList {
    std::mutex mutex;
    std::string text;
};

FaultList& faults()
{
    static FaultList list;
    return list;
}

// Appends as much of `piece` as keeps `text` within `limit` characters.
void appendWithin(std::string& text, std::string_view piece, std::size_t limit)
{
    if (text.size() < limit)
        text.append(piece.substr(0, limit - text.size()));
}

void reportFault(const char* label, std::int32_t id)
{
    char item[32];
    // The longest item is a 3-character label, an 11-character number and a space, 15 in all, so
    // it fits the buffer.
    const int n = std::snprintf(item, sizeof item, "%s%d ", label, id);
    std::string alert = faultHeading;
    {
        FaultList& list = faults();
        std::lock_guard lock(list.mutex);
        appendWithin(
            list.text, std::string_view(item, static_cast<std::size_t>(std::max(n, 0))), PDisplayOne::faultListLength);
        // The heading takes 72 of the 254 characters, so the alert shows at most the first 182 of
        // the list.
        appendWithin(alert, list.text, alertLength);
    }
    // Called after the block has released the mutex, so other meters can add faults meanwhile.
    platform::setPopupAlert(alert);
}

} // namespace

PDisplayOne::PDisplayOne(Model* owner, std::int32_t id, ParamKind kind, const ParamItemList& items, Scale scaleIn)
    : Param(owner, id, kind, items)
    , scale(scaleIn)
{
    for (auto& reading : readings_)
        for (auto& perViewer : reading)
            perViewer.store(0.0f, std::memory_order_relaxed);
}

void PDisplayOne::setReading(Reading which, float value, int viewer) noexcept
{
    if (which < 0 || which >= readingCount || viewer < -1 || viewer >= viewerCount)
        return;
    auto& reading = readings_[static_cast<std::size_t>(which)];
    if (viewer >= 0) {
        reading[static_cast<std::size_t>(viewer)].store(value, std::memory_order_relaxed);
        return;
    }
    for (auto& perViewer : reading)
        perViewer.store(value, std::memory_order_relaxed);
}

PDisplayOne::Readings PDisplayOne::readMeterValues(int viewer) const
{
    Readings out{};
    if (viewer < 0 || viewer >= viewerCount)
        return out;
    for (int r = 0; r < readingCount; ++r)
        out[static_cast<std::size_t>(r)]
            = readings_[static_cast<std::size_t>(r)][static_cast<std::size_t>(viewer)].load(std::memory_order_relaxed);
    for (int r = 0; r < releaseHold; ++r) {
        float& v = out[static_cast<std::size_t>(r)];
        // A NaN fails both comparisons and lands in the else branch with the infinities; testing
        // for "outside" instead would let it through.
        if (v > -window && v < window) {
            v = std::max(v, floor);
        } else {
            reportFault(faultLabels[r], id);
            v = 0.0f;
        }
    }
    if (scaleMode == 1) {
        for (int r = 0; r < releaseHold; ++r) {
            float& v = out[static_cast<std::size_t>(r)];
            if (v < 0.0f)
                continue;
            // With scaleFactor 1, a reading of 1 gives 1 and a reading of 0 gives about -505.6,
            // which main and second then raise to 0. Negative readings skipped above stay linear.
            v = 1.0f + 20.0f * scaleFactor * std::log(std::max(v, 1e-11f));
            if ((r == main || r == second) && v < 0.0f)
                v = 0.0f;
        }
    }
    return out;
}

std::string PDisplayOne::faultList()
{
    FaultList& list = faults();
    std::lock_guard lock(list.mutex);
    return list.text;
}

PPeq::PPeq(Model* owner, std::int32_t id, const ParamItemList& items, bool isPercentageIn)
    : Param(owner, id, ParamKinds::peq, items)
    , isPercentage(isPercentageIn)
{
}

PLink::PLink(Model* owner, std::int32_t id, const ParamItemList& items, std::string urlIn, bool isUploadIn)
    : Param(owner, id, ParamKinds::link, items)
    , url(std::move(urlIn))
    , isUpload(isUploadIn)
{
}
