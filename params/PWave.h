#pragma once

#include "params/ValueParam.h"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>

class OldSamples;
class WaveRenderContext;

// An oscilloscope view of a sample history (OldSamples) in the web interface. Its value is the
// view's zoom: a positive zoom is the window length in seconds, a negative one minus the window
// length in samples; zooms at or below 0.0025025 disable the view. Every viewer has its own view
// of the same history: read position, look-back time and refresh state. Short windows are
// aligned like a triggered oscilloscope (the window starts at the peak of a smoothed signal), so
// that a periodic signal stands still; long windows roll.
//
// A wave can follow a master (at most five per master): it then shares the master's zoom and
// window alignment, so that two traces of related signals line up.
//
// Reader slots: a wave serves viewer v from history slot readerBase + v (the master's base when
// it has one); a slot above 30 has no view and is never read or written.
//
// Threads: everything runs on web workers under the web interface's request mutex; the history
// is written meanwhile by the audio path, which these reads never hold up.
class PWave : public ValueParam<float> {
public:
    void accept(ParamVisitor& visitor) override { visitor.visitWave(*this); }
    void accept(ConstParamVisitor& visitor) const override { visitor.visitWave(*this); }

    static constexpr int maxFollowers = 5;
    static constexpr float minimumZoom = 0.0025F;
    static constexpr float maximumZoom = 10.0F;
    static constexpr float disabledZoom = 0.0025025F;
    // Longest window a view renders (samples): the render buffer's limit.
    static constexpr std::int32_t maxWindowSamples = 7'680'000;
    static constexpr int maxWidth = 2048;
    static constexpr int maxHeight = 2047;

    // The history is not owned; without one every display operation does nothing. The wave is
    // saved only when it has a key name.
    PWave(Model* owner, std::int32_t id, ParamKind kind, OldSamples* source, PWave* master, float zoom,
        const ParamKey& key = {}, const ParamName& section = {}, const ParamName& keyName = {});

    // The zoom copy a selector names; a follower answers with its master's.
    float value(ParamValueKind kind) const;

    std::optional<std::string> itemText(int viewer, int item) const override;
    int itemState(int) override { return 0; }
    int itemValue(int) const override { return 0; }
    bool isGraph() const override { return true; }
    bool isScope() const override { return true; }
    // The per-viewer refresh before a request's records are written.
    void graphData(int viewer, float viewerSeconds) override;
    // View size and zoom step.
    bool readWords(const UpdateContext& context, const ReceivedValues& values, UpdateRecord& record) override;
    // The trace as columns of row ranges.
    void writeWords(const UpdateContext& context, UpdateRecord& record, WordWriter& words) override;
    // "%f" of the zoom, only while persistent.
    std::string valueText(int valueIndex) const override;
    float normalizedValue(int valueIndex) const override;

    // The item text followed by the zoom ("%.2g sec") or "Disabled by zoom factor".
    std::optional<std::string> formatItem(int viewer, int item, float zoom) const override;
    bool acceptsKind() const override { return kind == ParamKinds::wave || kind == ParamKinds::mpx; }
    bool equals(float a, float b) const override { return a == b; }
    // The leading number (0 without one), within 0.0025 to 10.
    std::optional<float> parse(std::string_view text, int valueIndex) override;
    float fromNormalized(float position, int valueIndex) const override;

    // Samples of the window: -zoom for a negative zoom, else zoom x rate.
    std::int32_t windowSampleCount() const;
    bool zoomDisabled() const;
    // The short, triggered view: at most 0.1 s and a zoom of at most 0.06.
    virtual bool isDetailed() const;
    // Tells the history how much it must keep for a window of n samples ending `seconds` before
    // the marked position; true when it holds that much now.
    bool reserveHistory(int viewer, float seconds, std::int32_t samples);
    // Samples the window's reference point moved since the viewer last asked; -1 asks for the
    // whole window.
    virtual std::int32_t takeElapsed(int viewer);
    // Places the window of slot base + index in the history.
    void findWindowStart(int index, float seconds, std::int32_t samples);
    // Multiplies the zoom (of the wave at the end of the chain of masters) by factor, within the
    // zoom limits; true when it changed.
    bool applyZoom(float factor);
    // Copies the viewer's window of n samples from position start - 1 on into buffer.
    void copyHistory(int viewer, float* buffer, std::int32_t samples, std::int32_t start);
    // Draws samples c to n - 1 of a window of n into W columns and H rows of the context.
    static void renderTrace(WaveRenderContext& context, int width, int height, std::int32_t samples, std::int32_t start,
        const float* buffer);

    // The six row words of a column (min levels 0 to 2, max levels 3 to 1 plus one), gaps filled
    // from neighbouring levels; the wave record clamps the rows to 0..32,767 first.
    static std::array<std::int32_t, 6> columnRows(const WaveRenderContext& render, int column, bool clampRows);

    // The history slot of a viewer, or -1 when there is none (no history, slot above 30).
    int readerSlot(int viewer) const;

    // The level the JSON control API reports for the wave: the largest magnitude among the 1,024
    // history points that end 256 points before the newest complete block, taken at the
    // history's stride (its ring samples per input sample, at least 1) and scaled back by it, on
    // the 16-bit sample scale; at a stride above 1 limited to 32,767. Read as `viewer` (0 to 30);
    // 0 without a history or storage; never infinite or not a number.
    float currentPeak(int viewer) const;

    OldSamples* const source;
    PWave* const master;
    std::array<std::int32_t, viewerCount> lastSeenPos{}; // by slot
    int followerCount = 0;
    std::array<PWave*, maxFollowers> followers{};
    std::array<float, viewerCount> windowOffset{}; // by slot, seconds
    std::array<float, viewerCount> lastZoom{}; // by slot
    std::atomic<bool> zoomChanged{true};
    std::array<std::timed_mutex, viewerCount> viewerMutexes; // by slot
    std::array<std::atomic<bool>, viewerCount> newData{}; // by viewer
    int readerBase = 0;
    // How long a record waits for its slot's mutex before it goes out without a new picture.
    std::chrono::milliseconds slotWait{500};

protected:
    // The wave at the end of the chain of masters.
    const PWave& root() const;
    // The look-back of a requester, within what the history may hold.
    float viewerOffset(int viewer) const;

private:
    // Counts how far the window's reference point moved since the last search of the slot
    // (voided when the writer lapped the view).
    void updateElapsed(int slot, std::int64_t reference);
};
