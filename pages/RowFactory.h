#pragma once

#include "pages/RowDecl.h"

#include <memory>

class ListCallbacks;
class PacketTimingHistory;
class PageRows;
class Param;
class RunTimeOptions;

// Makes the row a declaration names: its class, identifier, keys, texts and class arguments, with
// the option tables, display sources and callbacks its class takes from the row set it is made
// for. The rows made before it are there to link to (a wave's linked display).
class RowFactory {
public:
    // Without an instance in the sources, the receiver display draws from a history of its own.
    // The rows' option tables and list callbacks outlive the factory.
    RowFactory(PageRows& rows, const RunTimeOptions& options, ListCallbacks& lists);
    ~RowFactory();
    RowFactory(const RowFactory&) = delete;
    RowFactory& operator=(const RowFactory&) = delete;

    // A new row with its initial value; the caller owns it. The factory outlives the rows it made.
    Param* make(const RowDecl& decl, const RowValue& initial);

private:
    PageRows& rows_;
    const RunTimeOptions& options_;
    ListCallbacks& lists_;
    std::unique_ptr<PacketTimingHistory> ownTimingHistory_;
};
