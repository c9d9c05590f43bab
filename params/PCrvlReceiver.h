#pragma once

#include "params/Param.h"

class PacketTimingHistory;

// The stream-receiver status display: streams the instance's packet timing history (the last
// 1,024 packet periods) to the web interface's receiver widget, one column per period.
class PCrvlReceiver : public Param {
public:
    void accept(ParamVisitor& visitor) override { visitor.visitReceiver(*this); }
    void accept(ConstParamVisitor& visitor) const override { visitor.visitReceiver(*this); }

    static constexpr std::int32_t identifier = 11159;
    static constexpr int maxWidth = 1024;
    static constexpr int maxHeight = 1023;

    // What the JSON control API reports of the history.
    struct StatusSnapshot {
        std::int32_t bucketCount;
        std::int32_t current;
        const PacketTimingHistory* history;
    };

    // The history is not owned and outlives the row.
    PCrvlReceiver(Model* owner, PacketTimingHistory& status);

    // The view size; a changed history marks the row changed for every viewer. Always false.
    bool readWords(const UpdateContext& context, const ReceivedValues& values, UpdateRecord& record) override;
    // Width and height, then four words per column: the periods up to the one before the newest.
    void writeWords(const UpdateContext& context, UpdateRecord& record, WordWriter& words) override;

    // Takes the history's change (marking the row changed for every viewer) and answers what
    // the JSON report reads.
    StatusSnapshot takeStatusSnapshot();

    PacketTimingHistory& status;

private:
    // Clears the history's changed flag; when it was set, marks and queues the row.
    void takeChange();
};
