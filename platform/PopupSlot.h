#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The process-wide record of the latest alert: a text, its kind, the number of messages posted
// and whether a thread ended by a fault. Components post into it from any thread; the fault
// report is formatted into it. Each write replaces the whole text under one lock, so two writers
// never interleave within a text.
namespace platform {

enum class PopupKind : std::int32_t {
    none = 0, // nothing since start
    alert = 1, // an alert text set by a component
    message = 2, // a message posted through postPopupMessage
    threadFault = 3, // a thread or step ended by a fault
};

// The text holds at most this many characters; a longer one is cut.
inline constexpr std::size_t popupTextLength = 1023;

// Start-up: the text empty, the kind none, the fault flag cleared; the count stays.
void clearPopupSlot() noexcept;

// Replaces the text (cut at popupTextLength), sets the kind to message and counts the message.
void postPopupMessage(std::string_view text) noexcept;

// A component's alert (kind alert). Real-time callers may use it: when another thread is writing
// the slot at that moment, the alert is dropped rather than waited for.
void setPopupAlert(std::string_view text) noexcept;

// The fault report's text; the kind is left as it is (markThreadFault follows).
void setPopupReport(std::string_view text) noexcept;

// A thread or guarded step ended by a fault: kind threadFault and the fault flag raised (until
// the next start).
void markThreadFault() noexcept;

struct PopupSnapshot {
    std::string text;
    PopupKind kind = PopupKind::none;
    std::int32_t count = 0;
    bool threadFault = false;
};
PopupSnapshot popupSnapshot();

} // namespace platform
