#pragma once

#include "params/ValueParam.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class Model;
class PButton;
class PCrvlReceiver;
class PWave;
class ParamTextfield;

// What the control APIs and the objects scripts read of a parameter and how they change it on
// behalf of a viewer (GuiIndex 0 to 30).
namespace ControlParams {

// Active for a viewer: the row's active flag, the viewer's rights allow it (any viewer for a
// negative index) and it is not folded away.
bool isActiveForGui(const Param& param, int viewer);
// The widget's enabled state as the records and replies report it.
bool isOperable(const Param& param);
// The text a slider shows in the generated scripts: the field's editable text for the viewer, empty
// for a password field.
std::string webText(const ParamTextfield& field, int viewer);
// Item text 0 for the viewer, empty when the row has none.
std::string itemText(const Param& param, int viewer);

// A value received from a viewer: the range test, then the setter; when the setter stored a new
// value, the change is committed as every viewer's edit is (the popup row, then the Model's
// pages-need-update and settings-changed flags and its autosave event). False (and nothing done)
// when the value is refused or equals the live value.
template <typename T, typename V> bool setValueFromRequest(ValueParam<T>& param, V&& value)
{
    if (!param.isInRange(value) || !param.setValue(value)) {
        return false;
    }
    param.commitUserEdit();
    return true;
}

// Presses a button for a viewer, while the Model is complete (it holds its row set); the button
// runs its action only while it is operable and the viewer may operate it.
void triggerFromRequest(const Model& model, int viewer, PButton& button);

// Numbers as the JSON control API reads them from a text: the whole text, as a box reads what is
// typed into it (NumberText::typedNumber), so that "8085,5" is no port and "1,5" no delay rather
// than 8085 and 1. A whole number outside the signed 32-bit range is no number either.
std::optional<std::int32_t> readInt32(std::string_view text);
// A code that the row shows in hexadecimal, given in decimal digits alone
// (NumberText::typedDecimalCode), within the signed 32-bit range.
std::optional<std::int32_t> readCode(std::string_view text);
// A decimal number with an optional fraction and exponent, narrowed to a float; a number that is
// not finite or beyond the float range is no number.
std::optional<float> readFloat(std::string_view text);

// The level of a wave display for the JSON reply: the peak on the 16-bit scale as a share of
// full scale (32,768 reads 1.0) and in decibels, 20 x ln(max(value, 1e-6)) / ln 10 in single
// precision (silence reads -120 dB).
struct WaveLevel {
    float value = 0.0F;
    float decibels = 0.0F;
};
WaveLevel waveLevel(const PWave& wave, int viewer);

// The receiver display's 1,024 status periods counted for the JSON reply (taking the snapshot
// consumes the history's change).
struct ReceiverCounts {
    std::int32_t total = 0;
    std::int32_t keyframes = 0;
    std::int32_t received = 0;
    std::int32_t recovered = 0;
    std::int32_t playedSilence = 0;
};
ReceiverCounts receiverCounts(PCrvlReceiver& receiver);

} // namespace ControlParams
