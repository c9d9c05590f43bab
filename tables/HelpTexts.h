#pragma once

#include "tables/ParamIds.h"

#include <cstdint>

// The help text of every parameter identifier and whether the web interface publishes it.
// A plain record of references: the texts are stored once in the program and a table only
// points at them, so filling one costs 14,649 references and 14,649 bytes, and a copy is
// independent of the original. Texts are HTML fragments and are passed on unchanged.
struct HelpTextTable {
    const char* texts[ID_IDCOUNT]; // never null; the one shared "" where there is no text
    std::uint8_t webFlags[ID_IDCOUNT]; // 1: the text is published in the web interface

    // Readers check the identifier first: outside 0 to 14,648 (ID_NONE included) there is the
    // empty text and a clear flag.
    const char* text(std::int32_t id) const noexcept;
    bool webFlag(std::int32_t id) const noexcept;

    // Published: in range, flag set and text not empty.
    bool published(std::int32_t id) const noexcept;
};

// Fills the table: every text empty and every flag clear, then the entries of the identifiers
// that have a text. No allocation, no parsing, no copying of text; it cannot fail.
void initHelpTexts(HelpTextTable& table) noexcept;
