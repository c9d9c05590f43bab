// Feeds arbitrary texts to the alternative-frequency readers of the RDS pages: the EON AF list of
// an entry (through its page row, the RDS record and the encoder, as an operator's text takes that
// road), the number reader, and the method-B tuning and flag texts. Besides the sanitizers' checks,
// every result must keep the readers' promises.
#include "pages/CommonBase.h"
#include "pages/ParSet.h"
#include "params/Model.h"
#include "params/PString.h"
#include "rds/RdsAfText.h"
#include "rds/RdsEncoder.h"
#include "rds/RdsSlotTable.h"
#include "settings/DecoderSettings.h"
#include "tables/ParamIds.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

struct Pages {
    Model model;
    DecoderSettings decoder;
    CommonBase common;
    RdsEncoder rds{RdsEncoder::Options{}};
    RdsSettings rdsSettings;
    ParSet set{[this] {
        PageSources sources;
        sources.model = &model;
        sources.decoder = &decoder;
        sources.common = &common;
        sources.rds = &rds;
        sources.rdsSettings = &rdsSettings;
        return sources;
    }()};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Pages pages;
    if (size > 4096) {
        return 0;
    }
    // The readers stop at the first NUL, as the rows' texts end there.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* chars = text.c_str();
    const std::size_t length = std::strlen(chars);

    std::int32_t numbers[1023];
    const int read = RdsAfText::readNumbers(chars, 1023, numbers);
    check(read <= 1023);
    check(read >= -static_cast<int>(length + 1));
    for (int i = 0; i < read; ++i) {
        check(numbers[i] >= 0); // tenths of a MHz: no sign is read
    }

    // The EON list through entry 8's row (at most 3,072 characters).
    pages.set.paramAs<PString>(PARAM_UECP_EonPsnAf_S000 + 8)->setValue(text);
    check(pages.set.syncWithModel());
    RdsSlotTable& table = pages.rds.groupEngine().slotTable();
    const int parsed = RdsAfText::parseEonList(pages.rdsSettings.eon[8].afText, table, 8);
    const int slot = table.slotIndex(0, 8);
    const int pairs = table.afCount[slot].load();
    check(pairs >= 0 && pairs <= RdsSlotTable::maxFrequencyEntries);
    if (parsed <= 0) {
        check(pairs == 0); // an error leaves the entry without pairs
    }
    if (length <= 3072) {
        check(parsed <= 0 || parsed == read);
    }
    check(parsed >= -3075);
    for (int i = 0; i < pairs; ++i) {
        const std::uint32_t entry
            = table.afEntries[static_cast<std::size_t>(slot) * RdsSlotTable::maxFrequencyEntries + i].load();
        const int method = static_cast<int>(entry >> 16);
        const int first = static_cast<int>((entry >> 8) & 0xFF);
        const int second = static_cast<int>(entry & 0xFF);
        check(method >= 4 && method <= 9);
        if (method == 4) {
            check((first >= 1 && first <= 205) || (first >= 224 && first <= 249));
        } else {
            check(first >= 1 && first <= 204); // never code 0 (87.5 MHz) or a filler
        }
        check(second >= 1 && second <= 205);
    }
    // The entry next to it is never written.
    check(table.afCount[table.slotIndex(0, 7)].load() == 0);

    const std::int32_t tuning = RdsAfText::parseTuningFrequency(chars);
    check(tuning == -1 || (tuning >= 1 && tuning <= 204));
    std::uint8_t flags[206];
    RdsAfText::parseFrequencyFlags(chars, flags);
    std::int32_t methodB[219];
    const int methodBRead = RdsAfText::readNumbers(chars, 219, methodB);
    for (int c = 0; c < 206; ++c) {
        check(flags[c] <= 1);
        check(c < 205 || flags[c] == 0);
        if (methodBRead <= 0) {
            check(flags[c] == 0); // a text that does not read sets nothing
        }
    }
    return 0;
}
