#pragma once

#include "params/PEnum.h"

// A sound-card row ("Device ID"): a choice among the cards the library lists. While the library
// lists none, the row offers the single entry RunTimeOptions::noSoundcards, which is no choice of a
// card: the row is then not saved (a file keeps no such choice, and the next start takes the
// system's default output again), and that text read from a file, or applied again when the list
// is replaced, chooses nothing either (the row keeps its value, matched against the current list).
// A card that is chosen but missing now is kept by its name, as by every row that keeps unlisted
// choices.
class PSoundcardChoice : public PEnum {
public:
    using PEnum::PEnum;

    bool isSavedAtLevel(int viewer) const override;
    bool setValueText(std::string_view text, int valueIndex) override;
    // False while the row shows that no card could be listed.
    bool hasChoice() const;
    // True while no card is chosen at all (the list was empty, or the value -1 was given): the
    // output then plays the system's default device, which the row should name. A chosen card that
    // is missing now is a choice.
    bool choosesNoCard() const;
    // While no card is chosen, the row shows the listed card `card` (the default output the
    // output plays on) as "Default output: <card>"; the choice itself stays no card, saved as -1,
    // so that the output follows whichever device is the default after a restart or a change of
    // the devices. Nothing changes when a card is chosen or `card` is not listed.
    void nameDefaultCard(std::int32_t card);

    static constexpr const char* noCard = "-1";
};
