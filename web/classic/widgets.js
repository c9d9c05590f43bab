var WIDGET = [];

function AddWidget(id, enabled, active, labels, value_texts, zoomable, editable) {
    var w = {};
    WIDGET[id] = w;
    w.type = WIDGETTYPE.OMITTED;
    w.id = id;
    w.enabled = enabled;
    w.active = active;
    w.text = {label: [labels], value: [value_texts]};
    w.zoomable = zoomable;
    w.editable = editable;
    w.forced = true;
    w.show = true;
    w.dirty = 0;
}

function AddSlider(id, enabled, active, labels, value_texts, editable, value_numonly_text, position,
                   preset_default_position, steps, steps_normal, steps_normal_drag, steps_fast) {
    AddWidget(id, enabled, active, labels, value_texts, false, editable);
    var w = WIDGET[id];
    w.type = WIDGETTYPE.SLIDER;
    w.value = position;
    w.text.value_number = value_numonly_text;
    w.preset_default_value = preset_default_position;
    w.steps = steps;
    w.link_nof_bands_to = -2;
    w.dirty_t = 0;
    w.dirty_text = "";
    w.current_slider_pos = 0;
    w.number_slider_pos = 0;
    w.steps_normal = steps_normal;
    w.steps_normal_drag = steps_normal_drag;
    w.steps_fast = steps_fast;
}

function AddBool(id, enabled, active, labels, value_texts, editable, value, switch_type, show_inverted) {
    AddWidget(id, enabled, active, labels, value_texts, false, editable);
    var w = WIDGET[id];
    if (switch_type == 0)
        w.type = WIDGETTYPE.BOOL_CHECK;
    else if (switch_type == 1)
        w.type = WIDGETTYPE.BOOL_SWITCH;
    else if (switch_type == 2)
        w.type = WIDGETTYPE.BOOL_STATUS;
    w.value = value;
    w.show_inverted = show_inverted;
}

function AddEnum(id, enabled, active, labels, value_texts, index, type_action2) {
    AddWidget(id, enabled, active, labels, value_texts, false, true);
    var w = WIDGET[id];
    w.type = type_action2 ? WIDGETTYPE.ENUMACTION2 : WIDGETTYPE.ENUM;
    w.value = index;
    w.options = [];
}

function AddEnumPreset(id, enabled, active, labels, value_texts, nPresets, activeConfig) {
    AddWidget(id, enabled, active, labels, value_texts, false, true);
    var w = WIDGET[id];
    w.type = WIDGETTYPE.ENUMACTION2A;
    w.value = nPresets;
    w.options = [];
    w.dirty_preset = false;
    w.dirty_preset_data = [];
    w.loaded = 0;
    w.saved = 0;
    w.deleted = 0;
    w.load_error = 0;
    w.save_error = 0;
    w.delete_error = 0;
    w.activeConfig = activeConfig;
}

function AddButton(id, enabled, active, labels, value_texts) {
    AddWidget(id, enabled, active, labels, value_texts, false, false);
    WIDGET[id].type = WIDGETTYPE.BUTTON;
}

function AddHeader(id, enabled, active, labels, value_texts) {
    AddWidget(id, enabled, active, labels, value_texts, false, false);
    WIDGET[id].type = WIDGETTYPE.HEADER;
}

function AddString(id, enabled, active, labels, editable, is_password, hash_with, text, max_len) {
    AddWidget(id, enabled, active, labels, [text, text, text], false, editable);
    var w = WIDGET[id];
    w.type = WIDGETTYPE.STRING;
    w.is_password = is_password;
    w.hash_with = hash_with;
    if (hash_with > 0) {
        var partner = WIDGET[hash_with];
        if (partner !== undefined) {
            if (partner.needed_for_hash === undefined)
                partner.needed_for_hash = [id];
            else
                partner.needed_for_hash.push(id);
        } else {
            console.log("Error: Widget " + hash_with + " must be created before widget " + id +
                        ", hasing passwords is blocked.");
        }
    }
    w.value = text;
    w.max_len = max_len;
}

function AddDisplayText(id, enabled, active, labels, value_texts, editable, is_password, text, max_len) {
    AddWidget(id, enabled, active, labels, value_texts, false, editable);
    var w = WIDGET[id];
    w.type = WIDGETTYPE.STRING;
    w.is_password = is_password;
    w.value = text;
    w.max_len = max_len;
}

function AddHex(id, enabled, active, labels, value_texts, editable, value, digits) {
    AddWidget(id, enabled, active, labels, value_texts, false, editable);
    var w = WIDGET[id];
    w.type = WIDGETTYPE.HEX;
    w.value = value;
    w.max_len = digits;
}

function AddDec(id, enabled, active, labels, value_texts, editable, value, digits) {
    AddWidget(id, enabled, active, labels, value_texts, false, editable);
    var w = WIDGET[id];
    w.type = WIDGETTYPE.DEC;
    w.value = value;
    w.max_len = digits;
}

function AddDisplayOne(id, enabled, active, labels, value_texts, color, scaleType, range, start, primary_step,
                       secondary_step) {
    AddWidget(id, enabled, active, labels, value_texts, false, false);
    var w = WIDGET[id];
    w.type = WIDGETTYPE.DISPLAYONE;
    w.color = color;
    w.value = {main: -2, extra: -2, overlay: -2, median: -2, color_scheme: -2, error: ""};
    w.align_right = 0;
    w.scaleType = scaleType;
    w.range = range;
    w.start = start;
    w.primary_step = primary_step;
    w.secondary_step = secondary_step;
    w.origin = 0;
}

function AddDisplayTwo(id, enabled, active, labels, value_texts, color, scaleType, range, start, primary_step,
                       secondary_step) {
    AddWidget(id, enabled, active, labels, value_texts, false, false);
    var w = WIDGET[id];
    w.type = WIDGETTYPE.DISPLAYTWO;
    w.color = color;
    w.value = [];
    w.value[0] = {main: -2, extra: -2, overlay: -2, median: -2, color_scheme: -2, gate: -2};
    w.value[1] = {main: -2, extra: -2, overlay: -2, median: -2, color_scheme: -2, gate: -2};
    w.value_average = {main: -2, extra: -2, overlay: -2, median: -2, color_scheme: -2, gate: -2};
    w.align_right = 0;
    w.scaleType = scaleType;
    w.range = range;
    w.start = start;
    w.primary_step = primary_step;
    w.secondary_step = secondary_step;
    w.origin = 0;
}

function AddDisplayDbs(id, enabled, active, range, start, primary_step, secondary_step) {
    var w = {};
    WIDGET[id] = w;
    w.id = id;
    w.enabled = enabled;
    w.active = active;
    w.type = WIDGETTYPE.DISPLAYDBS;
    w.scaleType = SCALETYPE.Decibel;
    w.range = range;
    w.start = start;
    w.primary_step = primary_step;
    w.secondary_step = secondary_step;
}

function AddLink(id, enabled, active, labels, value_texts, url, is_upload) {
    AddWidget(id, enabled, active, labels, value_texts, false, false);
    var w = WIDGET[id];
    w.type = WIDGETTYPE.LINK;
    w.url = url;
    w.is_upload = is_upload;
}

function AddListManager(id, enabled, active, labels, value_texts, value, min, max) {
    AddWidget(id, enabled, active, labels, value_texts, false, true);
    var w = WIDGET[id];
    w.type = WIDGETTYPE.LISTMANAGER;
    w.value = value;
    w.min = min;
    w.max = max;
}

function AddWave(id, enabled, active, labels, value_texts, max_width) {
    AddWidget(id, enabled, active, labels, value_texts, true, true);
    var w = WIDGET[id];
    w.type = WIDGETTYPE.WAVE;
    w.background = "#808080";
    w.display_seconds = 0;
    w.canvas_max_width = max_width;
}

function AddDcWave(id, enabled, active, labels, value_texts, max_width) {
    AddWidget(id, enabled, active, labels, value_texts, false, false);
    var w = WIDGET[id];
    w.type = WIDGETTYPE.WAVE;
    w.background = "#808080";
    w.display_seconds = 0;
    w.canvas_max_width = max_width;
}

function AddCrvlReceiver(id, enabled, active, labels, value_texts, max_width) {
    AddWidget(id, enabled, active, labels, value_texts, false, false);
    var w = WIDGET[id];
    w.type = WIDGETTYPE.ZOZUZORIRECEIVER;
    w.background = "#808080";
    w.canvas_max_width = max_width;
}

function AddMpx(id, enabled, active, labels, value_texts, max_width) {
    AddWidget(id, enabled, active, labels, value_texts, false, false);
    var w = WIDGET[id];
    w.type = WIDGETTYPE.MPX;
    w.background = "#808080";
    w.canvas_max_width = max_width;
}

function AddSpectrum(id, enabled, active, labels, value_texts, max_width) {
    AddWidget(id, enabled, active, labels, value_texts, false, false);
    var w = WIDGET[id];
    w.type = WIDGETTYPE.SPECTRUM;
    w.background = "#808080";
    w.canvas_max_width = max_width;
}

function AddRf(id, enabled, active, labels, value_texts, max_width) {
    AddWidget(id, enabled, active, labels, value_texts, false, false);
    var w = WIDGET[id];
    w.type = WIDGETTYPE.RF;
    w.background = "#808080";
    w.canvas_max_width = max_width;
}

function AddMbBands(id, enabled, active, labels, value_texts, max_width) {
    AddWidget(id, enabled, active, labels, value_texts, false, false);
    var w = WIDGET[id];
    w.type = WIDGETTYPE.MBBANDS;
    w.background = "#808080";
    w.canvas_max_width = max_width;
}

function AddPEQ(id, enabled, active, labels, value_texts, max_width, is_percentage) {
    AddWidget(id, enabled, active, labels, value_texts, false, true);
    var w = WIDGET[id];
    w.type = WIDGETTYPE.PEQ;
    w.background = "#808080";
    w.canvas_max_width = max_width;
    w.needs_update = true;
    w.is_percentage = is_percentage;
}

function AddKoekError(id, enabled, active, labels, value_texts, max_errors) {
    AddWidget(id, enabled, active, labels, value_texts, false, true);
    var w = WIDGET[id];
    w.type = WIDGETTYPE.ZELTRAKOEKERROR;
    w.errors = [];
    for (var i = 0; i < max_errors; i++)
        w.errors[i] = {text: "", id: -1, count: 0, dirty: 0};
}

{
var T=true;
var F=false;
