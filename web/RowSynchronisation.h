#pragma once

class ParSet;

// The row synchronisations that the control APIs run as the internal user ("ZPWW EGKTB", the row
// set's rights tables copied). ParSetRowSynchronisation runs the row set's own walks; tests may
// count the calls instead.
class RowSynchronisation {
public:
    virtual ~RowSynchronisation() = default;
    // Before a viewer's request is applied: the refresh that also brings the status texts up to
    // date, and after the history marks the plain refresh.
    virtual void syncAsInternalUserWithStatus() = 0;
    virtual void syncAsInternalUser() = 0;
    // After a control request has been answered: the web-request synchronisation of every row.
    virtual void syncRowStates() = 0;
};

class ParSetRowSynchronisation final : public RowSynchronisation {
public:
    explicit ParSetRowSynchronisation(ParSet& rows) noexcept
        : rows_(rows)
    {
    }

    void syncAsInternalUserWithStatus() override;
    void syncAsInternalUser() override;
    void syncRowStates() override;

private:
    ParSet& rows_;
};
