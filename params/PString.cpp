/*
 * Keeps an editable text and, for a password field, shows a row of stars where the text would
 * stand. Typed text enters through setFromText, which may first turn it into a salted digest, and
 * then goes through setValue like any other change. Two fields can be linked, and both ends hold
 * the link, so setting the salt text can empty the fields whose digests were made from it, and
 * destroying either row clears the pointer held by the other.
 */
#include "params/PString.h"

#include "params/PasswordDigest.h"
#include "params/ReceivedValues.h"
#include "params/UpdateContext.h"

#include <algorithm>

namespace {

constexpr int maxStars = 8192;
// Stars shown for any non-empty value set without its typed length (a digest from the browser
// or the settings file).
constexpr int starsForStoredValue = 10;

} // namespace

PString::PString(Model* ownerModel, std::int32_t identifier, int maxLengthIn, std::string_view defaultText,
    const ParamKey& shortKeyIn, const ParamName& sectionIn, const ParamName& keyNameIn, const ParamItemList& itemList)
    : TextValueParam(ownerModel, identifier, 16, maxLengthIn, defaultText, itemList, shortKeyIn, sectionIn, keyNameIn)
{
    skippable = false;
}

PString::~PString()
{
    // Rows are normally destroyed together; unlink anyway so that no pointer outlives its row.
    setSaltSource(nullptr);
    for (PString* dependent : saltDependents_) {
        dependent->saltSource_ = nullptr;
    }
}

PString& PString::setSaltSource(PString* source)
{
    // Linking the same source twice would enter this row in its dependents list twice.
    if (source == saltSource_) {
        return *this;
    }
    if (saltSource_ != nullptr) {
        auto& list = saltSource_->saltDependents_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    saltSource_ = source;
    if (source != nullptr) {
        source->saltDependents_.push_back(this);
    }
    return *this;
}

bool PString::setValue(std::string_view text)
{
    // Set before the base class compares the texts, so the count follows a call that changes
    // nothing. For a digest made here, setFromText then replaces it with the typed length.
    maskedLength.store(text.empty() ? 0 : starsForStoredValue, std::memory_order_relaxed);
    for (PString* dependent : saltDependents_) {
        dependent->setValue({});
    }
    const bool changed = TextValueParam::setValue(text);
    if (changed) {
        edited.store(true, std::memory_order_relaxed);
    }
    return changed;
}

bool PString::readWords(const UpdateContext& context, const ReceivedValues& values, UpdateRecord&)
{
    int position = 1;
    return readTextValues(values, position, isEnabledAtLevel(context.viewer));
}

std::optional<std::string> PString::shownValue(int viewer) const
{
    if (isPassword()) {
        return std::string(static_cast<std::size_t>(std::clamp(maskedLength.load(), 0, maxStars)), '*');
    }
    return ParamTextfield::shownValue(viewer);
}

std::optional<std::string> PString::formatItem(int viewer, int item, std::string_view v) const
{
    if (!isPassword()) {
        return TextValueParam::formatItem(viewer, item, v);
    }
    // The caller's v may be the stored digest, so it is dropped and the stars are formatted
    // instead.
    return TextValueParam::formatItem(viewer, item, shownValue(viewer).value_or(std::string()));
}

std::string PString::displayText() const
{
    return isPassword() ? std::string() : TextValueParam::displayText();
}

bool PString::setFromText(std::string_view text, bool alreadyHashed)
{
    bool changed = false;
    if (!alreadyHashed && saltSource_ != nullptr) {
        // The salt is the source's live text at this moment, so a user name must be set before its
        // password; set afterwards, it empties the password again.
        const std::string digest = PasswordDigest::compute(saltSource_->value(kindLive), text);
        changed = isInRange(digest) && setValue(digest);
        // Six typed characters give six stars, not the ten that setValue has just stored for the
        // digest.
        maskedLength.store(std::min(static_cast<int>(std::min<std::size_t>(text.size(), 1 << 30)), maxLength),
            std::memory_order_relaxed);
    } else {
        changed = isInRange(text) && setValue(text);
    }
    if (changed) {
        commitUserEdit();
    }
    return changed;
}
