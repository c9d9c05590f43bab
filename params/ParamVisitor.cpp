/*
 * Default visits that pass a row on to the visit of its base class and so, in the end, to
 * visitRow. A concrete visitor must supply visitRow and overrides just the classes it treats
 * differently. Converting a row reference to its base needs the complete classes, which is why the
 * bodies stand here, while the header manages with forward declarations.
 */
#include "params/ParamVisitor.h"

#include "params/PBool.h"
#include "params/PBr.h"
#include "params/PButton.h"
#include "params/PCrvlReceiver.h"
#include "params/PDisplayOne.h"
#include "params/PDisplayText.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PHr.h"
#include "params/PInt.h"
#include "params/PListManager.h"
#include "params/PString.h"
#include "params/PSubLevel.h"
#include "params/PWave.h"
#include "params/PZeltraKoekError.h"

template <bool IsConst> void BasicParamVisitor<IsConst>::visitBool(Ref<PBool> row)
{
    visitRow(row);
}

template <bool IsConst> void BasicParamVisitor<IsConst>::visitFloat(Ref<PFloat> row)
{
    visitRow(row);
}

template <bool IsConst> void BasicParamVisitor<IsConst>::visitInt(Ref<PInt> row)
{
    visitRow(row);
}

template <bool IsConst> void BasicParamVisitor<IsConst>::visitListManager(Ref<PListManager> row)
{
    // Calls the virtual visitInt, not visitRow, so a visitor that overrides only visitInt also
    // handles list managers; otherwise the row reaches visitRow one hop later. Passing it straight
    // to visitRow would make such visitors miss it.
    visitInt(row);
}

template <bool IsConst> void BasicParamVisitor<IsConst>::visitEnum(Ref<PEnum> row)
{
    visitRow(row);
}

template <bool IsConst> void BasicParamVisitor<IsConst>::visitString(Ref<PString> row)
{
    visitRow(row);
}

template <bool IsConst> void BasicParamVisitor<IsConst>::visitDisplayText(Ref<PDisplayText> row)
{
    visitRow(row);
}

template <bool IsConst> void BasicParamVisitor<IsConst>::visitWave(Ref<PWave> row)
{
    visitRow(row);
}

template <bool IsConst> void BasicParamVisitor<IsConst>::visitButton(Ref<PButton> row)
{
    visitRow(row);
}

template <bool IsConst> void BasicParamVisitor<IsConst>::visitMessageList(Ref<PZeltraKoekError> row)
{
    visitRow(row);
}

template <bool IsConst> void BasicParamVisitor<IsConst>::visitMeter(Ref<PDisplayOne> row)
{
    visitRow(row);
}

template <bool IsConst> void BasicParamVisitor<IsConst>::visitPeq(Ref<PPeq> row)
{
    visitRow(row);
}

template <bool IsConst> void BasicParamVisitor<IsConst>::visitLink(Ref<PLink> row)
{
    visitRow(row);
}

template <bool IsConst> void BasicParamVisitor<IsConst>::visitReceiver(Ref<PCrvlReceiver> row)
{
    visitRow(row);
}

template <bool IsConst> void BasicParamVisitor<IsConst>::visitSubLevel(Ref<PSubLevel> row)
{
    visitRow(row);
}

template <bool IsConst> void BasicParamVisitor<IsConst>::visitHeading(Ref<PHr> row)
{
    visitRow(row);
}

template <bool IsConst> void BasicParamVisitor<IsConst>::visitLineBreak(Ref<PBr> row)
{
    visitRow(row);
}

// The header declares both forms as extern templates, so other sources do not instantiate them and
// rely on these two lines to link. A visit added to the template with its body above is covered by
// them for changing and reading visitors alike.
template class BasicParamVisitor<false>;
template class BasicParamVisitor<true>;
