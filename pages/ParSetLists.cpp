// The EON entries' AF texts handed to the encoder, which parses them.

#include "pages/ParSet.h"
#include "params/PString.h"
#include "rds/RdsEncoder.h"
#include "tables/ParamIds.h"

int ParSet::parseAfList(int entry)
{
    if (entry < 0 || entry >= eonEntries) {
        return 0;
    }
    std::lock_guard lock(rowsMutex_);
    const auto* text = paramAs<PString>(PARAM_UECP_EonPsnAf_S000 + entry);
    return sources_.rds->setEonAfText(entry, text != nullptr ? text->value(kindLive).c_str() : "");
}
