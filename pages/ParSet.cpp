/*
 * Builds the rows from the page table, owns them and applies each declaration's adjustments. The
 * constructor checks the sources, opens the viewers' rights, builds, then runs an access pass. The
 * table, owned_ and the registry's row list share one index, so the device refresh and
 * showRecords() pair a row with its declaration by position. adjust() runs at build and again in
 * the synchronisation walks, so its steps outside the atBuild tests must bear repeating.
 * giveDeviceTables() and adjust() take no lock themselves: their callers hold the recursive rows
 * mutex.
 */
#include "pages/ParSet.h"

#include "foundation/Logger.h"
#include "pages/AccountPageRows.h"
#include "pages/ListCallbacks.h"
#include "pages/RowFactory.h"
#include "pages/RowValues.h"
#include "pages/SettingRows.h"
#include "params/PDisplayText.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/PWave.h"
#include "params/ParamVisitor.h"
#include "params/SettingsFileCheck.h"
#include "rds/RdsEncoder.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

// The adjustments that belong to one row class: a float's end labels and second scale, a text
// field's warning mark, a text's password form, a wave's read offset.
class ClassAdjustments final : public ParamVisitor {
public:
    ClassAdjustments(const Adjustments& adjust, bool atBuild, const ParamRegistry& rows)
        : a_(adjust)
        , atBuild_(atBuild)
        , rows_(rows)
    {
    }

    void visitRow(Param&) override { }

    void visitFloat(PFloat& number) override
    {
        // The end labels announce themselves to every viewer: given once.
        if (a_.lowLabel != nullptr && atBuild_) {
            number.setLowEnd(a_.lowValue, a_.lowLabel);
        }
        if (a_.highLabel != nullptr && atBuild_) {
            number.setHighEnd(a_.highValue, a_.highLabel);
        }
        // Zero stands for no second scale, so a declaration cannot ask for a scale of 0.
        if (a_.auxScale != 0.0F) {
            number.setAuxValue(a_.auxScale);
        }
        markText(number);
    }

    void visitInt(PInt& number) override { markText(number); }
    void visitDisplayText(PDisplayText& text) override { markText(text); }

    void visitString(PString& text) override
    {
        markText(text);
        if (a_.password) {
            text.passwordFlag.store(true, std::memory_order_relaxed);
            // Looked up again on every walk, so a salt row that stands later in the table, and is
            // not registered yet at build, is still found afterwards.
            text.setSaltSource(rows_.paramAs<PString>(a_.saltSource));
        }
    }

    void visitWave(PWave& wave) override
    {
        // 0 is a real offset; a negative one leaves the reader's base as it is.
        if (a_.readOffset >= 0) {
            wave.readerBase = a_.readOffset;
        }
    }

private:
    void markText(ParamTextfield& field)
    {
        // Set at build only: a walk clears the mark once a viewer types into a log-in entry, and
        // repeating it here would bring it back.
        if (a_.markedText && atBuild_) {
            field.warning.store(true, std::memory_order_relaxed);
        }
    }

    const Adjustments& a_;
    const bool atBuild_;
    const ParamRegistry& rows_;
};

} // namespace

ParSet::ParSet(PageSources sources)
    : ParSet(std::move(sources), pageTable())
{
}

ParSet::ParSet(PageSources sources, const PageTable& table)
    : sources_(std::move(sources))
    , table_(table)
    , lists_(std::make_unique<ListCallbacks>(*this))
    , accounts_(std::make_unique<AccountPageRows>(*this))
    , factory_(std::make_unique<RowFactory>(*this, options_, *lists_))
{
    // Must come before build(), which reads the rows' first values through these pointers. The
    // logger is not required; reportWalkFault() does without it.
    if (sources_.model == nullptr || sources_.decoder == nullptr || sources_.common == nullptr
        || sources_.rds == nullptr || sources_.rdsSettings == nullptr) {
        throw std::invalid_argument("ParSet: the model, the decoder settings, the parameter root, the RDS "
                                    "encoder and its settings are required");
    }
    // -1 has every bit set, so it shares a bit with any non-zero mask: -1 & 4 is 4.
    rightsA.fill(-1);
    rightsB.fill(-1);
    loggedIn.fill(false);
    pageDirty.setAll(true);
    redraw.store(true, std::memory_order_relaxed);
    build();
    // Every row gets the viewers' rights (all of them, until a log-in says otherwise).
    syncAccessAsInternalUser();
}

ParSet::~ParSet()
{
    std::lock_guard lock(rowsMutex_);
    // Row order, one by one: never through the registry, which does not hold every row.
    for (auto& row : owned_) {
        // Resetting each pointer fixes the order; clear() alone leaves the order of destruction
        // unspecified.
        row.reset();
    }
    owned_.clear();
}

void ParSet::build()
{
    std::lock_guard lock(rowsMutex_);
    owned_.reserve(table_.size());
    for (const RowDecl& decl : table_.rows()) {
        RowValue initial = decl.initial;
        // A setting wins over a binding, and a binding over the declared initial value.
        if (decl.setting) {
            initial = SettingRows::value(decl.setting, sources_);
        } else if (decl.bind.get != nullptr) {
            initial = decl.bind.get(sources_, decl.entry);
        }
        owned_.emplace_back(factory_->make(decl, initial));
        Param& row = *owned_.back();
        if (decl.cls != RowClass::Copy) {
            const RowPlace& place = placeOf(decl.id);
            row.pageName = place.page;
            row.entryTitle = place.entry;
        }
        row.widgetHook();
        // Registered before adjust() and afterAdd, which may look up rows by identifier; at this
        // point they find only this row and those before it.
        addRow(&row, static_cast<int>(owned_.size() - 1));
        adjust(row, decl, true, viewIndex);
        if (decl.afterAdd != nullptr) {
            decl.afterAdd(*this, row, decl);
        }
    }
    // Stays 0 until the loop ends, so a walk started from a row's afterAdd would fail the row
    // count check.
    builtRowCount_ = owned_.size();
    lists_->showFirstEntries();
}

void ParSet::setOutputDevices(std::vector<SoundcardEntry> devices)
{
    std::lock_guard lock(rowsMutex_);
    // The old entries point into the old list: both go together, and the rows take the new table
    // before anything reads them again.
    sources_.outputDevices = std::move(devices);
    options_.setOutputDevices(sources_.outputDevices);
    giveDeviceTables();
}

void ParSet::nameDefaultOutput(std::int32_t card)
{
    std::lock_guard lock(rowsMutex_);
    if (options_.setDefaultOutput(card))
        giveDeviceTables();
}

void ParSet::giveDeviceTables()
{
    for (std::size_t i = 0; i < builtRowCount_; ++i) {
        const OptionSource source = table_.rows()[i].optionSource;
        if (!isSoundcardSource(source))
            continue;
        // A row of another class yields null here and is passed over.
        if (auto* choice = dynamic_cast<PEnum*>(rows()[i].param)) {
            choice->setOptions(source == OptionSource::OutputDevices ? options_.outputDeviceOptions()
                                                                     : options_.monitorDeviceOptions());
        }
    }
}

void ParSet::adjust(Param& row, const RowDecl& d, bool atBuild, int level)
{
    const Adjustments& a = d.adjust;
    if (a.mode >= 0) {
        row.setMode(a.mode);
    }
    if (a.notPersistent) {
        row.setPersistent(false);
    }
    // Tested after notPersistent, so a declaration with both ends up persistent.
    if (a.persistent) {
        row.setPersistent(true);
    }
    if (a.notEnabled) {
        row.setEnabled(false);
    }
    if (a.notSkippable) {
        row.setSkippable(false);
    }
    if (a.width >= 0) {
        // With width 200 and widthFromViewIndex4 120, level 3 gives 200 and level 4 gives 120. A
        // negative width skips both. During construction viewIndex is still -1, so the plain width
        // applies.
        row.boxWidth = a.widthFromViewIndex4 >= 0 && level >= 4 ? a.widthFromViewIndex4 : a.width;
    }
    if (a.height >= 0) {
        row.boxHeight = a.height;
    }
    // Only the starting state: walks may activate the row later, and repeating this would undo it.
    // The active flag below is repeated, and so overrides a walk that has just made the row
    // inactive.
    if (a.inactive && atBuild) {
        row.setActive(false);
    }
    if (a.active) {
        row.setActive(true);
    }
    // Viewer 0 is a valid owner; a negative number means the row has none.
    if (a.ownerViewer >= 0) {
        row.onlyForViewer = true;
        row.onlyViewer = a.ownerViewer;
    }
    ClassAdjustments step(a, atBuild, *this);
    row.accept(step);
}

bool ParSet::matches(const RowDecl& decl, const Param& row) noexcept
{
    return row.id == decl.id && row.kind == kindOf(decl.cls, decl.kind);
}

// The position is the row's index for a mismatched row, but the number of rows found for a wrong
// row count.
void ParSet::reportWalkFault(std::size_t position, const char* what) const
{
    if (sources_.logger != nullptr) {
        sources_.logger->log(ZozuzoriLogger::LOG_ERROR,
            "Pages: the rows are out of step with their declarations ({} at {}); the walk stopped", what, position);
    } else {
        std::fprintf(stderr, "Pages: the rows are out of step with their declarations (%s at %zu)\n", what, position);
    }
}

std::vector<SettingsProblem> ParSet::checkSettingsFile(IniMap& map) const
{
    std::lock_guard lock(rowsMutex_);
    // The leading :: picks the free function; without it the name would find this member.
    return ::checkSettingsFile(*this, builtRowCount_, map, sources_.logger);
}

void ParSet::connect(SettingsStore& store)
{
    // The count is copied and the mutex is kept by address: connect after the rows are built, and
    // keep this row set alive while the store uses the mutex.
    store.rowCount = builtRowCount_;
    store.rowsMutex = &rowsMutex_;
    store.maxFileBytes = maxSettingsFileBytes;
}

void ParSet::showRecords(std::string_view name)
{
    std::lock_guard lock(rowsMutex_);
    const PageTable::Page* page = table_.page(name);
    // An unknown page changes nothing. The match check covers the whole table, because the loop
    // below trusts positions alone.
    if (page == nullptr || !rowsMatchTable()) {
        return;
    }
    const auto& list = rows();
    const auto& decls = table_.rows();
    // A page is one unbroken run: first 40 and count 5 cover rows 40 to 44.
    for (std::size_t i = page->first; i < page->first + page->count; ++i) {
        const RowDecl& decl = decls[i];
        if (!decl.setting && decl.bind.get == nullptr) {
            continue;
        }
        Param& row = *list[i].param;
        const RowValue value
            = decl.setting ? SettingRows::value(decl.setting, sources_) : decl.bind.get(sources_, decl.entry);
        // Giving a list row a value re-shows its entries even when the count is the same, so an
        // equal count is not set again.
        if (decl.cls == RowClass::ListManager && RowValues::holds(RowValues::of(row), value)) {
            continue;
        }
        RowValues::set(row, value);
        // Drops the edited mark, since the next rows-to-records walk stores a text setting only
        // when its row carries one.
        RowValues::takeEdited(row);
    }
}
