#pragma once

#include <type_traits>

class Param;
class PBool;
class PBr;
class PButton;
class PCrvlReceiver;
class PDisplayOne;
class PDisplayText;
class PEnum;
class PFloat;
class PHr;
class PInt;
class PLink;
class PListManager;
class PPeq;
class PString;
class PSubLevel;
class PWave;
class PZeltraKoekError;

// One visit over the row classes: Param::accept calls the visit of the row's own class, so that
// whatever writes something per class (the web interface's replies) names each class once and
// never tests a row's type. A class without a visit of its own (PFloatDb, PTilt, PHex, PDec, PMpx)
// is visited as its base class; a visit a visitor leaves out goes to its base class's visit
// (PListManager's to PInt's), and at last to visitRow, which answers for a row of any other class,
// plain rows included. Within one class the row's kind still selects among the class's forms.
//
// ParamVisitor visits rows that it may change; ConstParamVisitor rows that it only reads.
template <bool IsConst> class BasicParamVisitor {
public:
    template <typename Row> using Ref = std::conditional_t<IsConst, const Row&, Row&>;

    virtual ~BasicParamVisitor() = default;

    virtual void visitRow(Ref<Param> row) = 0;
    virtual void visitBool(Ref<PBool> row);
    virtual void visitFloat(Ref<PFloat> row);
    virtual void visitInt(Ref<PInt> row);
    virtual void visitListManager(Ref<PListManager> row);
    virtual void visitEnum(Ref<PEnum> row);
    virtual void visitString(Ref<PString> row);
    virtual void visitDisplayText(Ref<PDisplayText> row);
    virtual void visitWave(Ref<PWave> row);
    virtual void visitButton(Ref<PButton> row);
    virtual void visitMessageList(Ref<PZeltraKoekError> row);
    virtual void visitMeter(Ref<PDisplayOne> row);
    virtual void visitPeq(Ref<PPeq> row);
    virtual void visitLink(Ref<PLink> row);
    virtual void visitReceiver(Ref<PCrvlReceiver> row);
    virtual void visitSubLevel(Ref<PSubLevel> row);
    virtual void visitHeading(Ref<PHr> row);
    virtual void visitLineBreak(Ref<PBr> row);
};

using ParamVisitor = BasicParamVisitor<false>;
using ConstParamVisitor = BasicParamVisitor<true>;

extern template class BasicParamVisitor<false>;
extern template class BasicParamVisitor<true>;
