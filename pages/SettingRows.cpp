/*
 * Reads and writes a settings row through its declaration. visit() unpacks the variant the row
 * holds, recordOf() picks by overload the record that declaration belongs to, and the generic step
 * gets both with their types intact. value(), storeNumber() and storeText() differ in the step
 * they pass; shownOnly() needs the declaration alone, so it visits the variant without any
 * sources.
 */
#include "pages/SettingRows.h"

#include "pages/CommonBase.h"

#include <type_traits>

namespace {

DecoderSettings& recordOf(const DecoderSettingRef&, const PageSources& sources)
{
    return *sources.decoder;
}
WebSettings& recordOf(const SettingRef<WebSettings>&, const PageSources& sources)
{
    return sources.common->web;
}
LoginState& recordOf(const SettingRef<LoginState>&, const PageSources& sources)
{
    return sources.common->login;
}
RdsSettings& recordOf(const SettingRef<RdsSettings>&, const PageSources& sources)
{
    return *sources.rdsSettings;
}

// Calls `step(declaration, record, slot)` for a row of a declared setting.
template <typename Step> void visit(const RowSetting& setting, const PageSources& sources, Step&& step)
{
    std::visit(
        [&](const auto& ref) {
            // A row of no declared setting holds std::monostate, which has no decl or slot: the
            // step is compiled out for it, so reads leave the value empty and stores do nothing.
            if constexpr (!std::is_same_v<std::decay_t<decltype(ref)>, std::monostate>) {
                step(*ref.decl, recordOf(ref, sources), ref.slot);
            }
        },
        setting.ref);
}

} // namespace

namespace SettingRows {

RowValue value(const RowSetting& setting, const PageSources& sources)
{
    RowValue value;
    visit(setting, sources, [&](const auto& decl, const auto& record, int slot) {
        switch (decl.type) {
        case SettingType::Bool: value = Settings::number(decl, record, slot) != 0.0; break;
        case SettingType::Int:
        // Whole numbers and choices both come through number() as a double and leave as a 64-bit
        // integer, so a caller need not tell the two apart.
        case SettingType::Choice: value = static_cast<std::int64_t>(Settings::number(decl, record, slot)); break;
        case SettingType::Float: value = Settings::number(decl, record, slot); break;
        case SettingType::Text: value = Settings::text(decl, record, slot); break;
        }
    });
    return value;
}

bool shownOnly(const RowSetting& setting) noexcept
{
    bool shown = false;
    std::visit(
        [&](const auto& ref) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(ref)>, std::monostate>) {
                shown = ref.decl->shownOnly;
            }
        },
        setting.ref);
    return shown;
}

void storeNumber(const RowSetting& setting, const PageSources& sources, double number)
{
    visit(setting, sources,
        [&](const auto& decl, auto& record, int slot) { Settings::setNumber(decl, record, slot, number); });
}

void storeText(const RowSetting& setting, const PageSources& sources, std::string_view text)
{
    visit(setting, sources,
        [&](const auto& decl, auto& record, int slot) { Settings::setText(decl, record, slot, text); });
}

} // namespace SettingRows
