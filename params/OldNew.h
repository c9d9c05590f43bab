#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

// A pending-edit pair: the edited value (newValue) that the pages change and the committed
// value (oldValue) that is in force. Used for the user accounts, the log-in fields and the
// password-protection switches.
template <typename T> class OldNew_base {
public:
    virtual ~OldNew_base() = default;
    // An edit is pending.
    virtual bool changed() const = 0;
    // Drops the edit: newValue := oldValue.
    virtual void revert() = 0;
    // Puts the edit in force: oldValue := newValue.
    virtual void commit() = 0;
    virtual void setBoth(const T& value) = 0;
};

template <typename T> class OldNew : public OldNew_base<T> {
public:
    bool changed() const override { return newValue != oldValue; }
    void revert() override { newValue = oldValue; }
    void commit() override { oldValue = newValue; }
    void setBoth(const T& value) override
    {
        newValue = value;
        oldValue = value;
    }

    T newValue{};
    T oldValue{};
};

// The pair for texts of at most N characters; both buffers always hold N + 1 bytes, zero-filled
// past the text and terminated at position N.
template <std::size_t N> class OldNew_cstr : public OldNew_base<std::array<char, N + 1>> {
public:
    using Text = std::array<char, N + 1>;

    bool changed() const override { return std::strncmp(newValue.data(), oldValue.data(), N) != 0; }
    void revert() override { copy(newValue, view(oldValue)); }
    void commit() override { copy(oldValue, view(newValue)); }
    void setBoth(const Text& value) override { setBoth(view(value)); }
    void setBoth(std::string_view text)
    {
        copy(newValue, text);
        copy(oldValue, text);
    }
    // Sets the edited text (cut at N characters).
    void setNew(std::string_view text) { copy(newValue, text); }

    static std::string_view view(const Text& text) { return {text.data(), strnlen(text.data(), N)}; }

    Text newValue{};
    Text oldValue{};

private:
    static void copy(Text& destination, std::string_view text)
    {
        text = text.substr(0, std::min(text.find('\0'), N));
        destination.fill('\0');
        std::copy(text.begin(), text.end(), destination.begin());
    }
};
