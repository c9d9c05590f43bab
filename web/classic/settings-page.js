// The widget script of the classic settings page, written into the page's head: the functions that
// build each widget box and its content, then (after the separator line below) the page state, the
// input handlers and the update functions through which the page library (zeltra.js) shows what the
// server reports. The box size of the page's column width stands in BoxIn's first line as two
// placeholders. This head comment is not written into the page.
    var img_empty = "/image/web__s.gif";
    var img_base_url = "/image/";
    var img_sliderbar = img_base_url + "web__sliderbar.png";
    var img_sliderback = img_base_url + "web__sliderback.png";
    var img_sliderbar_disabled = img_base_url + "web__sliderbar-disabled.png";
    var img_sliderback_disabled = img_base_url + "web__sliderback-disabled.png";
    var img_closed = img_base_url + "web__widget_closed.png";
    var img_opened = img_base_url + "web__widget_opened.png";

  function BoxIn(id, style, text, textalign, enabled, half_height, width_prc, height_prc) {
      w = @boxWidth@ * width_prc / 100;      h = @boxHeight@ * height_prc / 100;
      box_h = h;
      // The box is at least its size and grows with its texts, which wrap rather than being cut.
      var s = '<div class="box' + (half_height ? '-half' : '') + '" style="width:' + w + 'px; min-height:' + h + 'px;">';
      s += '<div id="external_' + id + '" class="' + enabled + '" style="min-height:' + h + 'px;">';
      s += '<div class="box-background"><img id="bg_' + id + '" class="box-background-image" src="' + img_base_url + 'web__widget_' + style + '.png"></div>';
      var cls = 'box-text';
      var click = '';
      if (textalign == -1) {
          cls = 'box-text-left';
      } else if (textalign == 2) {
          cls = 'box-text-checkbox';
          click = ' onclick="checkbox_click(event, ' + id + ');"';
      } else if (textalign == 3) {
          cls = 'box-text-button';
          click = ' onclick="button_click(event, ' + id + ');"';
      }
      // A slider shows its title inside its bar; a switch's or a button's text lies on its images,
      // which are drawn behind it at the size the text needs.
      var hidden = (half_height || textalign == -2) ? ' style="display: none;"' : '';
      s += '<div class="' + cls + '"' + click + hidden + '>' + html_text(text) + '</div>';
      s += '<div id="content_' + id + '" class="content' + (textalign == 2 || textalign == 3 ? ' content-behind' : '') + '">';
      return s;
  }

  function BoxOut() {
      return '</div></div></div>';
  }

  // A display below its label, in the rest of its box.
  function Html5(id) {
      return '<canvas id="' + id + '" class="content-canvas" style="height:' + Math.max(30, box_h - 18) + 'px;"></canvas>';
  }

  // A switch's or a button's three images (left end, middle, right end with the knob), 8 pixels in
  // from the box's sides and as tall as the box, which its text makes as tall as it needs.
  function parts_table(id, images, cls, handler, right_cell) {
      var click = ' onclick="' + handler + '(event, ' + id + ');"';
      var part = function (name, place) {
          return '<img id="button_' + id + '_' + name + '" class="' + cls + ' part" src="' + images + '_' + name + '.png" style="' +
              place + '"' + click + '>';
      };
      return part('L', 'left:8px; width:4px;') +
          part('M', 'left:12px; width:calc(100% - ' + (20 + right_cell) + 'px);') +
          part('R', 'right:8px; width:' + right_cell + 'px;');
  }

  function WidgetBool(id, value, style, text, show_inverted) {
      v[id] = value;
      v_invert[id] = show_inverted;
      return '<div class="oldstyle parts" id="' + id + '">' +
          parts_table(id, img_base_url + 'web__widget_' + style, 'content-checkbox-gui', 'checkbox_click', 31) + '</div>';
  }

  function WidgetClickableButton(id) {
      v[id] = 0;
      return '<div class="oldstyle parts" id="' + id + '">' +
          parts_table(id, img_base_url + 'web__button', 'content-button-gui', 'button_click', 4) + '</div>';
  }

  function WidgetOpenButton(id) {
      return '<img id="img_hropen_' + id + '" class="content-checkbox-gui" src="' + img_empty + '" onclick="clck_openclose(' + id + ');">';
  }

  // The bar takes the pointer itself; its title and value are written over it and wrap within it.
  function WidgetSlider(id, value, stepsize, txt, title, enabled) {
      v[id] = value;
      v_step[id] = stepsize;
      var bar = enabled ? img_sliderbar : img_sliderbar_disabled;
      var back = enabled ? img_sliderback : img_sliderback_disabled;
      return '<div class="oldstyle" id="' + id + '">' +
          '<div id="slider_' + id + '" class="content-slider"' +
          ' onmousedown="mouse_down_old(event, ' + id + '); return false;"' +
          ' onmousemove="slider_drag(event, ' + id + '); return false;"' +
          ' ontouchstart="block_slide = true;" ontouchend="block_slide = false;"' +
          ' ontouchmove="touch_move_old(event, ' + id + '); return false;"' +
          ' onclick="return slider_click(event, ' + id + ');">' +
          '<img id="sliderback_' + id + '" class="content-slider-gui-back" src="' + back + '">' +
          '<img id="sliderbar_' + id + '" class="content-slider-gui-bar" src="' + bar + '" style="width:' + (value * 100) + '%;">' +
          '<div id="text_title_' + id + '" class="content-slider-title-text">' + html_text(title) + '</div>' +
          '<div id="text_value_' + id + '" class="content-slider-value-text">' + html_text(txt) + '</div>' +
          '</div>' +
          '</div>';
  }

  function WidgetString(id, value) {
      return '<div class="oldstyle" id="' + id + '"><div class="content-string">' +
          '<input type="text" id="string_' + id + '" class="content-string-gui" value="' + value + '" onchange="clck_string(' + id + ');">' +
          '</div></div>';
  }

  // A text the program shows (a counter, a state): read, never typed, shown whole.
  function WidgetText(id, value) {
      return '<div class="oldstyle" id="' + id + '"><div id="string_' + id + '" class="content-display' + (value ? '' : ' none') +
          '" data-display="1">' + (value ? value : 'none') + '</div></div>';
  }

  // A notice: its words are the box's label. It stands on the page while it applies (the row is
  // active).
  function WidgetNotice(id, applies) {
      return '<div class="oldstyle notice" id="' + id + '" data-applies="' + applies + '"></div>';
  }

  // No maximum length: the program judges the whole text ("8085.0" cut at four digits is the code 8085).
  function number_field(id, value, digits, kind) {
      return '<div class="oldstyle" id="' + id + '"><div class="content-' + kind + '">' +
          '<input type="text" id="slider_' + id + '" class="content-' + kind + '-gui" value="' + html_text(value) + '" onchange="clck_slider(' + id + ');">' +
          '</div></div>';
  }

  function WidgetHex(id, value, digits) {
      return number_field(id, value, digits, 'hex');
  }

  function WidgetDec(id, value, digits) {
      return number_field(id, value, digits, 'dec');
  }

  // The count of a list (stream ports, accounts, EON lines) with its two commands: a new entry
  // after the last, and the last entry removed.
  function WidgetListManager(id, value, min, max) {
      v[id] = value;
      return '<div class="oldstyle" id="' + id + '"><div class="content-list">' +
          '<span id="list_count_' + id + '">' + value + '</span> of ' + max + ' ' +
          '<input type="button" id="list_add_' + id + '" value="Add" onclick="list_click(' + id + ', 2);">' +
          '<input type="button" id="list_remove_' + id + '" value="Remove last" onclick="list_click(' + id + ', 1);">' +
          '</div></div>';
  }

  // A choice with the line beneath it that shows the chosen text whole while the box cuts it.
  function WidgetEnum(id, options) {
      return '<div class="oldstyle" id="' + id + '"><div class="content-enum">' +
          '<select id="slider_' + id + '" class="content-enum-gui" onchange="clck_slider(' + id + '); show_whole_choice(' + id + ');">' + options + '</select>' +
          '<div id="choice_text_' + id + '" class="content-enum-text"></div>' +
          '</div></div>';
  }
// ---- page state and input handlers ----
    var down_left = 0;
    var down_right = 0;
    var down_left_id = 0;
    var down_right_id = 0;
    var down_right_motion = 0;
    var down_right_tickdelay = 0;
    var down_right_tickcount = 0;
    var block_slide = 0;
    var v = [];
    var v_invert = [];
    var v_step = [];
    var url_cat = "";
    var url_request_waiting = false;
    var box_h = 40; // the height of the box being built, for its content

  // A field's state class beside the class that sizes it: a field that lost that class took the
  // width of its longest choice and ran out of its box.
  function set_state_class(field, enabled) {
      var base = field.className.replace(/(^|\s)(enabled|disabled)(?=\s|$)/g, ' ').trim();
      field.className = (base ? base + " " : "") + ((enabled == 1) ? "enabled" : "disabled");
  }

  function update_old_slider(id, enabled, txt, relative) {
      var text = document.getElementById("text_value_" + id);
      if (text)
          text.innerHTML = html_text(txt);
      var frame = document.getElementById("external_" + id);
      var bar = document.getElementById("sliderbar_" + id);
      var back = document.getElementById("sliderback_" + id);
      if (frame) {
          frame.className = (enabled == 1) ? "enabled" : "disabled";
          if (bar)
              bar.src = (enabled != 0) ? img_sliderbar : img_sliderbar_disabled;
          if (back)
              back.src = (enabled != 0) ? img_sliderback : img_sliderback_disabled;
      }
      if (!bar) {
          console.log("Unsupported ID " + id);
          return;
      }
      v[id] = relative;
      bar.style.width = (v[id] * 100) + "%";
  }

  function update_old_checkbox(id, enabled, relative) {
      var word = ((relative == 0) != (v_invert[id] == 1)) ? "off" : "on";
      if (enabled == 0)
          word += "-disabled";
      var frame = document.getElementById("external_" + id);
      if (frame)
          frame.className = (enabled == 1) ? "enabled" : "disabled";
      var images = img_base_url + "web__widget_" + word;
      document.getElementById("button_" + id + "_L").src = images + "_L.png";
      document.getElementById("button_" + id + "_M").src = images + "_M.png";
      document.getElementById("button_" + id + "_R").src = images + "_R.png";
      v[id] = relative;
  }

  function update_old_button(id, enabled) {
      var images = img_base_url + "web__button" + ((enabled == 0) ? "-disabled" : "");
      document.getElementById("button_" + id + "_L").src = images + "_L.png";
      document.getElementById("button_" + id + "_M").src = images + "_M.png";
      document.getElementById("button_" + id + "_R").src = images + "_R.png";
  }

  function update_old_enum(id, enabled, relative, reload, bruteforce_reload) {
      var field = document.getElementById("slider_" + id);
      var force_reload = reload && (bruteforce_reload || (field && field.value != "" && field.value != relative));
      var content = document.getElementById("content_" + id);
      if (content)
          content.className = (enabled == 1) ? "enabled" : "disabled";
      if (field) {
          set_state_class(field, enabled);
          field.value = relative;
      }
      v[id] = relative;
      show_whole_choice(id);
      if (force_reload)
          window.location.reload();
  }

  // The chosen text of a choice, whole: the box's title (shown on hover), and while the box is too
  // narrow for it (a sound card's long name in a narrow column or window) a wrapped line beneath
  // the box, as the application shows it.
  var choice_ruler = null;
  function show_whole_choice(id) {
      var field = document.getElementById("slider_" + id);
      var line = document.getElementById("choice_text_" + id);
      if (!field || !line)
          return;
      var option = field.options[field.selectedIndex];
      var text = option ? option.text : "";
      field.title = text;
      if (!choice_ruler)
          choice_ruler = document.createElement("canvas").getContext("2d");
      var style = getComputedStyle(field);
      choice_ruler.font = style.fontStyle + " " + style.fontWeight + " " + style.fontSize + " " + style.fontFamily;
      // The box's own arrow takes about 20 px of its width.
      var room = field.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 20;
      var cut = text != "" && field.offsetWidth > 0 && choice_ruler.measureText(text).width > room;
      line.textContent = cut ? text : "";
      line.style.display = cut ? "block" : "none";
  }

  function show_whole_choices() {
      var fields = document.querySelectorAll("select[id^='slider_']");
      for (var i = 0; i < fields.length; ++i)
          show_whole_choice(fields[i].id.slice("slider_".length));
  }

  // The choices anew (the sound cards listed again): the box offers them and shows the choice in
  // force among them. Choices the box offers already stay as they are.
  function update_old_choices(id, choices) {
      var field = document.getElementById("slider_" + id);
      if (!field || field.tagName != "SELECT")
          return;
      var same = field.options.length == choices.length;
      for (var i = 0; same && i < choices.length; ++i)
          same = field.options[i].value == String(choices[i].value) && field.options[i].text == choices[i].label;
      if (same)
          return;
      while (field.options.length)
          field.remove(0);
      for (var k = 0; k < choices.length; ++k)
          field.add(new Option(choices[k].label, String(choices[k].value)));
      if (v[id] !== undefined)
          field.value = v[id];
      show_whole_choice(id);
  }

  function update_old_string(id, enabled, text) {
      var field = document.getElementById("string_" + id);
      if (field && field.tagName != "INPUT") {
          // Nothing to show is said in words, as the application says it.
          field.textContent = text ? text : "none";
          field.className = "content-display" + (text ? "" : " none");
      } else if (field) {
          field.value = text;
          set_state_class(field, enabled);
      }
  }

  function clck_openclose(id) {
      var open = document.getElementById("hr-open-" + id);
      var closed = document.getElementById("hr-closed-" + id);
      var image = document.getElementById("img_hropen_" + id);
      var was_open = !(open && open.style.visibility == "hidden");
      if (was_open) {
          if (open) {
              open.style.visibility = "hidden";
              open.style.position = "absolute";
          }
          if (closed) {
              closed.style.visibility = "visible";
              closed.style.position = "relative";
          }
          if (image)
              image.src = img_closed;
      } else {
          if (open) {
              open.style.visibility = "visible";
              open.style.position = "relative";
          }
          if (closed) {
              closed.style.visibility = "hidden";
              closed.style.position = "absolute";
          }
          if (image)
              image.src = img_opened;
      }
  }

  function clck(id, val) {
      var data = [];
      data.id = id;
      data.value = val;
      on_receive(undefined, data);
  }

  function clck_slider(id) {
      clck(id, escape(document.getElementById("slider_" + id).value));
  }

  function clck_string(id) {
      clck(id, document.getElementById("string_" + id).value);
  }

  function clck_slider2(id) {
      clck(id, escape(v[id]));
  }

  function slider_place(id) {
      var bar = document.getElementById("sliderbar_" + id);
      if (bar)
          bar.style.width = (v[id] * 100) + "%";
      clck_slider2(id);
  }

  function slider_place_all() {
      // Redraws every slider from its last state, and tells anew which choices the boxes cut; a
      // resize reports nothing.
      for (var id in v_step) {
          var bar = document.getElementById("sliderbar_" + id);
          if (bar)
              bar.style.width = (v[id] * 100) + "%";
      }
      show_whole_choices();
  }

  function safebutton(e) {
      if (e.which !== null && e.which !== undefined) {
          if (e.which == 1)
              return 0;
          if (e.which == 3)
              return 2;
          return -1;
      }
      if (e.button !== null && e.button !== undefined) {
          if (e.button == 1)
              return 0;
          return e.button;
      }
      return 0;
  }

  function checkbox_click(evt, id) {
      var e = window.event ? window.event : evt;
      if (safebutton(e) != 0)
          return;
      v[id] = 1 - v[id];
      clck(id, v[id]);
  }

  function list_click(id, command) {
      var position = command == 2 ? v[id] : v[id] - 1;
      clck(id, [command, position & 0xffff, (position >>> 16) & 0xffff]);
  }

  function update_old_list(id, count) {
      var shown = document.getElementById("list_count_" + id);
      var before = v[id];
      v[id] = count;
      if (shown)
          shown.textContent = count;
      // The page lists the entries in use: a new count needs the page anew.
      if (before !== undefined && before !== count)
          window.location.reload();
  }

  function button_click(evt, id) {
      var e = window.event ? window.event : evt;
      if (safebutton(e) != 0)
          return;
      clck(id, 0);
  }

  function slider_click(evt, id) {
      var e = window.event ? window.event : evt;
      var button = safebutton(e);
      var result = false;
      if (button == 0) {
          var held = down_left;
          var held_id = down_left_id;
          down_left = 1;
          down_left_id = id;
          result = slider_drag(e, id);
          down_left = held;
          down_left_id = held_id;
      } else if (button == 2) {
          var held_right = down_right;
          var held_right_id = down_right_id;
          down_right = 1;
          down_right_id = id;
          result = slider_move_tick(e, id);
          down_right = held_right;
          down_right_id = held_right_id;
      }
      return result;
  }

  // Where a pointer at x (page pixels from the window's left) lies along a slider's bar, 0 to 1.
  function slider_fraction(id, x) {
      var bar = document.getElementById("slider_" + id);
      var rect = bar ? bar.getBoundingClientRect() : null;
      if (!rect || !(rect.width > 0))
          return -1;
      return Math.min(1, Math.max(0, (x - rect.left) / rect.width));
  }

  function slider_drag_internal(x, id) {
      var where = slider_fraction(id, x);
      if (where < 0)
          return false;
      v[id] = where;
      slider_place(id);
      return false;
  }

  function slider_drag(evt, id) {
      var e = window.event ? window.event : evt;
      if (!down_left || id != down_left_id)
          return false;
      return slider_drag_internal(e.clientX, id);
  }

  function slider_move_tick_internal() {
      var id = down_right_id;
      if (down_right_motion < 0) {
          v[id] = v[id] - v_step[id];
          if (v[id] < 0)
              v[id] = 0;
      } else if (down_right_motion > 0) {
          v[id] = v[id] + v_step[id];
          if (v[id] > 1)
              v[id] = 1;
      }
      slider_place(id);
  }

  function slider_move_tick(evt, id) {
      var e = window.event ? window.event : evt;
      if (!down_right || id != down_right_id)
          return false;
      var where = slider_fraction(id, e.clientX);
      if (where < 0)
          return false;
      if (where < 0.4)
          down_right_motion = -1;
      else if (where > 0.6)
          down_right_motion = 1;
      down_right_id = id;
      down_right_tickdelay = 24;
      down_right_tickcount = 0;
      slider_move_tick_internal();
      return false;
  }

  function mouse_down_old(evt, id) {
      var e = window.event ? window.event : evt;
      var button = safebutton(e);
      if (button == 0) {
          down_left = 1;
          down_left_id = id;
      } else if (button == 2) {
          down_right = 1;
          down_right_id = id;
          slider_move_tick(e, id);
      }
  }

  function mouse_up_old() {
      down_left = 0;
      down_right = 0;
  }

  function touch_move_old(evt, id) {
      var e = window.event ? window.event : evt;
      if (e.preventDefault)
          e.preventDefault();
      var touch = e.targetTouches ? e.targetTouches[0] : undefined;
      if (!touch)
          return false;
      return slider_drag_internal(touch.clientX, id);
  }
