#pragma once

#include "params/TextValueParam.h"

#include <vector>

// An editable text, optionally a password field. A password field shows stars; when it is
// linked to a salt source (in practice the user-name field of the same form) its stored value
// is the salted digest of the typed password, never the password itself.
class PString : public TextValueParam {
public:
    void accept(ParamVisitor& visitor) override { visitor.visitString(*this); }
    void accept(ConstParamVisitor& visitor) const override { visitor.visitString(*this); }

    PString(Model* owner, std::int32_t id, int maxLength, std::string_view defaultText, const ParamKey& key,
        const ParamName& section, const ParamName& keyName, const ParamItemList& items);
    ~PString() override;

    // Links this password field to the text whose live value salts its digest.
    PString& setSaltSource(PString* source);
    PString* saltSource() const noexcept { return saltSource_; }

    // Empties every password field salted with this text first (even when the text does not
    // change); true when the live text changed.
    bool setValue(std::string_view text) override;
    bool readWords(const UpdateContext& context, const ReceivedValues& values, UpdateRecord& record) override;
    std::optional<std::string> shownValue(int viewer) const override;
    // A password field never shows its value, which is a digest (or a typed secret): its items
    // show the stars of shownValue in its place, and its display text is empty. The settings
    // file still receives the value through valueText.
    std::optional<std::string> formatItem(int viewer, int item, std::string_view v) const override;
    std::string displayText() const override;
    int width() const override { return maxLength; }
    // A text typed by a viewer. A plain-form password (alreadyHashed false) of a field with a
    // salt source is stored as its digest.
    bool setFromText(std::string_view text, bool alreadyHashed) override;
    bool isPassword() const override { return passwordFlag.load(std::memory_order_relaxed); }
    bool dontStorePassword() const override { return !browserStore.load(std::memory_order_relaxed); }
    std::int32_t hashWithId() const override { return saltSource_ != nullptr ? saltSource_->id : -1; }
    bool supportsNewline() const override { return newlineSupported.load(std::memory_order_relaxed); }
    bool acceptsKind() const override { return kind == ParamKinds::text; }

    std::atomic<bool> passwordFlag{false}; // shown and typed as a password
    std::atomic<bool> browserStore{false}; // the browser may remember the entry
    std::atomic<int> maskedLength{0}; // stars shown for a password field
    std::atomic<bool> edited{false}; // set by every change; the row synchronisation takes it

private:
    PString* saltSource_ = nullptr;
    std::vector<PString*> saltDependents_;
};
