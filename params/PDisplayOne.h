#pragma once

#include "params/Param.h"

#include <array>
#include <atomic>
#include <cstdint>

// A level meter of the pages (kind 18), and with the same fields the meter pair (kind 19) and the
// decibel scale (kind 20): six readings per viewer, written by whatever measures, and the scale the
// page draws them on. The web interface reads the readings of one viewer at a time.
class PDisplayOne : public Param {
public:
    void accept(ParamVisitor& visitor) override { visitor.visitMeter(*this); }
    void accept(ConstParamVisitor& visitor) const override { visitor.visitMeter(*this); }

    enum Reading : int { main = 0, second, limit, gate, median, releaseHold, readingCount };

    // How the page draws the meter.
    struct Scale {
        std::int32_t color = 0;
        std::int32_t scaleType = 0; // a SCALETYPE of the page scripts
        std::int32_t range = 0;
        std::int32_t start = 0;
        std::int32_t primaryStep = 0;
        std::int32_t secondaryStep = 0;
    };
    using Readings = std::array<float, readingCount>;

    // Readings outside (-window, window), and those that are not a number, are faults.
    static constexpr float window = 400'000'000'000.0f;
    static constexpr float floor = -390'000'000'000.0f;
    // The process-wide list of meters that read a fault ("<label><identifier> " each).
    static constexpr std::size_t faultListLength = 191;

    // `kind` is 18, 19 or 20.
    PDisplayOne(Model* owner, std::int32_t id, ParamKind kind, const ParamItemList& items, Scale scale);

    // The measuring side: one reading for one viewer (0 to 30), or for all with -1.
    void setReading(Reading which, float value, int viewer = -1) noexcept;

    // The six readings for a viewer as the web interface sends them. The first five are checked:
    // a fault is sent as 0, adds "<label><identifier> " to the fault list (labels "1a", "1g",
    // "1bl", "1bg", "1m") and posts the alert "GUI: Saw NAN." with that list; a good reading is
    // kept at floor or above. With scaleMode 1 the checked readings of 0 or more go to the
    // logarithmic scale 1 + 20 s ln(max(r, 1e-11)), main and second not below 0. The release-hold
    // reading is passed as it is.
    Readings readMeterValues(int viewer) const;

    // The fault list as it stands.
    static std::string faultList();

    const Scale scale;
    std::int32_t scaleMode = 0; // 1: logarithmic
    float scaleFactor = 1.0f; // s of the logarithmic scale

private:
    std::array<std::array<std::atomic<float>, viewerCount>, readingCount> readings_{};
};

// A parametric equaliser display of the shared model (kind 17).
class PPeq : public Param {
public:
    void accept(ParamVisitor& visitor) override { visitor.visitPeq(*this); }
    void accept(ConstParamVisitor& visitor) const override { visitor.visitPeq(*this); }

    PPeq(Model* owner, std::int32_t id, const ParamItemList& items, bool isPercentage);
    const bool isPercentage;
};

// A link of the pages (kind 52): a URL the page opens, or an upload target.
class PLink : public Param {
public:
    void accept(ParamVisitor& visitor) override { visitor.visitLink(*this); }
    void accept(ConstParamVisitor& visitor) const override { visitor.visitLink(*this); }

    PLink(Model* owner, std::int32_t id, const ParamItemList& items, std::string url, bool isUpload);
    const std::string url;
    const bool isUpload;
};
