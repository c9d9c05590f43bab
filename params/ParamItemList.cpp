/*
 * Fills the four label slots from C strings, the constructor by way of assign.
 */
#include "params/ParamItemList.h"

ParamItemList::ParamItemList(const char* text1, const char* text2, const char* text3, const char* text4)
{
    assign(text1, text2, text3, text4);
}

ParamItemList& ParamItemList::assign(const char* text1, const char* text2, const char* text3, const char* text4)
{
    const std::array<const char*, maxItems> texts{text1, text2, text3, text4};
    for (int k = 0; k < maxItems; ++k) {
        if (texts[k] != nullptr) {
            item[k] = std::string(std::string_view(texts[k]).substr(0, maxLength));
            // A gap still counts: texts 1 and 3 with a null text 2 give count 3.
            count = k + 1;
        } else {
            item[k].clear();
        }
    }
    return *this;
}
