// The system information rows, the web interface page and the two output pages.

#include "pages/CommonBase.h"
#include "pages/PageTable.h"
#include "pages/ParSet.h"
#include "pages/StatusTexts.h"
#include "params/PBool.h"
#include "tables/ParamIds.h"

namespace {

using R = RowClass;

// The FM output's wave and spectrum displays start active only while the web interface is not in
// low-bandwidth mode (the low-bandwidth row is declared before them).
void activeUnlessLowBandwidth(ParSet& set, Param& row, const RowDecl&)
{
    const auto* lowBandwidth = set.paramAs<PBool>(PARAM_WebServer_LowBandwidth);
    row.setActive(!(lowBandwidth != nullptr && lowBandwidth->isActiveAndSet()));
}

} // namespace

void PageDeclarations::systemPages(PageTable& t)
{
    t.beginPage("System and web interface");
    t.setSection(sectionWebInterface);
    t.setUsable(UsableRule::always());
    t.heading(ID_OPEN_SYSTEM_INFO, "System info", 1);
    t.heading(ID_OPEN_WAVE_OUTPUT_QRVFP, "Output", 1).adjust.active = true;
    t.heading(ID_OPEN_FMOUTPUT, "Output signal", 1);
    {
        RowDecl& d = t.value(
            R::String, NOSAVEPARAM_SWVERSION, "SWVER", "Software version", ParamItemList("Software version|%s"));
        d.capacity = 16;
        d.bind.get = [](const PageSources& sources, int) -> RowValue { return sources.versionText; };
        d.adjust.notEnabled = true;
        d.adjust.notPersistent = true;
    }
    t.subLevel(ID_SUBLEVEL_GLOBAL, 0, "Configuration", ParamItemList("Main"));
    t.subLevel(ID_SUBLEVEL_GLOBAL_WEB, 1, nullptr, ParamItemList("Web interface"));
    t.heading(ID_OPEN_WEB, "Web", 1);
    {
        RowDecl& d = t.setting(
            R::Bool, WebSettingTable::byId(PARAM_WebserverEnable), ParamItemList("Enable web interface|%s"));
        d.level = 1;
        d.adjust.notSkippable = true;
    }
    {
        RowDecl& d = t.setting(R::Dec, WebSettingTable::byId(PARAM_WebserverPort), ParamItemList("Port|%d"));
        d.adjust.mode = 1;
        d.adjust.notSkippable = true;
        d.usable = UsableRule::whenOn(PARAM_WebserverEnable);
    }
    {
        // Beside the port: the port the server serves on now, and why a port typed was not taken
        // (another program holds it), where the operator who typed it looks.
        RowDecl& d = t.value(R::DisplayText, PARAM_WARNING_WEBINTE, "", "", ParamItemList("Serving on|%s"));
        d.capacity = 160;
        d.bind.get = [](const PageSources& sources, int) -> RowValue {
            return sources.status != nullptr ? sources.status->webServerText : std::string();
        };
        d.extra = SyncExtra::StatusText;
        d.usable = UsableRule::whenOn(PARAM_WebserverEnable);
        d.adjust.notPersistent = true;
    }
    {
        RowDecl& d
            = t.setting(R::String, WebSettingTable::byId(PARAM_WebServer_Whitelist), ParamItemList("Whitelist|%d"));
        d.adjust.mode = 1;
        d.adjust.notSkippable = true;
        d.usable = UsableRule::whenOn(PARAM_WebserverEnable);
    }
    {
        RowDecl& d
            = t.setting(R::String, WebSettingTable::byId(PARAM_WebServer_Whitelist2), ParamItemList("Host names|%s"));
        d.adjust.mode = 1;
        d.adjust.notSkippable = true;
        d.usable = UsableRule::whenOn(PARAM_WebserverEnable);
    }
    // Who may reach the server at all is the administrator's: a user with the settings right alone
    // could lock every other operator out.
    for (const std::int32_t id : {PARAM_WebserverEnable, PARAM_WebserverPort, PARAM_WARNING_WEBINTE,
             PARAM_WebServer_Whitelist, PARAM_WebServer_Whitelist2}) {
        t.access(id, 0, 1);
    }
    {
        RowDecl& d = t.setting(
            R::Bool, WebSettingTable::byId(PARAM_WebServer_LowBandwidth), ParamItemList("Low bandwidth mode|%s"));
        d.usable = UsableRule::whenOn(PARAM_WebserverEnable);
    }

    t.beginPage("FM output");
    t.setSection(sectionFmOutput);
    t.setUsable(UsableRule::always());
    t.subLevel(ID_SUBLEVEL_SOUNDCARDS_FM, 1, nullptr, ParamItemList("FM Output"));
    t.heading(ID_OPEN_FMSOUNDCARD_DEVICE_TOP, "FM Output", 1);
    t.heading(ID_OPEN_FM_EXTRA, "Unusual FM settings", 1);
    t.heading(ID_OPEN_FMSOUNDCARD_DEVICE, "FM Output", 1);
    {
        RowDecl& d = t.setting(R::Enum, NOSAVEPARAM_DSO_Device, 0, ParamItemList("Device ID|%s"));
        d.optionSource = OptionSource::OutputDevices;
        d.scale = 64;
        d.adjust.notSkippable = true;
    }
    {
        RowDecl& d = t.setting(R::FloatDb, PARAM_DSO_Volume, 0,
            ParamItemList("Volume (MPX level)|%+.2f dB (%.1f%%)", "Volume|%+.2f dB (%.1f%%)"));
        d.decimals = 3;
    }
    t.lineBreak(false, true, 1);
    t.heading(ID_OPEN_FMSOUNDCARDTILT2, "Test signals", 1);
    {
        RowDecl& d = t.setting(R::Bool, PARAM_fmoutputtilt_tone_on, 0,
            ParamItemList("Generate test tone|%s", "Test tone|%s", "Test tn|%s"));
        d.level = 1;
        d.adjust.width = 50;
    }
    {
        RowDecl& d = t.setting(R::Enum, PARAM_fmoutputtilt_tone_square, 0, ParamItemList("|%s"));
        d.scale = 64;
        d.usable = UsableRule::whenOn(PARAM_fmoutputtilt_tone_on);
        d.adjust.width = 50;
    }
    {
        RowDecl& d = t.setting(
            R::Float, PARAM_fmoutputtilt_tone_freq, 0, ParamItemList("Frequency|%6.1f Hz", "Freq|%6.1f Hz"));
        d.kind = ParamKinds::floatValue;
        d.scale = 100000;
        d.decimals = 1;
        d.curve = 4;
        d.usable = UsableRule::whenOn(PARAM_fmoutputtilt_tone_on);
    }
    t.heading(ID_OPEN_SCFMTILT, "FM Tilt correction", 1);
    t.setting(R::Bool, PARAM_fmoutputtilt_on, 0, ParamItemList("Correction enabled|%s"));
    {
        RowDecl& d = t.setting(R::Tilt, PARAM_fmoutputtilt_rc, 0, ParamItemList("Tilt RC|%s"));
        d.scale = 50;
        d.decimals = 6;
        d.adjust.mode = 1;
        d.adjust.width = 100;
        d.adjust.widthFromViewIndex4 = 50;
        d.usable = UsableRule::whenOn(PARAM_fmoutputtilt_on);
    }
    {
        RowDecl& d = t.setting(R::Bool, PARAM_fm_calibrate_hightilt_on, 0, ParamItemList("High-frequency drop-off|%s"));
        d.adjust.width = 50;
    }
    {
        // The drop-off's time constant goes to the emphasis filter in microseconds (5 us: a corner
        // at 32 kHz).
        RowDecl& d
            = t.setting(R::Float, PARAM_fm_calibrate_hightilt_rc, 0, ParamItemList("Drop-off RC|%.3f \xC2\xB5s"));
        d.kind = ParamKinds::floatValue;
        d.scale = 50;
        d.decimals = 6;
        d.curve = 3;
        d.adjust.mode = 1;
        d.adjust.width = 50;
        d.usable = UsableRule::whenOn(PARAM_fm_calibrate_hightilt_on);
    }
    // Each display under a heading that says what it shows: the MPX signal as rebuilt (its scope
    // and its spectrum), then the same signal before and after the sound-card output stage, whose
    // tilt correction is the one difference between the two.
    t.heading(ID_OPEN_IO_O_OVERVIEW, "Output scope", 1);
    {
        RowDecl& d = t.add(R::Wave, OUTPUT_FM_WAVE);
        d.items = ParamItemList("MPX output|");
        d.wave = WaveSource::Output;
        d.initial = 0.025;
        d.afterAdd = activeUnlessLowBandwidth;
        d.extra = SyncExtra::LowBandwidthActive;
    }
    t.heading(ID_OPEN_IO_OUT_MPX, "Output spectrum", 1);
    {
        RowDecl& d = t.add(R::Mpx, OUTPUT_FM_MPX);
        d.items = ParamItemList("MPX spectrum, 0 to 62 kHz|");
        d.wave = WaveSource::Output;
        d.initial = -8192.0; // minus the samples analysed
        d.afterAdd = activeUnlessLowBandwidth;
        d.extra = SyncExtra::LowBandwidthActive;
        d.adjust.notEnabled = true;
        d.adjust.height = 100;
    }
    t.heading(ID_OPEN_MPX_WEB, "Sound card output", 1);
    {
        RowDecl& d = t.add(R::Wave, FMOUTPUT_WAVE2);
        d.items = ParamItemList("Before tilt correction|");
        d.wave = WaveSource::Output;
        d.initial = 0.025;
        d.adjust.readOffset = 1;
    }
    {
        RowDecl& d = t.add(R::Wave, FMOUTPUT_WAVE_DETILTED);
        d.items = ParamItemList("After tilt correction, as played|");
        d.wave = WaveSource::Second;
        d.linkedTo = FMOUTPUT_WAVE2;
        d.initial = 0.025;
    }

    t.beginPage("Demodulated output");
    t.setSection(sectionDemodulatedOutput);
    t.setUsable(UsableRule::always());
    t.subLevel(ID_SUBLEVEL_SOUNDCARDS_DEMOD, 1, nullptr, ParamItemList("Demodulated Output", "Demodulated Output"));
    t.heading(ID_SUBLEVEL_CRVL_DEMODULATED, "Demodulated output", 1);
    t.setting(R::Bool, PARAM_DEM_On, 0, ParamItemList("Demodulate output|%s"));
    t.setUsable(UsableRule::whenOn(PARAM_DEM_On));
    {
        RowDecl& d = t.setting(R::Enum, PARAM_DEM_DeeemphasisTime, 0, ParamItemList("De-emphasis time|%s"));
        d.scale = 1;
    }
    {
        RowDecl& d = t.setting(R::Enum, PARAM_DEM_Device, 0, ParamItemList("Device ID|%s"));
        d.optionSource = OptionSource::MonitorDevices;
        d.scale = 64;
        d.adjust.notSkippable = true;
    }
    {
        RowDecl& d = t.setting(R::FloatDb, PARAM_DEM_Volume, 0, ParamItemList("Volume|%+.2f dB (%.1f%%)"));
        d.decimals = 2;
    }
    t.lineBreak(false, true, 1);

    // Rows that only an operator with a view level of their own would see at their level.
    for (const std::int32_t id :
        {ID_OPEN_SYSTEM_INFO, ID_OPEN_WAVE_OUTPUT_QRVFP, NOSAVEPARAM_SWVERSION, ID_OPEN_FM_EXTRA,
            ID_OPEN_FMSOUNDCARD_DEVICE, ID_OPEN_IO_O_OVERVIEW, ID_OPEN_IO_OUT_MPX, ID_OPEN_MPX_WEB}) {
        t.access(id, 100);
    }
}
