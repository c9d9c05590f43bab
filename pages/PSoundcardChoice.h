#pragma once

#include "params/PEnum.h"

// A sound-card row ("Device ID"): no card (value -1, saved as "-1"), offered first, or one of the
// cards the library lists. What no card plays differs by row (the FM output the system's default
// output, the monitor nothing), and so does what the choice shows; the row set gives each row its
// table (RunTimeOptions). A card that is chosen but missing now is kept by its name, as by every
// row that keeps unlisted choices.
class PSoundcardChoice : public PEnum {
public:
    using PEnum::PEnum;

    // No name, as a file kept for a row that had no card, is no card. "No sound cards found", the
    // text of the choice while the library lists no card, chooses nothing when it is read from a
    // file: the row keeps its value.
    bool setValueText(std::string_view text, int valueIndex) override;
};
