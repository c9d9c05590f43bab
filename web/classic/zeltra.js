// The classic settings page's library: finds the page's widgets (elements of class "oldstyle" and
// the display canvases, whose ids are the parameter identifiers), asks the server for their state
// with the binary control API "/update<session>/..." and shows each reported state through the
// page's update functions, drawing the wave and spectrum pictures on their canvases; a change
// made on the page (on_receive) goes out with the next request.
var zeltra = {
    ids: [],
    canvases: {},
    known: {},
    pending: {},
    busy: false,
    timer: null,
    stopped: false,
    messageItems: {}, // per message list, its shown items by the message's slot
    state: {}, // the stream state's and the playing state's words, null when not the viewer's to see
    recheck: {}, // typed rows whose value in force the next answer brings whole
    channel: null, // the WebSocket the requests go over while it works
    waiting: null, // the bound of the request that waits for its answer on the channel
    movedTold: false, // the channel told of a move ahead of the reply to come
    heardAt: Date.now(), // when the decoder last answered (the page itself came from it)
    stale: false // no answer for longer than ZELTRA_STALE_MS: what the page shows is not current
};

function zeltra_float_bits(x) {
    var view = new DataView(new ArrayBuffer(4));
    view.setFloat32(0, x);
    return view.getUint32(0);
}

function zeltra_text_numbers(text) {
    var bytes = Array.prototype.slice.call(new TextEncoder().encode(String(text)));
    return [bytes.length].concat(bytes);
}

function zeltra_sha256_hex(text) {
    // The same digest the web application uses (SHA-256 over UTF-8), kept small.
    var bytes = Array.prototype.slice.call(new TextEncoder().encode(text)).slice(0, 1023);
    var k = [], h = [], primes = 0, candidate = 2;
    function frac(x) { return ((x - Math.floor(x)) * 4294967296) | 0; }
    while (primes < 64) {
        var prime = true;
        for (var d = 2; d * d <= candidate; ++d) if (candidate % d === 0) { prime = false; break; }
        if (prime) {
            if (primes < 8) h[primes] = frac(Math.pow(candidate, 1 / 2));
            k[primes++] = frac(Math.pow(candidate, 1 / 3));
        }
        ++candidate;
    }
    var bits = bytes.length * 8;
    bytes.push(0x80);
    while (bytes.length % 64 !== 56) bytes.push(0);
    for (var s = 3; s >= 0; --s) bytes.push(0);
    for (s = 3; s >= 0; --s) bytes.push((bits >>> (s * 8)) & 0xff);
    var w = [];
    for (var off = 0; off < bytes.length; off += 64) {
        for (var i = 0; i < 16; ++i)
            w[i] = (bytes[off + 4 * i] << 24) | (bytes[off + 4 * i + 1] << 16) | (bytes[off + 4 * i + 2] << 8) | bytes[off + 4 * i + 3];
        for (i = 16; i < 64; ++i) {
            var x = w[i - 15], y = w[i - 2];
            w[i] = (w[i - 16] + (((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3)) + w[i - 7] +
                (((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10))) | 0;
        }
        var a = h[0], b = h[1], c = h[2], dd = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (i = 0; i < 64; ++i) {
            var t1 = (hh + (((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7))) + ((e & f) ^ (~e & g)) + k[i] + w[i]) | 0;
            var t2 = ((((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10))) + ((a & b) ^ (a & c) ^ (b & c))) | 0;
            hh = g; g = f; f = e; e = (dd + t1) | 0; dd = c; c = b; b = a; a = (t1 + t2) | 0;
        }
        h = [(h[0] + a) | 0, (h[1] + b) | 0, (h[2] + c) | 0, (h[3] + dd) | 0, (h[4] + e) | 0, (h[5] + f) | 0, (h[6] + g) | 0, (h[7] + hh) | 0];
    }
    var out = '';
    for (i = 0; i < 8; ++i) out += ('00000000' + (h[i] >>> 0).toString(16)).slice(-8);
    return out;
}

// The text a row shows: typed into its field, or shown (a text no one types; "none" is no text).
function zeltra_text_of(id) {
    var field = document.getElementById('string_' + id);
    if (!field) return '';
    if (field.tagName === 'INPUT') return field.value;
    return field.className.indexOf('none') >= 0 ? '' : field.textContent;
}

// A change from the page: the numbers the server takes for the widget's kind.
function on_receive(event, data) {
    var id = data.id;
    var widget = WIDGET[id];
    if (!widget)
        return;
    var value = data.value;
    var numbers;
    switch (widget.type) {
    case WIDGETTYPE.SLIDER:
        numbers = [1, zeltra_float_bits(parseFloat(unescape(value))), 0];
        break;
    case WIDGETTYPE.HEX:
    case WIDGETTYPE.DEC:
        numbers = [3].concat(zeltra_text_numbers(unescape(value)));
        break;
    case WIDGETTYPE.ENUM:
    case WIDGETTYPE.ENUMACTION2: {
        var v = parseInt(unescape(value), 10) | 0;
        numbers = [v & 0xffff, (v >>> 16) & 0xffff];
        break;
    }
    case WIDGETTYPE.STRING: {
        var text = String(value);
        if (widget.is_password && widget.hash_with > 0) {
            text = text ? zeltra_sha256_hex(zeltra_text_of(widget.hash_with) + '%^~' + text + '+4@@') : '';
        }
        numbers = zeltra_text_numbers(text);
        break;
    }
    case WIDGETTYPE.BUTTON:
        numbers = [1];
        break;
    case WIDGETTYPE.LISTMANAGER:
        numbers = value; // the command and the entry's position, low half first
        break;
    default:
        numbers = [parseInt(value, 10) | 0];
        break;
    }
    zeltra.pending[id] = numbers;
    // A typed value the row refuses leaves it as it was, and the answer of an unchanged row is
    // empty: the box asks for the value in force, so that it shows it rather than the refused text.
    if (widget.type === WIDGETTYPE.HEX || widget.type === WIDGETTYPE.DEC || widget.type === WIDGETTYPE.STRING)
        zeltra.recheck[id] = true;
    zeltra_note_login_press(id);
    zeltra_schedule(0);
}

function zeltra_words_text(words, at) {
    var n = words[at.p++] || 0;
    var bytes = [];
    for (var i = 0; i < n; i += 2) {
        var x = words[at.p++] || 0;
        bytes.push(x >> 8);
        if (i + 1 < n) bytes.push(x & 0xff);
    }
    try {
        return new TextDecoder('utf-8', {fatal: true}).decode(new Uint8Array(bytes));
    } catch (e) {
        return String.fromCharCode.apply(null, bytes);
    }
}

function zeltra_int32(words, at) {
    var low = words[at.p++] || 0;
    var high = words[at.p++] || 0;
    return (high << 16 | low) | 0;
}

// Draws a display's columns: each column holds six rows (the tops of the trace's levels 0 to 2,
// then the bottoms of levels 3 to 1, each plus one); 9999 marks a missing top, 0 a missing bottom.
// The whole trace is drawn dim, its dense middle (levels 2 and 3) bright.
function zeltra_draw_columns(canvas, columns, height) {
    var ctx = canvas.getContext('2d');
    var w = canvas.width, h = canvas.height;
    var scale = h / Math.max(height, 1);
    ctx.fillStyle = '#0b1622';
    ctx.fillRect(0, 0, w, h);
    for (var i = 0; i < columns.length && i < w; ++i) {
        var c = columns[i];
        var tops = [c[0], c[1], c[2]].filter(function (r) { return r < 9999; });
        var bottoms = [c[3], c[4], c[5]].filter(function (r) { return r > 0; });
        if (!tops.length || !bottoms.length) continue;
        var top = Math.min.apply(null, tops), bottom = Math.max.apply(null, bottoms);
        if (bottom <= top) bottom = top + 1;
        ctx.fillStyle = '#2f7f9f';
        ctx.fillRect(i, top * scale, 1, Math.max(1, (bottom - top) * scale));
        if (c[2] < 9999 && c[3] > c[2]) {
            ctx.fillStyle = '#9be7ff';
            ctx.fillRect(i, c[2] * scale, 1, Math.max(1, (c[3] - c[2]) * scale));
        }
    }
}

// A wave record (width, height, triggered flag, scroll, first new column, zoom, then eight words
// a column: six rows and the marker's two) or a spectrum record (columns, height, six rows a
// column) onto the display's canvas. The page asks for the whole picture every time.
function zeltra_show_display(type, id, words, at, end) {
    var canvas = zeltra.canvases[id];
    var width = words[at.p++], height = words[at.p++];
    var perColumn = 6;
    if (type === WIDGETTYPE.WAVE) {
        if (at.p >= end) return; // no picture for this viewer
        at.p += 3;
        zeltra_int32(words, at);
        perColumn = 8;
    }
    var columns = [];
    for (var i = 0; i < width && at.p + perColumn <= end; ++i) {
        columns.push([words[at.p], words[at.p + 1], words[at.p + 2], words[at.p + 3], words[at.p + 4], words[at.p + 5]]);
        at.p += perColumn;
    }
    if (canvas) zeltra_draw_columns(canvas, columns, height);
}

// The operator messages (slot and count of each, with its text when it holds one) into their
// list, newest first (the program sends them in the order they happened), so that the newest is in
// sight where the box begins; a message posted more than once shows how often. Every answer
// repeats the whole list, but only what changed is touched, and no message is moved: the box
// places them by their flex order. So a message the operator selects to copy stays selected while
// others arrive or move up. "Clear" is offered to a viewer who may dismiss them.
function zeltra_show_messages(id, words, at, end, enabled) {
    var list = document.getElementById('messages_' + id);
    if (!list) return;
    var shown = [];
    while (at.p < end) {
        var slot = zeltra_int32(words, at);
        var count = zeltra_int32(words, at);
        if (count <= 0) continue; // an empty slot: no text follows
        shown.push({slot: slot, count: count, text: zeltra_words_text(words, at)});
    }
    shown.reverse();
    var items = zeltra.messageItems[id] || (zeltra.messageItems[id] = {});
    var keep = {};
    shown.forEach(function (m, place) {
        var item = items[m.slot];
        if (!item) {
            item = document.createElement('div');
            item.className = 'zeltra-message';
            item.style.cssText = 'white-space:pre-line; padding:1px 0;';
            item.appendChild(document.createTextNode(''));
            var times = document.createElement('span');
            times.className = 'zeltra-count';
            times.style.cssText = 'color:#A8B4C0; padding-left:6px;';
            item.appendChild(times);
            items[m.slot] = item;
        }
        if (item.firstChild.nodeValue !== m.text) item.firstChild.nodeValue = m.text;
        var countText = m.count > 1 ? '(' + m.count + ' times)' : '';
        if (item.lastChild.textContent !== countText) item.lastChild.textContent = countText;
        keep[m.slot] = true;
        if (item.style.order !== String(place)) item.style.order = String(place);
        if (item.parentNode !== list) list.appendChild(item);
    });
    Object.keys(items).forEach(function (slot) {
        if (!keep[slot]) {
            if (items[slot].parentNode === list) list.removeChild(items[slot]);
            delete items[slot];
        }
    });
    var clear = document.getElementById('messages_clear_' + id);
    if (clear) clear.style.display = enabled && shown.length ? '' : 'none';
}

// The stream state in words, as the web application says it: the state of the stream row and,
// while it is received, what the FM output plays. The words are the rows' own (the program names
// its states); a row the viewer may not see leaves the state unsaid.
function zeltra_show_state(id, active, words) {
    var line = document.getElementById('zeltra-stream-state');
    if (!line) return;
    var stream = parseInt(line.getAttribute('data-stream'), 10), playing = parseInt(line.getAttribute('data-playing'), 10);
    if (id !== stream && id !== playing) return;
    zeltra.state[id === stream ? 'stream' : 'playing'] = active ? words : null;
    zeltra_render_state();
}

function zeltra_render_state() {
    var line = document.getElementById('zeltra-stream-state');
    if (!line || !line.getAttribute('data-stream')) return;
    var s = zeltra.state.stream, p = zeltra.state.playing;
    if (zeltra.stale) line.textContent = 'No answer from the decoder since ' + zeltra_clock(zeltra.heardAt);
    else if (s === null) line.textContent = 'Log in to see the stream state';
    else if (s === undefined) line.textContent = 'Connecting';
    else line.textContent = s + (p ? ' / ' + p : '');
}

// The stream at a glance: one column per period of the stream's recent past (keyframe, received,
// recovered, silence), coloured as the web application colours them, and the counts below.
function zeltra_show_receiver(id, words, at, end) {
    var canvas = zeltra.canvases[id];
    var width = words[at.p++] || 0;
    at.p++;
    var columns = [];
    for (var c = 0; c < width && at.p + 4 <= end; ++c) {
        columns.push([words[at.p], words[at.p + 1], words[at.p + 2], words[at.p + 3]]);
        at.p += 4;
    }
    if (!canvas) return;
    var ctx = canvas.getContext('2d');
    var w = canvas.width, h = canvas.height;
    var bar = Math.max(8, h - 18);
    ctx.fillStyle = '#0b1622';
    ctx.fillRect(0, 0, w, h);
    var counts = {received: 0, recovered: 0, keyframes: 0, silence: 0};
    var step = w / Math.max(columns.length, 1);
    columns.forEach(function (col, i) {
        if (col[0] !== 32768) counts.keyframes++;
        if (col[1] !== 32768) counts.received++;
        if (col[2] !== 32768) counts.recovered++;
        if (col[3] & 32768) counts.silence++;
        ctx.fillStyle = col[3] & 32768 ? '#d9534f' : col[2] !== 32768 ? '#f0ad4e' : col[1] !== 32768 ? '#2e9e4f' : '#34495e';
        ctx.fillRect(i * step, col[0] !== 32768 ? 0 : bar * 0.25, Math.max(step, 1), bar - (col[0] !== 32768 ? 0 : bar * 0.25));
    });
    // The counts in words below the drawing, where they wrap rather than run off its edge.
    var words = document.getElementById('counts_' + id);
    if (!words) {
        words = document.createElement('div');
        words.id = 'counts_' + id;
        words.className = 'zeltra-counts';
        words.style.cssText = 'color:#FFFFFF; font-size:11px; padding:0 5% 3px;';
        canvas.parentNode.insertBefore(words, canvas.nextSibling);
    }
    words.textContent = 'Received ' + counts.received + ', recovered ' + counts.recovered + ', keyframes ' +
        counts.keyframes + ', silence ' + counts.silence + ' of ' + columns.length + ' periods';
    canvas.setAttribute('data-received', String(counts.received));
}

// The row beside the web port that says where the server serves ("port 8080", with why a port
// typed was not taken). When that port changes, the interface leaves this address, so the page
// says where it went and follows it, with its session, rather than asking the old port for ever.
// It follows the port served on, never the port typed, which another program may hold. Only a
// viewer who may see the port hears of it; for any other the page says that it hears nothing.
var ZELTRA_WEB_SERVING = 10433;

function zeltra_follow_web_port(id, text) {
    if (id !== ZELTRA_WEB_SERVING) return;
    var serving = /^port (\d+)/.exec(text || '');
    var port = serving ? parseInt(serving[1], 10) : 0;
    if (!(port > 0 && port < 65536)) return;
    if (zeltra.webPort === undefined || zeltra.movedTo) {
        if (zeltra.webPort === undefined) zeltra.webPort = port;
        return;
    }
    if (port === zeltra.webPort) return;
    zeltra.webPort = port;
    var top = window.top.location;
    zeltra.movedTo = top.protocol + '//' + top.hostname + ':' + port + '/ov';
    var note = document.createElement('div');
    note.id = 'zeltra-moved';
    note.style.cssText = 'color:#FFFFFF; background:#1f5f8f; font-size:10pt; padding:4px 8px;';
    note.textContent = 'The web interface moves to ' + zeltra.movedTo + '; this page follows it.';
    document.body.insertBefore(note, document.body.firstChild);
    zeltra.stopped = true;
    var page = zeltra_page_ref();
    setTimeout(function () { window.top.location.assign(zeltra.movedTo + '?' + GUI_INDEX + (page ? '#' + page : '')); }, 3000);
}

// A page whose connection outlived a move of the interface to another port is told so, with the
// port when its viewer may see it (the page then follows the port as above), "another port"
// otherwise: its next load at this address would fail, so the page says so, in place, until this
// address answers again without a move (the port moved back): then the notice is no longer true
// and goes.
var ZELTRA_MOVED_HEADER = 'X-Zozuzori-Moved';

function zeltra_not_moved() {
    if (zeltra.movedTo) return;
    var note = document.getElementById('zeltra-moved');
    if (note) note.parentNode.removeChild(note);
}

function zeltra_take_moved(text) {
    if (!text || zeltra.movedTo || document.getElementById('zeltra-moved')) return;
    if (/^\d+$/.test(text)) {
        zeltra_follow_web_port(ZELTRA_WEB_SERVING, 'port ' + text);
        return;
    }
    var note = document.createElement('div');
    note.id = 'zeltra-moved';
    note.style.cssText = 'color:#000000; background:#f0ad4e; font-size:10pt; font-weight:bold; padding:4px 8px;';
    note.textContent = 'The web interface moved to another port at ' + zeltra_clock(Date.now()) + ': this address ' +
        'no longer serves it once this page is closed or loaded again. An administrator can give you its new address.';
    document.body.insertBefore(note, document.body.firstChild);
}

// ---- What the page shows when the decoder no longer answers ----------------------------------
// The page's figures are those of the last answer: a decoder that stopped, or a port that closed,
// must not leave a page showing a stream that plays. After this long without an answer (the page
// asks twice a second) the state gives way to when the decoder was last heard, and the figures and
// drawings are dimmed, until it answers again.
var ZELTRA_STALE_MS = 3000;

function zeltra_clock(ms) {
    var d = new Date(ms);
    var two = function (n) { return (n < 10 ? '0' : '') + n; };
    return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
}

function zeltra_heard() {
    zeltra.heardAt = Date.now();
    if (!zeltra.stale) return;
    zeltra.stale = false;
    document.body.className = document.body.className.replace(/\s*zeltra-stale/g, '');
    var note = document.getElementById('zeltra-stale');
    if (note) note.parentNode.removeChild(note);
    zeltra_render_state();
}

function zeltra_check_stale() {
    if (zeltra.stale || zeltra.movedTo || Date.now() - zeltra.heardAt <= ZELTRA_STALE_MS) return;
    zeltra.stale = true;
    document.body.className += ' zeltra-stale';
    var since = 'No answer from the decoder since ' + zeltra_clock(zeltra.heardAt);
    var note = document.createElement('div');
    note.id = 'zeltra-stale';
    note.style.cssText = 'color:#000000; background:#f0ad4e; font-size:10pt; font-weight:bold; padding:4px 8px;';
    note.textContent = since + ': what this page shows is not current.';
    document.body.insertBefore(note, document.body.firstChild);
    zeltra_render_state();
    // The drawings keep the last answer's picture under a dark wash, until the next answer draws
    // them anew.
    Object.keys(zeltra.canvases).forEach(function (id) {
        var canvas = zeltra.canvases[id];
        var ctx = canvas.getContext('2d');
        ctx.fillStyle = 'rgba(11, 22, 34, 0.75)';
        ctx.fillRect(0, 0, canvas.width, canvas.height);
    });
}

// The log-in and log-out buttons of the 31 viewers: when one of them appears or goes, the viewer
// has logged in or out, what it may see has changed, and the page and the menu are drawn anew.
var ZELTRA_LOGIN_BUTTONS = 13673, ZELTRA_LOGOUT_BUTTONS = 13773, ZELTRA_VIEWERS = 31;

function zeltra_note_login(id, active) {
    if (!(id >= ZELTRA_LOGIN_BUTTONS && id < ZELTRA_LOGIN_BUTTONS + ZELTRA_VIEWERS) &&
        !(id >= ZELTRA_LOGOUT_BUTTONS && id < ZELTRA_LOGOUT_BUTTONS + ZELTRA_VIEWERS)) return;
    if (!zeltra.login) zeltra.login = {};
    var before = zeltra.login[id];
    zeltra.login[id] = active;
    zeltra_after_restart(id, active, before === undefined);
    if (before === undefined || before === active) return;
    zeltra.stopped = true;
    zeltra_redraw_menu();
    window.location.reload();
}

// A log-in pressed on the page: a log-in that works draws the page anew (above); when the next
// answers bring none, the page says that it was refused and why, in the words the program gave the
// viewer's notice (a wrong password, or a try the brake on guessing did not check, with when to
// try again), which the page drawn anew carries above its rows.
var ZELTRA_LOGIN_ANSWERS = 4;

function zeltra_note_login_press(id) {
    if (!(id >= ZELTRA_LOGIN_BUTTONS && id < ZELTRA_LOGIN_BUTTONS + ZELTRA_VIEWERS)) return;
    zeltra.loginPressed = {id: id, answers: 0};
    var note = document.getElementById('zeltra-login-refused');
    if (note) note.parentNode.removeChild(note);
}

function zeltra_check_login_answer() {
    var pressed = zeltra.loginPressed;
    if (!pressed || ++pressed.answers < ZELTRA_LOGIN_ANSWERS) return;
    zeltra.loginPressed = null;
    var box = document.getElementById('external_' + pressed.id);
    if (!box) return;
    var note = document.createElement('div');
    note.id = 'zeltra-login-refused';
    note.style.cssText = 'position:relative; color:#FFFFFF; background:#9f2f2f; font-size:9pt; padding:4px 8px; margin:4px 0;';
    note.textContent = 'Log-in refused.';
    var outer = box.parentNode;
    outer.parentNode.insertBefore(note, outer.nextSibling);
    var request = new XMLHttpRequest();
    request.onload = function () {
        if (request.status !== 200 || !request.responseXML) return;
        var why = request.responseXML.getElementById('zeltra-logged-out');
        if (why && why.textContent) note.textContent = why.textContent;
    };
    request.open('GET', location.href);
    request.responseType = 'document';
    request.send();
}

// This page as the frameset names it to open it again ("<page>,<width>"); empty when it is none.
function zeltra_page_ref() {
    var m = /\/right\/(\d+),(\d+)/.exec(window.location.pathname);
    return m ? m[1] + ',' + m[2] : '';
}

// ---- A restart of the decoder ------------------------------------------------------------------
// A page whose session ended opens again (above); when the decoder it meets started after the one
// it knew, the decoder restarted and ended every log-in. The page says when, until the viewer logs
// in again, and a viewer whom protection asks to log in is taken to the log-in box. The browser
// tab's session storage keeps what the tab knew across the loads.
function zeltra_note_start() {
    var started = typeof ZELTRA_STARTED !== 'undefined' ? ZELTRA_STARTED : 0;
    var storage;
    try { storage = window.sessionStorage; } catch (e) { return; }
    if (!storage || !(started > 0)) return;
    var knew = parseInt(storage.getItem('zoz-started') || '0', 10);
    if (knew > 0 && knew !== started) storage.setItem('zoz-restarted-at', String(started));
    storage.setItem('zoz-started', String(started));
    var at = parseInt(storage.getItem('zoz-restarted-at') || '0', 10);
    if (at !== started) {
        storage.removeItem('zoz-restarted-at');
        return;
    }
    zeltra.restartedAt = at;
    var note = document.createElement('div');
    note.id = 'zeltra-restarted';
    note.style.cssText = 'color:#000000; background:#f0ad4e; font-size:10pt; font-weight:bold; padding:4px 8px; margin:2px 0;';
    note.textContent = 'The decoder restarted at ' + zeltra_clock(at) + (zeltra_login_page() ? '.' : ': log in again.');
    document.body.insertBefore(note, document.body.firstChild);
}

// The page of the viewer's log-in box, when this page is not it; null on it.
function zeltra_login_page() {
    var state = document.getElementById('zeltra-log-in-state');
    var page = state ? parseInt(state.getAttribute('data-login-page'), 10) : -1;
    var m = /\/right\/(\d+),(\d+)/.exec(window.location.pathname);
    if (!(page >= 0) || !m || parseInt(m[1], 10) === page) return null;
    return {page: page, width: m[2]};
}

// What the viewer's own log-in buttons say, after a restart: logged in, the restart is told no
// more; asked to log in (protection on), the page of the log-in box opens.
function zeltra_after_restart(id, active, first) {
    if (!zeltra.restartedAt) return;
    var state = document.getElementById('zeltra-log-in-state');
    if (!state) return;
    if (id === parseInt(state.getAttribute('data-logout'), 10) && active) {
        try { window.sessionStorage.removeItem('zoz-restarted-at'); } catch (e) { /* no storage */ }
        zeltra.restartedAt = 0;
        var note = document.getElementById('zeltra-restarted');
        if (note) note.parentNode.removeChild(note);
        return;
    }
    var login = zeltra_login_page();
    if (!first || id !== parseInt(state.getAttribute('data-login'), 10) || !active || !login) return;
    zeltra.stopped = true;
    if (window.parent && window.parent !== window && window.parent.left)
        window.parent.left.location.replace('../left/' + login.page + '?' + GUI_INDEX);
    window.location.replace('../right/' + login.page + ',' + login.width + '?' + GUI_INDEX);
}

// The menu beside the page, drawn anew for the page's session (its links carry the session id).
function zeltra_redraw_menu() {
    var left = window.parent && window.parent !== window ? window.parent.left : null;
    if (left) left.location.replace(left.location.pathname + '?' + GUI_INDEX);
}

// A log-in gives the session a fresh id, which the reply names; the id of before finds nothing
// from then on. The page takes the new one up, in its requests and its own address (a reload
// asks for the new id), and the menu is drawn anew with it.
var ZELTRA_SESSION_HEADER = 'X-Zozuzori-Session';

function zeltra_take_session(id) {
    if (!id || !/^\d+$/.test(id) || id === String(GUI_INDEX)) return;
    GUI_INDEX = id;
    history.replaceState(null, '', location.pathname + '?' + GUI_INDEX);
    zeltra_redraw_menu();
}

// A greyed entry (a port beyond the count, a setting switched off) takes no typing and offers no
// choice; every record carries the row's state, also one without a value.
function zeltra_lock(id, enabled) {
    ['slider_', 'string_'].forEach(function (prefix) {
        var field = document.getElementById(prefix + id);
        if (!field || field.getAttribute('data-display')) return;
        if (field.tagName === 'SELECT') field.disabled = !enabled;
        else field.readOnly = !enabled;
    });
}

// A notice stands on the page while it applies (its row is active).
function zeltra_show_notice(id, applies) {
    var notice = document.getElementById(String(id));
    if (!notice || notice.className.indexOf('notice') < 0) return;
    var box = document.getElementById('external_' + id);
    if (box) box.parentNode.style.display = applies ? '' : 'none';
}

// One record into the page's update function of its kind.
function zeltra_show(type, id, bits, words, at, end) {
    // A row takes input while it is in use (an entry within its list's count), usable and editable.
    var enabled = (bits & 1) && (bits & 2) && (bits & 4) ? 1 : 0;
    zeltra_note_login(id, bits & 1);
    zeltra_lock(id, enabled);
    zeltra_show_notice(id, bits & 1);
    // A list entry's number, greyed while the entry is beyond the list's count.
    var caption = document.getElementById('entry_' + id);
    if (caption) caption.style.color = bits & 1 ? '#FFFFFF' : '#808080';
    var initial = bits & 8;
    var T = WIDGETTYPE;
    var slider = type === T.SLIDER || type === T.HEX || type === T.DEC;
    if (initial) {
        zeltra_words_text(words, at);
        if (type === T.BOOL_CHECK || type === T.BOOL_SWITCH || type === T.BOOL_STATUS) at.p += 1;
        else if (slider) at.p += 3 + 6;
        else if (type === T.STRING) at.p += 6;
        else if (type === T.LISTMANAGER) at.p += 4;
        zeltra.known[id] = true;
    }
    if (at.p >= end) {
        // A button the page does not show (the viewer's own log-in buttons, asked on every page).
        if (type === T.BUTTON && document.getElementById('button_' + id + '_M')) update_old_button(id, enabled);
        return;
    }
    if (type === T.WAVE || type === T.MPX) {
        zeltra_show_display(type, id, words, at, end);
    } else if (type === T.ZELTRAKOEKERROR) {
        zeltra_show_messages(id, words, at, end, enabled);
    } else if (type === T.BOOL_CHECK || type === T.BOOL_SWITCH || type === T.BOOL_STATUS) {
        if (document.getElementById('button_' + id + '_L')) update_old_checkbox(id, enabled, words[at.p]);
    } else if (type === T.SLIDER) {
        var n = zeltra_int32(words, at), pos = zeltra_int32(words, at);
        zeltra_int32(words, at);
        var txt = zeltra_words_text(words, at);
        update_old_slider(id, enabled, txt, n > 0 ? pos / n : 0);
        zeltra_show_state(id, bits & 1, txt);
    } else if (type === T.HEX || type === T.DEC) {
        at.p += 6;
        zeltra_words_text(words, at);
        var number = zeltra_words_text(words, at);
        update_old_enum(id, enabled, number, false, false);
    } else if (type === T.STRING) {
        var shown = zeltra_words_text(words, at);
        var editable = zeltra_words_text(words, at);
        // A text the program shows (a counter, the ancillary data) is its shown text.
        var field = document.getElementById('string_' + id);
        if (field && field.getAttribute('data-display')) update_old_string(id, enabled, shown);
        else if (!(WIDGET[id] && WIDGET[id].is_password)) update_old_string(id, enabled, editable);
        zeltra_follow_web_port(id, editable);
    } else if (type === T.ZOZUZORIRECEIVER) {
        zeltra_show_receiver(id, words, at, end);
    } else if (type === T.LISTMANAGER) {
        update_old_list(id, zeltra_int32(words, at));
    } else if (type === T.ENUM || type === T.ENUMACTION2) {
        if (words[at.p++]) update_old_enum(id, enabled, zeltra_int32(words, at), false, false);
        // The choices come along when they changed (the sound cards listed anew); the first record
        // repeats those the page was built with.
        if (at.p < end) {
            var choices = zeltra_choices(words, at, end);
            if (!initial) update_old_choices(id, choices);
        }
    }
}

// The choices of a choice record: their count, then per choice its value, menu level, whether it
// can be chosen and its label.
function zeltra_choices(words, at, end) {
    var count = words[at.p++] || 0;
    var choices = [];
    for (var i = 0; i < count && at.p < end; ++i) {
        var value = zeltra_int32(words, at);
        at.p += 2;
        choices.push({value: value, label: zeltra_words_text(words, at)});
    }
    return choices;
}

function zeltra_apply(words) {
    var p = 0;
    while (p + 6 <= words.length) {
        var type = words[p], length = words[p + 1] | (words[p + 2] << 16), id = words[p + 3], bits = words[p + 5];
        var end = Math.min(words.length, p + 6 + length);
        zeltra_show(type, id, bits, words.subarray(0, end), {p: p + 6}, end);
        p = end + 1;
    }
}

function zeltra_request() {
    var path = '../update' + GUI_INDEX + '/';
    var groups = '';
    var seen = {};
    var all = Object.keys(zeltra.pending).map(Number).concat(zeltra.ids);
    for (var i = 0; i < all.length; ++i) {
        var id = all[i];
        if (seen[id]) continue;
        seen[id] = true;
        var canvas = zeltra.canvases[id];
        // The first record comes whole with the widget's description; a display is asked for its
        // whole picture (the forced bit) every time, at its canvas's size; a typed row for its
        // value in force.
        var forced = !zeltra.known[id] || !!canvas || !!zeltra.recheck[id];
        var word = id + (zeltra.known[id] ? 0 : 0x20000) + (forced ? 0x10000 : 0);
        groups += word.toString(16).toUpperCase();
        var numbers = zeltra.pending[id] || (canvas ? zeltra_canvas_size(canvas) : null);
        if (numbers) groups += ',' + numbers.map(function (n) { return String(n >>> 0); }).join(',');
        groups += '/';
    }
    zeltra.pending = {};
    zeltra.recheck = {};
    return path + groups;
}

function zeltra_schedule(delay) {
    if (zeltra.busy || zeltra.stopped) return;
    clearTimeout(zeltra.timer);
    zeltra.timer = setTimeout(zeltra_poll, delay);
}

// One request at a time: over the WebSocket channel while it is open, else as a plain request. A
// request that gets no answer is given up after a while, so that the page asks again.
var ZELTRA_ANSWER_MS = 10000;

function zeltra_poll() {
    zeltra.busy = true;
    var path = zeltra_request();
    var channel = zeltra.channel;
    if (channel && channel.readyState === 1) {
        zeltra.waiting = setTimeout(function () {
            // No answer on the channel: it is dropped, and the page asks over plain requests.
            zeltra.waiting = null;
            zeltra_drop_channel();
            zeltra_unanswered();
        }, ZELTRA_ANSWER_MS);
        channel.send(path.replace(/^\.\.\//, '/'));
        return;
    }
    var request = new XMLHttpRequest();
    request.open('GET', path, true);
    request.responseType = 'arraybuffer';
    request.timeout = ZELTRA_ANSWER_MS;
    request.onload = function () {
        zeltra_take_session(request.getResponseHeader(ZELTRA_SESSION_HEADER));
        var moved = request.getResponseHeader(ZELTRA_MOVED_HEADER);
        if (moved) zeltra_take_moved(moved);
        else if (request.status === 200) zeltra_not_moved();
        zeltra_answered(request.status === 200 ? 0 : request.status, request.response, 0);
    };
    request.onerror = request.ontimeout = zeltra_unanswered;
    request.send();
}

// An answer of the decoder: its status (0 or 200 for the records), and the records from `offset`.
function zeltra_answered(status, buffer, offset) {
    zeltra.busy = false;
    zeltra_heard();
    if (status === 409) {
        // The session is gone: the frameset opens a new one, and this page again in it.
        zeltra.stopped = true;
        var page = zeltra_page_ref();
        if (!page || window.top.location.hash === '#' + page) {
            window.top.location.reload();
            return;
        }
        // The frameset named with this page loads anew; where the browser takes the new name as a
        // move within the same document, it is loaded again by hand (a load asked for at once would
        // cancel the one under way, which carries the page's name).
        window.top.location.hash = '#' + page;
        setTimeout(function () {
            if (window.top.location.hash === '#' + page) window.top.location.reload();
        }, 500);
        return;
    }
    if (status === 0 && buffer) {
        var view = new DataView(buffer);
        var words = new Uint16Array(Math.max(0, Math.floor((buffer.byteLength - offset) / 2)));
        for (var i = 0; i < words.length; ++i) words[i] = view.getUint16(offset + 2 * i, true);
        zeltra_apply(words);
        zeltra_check_login_answer();
    }
    zeltra_schedule(Object.keys(zeltra.pending).length ? 0 : 500);
}

function zeltra_unanswered() {
    zeltra.busy = false;
    zeltra_schedule(1000);
}

// The channel: opened once; a channel that closes or fails leaves the page on plain requests.
function zeltra_open_channel() {
    if (!window.WebSocket) return;
    var url = new URL('../websocket/', window.location.href);
    url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
    var channel;
    try {
        channel = new WebSocket(url.href);
    } catch (e) {
        return;
    }
    channel.binaryType = 'arraybuffer';
    zeltra.channel = channel;
    channel.onclose = channel.onerror = function () {
        if (zeltra.channel !== channel) return;
        zeltra_drop_channel();
        if (zeltra.busy && zeltra.waiting !== null) {
            clearTimeout(zeltra.waiting);
            zeltra.waiting = null;
            zeltra_unanswered();
        }
    };
    channel.onmessage = function (event) {
        if (typeof event.data === 'string') {
            if (event.data.indexOf(ZELTRA_SESSION_HEADER + ': ') === 0)
                zeltra_take_session(event.data.slice(ZELTRA_SESSION_HEADER.length + 2));
            else if (event.data.indexOf(ZELTRA_MOVED_HEADER + ': ') === 0) {
                // Told ahead of the reply it belongs to.
                zeltra.movedTold = true;
                zeltra_take_moved(event.data.slice(ZELTRA_MOVED_HEADER.length + 2));
            }
            return;
        }
        if (zeltra.waiting === null) return;
        clearTimeout(zeltra.waiting);
        zeltra.waiting = null;
        var status = event.data.byteLength >= 2 ? new DataView(event.data).getUint16(0, false) : 0;
        if (status === 0 && !zeltra.movedTold) zeltra_not_moved();
        zeltra.movedTold = false;
        zeltra_answered(status, event.data, 2);
    };
}

function zeltra_drop_channel() {
    var channel = zeltra.channel;
    zeltra.channel = null;
    if (!channel) return;
    channel.onclose = channel.onerror = channel.onmessage = null;
    try { channel.close(); } catch (e) { /* already closed */ }
}

// The canvas drawn at the size it is shown (within the largest picture the server draws); the
// width and height go with the request.
function zeltra_canvas_size(canvas) {
    var w = Math.max(1, Math.min(2048, Math.round(canvas.clientWidth) || 300));
    var h = Math.max(1, Math.min(2047, Math.round(canvas.clientHeight) || 100));
    if (canvas.width !== w) canvas.width = w;
    if (canvas.height !== h) canvas.height = h;
    return [w, h];
}

function zeltra_start() {
    var elements = document.getElementsByClassName('oldstyle');
    for (var i = 0; i < elements.length; ++i) {
        var id = parseInt(elements[i].id, 10);
        if (id >= 0) zeltra.ids.push(id);
        // A password is typed unseen, as in any log-in form.
        var field = document.getElementById('string_' + id);
        if (field && typeof WIDGET !== 'undefined' && WIDGET[id] && WIDGET[id].is_password) field.type = 'password';
    }
    // A notice that does not apply yet is not shown.
    var notices = document.querySelectorAll('.notice[data-applies="0"]');
    for (i = 0; i < notices.length; ++i)
        zeltra_show_notice(parseInt(notices[i].id, 10), 0);
    // The boxes drawn greyed lock their entries from the start.
    var boxes = document.querySelectorAll('[id^="external_"]');
    for (i = 0; i < boxes.length; ++i)
        zeltra_lock(parseInt(boxes[i].id.slice('external_'.length), 10), boxes[i].className !== 'disabled');
    var canvases = document.getElementsByTagName('canvas');
    for (i = 0; i < canvases.length; ++i) {
        var cid = parseInt(canvases[i].id, 10);
        var widget = typeof WIDGET !== 'undefined' ? WIDGET[cid] : null;
        if (cid >= 0 && widget && (widget.type === WIDGETTYPE.WAVE || widget.type === WIDGETTYPE.MPX ||
            widget.type === WIDGETTYPE.ZOZUZORIRECEIVER)) {
            zeltra.canvases[cid] = canvases[i];
            zeltra.ids.push(cid);
        }
    }
    // The operator messages: a list the replies fill, newest first, with "Clear" above it.
    var lists = document.getElementsByClassName('zeltra-messages');
    for (i = 0; i < lists.length; ++i) {
        var listId = parseInt(lists[i].id.slice('messages_'.length), 10);
        lists[i].style.cssText = 'color:#FFFFFF; font-size:9pt; padding:2px 8px; max-height:12em; overflow-y:auto; ' +
            'display:flex; flex-direction:column;';
        var clear = document.createElement('button');
        clear.id = 'messages_clear_' + listId;
        clear.textContent = 'Clear';
        clear.style.cssText = 'display:none; margin:2px 8px; font-size:9pt;';
        clear.onclick = (function (target) {
            return function () {
                zeltra.pending[target] = [-1];
                zeltra_schedule(0);
            };
        })(listId);
        lists[i].parentNode.insertBefore(clear, lists[i]);
        zeltra.ids.push(listId);
    }
    // The stream state in words, from the stream's and the playing state's rows.
    var state = document.getElementById('zeltra-stream-state');
    if (state && state.getAttribute('data-stream')) {
        zeltra.ids.push(parseInt(state.getAttribute('data-stream'), 10));
        zeltra.ids.push(parseInt(state.getAttribute('data-playing'), 10));
    }
    // Where the server serves, on every page: the page follows a move of the interface.
    zeltra.ids.push(ZELTRA_WEB_SERVING);
    // The viewer's own log-in and log-out buttons, on every page: a log-in that ends elsewhere
    // draws the page anew at once (zeltra_note_login), whatever page is open.
    var login = document.getElementById('zeltra-log-in-state');
    if (login) {
        ['data-login', 'data-logout'].forEach(function (name) {
            var id = parseInt(login.getAttribute(name), 10);
            if (id >= 0 && zeltra.ids.indexOf(id) < 0) zeltra.ids.push(id);
        });
    }
    zeltra_note_start();
    zeltra_open_channel();
    setInterval(zeltra_check_stale, 500);
    zeltra_schedule(0);
}
