#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class Param;
class ReceivedValues;
class WordWriter;
struct UpdateRecord;

// The text-field face of a parameter that the web interface edits by typing: integer, float
// and text parameters.
class ParamTextfield {
public:
    // Longest text taken from a control request.
    static constexpr int maxReceivedText = 2048;
    // Longest text sent in a value record.
    static constexpr std::size_t maxSentText = 8192;

    explicit ParamTextfield(Param& owningParam) noexcept
        : param(owningParam)
    {
    }
    virtual ~ParamTextfield();
    ParamTextfield(const ParamTextfield&) = delete;
    ParamTextfield& operator=(const ParamTextfield&) = delete;

    // The value as the field shows it: item 0 for the viewer from just after its first '|'
    // (empty without '|'); no value without items.
    virtual std::optional<std::string> shownValue(int viewer) const;
    // Characters the field can hold.
    virtual int width() const = 0;
    virtual int maxDigits() const { return width(); }
    // A typed text; alreadyHashed tells a password field that the text is already its digest.
    virtual bool setFromText(std::string_view text, bool alreadyHashed) = 0;
    virtual bool isPassword() const { return false; }
    virtual bool dontStorePassword() const { return false; }
    // Identifier of the parameter whose text salts this field's digest; -1 for none.
    virtual std::int32_t hashWithId() const { return -1; }
    virtual bool supportsNewline() const { return false; }
    // Six words: width, password flag, do-not-store flag, multi-line flag, then hashWithId as
    // two words (low half first).
    virtual void writeFieldWords(WordWriter& words) const;
    // The text offered for editing.
    virtual std::string fieldText(int viewer) const = 0;
    // What a typed text may give, in the units the field shows: "0.022 to 14.000"; empty for a
    // field that takes any text.
    virtual std::string typedRange() const { return {}; }

    // Takes one text out of received values at position (a length value, then one value per
    // byte, the low 8 bits being the byte) and applies it with setFromText(text, true) when
    // apply is set: a text cut to the field's width, a number (a field with a typed range) whole,
    // up to maxReceivedText. Only received values are read; position moves past the declared text.
    bool readTextValues(const ReceivedValues& values, int& position, bool apply);
    // Text record: the shown value and the editable text (empty for a password field).
    void writeTextRecord(UpdateRecord& record, WordWriter& words) const;

    Param& param;
    std::atomic<bool> warning{false}; // set by the account checks only
};
