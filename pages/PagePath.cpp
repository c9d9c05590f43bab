#include "pages/PagePath.h"

#include "params/PSubLevel.h"
#include "params/ParamRegistry.h"

#include <algorithm>

PagePath PagePath::find(const ParamRegistry& registry, std::int32_t id)
{
    PagePath result;
    const auto& list = registry.rows();
    const int start = registry.rowIndexById(id);
    const auto* page = rowAs<PSubLevel>(registry.paramById(id));
    // Only a registered page has a path; anything else (a foreign identifier from a request, a
    // row that is no page) gives the empty one.
    if (page == nullptr || start < 0) {
        return result;
    }
    auto resolved = [&](std::size_t i) -> const Param* {
        const Param* row = list[i].param;
        if (row->kind == ParamKinds::copy) {
            return registry.paramById(row->id);
        }
        return row;
    };
    auto depthOf = [](const Param* row) { return static_cast<const PSubLevel*>(row)->depth; };
    auto isPage = [](const Param* row) { return row != nullptr && row->kind == ParamKinds::subLevel; };
    // A page row counts as listed; whether it is displayed is its visible state.
    auto displayed = [](const Param* row) { return row != nullptr && row->visibleState(); };

    std::array<int, PagePath::maxDepth> positions{};
    result.path[0] = page;
    positions[0] = start;
    result.pathLength = 1;
    for (int level = page->depth; level > 0 && result.pathLength < PagePath::maxDepth;) {
        int found = -1;
        for (int i = positions[static_cast<std::size_t>(result.pathLength - 1)] - 1; i >= 0; --i) {
            const Param* row = resolved(static_cast<std::size_t>(i));
            if (isPage(row) && depthOf(row) == level - 1) {
                found = i;
                break;
            }
        }
        if (found < 0) {
            break;
        }
        positions[static_cast<std::size_t>(result.pathLength)] = found;
        result.path[static_cast<std::size_t>(result.pathLength)] = resolved(static_cast<std::size_t>(found));
        ++result.pathLength;
        --level;
    }

    // Sub-pages of the page at chain entry j: listed and displayed, standing for a displayed page.
    auto shownSubPages = [&](int j) {
        const int level = depthOf(result.path[static_cast<std::size_t>(j)]);
        int count = 0;
        for (std::size_t i = static_cast<std::size_t>(positions[static_cast<std::size_t>(j)]) + 1; i < list.size();
             ++i) {
            const Param* own = list[i].param;
            const Param* row = resolved(i);
            if (!isPage(row)) {
                continue;
            }
            if (depthOf(row) <= level) {
                break;
            }
            if (depthOf(row) == level + 1 && displayed(own) && displayed(row)) {
                ++count;
            }
        }
        return count;
    };
    bool listedSubPage = false;
    for (std::size_t i = static_cast<std::size_t>(start) + 1; i < list.size(); ++i) {
        const Param* row = resolved(i);
        if (!isPage(row)) {
            continue;
        }
        if (depthOf(row) <= page->depth) {
            break;
        }
        if (depthOf(row) == page->depth + 1 && displayed(list[i].param)) {
            listedSubPage = true;
            break;
        }
    }
    // A page without listed sub-pages is shown inside its parent; the top page has no parent.
    result.firstListed = std::min(listedSubPage ? 0 : 1, result.pathLength - 1);
    int lines = 1 + shownSubPages(result.firstListed);
    result.marks[static_cast<std::size_t>(result.firstListed)] = 1;
    lines += result.pathLength - result.firstListed;
    for (int j = result.firstListed + 1; j < result.pathLength; ++j) {
        lines += std::max(shownSubPages(j) - 1, 0);
        result.marks[static_cast<std::size_t>(j)] = lines <= 32 ? 1 : 0;
    }
    return result;
}
