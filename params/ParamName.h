#pragma once

#include <array>
#include <string>

// Settings-file section or key of a value parameter: one or two names of at most 100
// characters; the second name, when not empty, is the effective one.
class ParamName {
public:
    static constexpr std::size_t maxLength = 100;

    ParamName() = default;
    // A given first name sets count 1, a given second name count 2 (also without a first).
    explicit ParamName(const char* first, const char* second = nullptr);

    // The second name when it is not empty, else the first.
    const std::string& effective() const noexcept;

    int count = 0;
    std::array<std::string, 2> name;
};
