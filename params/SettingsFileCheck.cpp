// The check of a settings file against the rows before its values are applied: what an operator
// typed into the file by hand must either reach a row or come back as a message naming the key
// and the value.

#include "params/SettingsFileCheck.h"

#include "foundation/Logger.h"
#include "params/NumberText.h"
#include "params/PBool.h"
#include "params/PDisplayText.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/ParamRegistry.h"
#include "params/ParamVisitor.h"
#include "params/TextValueParam.h"
#include "tables/SettingDecl.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace {

// The section the settings store reads before any row, and its one key.
constexpr const char* presetInfoSection = "Preset info";
constexpr const char* versionKey = "Software version";

// A float row writes its end values with their text ("24 (never)", "0 (off)"): the number before
// a trailing " (text)" naming one of the row's end texts.
std::string_view withoutEndText(std::string_view text, const PFloat& row)
{
    // The last " (" opens the label. For "24 (never)" it is at 2 and the size is 10, so the label
    // is the 5 characters from 4, "never", and "24" is returned.
    const auto open = text.rfind(" (");
    if (open == std::string_view::npos || text.empty() || text.back() != ')') {
        return text;
    }
    const std::string_view label = text.substr(open + 2, text.size() - open - 3);
    const bool known = (row.lowEndText != nullptr && label == row.lowEndText)
        || (row.highEndText != nullptr && label == row.highEndText);
    // A label that is not one of this row's end texts is left in place, so the caller judges the
    // text with its brackets.
    return known ? text.substr(0, open) : text;
}

// Nine decimals with the trailing zeros removed: 0.5 is printed as "0.500000000" and becomes
// "0.5", and 24 becomes "24". The test for a point keeps zeros of a text without decimals from
// being stripped.
std::string numberText(double value)
{
    std::string text = fmt::sprintf("%.9f", value);
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') {
            text.pop_back();
        }
        if (text.back() == '.') {
            text.pop_back();
        }
    }
    return text;
}

enum class Verdict { keep, drop, replace };

// The default finding keeps the value and reports nothing. The two parts are independent: a
// non-empty what is reported even when the verdict is keep, as for a text that is too long.
struct Finding {
    Verdict verdict = Verdict::keep;
    std::string replacement;
    std::string what;
};

// What a row of each class makes of a stored text; a row of a class that holds no value checked
// here keeps it.
class ValueCheck final : public ConstParamVisitor {
public:
    // Only a reference is kept, so the stored text must outlive the visitor; checkValue uses the
    // visitor up within one call.
    explicit ValueCheck(const std::string& stored)
        : stored_(stored)
    {
    }

    Finding finding;

    void visitRow(const Param&) override { }

    void visitBool(const PBool&) override
    {
        const auto number = Settings::wholeTextNumber(stored_);
        // A fraction such as 0.5 is dropped, while a whole number other than 0 and 1, such as 5,
        // is taken as 1.
        if (!number || *number != std::trunc(*number)) {
            finding = {Verdict::drop, {}, "not 0 or 1, ignored"};
        } else if (*number != 0.0 && *number != 1.0) {
            finding = {Verdict::replace, "1", "not 0 or 1, set to 1"};
        }
    }

    void visitEnum(const PEnum& choice) override
    {
        // Such a row accepts a name outside its options, so there is nothing to check.
        if (choice.allowUnknown) {
            return;
        }
        std::string_view name = stored_;
        // Trailing spaces do not count in the comparison, but the stored text keeps them; leading
        // spaces and letter case do count.
        while (!name.empty() && name.back() == ' ') {
            name.remove_suffix(1);
        }
        for (const OptionEntry& entry : choice.options()) {
            if (entry.name != nullptr && name == entry.name) {
                return;
            }
        }
        finding = {Verdict::drop, {}, "not one of the row's options, ignored"};
    }

    void visitInt(const PInt& whole) override
    {
        // By the rule of every other road: a whole number ("8085.0" and "1e3" are whole, "8085.5"
        // is not), and a code that the pages show in hexadecimal in decimal digits alone, as this
        // file writes it.
        const auto number = Settings::wholeTextNumber(stored_);
        if (!number) {
            finding = {Verdict::drop, {}, "not a number, ignored"};
            return;
        }
        if (whole.kind == ParamKinds::hex && !NumberText::typedDecimalCode(stored_)) {
            finding = {Verdict::drop, {}, "not a code in decimal digits, ignored"};
            return;
        }
        // Tested before the range, so a fraction is dropped even where clamping would have given a
        // whole number.
        if (*number != std::trunc(*number)) {
            finding = {Verdict::drop, {}, "not a whole number, ignored"};
            return;
        }
        const double v = *number;
        // Compared as double, so a huge number is clamped before it becomes an integer. With a
        // range of 1 to 65535, "70000" is replaced by "65535" and reported as "out of range 1 to
        // 65535, set to 65535".
        if (v < static_cast<double>(whole.minimum) || v > static_cast<double>(whole.maximum)) {
            const auto clamped = static_cast<std::int64_t>(
                std::clamp(v, static_cast<double>(whole.minimum), static_cast<double>(whole.maximum)));
            const std::string text = std::to_string(clamped);
            finding = {Verdict::replace, text,
                "out of range " + std::to_string(whole.minimum) + " to " + std::to_string(whole.maximum) + ", set to "
                    + text};
        }
    }

    void visitFloat(const PFloat& fraction) override
    {
        const std::string_view number = withoutEndText(stored_, fraction);
        // Reached with the label still in place when it is not one of the row's end texts; such a
        // value is kept as it stands, without a number or range check.
        if (number.find("(off)") != std::string_view::npos || number.find("(none)") != std::string_view::npos) {
            return;
        }
        const auto value = Settings::wholeTextNumber(number);
        if (!value) {
            finding = {Verdict::drop, {}, "not a number, ignored"};
            return;
        }
        // Narrowed to float first, so the range test and the clamping work in the type of the
        // row's own limits.
        const auto v = static_cast<float>(*value);
        if (!fraction.isInRange(v)) {
            const float clamped = std::clamp(v, fraction.minimum, fraction.maximum);
            const std::string text = numberText(clamped);
            finding = {Verdict::replace, text,
                "out of range " + numberText(fraction.minimum) + " to " + numberText(fraction.maximum) + ", set to "
                    + text};
        }
    }

    void visitString(const PString& text) override { checkText(text); }
    void visitDisplayText(const PDisplayText& text) override { checkText(text); }

private:
    void checkText(const TextValueParam& text)
    {
        // Unescaping works on a copy, so the map keeps the escaped form; the length is measured on
        // the plain text because an escape takes more characters in the file than in the value.
        std::string plain = stored_;
        unescapeIniValue(plain);
        if (plain.size() > static_cast<std::size_t>(text.maxLength)) {
            // The verdict stays keep: the entry is reported but left at full length in the map,
            // and the cut is not made here.
            finding = {Verdict::keep, {}, "longer than " + std::to_string(text.maxLength) + " characters, cut"};
        }
    }

    const std::string& stored_;
};

Finding checkValue(const Param& row, const std::string& stored)
{
    ValueCheck check(stored);
    row.accept(check);
    return std::move(check.finding);
}

} // namespace

// Changes map in place: afterwards it holds the version entry and the entries that matched a saved
// row and were not dropped, with replaced values already written in. The returned problems carry
// the values as they were in the file.
std::vector<SettingsProblem> checkSettingsFile(
    const ParamRegistry& rows, std::size_t rowCount, IniMap& map, ZozuzoriLogger::Logger* logger)
{
    // The saved rows by section and key.
    std::map<std::pair<std::string, std::string>, Param*> saved;
    const auto& list = rows.rows();
    for (std::size_t i = 0; i < rowCount && i < list.size(); ++i) {
        Param* row = list[i].param;
        // Only persistent rows with exactly one value and a non-empty key can be matched; a file
        // entry that belongs to any other row is treated as an unknown key.
        if (row->isPersistent() && row->valueCount() == 1 && !row->keyText(0).empty()) {
            // emplace does not overwrite, so when two rows share a section and key, the first in
            // the list decides the check.
            saved.emplace(std::pair{row->sectionText(), row->keyText(0)}, row);
        }
    }
    std::vector<SettingsProblem> problems;
    for (auto& [section, entries] : map) {
        // The loop header does not advance: erase already returns the next entry, and a further
        // step would skip one.
        for (auto entry = entries.begin(); entry != entries.end();) {
            const std::string& key = entry->first;
            // This pair belongs to no row, so without the exemption it would be removed as
            // unknown.
            if (section == presetInfoSection && key == versionKey) {
                ++entry;
                continue;
            }
            const auto found = saved.find({section, key});
            if (found == saved.end()) {
                // Recorded before the erase, because key and entry->second refer into the entry
                // that erase destroys.
                problems.push_back({section, key, entry->second, "unknown key, ignored"});
                entry = entries.erase(entry);
                continue;
            }
            Finding finding = checkValue(*found->second, entry->second);
            // Comes before the replacement below, so the message shows what was typed and not the
            // corrected value.
            if (!finding.what.empty()) {
                problems.push_back({section, key, entry->second, finding.what});
            }
            if (finding.verdict == Verdict::drop) {
                entry = entries.erase(entry);
                continue;
            }
            if (finding.verdict == Verdict::replace) {
                entry->second = finding.replacement;
            }
            ++entry;
        }
    }
    // Without a logger the problems are still returned; with one, each logged value is limited to
    // its first 200 characters while the returned one stays whole.
    if (logger != nullptr) {
        for (const SettingsProblem& p : problems) {
            logger->log(ZozuzoriLogger::LOG_WARNING, "Settings file: [{}] {}={}: {}", p.section, p.key,
                p.value.substr(0, 200), p.what);
        }
    }
    return problems;
}
