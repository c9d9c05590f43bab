#pragma once

#include <array>
#include <cstdint>

class Param;
class ParamRegistry;

// The pages' chain from a page up to the top page, as the index menu of the classic pages shows
// it, and which levels fit that menu of 32 lines.
struct PagePath {
    static constexpr int maxDepth = 32;
    std::array<const Param*, maxDepth> path{}; // path[0] the page asked for, then its parents
    int pathLength = 0;
    int firstListed = 0;
    std::array<std::uint8_t, 64> marks{}; // levels the index page can show expanded

    // The chain of the page `id` over a registry of rows in page order. An identifier that is not
    // a registered page gives an empty path.
    static PagePath find(const ParamRegistry& registry, std::int32_t id);
};
