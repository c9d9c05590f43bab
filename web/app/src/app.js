// The decoder's web application: renders the status page and every settings page of the program
// from layout.json and the widget types of objects.js, and keeps them live through the binary
// control API (/update) over a WebSocket, or over HTTP requests when no WebSocket can be had.
(function () {
    'use strict';

    var GLOBAL = window.zozGlobalPrefix || '/';
    var INSTANCE = window.zozInstancePrefix || GLOBAL;
    var SESSION = String(typeof GUI_INDEX !== 'undefined' ? GUI_INDEX : '0');
    // A log-in gives the session a fresh id, which the reply names (a head line, or on the
    // WebSocket a text message ahead of the reply); the id of before finds nothing from then on.
    var SESSION_HEADER = 'X-Zozuzori-Session';
    // A page whose connection outlived a move of the interface to another port is told so, with the
    // port when its viewer may see it ("another port" otherwise): its next load here would fail.
    // Once this address answers again without a move (the port moved back), the notice is no
    // longer true and goes.
    var MOVED_HEADER = 'X-Zozuzori-Moved';
    var movedAway = Vue.observable({at: 0, port: ''});
    function takeMoved(text) {
        if (!text || movedAway.at)
            return;
        movedAway.port = /^\d+$/.test(text) ? text : '';
        movedAway.at = Date.now();
    }
    function notMoved() {
        if (!movedAway.port)
            movedAway.at = 0;
    }
    function takeSession(id) {
        if (id && /^\d+$/.test(id)) {
            SESSION = id;
            store.session = id;
        }
    }
    var TYPES = typeof WIDGETTYPE !== 'undefined' ? WIDGETTYPE : {};
    var POLL_MS = 250;
    // A request without an answer is given up after this long, so that the page asks again.
    var ANSWER_MS = 10000;
    // The page asks four times a second: after this long without an answer, what it shows is no
    // longer the decoder's state (a decoder stopped, a port closed) and the page says so.
    var STALE_MS = 3000;

    // ------------------------------------------------------------------------------------------
    // SHA-256 (the digest of a password with its salt text, as the server stores it); the page may
    // be served over plain HTTP, where the browser's own digest functions are not offered.
    var K = [0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1,
        0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d,
        0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3,
        0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3,
        0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb,
        0xbef9a3f7, 0xc67178f2];

    function utf8(text) {
        return Array.prototype.slice.call(new TextEncoder().encode(text));
    }

    function sha256Hex(bytes) {
        var h = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];
        var data = bytes.slice();
        var bits = bytes.length * 8;
        data.push(0x80);
        while (data.length % 64 !== 56)
            data.push(0);
        for (var s = 7; s >= 0; --s)
            data.push(s >= 4 ? 0 : (bits >>> (s * 8)) & 0xff);
        var w = new Array(64);
        for (var off = 0; off < data.length; off += 64) {
            for (var i = 0; i < 16; ++i)
                w[i] = (data[off + 4 * i] << 24) | (data[off + 4 * i + 1] << 16) | (data[off + 4 * i + 2] << 8) |
                    data[off + 4 * i + 3];
            for (i = 16; i < 64; ++i) {
                var a0 = w[i - 15], a1 = w[i - 2];
                var s0 = ((a0 >>> 7) | (a0 << 25)) ^ ((a0 >>> 18) | (a0 << 14)) ^ (a0 >>> 3);
                var s1 = ((a1 >>> 17) | (a1 << 15)) ^ ((a1 >>> 19) | (a1 << 13)) ^ (a1 >>> 10);
                w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
            }
            var a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
            for (i = 0; i < 64; ++i) {
                var S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
                var t1 = (hh + S1 + ((e & f) ^ (~e & g)) + K[i] + w[i]) | 0;
                var S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
                var t2 = (S0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
                hh = g; g = f; f = e; e = (d + t1) | 0; d = c; c = b; b = a; a = (t1 + t2) | 0;
            }
            h = [(h[0] + a) | 0, (h[1] + b) | 0, (h[2] + c) | 0, (h[3] + d) | 0, (h[4] + e) | 0, (h[5] + f) | 0,
                (h[6] + g) | 0, (h[7] + hh) | 0];
        }
        return h.map(function (x) { return ('00000000' + (x >>> 0).toString(16)).slice(-8); }).join('');
    }

    // The stored form of a typed password: the digest of the salt text, "%^~", the password and
    // "+4@@"; the empty password stays empty.
    function passwordDigest(salt, password) {
        if (!password)
            return '';
        return sha256Hex(utf8(salt + '%^~' + password + '+4@@').slice(0, 1023));
    }

    // ------------------------------------------------------------------------------------------
    // Records of the binary control API.
    function Reader(words) {
        this.w = words;
        this.p = 0;
    }
    Reader.prototype.more = function () { return this.p < this.w.length; };
    Reader.prototype.word = function () { return this.p < this.w.length ? this.w[this.p++] : 0; };
    Reader.prototype.int32 = function () {
        var low = this.word();
        var high = this.word();
        return (high << 16 | low) | 0;
    };
    Reader.prototype.text = function () {
        var n = this.word();
        var bytes = [];
        for (var i = 0; i < n; i += 2) {
            var x = this.word();
            bytes.push(x >> 8);
            if (i + 1 < n)
                bytes.push(x & 0xff);
        }
        try {
            return new TextDecoder('utf-8', {fatal: true}).decode(new Uint8Array(bytes));
        } catch (e) {
            return String.fromCharCode.apply(null, bytes);
        }
    };

    function isSlider(t) { return t === TYPES.SLIDER || t === TYPES.HEX || t === TYPES.DEC; }
    function isBool(t) { return t === TYPES.BOOL_CHECK || t === TYPES.BOOL_SWITCH || t === TYPES.BOOL_STATUS; }
    function isEnum(t) { return t === TYPES.ENUM || t === TYPES.ENUMACTION2; }
    function isGraph(t) { return t === TYPES.WAVE || t === TYPES.MPX; }

    // The size at which the displays are drawn (the server draws the picture in these pixels).
    var GRAPH_WIDTH = 512, GRAPH_HEIGHT = 128;

    // One record: the header, the initial part when flagged, then the value part as far as the
    // body goes.
    function parseRecords(words, apply) {
        var p = 0;
        while (p + 6 <= words.length) {
            var type = words[p];
            var length = words[p + 1] | (words[p + 2] << 16);
            var id = words[p + 3];
            var bits = words[p + 5];
            var body = new Reader(words.subarray(p + 6, Math.min(words.length, p + 6 + length)));
            p += 6 + length + 1; // the end mark 9999 follows every record
            var r = {id: id, type: type, active: !!(bits & 1), enabled: !!(bits & 2), editable: !!(bits & 4)};
            if (bits & 8) {
                r.label = body.text();
                if (isBool(type)) {
                    r.inverted = !!body.word();
                } else if (isSlider(type)) {
                    r.steps = [body.word(), body.word(), body.word()];
                    r.field = {maxLen: body.word(), password: !!body.word(), noStore: !!body.word(), multiline: !!body.word(),
                        hashWith: body.int32()};
                } else if (type === TYPES.STRING) {
                    r.field = {maxLen: body.word(), password: !!body.word(), noStore: !!body.word(), multiline: !!body.word(),
                        hashWith: body.int32()};
                } else if (type === TYPES.LISTMANAGER) {
                    r.listMin = body.int32();
                    r.listMax = body.int32();
                }
            }
            if (body.more()) {
                if (isBool(type)) {
                    r.value = body.word();
                } else if (isSlider(type)) {
                    r.n = body.int32();
                    r.pos = body.int32();
                    r.preset = body.int32();
                    r.valueText = body.text();
                    r.editText = body.text();
                } else if (type === TYPES.STRING) {
                    r.valueText = body.text();
                    r.editText = body.text();
                } else if (isEnum(type)) {
                    if (body.word())
                        r.value = body.int32();
                    if (body.more()) {
                        var count = body.word();
                        r.options = [];
                        for (var i = 0; i < count; ++i) {
                            var value = body.int32();
                            var level = body.word();
                            var clickable = body.word();
                            r.options.push({value: value, level: level, clickable: !!clickable, label: body.text()});
                        }
                    }
                } else if (type === TYPES.LISTMANAGER) {
                    r.value = body.int32();
                } else if (type === TYPES.ZELTRAKOEKERROR) {
                    r.messages = [];
                    while (body.more()) {
                        var slot = body.int32();
                        var n = body.int32();
                        if (n > 0)
                            r.messages.push({slot: slot, count: n, text: body.text()});
                    }
                } else if (isGraph(type)) {
                    // A wave: width, height, triggered flag, scroll, first new column, zoom, then
                    // eight words a column (six rows, the marker's two). A spectrum: columns,
                    // height, six rows a column.
                    var columnCount = body.word();
                    r.graphHeight = body.word();
                    var perColumn = 6;
                    if (type === TYPES.WAVE) {
                        if (body.more()) {
                            body.word(); body.word(); body.word(); body.int32();
                        } else {
                            columnCount = 0; // no picture for this viewer
                        }
                        perColumn = 8;
                    }
                    r.graph = [];
                    for (var k = 0; k < columnCount && body.p + perColumn <= body.w.length; ++k) {
                        r.graph.push([body.w[body.p], body.w[body.p + 1], body.w[body.p + 2], body.w[body.p + 3],
                            body.w[body.p + 4], body.w[body.p + 5]]);
                        body.p += perColumn;
                    }
                } else if (type === TYPES.ZOZUZORIRECEIVER) {
                    var width = body.word();
                    body.word();
                    r.columns = [];
                    for (var c = 0; c < width && body.more(); ++c)
                        r.columns.push([body.word(), body.word(), body.word(), body.word()]);
                }
            }
            apply(r);
        }
    }

    // ------------------------------------------------------------------------------------------
    // The link to the server: one request at a time, over the WebSocket while it works, else HTTP.
    function Link(onExpired) {
        this.onExpired = onExpired;
        this.socket = null;
        this.waiting = null;
        this.movedTold = false; // the channel told of a move ahead of the reply to come
        this.useHttp = !window.WebSocket;
        this.mode = 'connecting';
        if (!this.useHttp)
            this.open();
    }
    Link.prototype.open = function () {
        var self = this;
        var url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + INSTANCE + 'websocket/';
        var socket;
        try {
            socket = new WebSocket(url);
        } catch (e) {
            this.useHttp = true;
            return;
        }
        socket.binaryType = 'arraybuffer';
        this.socket = socket;
        this.opened = new Promise(function (resolve) {
            var timer = setTimeout(function () { self.fallBack(); resolve(); }, 3000);
            socket.onopen = function () {
                clearTimeout(timer);
                self.mode = 'WebSocket';
                resolve();
            };
            socket.onerror = function () {
                clearTimeout(timer);
                self.fallBack();
                resolve();
            };
        });
        socket.onclose = function () { self.fallBack(); };
        socket.onmessage = function (event) {
            if (typeof event.data === 'string' && event.data.indexOf(SESSION_HEADER + ': ') === 0) {
                takeSession(event.data.slice(SESSION_HEADER.length + 2));
                return;
            }
            if (typeof event.data === 'string' && event.data.indexOf(MOVED_HEADER + ': ') === 0) {
                // Told ahead of the reply it belongs to.
                self.movedTold = true;
                takeMoved(event.data.slice(MOVED_HEADER.length + 2));
                return;
            }
            var waiting = self.waiting;
            self.waiting = null;
            if (!waiting)
                return;
            answered();
            if (!(event.data instanceof ArrayBuffer)) {
                if (waiting.text)
                    waiting.resolve(event.data);
                else
                    waiting.reject(new Error('unexpected text reply'));
                return;
            }
            var view = new DataView(event.data);
            var status = event.data.byteLength >= 2 ? view.getUint16(0, false) : 0;
            if (status === 0 && !self.movedTold)
                notMoved();
            self.movedTold = false;
            if (status === 409) {
                self.onExpired();
                waiting.reject(new Error('session expired'));
                return;
            }
            if (status !== 0) {
                waiting.reject(statusError(status, new TextDecoder().decode(new Uint8Array(event.data, 2))));
                return;
            }
            if (waiting.text)
                waiting.reject(new Error('unexpected binary reply'));
            else
                waiting.resolve(wordsOf(event.data, 2));
        };
    };
    Link.prototype.fallBack = function () {
        if (this.useHttp)
            return;
        this.useHttp = true;
        this.mode = 'HTTP';
        if (this.socket) {
            this.socket.onclose = null;
            try { this.socket.close(); } catch (e) { /* already closed */ }
        }
        if (this.waiting) {
            this.waiting.reject(new Error('WebSocket closed'));
            this.waiting = null;
        }
    };
    function wordsOf(buffer, offset) {
        var view = new DataView(buffer);
        var n = Math.floor((buffer.byteLength - offset) / 2);
        var words = new Uint16Array(n);
        for (var i = 0; i < n; ++i)
            words[i] = view.getUint16(offset + 2 * i, true);
        return words;
    }
    // An error for a status page; that of a session waiting for a slot (every one in use) carries
    // the server's words and is marked `full`.
    function statusError(status, text) {
        var error = new Error(status === 503 ? text.replace(/\0+$/, '') : 'server status ' + status);
        error.full = status === 503;
        error.status = status;
        return error;
    }
    // One request: the records of the binary control API, or with `text` the JSON API's reply.
    Link.prototype.ask = function (path, text) {
        var self = this;
        var ready = this.opened && !this.useHttp ? this.opened : Promise.resolve();
        return ready.then(function () {
            if (!self.useHttp && self.socket && self.socket.readyState === 1) {
                return new Promise(function (resolve, reject) {
                    var waiting = {text: !!text};
                    // No answer on the channel: it is dropped, and the page asks over HTTP.
                    var bound = setTimeout(function () {
                        if (self.waiting === waiting)
                            self.fallBack();
                    }, ANSWER_MS);
                    waiting.resolve = function (value) { clearTimeout(bound); resolve(value); };
                    waiting.reject = function (error) { clearTimeout(bound); reject(error); };
                    self.waiting = waiting;
                    self.socket.send('/' + path);
                });
            }
            self.mode = 'HTTP';
            var abort = window.AbortController ? new AbortController() : null;
            var bound = abort ? setTimeout(function () { abort.abort(); }, ANSWER_MS) : null;
            return fetch(INSTANCE + path, {cache: 'no-store', signal: abort ? abort.signal : undefined}).then(function (response) {
                clearTimeout(bound);
                answered();
                takeSession(response.headers.get(SESSION_HEADER));
                var moved = response.headers.get(MOVED_HEADER);
                if (moved)
                    takeMoved(moved);
                else if (response.ok)
                    notMoved();
                if (response.status === 409) {
                    self.onExpired();
                    throw new Error('session expired');
                }
                if (!response.ok) {
                    return response.text().then(function (body) {
                        throw statusError(response.status, body);
                    });
                }
                if (text)
                    return response.text();
                return response.arrayBuffer().then(function (buffer) { return wordsOf(buffer, 0); });
            }, function (error) {
                clearTimeout(bound);
                throw error;
            });
        });
    };
    Link.prototype.request = function (groups) {
        return this.ask('update' + SESSION + '/' + groups, false);
    };

    function floatBits(x) {
        var view = new DataView(new ArrayBuffer(4));
        view.setFloat32(0, x);
        return view.getUint32(0);
    }

    function textNumbers(text) {
        var bytes = utf8(text);
        return [bytes.length].concat(bytes);
    }

    // ------------------------------------------------------------------------------------------
    // The state of every row the server reported, and the changes the operator made.
    // `seatless`: every session slot is in use and this page's id waits for one (a log-in takes one).
    // `staleSince`: when the decoder last answered, once it has not answered for STALE_MS (0 while
    // it answers).
    // A page whose session ended asks anew (the page loaded again); when the decoder it meets started
    // after the one it knew, the decoder restarted, and the page says when (sessionStorage keeps
    // what this browser tab knew across the load).
    var STARTED = typeof ZOZ_STARTED !== 'undefined' ? ZOZ_STARTED : 0;
    var restartedAt = 0;
    try {
        var knewStarted = parseInt(window.sessionStorage.getItem('zoz-started') || '0', 10);
        if (STARTED > 0 && knewStarted > 0 && knewStarted !== STARTED)
            restartedAt = STARTED;
        if (STARTED > 0)
            window.sessionStorage.setItem('zoz-started', String(STARTED));
    } catch (e) {
        // no storage: a restart is not told
    }
    var store = Vue.observable({rows: {}, connected: false, mode: 'connecting', error: '', viewer: -1,
        protection: false, loggedIn: false, loginFailed: false, loginNotice: '', busy: false, seatless: false,
        session: SESSION, staleSince: 0});
    var heardAt = Date.now(); // the page itself came from the decoder
    function answered() {
        heardAt = Date.now();
        if (store.staleSince)
            store.staleSince = 0;
    }
    function clockText(ms) {
        var d = new Date(ms);
        return [d.getHours(), d.getMinutes(), d.getSeconds()].map(function (n) { return (n < 10 ? '0' : '') + n; })
            .join(':');
    }
    var known = {}; // identifiers whose first record (label and description) arrived
    var pending = {}; // identifier -> numbers of a change to send
    var order = []; // identifiers with a change, in the order they were made

    // When each operator message was first seen here: a message that arrives just after a button
    // was pressed is shown beside that button as well as in the message list.
    var NOTE_MS = 15000;
    var seenAt = {};
    function noteMessages(messages) {
        var now = Date.now();
        (messages || []).forEach(function (m) {
            var key = m.slot + ':' + m.count + ':' + m.text;
            if (!seenAt[key])
                seenAt[key] = now;
        });
    }
    var presses = Vue.observable({at: {}});
    var pressedWith = {}; // button -> the messages standing when it was pressed, by list and slot
    var NOTIFICATIONS = []; // the message lists' identifiers, from the layout

    function applyRecord(r) {
        if (r.messages)
            noteMessages(r.messages);
        var old = store.rows[r.id] || {};
        var row = {};
        Object.keys(old).forEach(function (k) { row[k] = old[k]; });
        Object.keys(r).forEach(function (k) { row[k] = r[k]; });
        if (r.label !== undefined)
            known[r.id] = true;
        Vue.set(store.rows, r.id, row);
    }

    function change(id, numbers) {
        if (!pending[id])
            order.push(id);
        pending[id] = numbers;
        schedule(0);
    }

    // ------------------------------------------------------------------------------------------
    // Components.
    function rowOf(id) { return store.rows[id]; }

    Vue.component('zoz-receiver', {
        props: ['row'],
        computed: {
            counts: function () {
                var c = {periods: 0, received: 0, recovered: 0, keyframes: 0, silence: 0};
                (this.row.columns || []).forEach(function (col) {
                    c.periods++;
                    if (col[0] !== 32768) c.keyframes++;
                    if (col[1] !== 32768) c.received++;
                    if (col[2] !== 32768) c.recovered++;
                    if (col[3] & 32768) c.silence++;
                });
                return c;
            }
        },
        watch: {'row.columns': function () { this.draw(); }},
        mounted: function () { this.draw(); },
        methods: {
            draw: function () {
                var canvas = this.$refs.canvas;
                if (!canvas)
                    return;
                var cols = this.row.columns || [];
                var ctx = canvas.getContext('2d');
                var w = canvas.width, h = canvas.height;
                ctx.fillStyle = '#0b1622';
                ctx.fillRect(0, 0, w, h);
                var step = w / Math.max(cols.length, 1);
                cols.forEach(function (col, i) {
                    var colour = col[3] & 32768 ? '#d9534f' : col[2] !== 32768 ? '#f0ad4e' :
                        col[1] !== 32768 ? '#2e9e4f' : '#34495e';
                    ctx.fillStyle = colour;
                    ctx.fillRect(i * step, col[0] !== 32768 ? 0 : h * 0.25, Math.max(step, 1), h);
                });
            }
        },
        template: '<div class="zoz-receiver">' +
            '<canvas ref="canvas" width="512" height="40" class="zoz-timeline"></canvas>' +
            '<div class="zoz-counters">' +
            '<span class="zoz-counter" data-counter="received">Received <b>{{counts.received}}</b></span>' +
            '<span class="zoz-counter" data-counter="recovered">Recovered <b>{{counts.recovered}}</b></span>' +
            '<span class="zoz-counter" data-counter="keyframes">Keyframes <b>{{counts.keyframes}}</b></span>' +
            '<span class="zoz-counter" data-counter="silence">Silence <b>{{counts.silence}}</b></span>' +
            '<span class="zoz-counter text-muted">of {{counts.periods}} periods</span></div></div>'
    });

    // A wave or spectrum display: each column holds six rows (the tops of the trace's levels 0 to
    // 2, then the bottoms of levels 3 to 1, each plus one); 9999 marks a missing top, 0 a missing
    // bottom. The whole trace is drawn dim, its dense middle (levels 2 and 3) bright.
    Vue.component('zoz-graph', {
        props: ['row'],
        watch: {'row.graph': function () { this.draw(); }},
        mounted: function () { this.draw(); },
        methods: {
            draw: function () {
                var canvas = this.$refs.canvas;
                if (!canvas)
                    return;
                var ctx = canvas.getContext('2d');
                var w = canvas.width, h = canvas.height;
                var scale = h / Math.max(this.row.graphHeight || h, 1);
                ctx.fillStyle = '#0b1622';
                ctx.fillRect(0, 0, w, h);
                (this.row.graph || []).forEach(function (c, i) {
                    var tops = [c[0], c[1], c[2]].filter(function (r) { return r < 9999; });
                    var bottoms = [c[3], c[4], c[5]].filter(function (r) { return r > 0; });
                    if (!tops.length || !bottoms.length)
                        return;
                    var top = Math.min.apply(null, tops), bottom = Math.max.apply(null, bottoms);
                    if (bottom <= top)
                        bottom = top + 1;
                    ctx.fillStyle = '#2f7f9f';
                    ctx.fillRect(i, top * scale, 1, Math.max(1, (bottom - top) * scale));
                    if (c[2] < 9999 && c[3] > c[2]) {
                        ctx.fillStyle = '#9be7ff';
                        ctx.fillRect(i, c[2] * scale, 1, Math.max(1, (c[3] - c[2]) * scale));
                    }
                });
            }
        },
        template: '<canvas ref="canvas" :data-graph="row.id" width="' + GRAPH_WIDTH + '" height="' + GRAPH_HEIGHT +
            '" class="zoz-graph"></canvas>'
    });

    Vue.component('zoz-row', {
        props: ['id'],
        data: function () { return {draft: null, secret: ''}; },
        computed: {
            row: function () { return rowOf(this.id); },
            t: function () { return TYPES; },
            kind: function () {
                var r = this.row;
                if (!r) return 'none';
                var t = r.type;
                if (t === TYPES.BOOL_STATUS) return 'lamp';
                if (isBool(t)) return 'bool';
                if (t === TYPES.SLIDER) return 'slider';
                if (t === TYPES.HEX || t === TYPES.DEC) return 'number';
                if (t === TYPES.STRING) return r.field && r.field.password ? 'password' : 'text';
                if (isEnum(t)) return 'enum';
                if (t === TYPES.BUTTON) return 'button';
                if (t === TYPES.ZOZUZORIRECEIVER) return 'receiver';
                if (isGraph(t)) return 'graph';
                if (t === TYPES.LISTMANAGER) return 'list';
                if (t === TYPES.ZELTRAKOEKERROR) return 'messages';
                if (t === TYPES.HEADER) return 'heading';
                return 'display';
            },
            canEdit: function () { return this.row && this.row.enabled && this.row.editable; },
            // A choice with a long text (a sound card's name with its sound system, "Default output:
            // <card>") needs more than a card of the usual width to be read whole.
            longChoice: function () {
                return this.kind === 'enum' && (this.row.options || []).some(function (o) {
                    return String(o.label || '').length > 32;
                });
            },
            // The chosen option's whole text: the list's title (shown on hover), and on a narrow
            // screen a wrapped line beneath a long choice, which the list's box cannot show whole.
            chosenLabel: function () {
                var r = this.row;
                var chosen = (r && r.options || []).filter(function (o) { return o.value === r.value; })[0];
                return chosen ? String(chosen.label || '') : '';
            },
            // The operator messages newest first, so that the newest is in sight where the list
            // begins; the program sends them in the order they happened.
            newestFirst: function () { return (this.row && this.row.messages || []).slice().reverse(); },
            // The messages posted in answer to this button's last press (a refused apply says why).
            notes: function () {
                var pressed = presses.at[this.id];
                var before = pressedWith[this.id] || {};
                if (!pressed)
                    return [];
                var notes = [];
                NOTIFICATIONS.forEach(function (id) {
                    var r = store.rows[id];
                    (r && r.messages || []).forEach(function (m) {
                        var at = seenAt[m.slot + ':' + m.count + ':' + m.text];
                        var old = before[id + ':' + m.slot];
                        // A message of a condition already listed counts up on its entry.
                        var answer = !old || m.count > old.count;
                        if (answer && at >= pressed && at <= pressed + NOTE_MS)
                            notes.push(m);
                    });
                });
                return notes;
            },
            fraction: function () {
                var r = this.row;
                return r && r.n > 0 ? Math.min(1, Math.max(0, r.pos / r.n)) : 0;
            }
        },
        methods: {
            sendText: function (text) { change(this.id, [3].concat(textNumbers(text))); },
            submitNumber: function () {
                if (this.draft === null) return;
                this.sendText(this.draft);
                this.draft = null;
            },
            slide: function (event) {
                change(this.id, [1, floatBits(parseFloat(event.target.value)), 0]);
            },
            toggle: function () { change(this.id, [this.row.value ? 0 : 1]); },
            choose: function (event) {
                var v = parseInt(event.target.value, 10);
                change(this.id, [v & 0xffff, (v >>> 16) & 0xffff]);
            },
            submitString: function () {
                if (this.draft === null) return;
                change(this.id, textNumbers(this.draft));
                this.draft = null;
            },
            submitPassword: function () {
                var field = this.row.field || {};
                var salt = field.hashWith >= 0 && rowOf(field.hashWith) ? rowOf(field.hashWith).editText || '' : '';
                change(this.id, textNumbers(field.hashWith >= 0 ? passwordDigest(salt, this.secret) : this.secret));
                this.secret = '';
            },
            press: function () {
                // What the message lists hold now: an answer to this press is a message that
                // comes after it, not a standing one that changes its text (the stream state).
                var before = {};
                NOTIFICATIONS.forEach(function (id) {
                    var r = store.rows[id];
                    (r && r.messages || []).forEach(function (m) { before[id + ':' + m.slot] = m; });
                });
                pressedWith[this.id] = before;
                Vue.set(presses.at, this.id, Date.now());
                change(this.id, [1]);
            },
            // A new entry after the last (command 2) or the last entry removed (command 1), at the
            // entry's position, low half first.
            listCommand: function (command) {
                var position = command === 2 ? this.row.value : this.row.value - 1;
                change(this.id, [command, position & 0xffff, (position >>> 16) & 0xffff]);
            },
            clearMessages: function () { change(this.id, [-1]); }
        },
        template: '<div v-if="row && row.active && kind !== \'heading\'" class="zoz-row" :data-id="id" :class="[\'zoz-\' + kind, {\'zoz-long-choice\': longChoice}]">' +
            '<template v-if="kind === \'receiver\'"><zoz-receiver :row="row"></zoz-receiver></template>' +
            '<template v-else-if="kind === \'graph\'"><div class="zoz-graph-box"><div class="zoz-label" :data-graph-label="id">{{row.label}}</div><zoz-graph :row="row"></zoz-graph></div></template>' +
            '<template v-else-if="kind === \'messages\'">' +
            '  <div class="zoz-label">Newest first <button v-if="canEdit && row.messages && row.messages.length" class="btn btn-sm btn-outline-light ml-2 zoz-clear" @click="clearMessages">Clear</button></div>' +
            '  <ul class="zoz-messages"><li v-for="m in newestFirst" :key="m.slot"><span class="zoz-message-text">{{m.text}}</span><span v-if="m.count > 1" class="badge badge-secondary ml-1 zoz-count">{{m.count}} times</span></li>' +
            '  <li v-if="!row.messages || !row.messages.length" class="text-muted">No messages</li></ul></template>' +
            '<template v-else>' +
            '<label class="zoz-label" :for="\'f\' + id">{{row.label}}</label>' +
            '<div class="zoz-control">' +
            '<template v-if="kind === \'lamp\'"><span class="zoz-lamp" :class="row.value ? \'on\' : \'off\'"></span></template>' +
            '<template v-else-if="kind === \'bool\'"><div class="custom-control custom-switch">' +
            '  <input type="checkbox" class="custom-control-input" :id="\'f\' + id" :checked="!!row.value" :disabled="!canEdit" @change="toggle">' +
            '  <label class="custom-control-label" :for="\'f\' + id">{{row.value ? \'On\' : \'Off\'}}</label></div></template>' +
            '<template v-else-if="kind === \'slider\'">' +
            '  <div class="zoz-value" :data-value="id">{{row.valueText}}</div>' +
            '  <div v-if="canEdit" class="zoz-slider"><input type="range" class="custom-range" min="0" max="1" step="any" :value="fraction" @change="slide">' +
            '  <input type="text" class="form-control form-control-sm" :id="\'f\' + id" :value="draft === null ? row.editText : draft" @input="draft = $event.target.value" @keyup.enter="submitNumber" @blur="submitNumber"></div></template>' +
            '<template v-else-if="kind === \'number\'">' +
            '  <input type="text" class="form-control form-control-sm" :id="\'f\' + id" :readonly="!canEdit" :value="draft === null ? row.editText : draft" @input="draft = $event.target.value" @keyup.enter="submitNumber" @blur="submitNumber"></template>' +
            '<template v-else-if="kind === \'text\'">' +
            '  <input v-if="canEdit" type="text" class="form-control form-control-sm" :id="\'f\' + id" :maxlength="row.field && row.field.maxLen > 0 ? row.field.maxLen : null" :value="draft === null ? row.editText : draft" @input="draft = $event.target.value" @keyup.enter="submitString" @blur="submitString">' +
            '  <div v-else class="zoz-value zoz-shown-text" :data-value="id">{{row.valueText}}</div></template>' +
            '<template v-else-if="kind === \'password\'">' +
            '  <input type="password" class="form-control form-control-sm" :id="\'f\' + id" autocomplete="new-password" :disabled="!canEdit" v-model="secret" @keyup.enter="submitPassword" @blur="secret && submitPassword()"></template>' +
            '<template v-else-if="kind === \'enum\'">' +
            '  <select class="custom-select custom-select-sm" :id="\'f\' + id" :disabled="!canEdit" :title="chosenLabel" @change="choose">' +
            '  <option v-for="o in row.options" :key="o.value" :value="o.value" :selected="o.value === row.value" :disabled="!o.clickable">{{o.label}}</option></select>' +
            '  <div v-if="longChoice && chosenLabel" class="zoz-choice-text" :data-choice="id">{{chosenLabel}}</div></template>' +
            '<template v-else-if="kind === \'list\'"><div class="zoz-list">' +
            '  <span class="zoz-value" :data-value="id">{{row.value}} of {{row.listMax}}</span>' +
            '  <button class="btn btn-sm btn-outline-light" :id="\'f\' + id + \'-add\'" :disabled="!canEdit || row.value >= row.listMax" @click="listCommand(2)">Add</button>' +
            '  <button class="btn btn-sm btn-outline-light" :id="\'f\' + id + \'-remove\'" :disabled="!canEdit || row.value <= row.listMin" @click="listCommand(1)">Remove last</button></div></template>' +
            '<template v-else-if="kind === \'button\'"><button class="btn btn-sm btn-primary" :id="\'f\' + id" :disabled="!canEdit" @click="press">{{row.label}}</button>' +
            '  <div v-for="m in notes" :key="m.slot + \':\' + m.count" class="alert alert-warning py-1 mb-0 zoz-note" :data-note="id">{{m.text}}</div></template>' +
            '<template v-else><div class="zoz-value" :data-value="id"><template v-if="row.valueText">{{row.valueText}}</template><span v-else class="text-muted">none</span></div></template>' +
            '</div></template></div>'
    });

    var HIDDEN_STATE = {text: 'Log in to see the stream state', cls: 'badge-secondary'};
    var CONNECTING_STATE = {text: 'Connecting', cls: 'badge-secondary'};
    // The colour of each stream state; its words are the row's (the program names its states).
    var STREAM_CLASSES = ['badge-secondary', 'badge-success', 'badge-danger'];

    function start(layout) {
        var account = layout.dashboard.account;
        NOTIFICATIONS = layout.notifications;
        var pagesById = {};
        layout.pages.forEach(function (p) { pagesById[p.id] = p; });
        // The menu's pages, each with the pages above it in the tree (the top page, which the
        // status page stands for, included): a page is offered when the viewer may read it and
        // every page above it, as the classic menu offers them.
        var menuPages = [];
        var above = [];
        layout.pages.forEach(function (p) {
            above = above.filter(function (a) { return a.depth < p.depth; });
            if (p.depth > 0 && p.menu !== false)
                menuPages.push({page: p, chain: above.concat([p])});
            above.push(p);
        });

        var app = new Vue({
            el: '#app',
            data: {store: store, layout: layout, route: location.hash.slice(1) || layout.dashboard.url, menuOpen: false,
                loginName: '', loginPassword: '', movedTo: '', sessionLost: !!window.zozSessionLost,
                restartedAt: restartedAt},
            computed: {
                page: function () {
                    var m = this.route.match(/^\/p\/(\d+)$/);
                    return m ? pagesById[m[1]] : null;
                },
                // What the page shows stands since the decoder last answered: it is no state now.
                // The move told to a viewer who may not see the port (one who may is taken there).
                movedAwayText: function () {
                    if (!movedAway.at || movedAway.port || this.movedTo)
                        return '';
                    return 'The web interface moved to another port at ' + clockText(movedAway.at) + ': this address ' +
                        'no longer serves it once this page is closed or loaded again. An administrator can give you ' +
                        'its new address.';
                },
                // Said until the operator logs in again (the log-in the restart ended).
                restartedText: function () {
                    return this.restartedAt && !store.loggedIn ? 'The decoder restarted at ' + clockText(this.restartedAt) : '';
                },
                staleText: function () {
                    return store.staleSince ? 'No answer from the decoder since ' + clockText(store.staleSince) : '';
                },
                streamState: function () {
                    if (store.staleSince)
                        return {text: this.staleText, cls: 'badge-warning'};
                    var r = store.rows[layout.dashboard.stream];
                    // A viewer without the right to see the stream state is told so, not shown a
                    // state that may be false.
                    if (r && !r.active)
                        return HIDDEN_STATE;
                    if (!r || r.valueText === undefined)
                        return CONNECTING_STATE;
                    var v = parseInt(r.editText, 10) || 0;
                    return {text: r.valueText, cls: STREAM_CLASSES[v] || STREAM_CLASSES[0]};
                },
                stateHidden: function () { return this.streamState === HIDDEN_STATE || !!store.staleSince; },
                playing: function () {
                    var r = store.rows[layout.dashboard.playing];
                    return r && r.valueText ? r.valueText : '';
                },
                loggedInAs: function () {
                    var r = store.viewer >= 0 ? store.rows[account.loggedInAs + store.viewer] : null;
                    return r && r.active ? r.valueText : '';
                },
                needsLogin: function () { return (store.protection || store.seatless) && !store.loggedIn; },
                // Why this view's log-in ended when its operator did not end it (a further log-in of
                // the account, an administrator's apply), where the operator logs in again.
                loginNotice: function () {
                    var r = store.viewer >= 0 ? store.rows[account.notice + store.viewer] : null;
                    return r && r.active ? r.valueText || r.editText || '' : '';
                },
                // The log files under this page's session: under protection only a logged-in
                // session with the right may read them.
                logsHref: function () { return GLOBAL + 'log/' + store.session + '/'; },
                // The operator messages show on every page (a refused account change says why).
                hasMessages: function () {
                    return layout.notifications.some(function (id) {
                        var r = store.rows[id];
                        return r && r.messages && r.messages.length;
                    });
                },
                // A viewer whose rights do not show the messages is told so, as for the stream state.
                messagesHidden: function () {
                    return layout.notifications.every(function (id) {
                        var r = store.rows[id];
                        return r && !r.active;
                    });
                },
                // The page of the account edits: the apply is authorised by the operator's own
                // log-in entries, which it shows above the edits so that one page does it all.
                applyEntries: function () {
                    var apply = account.apply;
                    if (!this.page || store.viewer < 0 || !this.visibleSections.length
                        || !this.page.sections.some(function (s) { return s.rows.indexOf(apply) >= 0; }))
                        return [];
                    return [account.userName + store.viewer, account.password + store.viewer];
                },
                // The menu's entries this viewer may read (their page rows say so for the viewer).
                menuEntries: function () {
                    return menuPages.filter(function (m) {
                        return m.chain.every(function (p) { var r = store.rows[p.id]; return r && r.active; });
                    }).map(function (m) { return m.page; });
                },
                // The status page's cards that show the viewer something.
                visibleCards: function () {
                    return layout.dashboard.cards.filter(function (c) {
                        return c.rows.some(function (id) { var r = store.rows[id]; return r && r.active; });
                    });
                },
                // Nothing on the status page is the viewer's to see: one line says to log in instead
                // of empty cards.
                statusEmpty: function () {
                    return this.streamState === HIDDEN_STATE && this.messagesHidden && !this.visibleCards.length;
                },
                // Every row of the page has answered once (a row the viewer may not see answers with
                // its state alone): until then an empty page is one still loading.
                pageAnswered: function () {
                    return !!this.page && this.page.sections.every(function (s) {
                        return s.rows.every(function (id) { return store.rows[id] !== undefined; });
                    });
                },
                visibleSections: function () {
                    if (!this.page) return [];
                    return this.page.sections.filter(function (s) {
                        return s.rows.some(function (id) { var r = store.rows[id]; return r && r.active; });
                    });
                }
            },
            methods: {
                go: function (url) {
                    location.hash = url;
                    this.menuOpen = false;
                },
                logIn: function () {
                    if (store.viewer < 0 && !store.seatless) return;
                    store.loginFailed = false;
                    store.loginNotice = '';
                    store.busy = true;
                    // One request of the JSON API, checked (and braked) before the session takes a
                    // slot, so that a page without one may log in too; its answer says why not.
                    var entry = {login: {user: this.loginName,
                        password: passwordDigest(this.loginName, this.loginPassword)}};
                    this.loginPassword = '';
                    loginStep = {json: JSON.stringify(entry), checks: 0};
                    schedule(0);
                },
                logOut: function () {
                    if (store.viewer >= 0)
                        change(account.logOut + store.viewer, [1]);
                }
            },
            template: '<div class="zoz-shell">' +
                '<nav class="navbar navbar-dark zoz-navbar">' +
                '  <button class="navbar-toggler d-md-none" type="button" aria-label="Menu" @click="menuOpen = !menuOpen"><span class="navbar-toggler-icon"></span></button>' +
                '  <a class="navbar-brand" href="#" @click.prevent="go(layout.dashboard.url)"><img :src="\'' + GLOBAL + 'images/logo.svg\'" width="30" height="30" alt=""> <span class="d-none d-sm-inline">Zozuzori decoder</span></a>' +
                '  <span class="badge zoz-stream" :class="streamState.cls" id="zoz-stream-state">{{streamState.text}}</span>' +
                '  <span class="ml-auto zoz-user">' +
                '    <span v-if="loggedInAs" class="text-light small mr-2" id="zoz-logged-in">{{loggedInAs}}</span>' +
                '    <button v-if="store.loggedIn" class="btn btn-sm btn-outline-light" id="zoz-logout" @click="logOut">Log out</button>' +
                '    <span class="zoz-link small" :class="store.connected ? \'text-success\' : \'text-warning\'" :title="store.error">{{store.mode}}</span>' +
                '  </span>' +
                '</nav>' +
                '<div class="zoz-body">' +
                '<aside class="zoz-menu" :class="{open: menuOpen}">' +
                '  <a href="#" class="zoz-entry" :class="{active: route === layout.dashboard.url}" @click.prevent="go(layout.dashboard.url)">Status</a>' +
                '  <a v-for="p in menuEntries" :key="p.id" href="#" class="zoz-entry" :style="{paddingLeft: ((p.menuDepth || p.depth) * 0.9) + \'rem\'}" :class="{active: page && page.id === p.id}" :data-page="p.id" @click.prevent="go(p.url)">{{p.label}}</a>' +
                '  <a v-if="menuEntries.length" :href="logsHref" target="_blank" rel="noopener" class="zoz-entry" id="zoz-logs">Log files</a>' +
                '  <p v-else-if="store.connected" class="zoz-menu-note" id="zoz-menu-login">Log in to see the settings pages.</p>' +
                '</aside>' +
                '<main class="zoz-main" :class="{\'zoz-stale\': !!store.staleSince}">' +
                '  <div v-if="store.staleSince" class="alert alert-warning py-1" id="zoz-stale">{{staleText}}: what this page shows is not current.</div>' +
                '  <div v-if="movedAwayText" class="alert alert-warning py-1" id="zoz-moved-away">{{movedAwayText}}</div>' +
                '  <div v-if="movedTo" class="alert alert-info py-1" id="zoz-moved">The web interface moves to <a :href="movedTo">{{movedTo}}</a>; this page follows it.</div>' +
                '  <div v-if="restartedText && !needsLogin" class="alert alert-warning py-1" id="zoz-restarted">{{restartedText}}.</div>' +
                '  <div v-if="sessionLost" class="alert alert-warning py-1" id="zoz-session-lost">The session of the page you came from is not known here (the decoder was restarted or gave it to another browser): please log in again.</div>' +
                '  <div v-if="store.error" class="alert alert-warning py-1" id="zoz-error">{{store.error}}</div>' +
                '  <form v-if="needsLogin" class="card zoz-card zoz-login" id="zoz-login" @submit.prevent="logIn">' +
                '    <div class="card-header">Log in</div><div class="card-body">' +
                '    <div v-if="restartedText" class="alert alert-warning py-1" id="zoz-restarted">{{restartedText}}: log in again.</div>' +
                '    <div v-if="loginNotice" class="alert alert-warning py-1" id="zoz-logged-out">{{loginNotice}}</div>' +
                '    <div class="form-group"><label for="zoz-user">User name</label><input id="zoz-user" class="form-control" v-model="loginName" autocomplete="username"></div>' +
                '    <div class="form-group"><label for="zoz-password">Password</label><input id="zoz-password" type="password" class="form-control" v-model="loginPassword" autocomplete="current-password"></div>' +
                '    <div v-if="store.loginFailed" class="alert alert-danger py-1" id="zoz-login-failed">{{store.loginNotice}}</div>' +
                '    <button type="submit" class="btn btn-primary" id="zoz-login-button" :disabled="store.busy || (store.viewer < 0 && !store.seatless)">Log in</button></div></form>' +
                '  <template v-if="!page">' +
                '    <h1 class="zoz-title">Status</h1>' +
                '    <p v-if="statusEmpty" class="zoz-note-line" id="zoz-status-login">Log in to see the stream state, the messages and the settings.</p>' +
                '    <template v-else>' +
                '    <div class="zoz-glance card zoz-card"><div class="card-body">' +
                '      <div class="zoz-big"><span class="badge" :class="streamState.cls">{{streamState.text}}</span> <span v-if="!stateHidden" class="text-muted" id="zoz-playing">{{playing}}</span></div>' +
                '      <zoz-row :id="layout.dashboard.receiver"></zoz-row></div></div>' +
                '    <div class="zoz-cards"><div class="card zoz-card" id="zoz-status-messages"><div class="card-header">Messages</div><div class="card-body">' +
                '      <zoz-row v-for="id in layout.notifications" :key="id" :id="id"></zoz-row>' +
                '      <p v-if="messagesHidden" class="text-muted mb-0" id="zoz-messages-hidden">Log in to see the messages</p></div></div>' +
                '    <div v-for="c in visibleCards" :key="c.title" class="card zoz-card"><div class="card-header">{{c.title}}</div>' +
                '      <div class="card-body"><zoz-row v-for="id in c.rows" :key="id" :id="id"></zoz-row></div></div></div>' +
                '    </template>' +
                '  </template>' +
                '  <template v-else>' +
                '    <h1 class="zoz-title">{{page.label}}</h1>' +
                '    <div v-if="applyEntries.length" class="card zoz-card" id="zoz-apply-entries"><div class="card-header">Your user name and password, to apply the changes</div>' +
                '      <div class="card-body"><zoz-row v-for="id in applyEntries" :key="id" :id="id"></zoz-row></div></div>' +
                '    <div class="zoz-cards"><div v-for="(s, i) in visibleSections" :key="i + \':\' + s.heading + \':\' + s.title" class="card zoz-card" :data-entry="s.entry">' +
                '      <div v-if="s.title" class="card-header">{{s.title}}</div>' +
                '      <div class="card-body"><zoz-row v-for="id in s.rows" :key="id" :id="id"></zoz-row></div></div>' +
                '      <p v-if="pageAnswered && !visibleSections.length" class="text-muted" id="zoz-page-empty">{{store.loggedIn || !store.protection ? \'Nothing on this page is available to your account.\' : \'Log in to see this page.\'}}</p>' +
                '      <div v-if="hasMessages" class="card zoz-card" id="zoz-page-messages"><div class="card-header">Messages</div><div class="card-body"><zoz-row v-for="id in layout.notifications" :key="id" :id="id"></zoz-row></div></div></div>' +
                '  </template>' +
                '</main></div></div>'
        });
        window.addEventListener('hashchange', function () {
            app.route = location.hash.slice(1) || layout.dashboard.url;
            // The rows of the page opened are asked for whole: the decoder takes that as its
            // operator at work (a page's polling is not), as it takes a page of the classic
            // interface opened.
            wanted().forEach(function (id) { delete known[id]; });
            schedule(0);
        });

        // Identifiers the current view needs, the account rows and the stream state.
        function wanted() {
            var ids = [layout.dashboard.stream, layout.dashboard.playing, account.protection, layout.dashboard.webServing];
            // The pages of the tree (the top page included, above every menu entry): whether the
            // viewer may read each comes with them.
            layout.pages.forEach(function (p) { ids.push(p.id); });
            if (store.viewer < 0) {
                for (var g = 0; g < account.viewers; ++g)
                    ids.push(account.loginHeading + g, account.logoutHeading + g, account.userName + g);
            } else {
                ['loginHeading', 'logoutHeading', 'userName', 'password', 'logIn', 'loggedInAs', 'logOut', 'notice'].forEach(
                    function (k) { ids.push(account[k] + store.viewer); });
            }
            if (app.page) {
                app.page.sections.forEach(function (s) { ids = ids.concat(s.rows); });
                ids = ids.concat(layout.notifications, app.applyEntries);
            } else {
                ids.push(layout.dashboard.receiver);
                layout.dashboard.cards.forEach(function (c) { ids = ids.concat(c.rows); });
                ids = ids.concat(layout.notifications);
            }
            return ids;
        }

        function groupsFor(ids) {
            var seen = {};
            var text = '';
            order.concat(ids).forEach(function (id) {
                if (seen[id] || !(id >= 0)) return;
                seen[id] = true;
                var type = T[id];
                // The first record comes whole with the row's description; a display is asked for
                // its whole picture (the forced bit) every time.
                var forced = !known[id] || isGraph(type);
                var word = id + (known[id] ? 0 : 0x20000) + (forced ? 0x10000 : 0);
                var numbers = pending[id];
                if (!numbers && (type === TYPES.ZOZUZORIRECEIVER))
                    numbers = [512, 40];
                if (!numbers && isGraph(type))
                    numbers = [GRAPH_WIDTH, GRAPH_HEIGHT];
                text += word.toString(16).toUpperCase();
                if (numbers)
                    text += ',' + numbers.map(function (n) { return String(n >>> 0); }).join(',');
                text += '/';
            });
            pending = {};
            order = [];
            return text;
        }

        function updateAccount() {
            if (store.viewer < 0) {
                for (var g = 0; g < account.viewers; ++g) {
                    var a = store.rows[account.loginHeading + g];
                    var b = store.rows[account.logoutHeading + g];
                    if ((a && a.active) || (b && b.active)) {
                        store.viewer = g;
                        break;
                    }
                }
                // Without protection no log-in block shows; the viewer's own user-name entry
                // still tells which viewer this browser is.
                for (var e = 0; store.viewer < 0 && e < account.viewers; ++e) {
                    var entry = store.rows[account.userName + e];
                    if (entry && entry.active)
                        store.viewer = e;
                }
            }
            var g2 = store.viewer;
            var login = g2 >= 0 ? store.rows[account.loginHeading + g2] : null;
            var logout = g2 >= 0 ? store.rows[account.logoutHeading + g2] : null;
            store.loggedIn = !!(logout && logout.active);
            store.protection = store.loggedIn || !!(login && login.active);
        }

        // A new web port takes the interface away from this address within a second or two: the
        // page says where it went and follows it, rather than asking the old port for ever. It
        // follows the port the server serves on (the row beside the port field, "port 8080 ..."),
        // never the port typed, which another program may hold; and it carries its session along,
        // so that a logged-in operator arrives logged in.
        var webPortSeen = null;
        function followWebPort() {
            var r = store.rows[layout.dashboard.webServing];
            if (!r || !r.active)
                return;
            var serving = /^port (\d+)/.exec(r.editText || r.valueText || '');
            var port = serving ? parseInt(serving[1], 10) : 0;
            if (!(port > 0 && port < 65536))
                return;
            if (webPortSeen === null || app.movedTo) {
                webPortSeen = webPortSeen === null ? port : webPortSeen;
                return;
            }
            if (port === webPortSeen)
                return;
            webPortSeen = port;
            var target = location.protocol + '//' + location.hostname + ':' + port + location.pathname +
                '?zoz-session=' + SESSION + location.hash;
            app.movedTo = target;
            setTimeout(function () { location.assign(target); }, 3000);
        }

        var loginStep = null;
        var timer = null;
        var inFlight = false;
        schedule = function (delay) {
            if (inFlight) return;
            clearTimeout(timer);
            timer = setTimeout(tick, delay);
        };
        function tick() {
            timer = null;
            if (app.movedTo)
                return; // the old port is going away: the page waits to follow the interface

            inFlight = true;
            var refused = function (text) {
                loginStep = null;
                store.busy = false;
                store.loginFailed = true;
                store.loginNotice = text;
            };
            var step = loginStep && loginStep.json ? loginStep : null;
            var asked = step ? link.ask('json' + SESSION + '/' + encodeURIComponent(step.json), true).then(function (text) {
                step.json = null;
                var answer = (JSON.parse(text) || {}).login || {};
                if (answer.value !== '1')
                    refused(answer.text || 'Log-in refused.');
            }) : link.request(groupsFor(wanted())).then(function (words) {
                store.connected = true;
                store.error = '';
                store.seatless = false;
                parseRecords(words, applyRecord);
                updateAccount();
                followWebPort();
                // Logged in: the page sees it in its rows within a poll or two.
                if (loginStep && !loginStep.json) {
                    if (store.loggedIn) {
                        loginStep = null;
                        store.busy = false;
                    } else if (++loginStep.checks > 4) {
                        refused('Logged in, but this page did not follow; reload it.');
                    }
                }
            });
            var failed = false;
            asked.catch(function (e) {
                failed = true;
                if (step)
                    refused('Log-in not sent: ' + e.message);
                store.connected = false;
                store.seatless = !!e.full;
                // A request that reached no decoder is told by the page's state going stale (in the
                // operator's words, not the browser's); an answer that refused is told as it came.
                store.error = e.full || e.status ? e.message : '';
            }).then(function () {
                store.mode = link.useHttp ? 'HTTP' : link.mode;
                inFlight = false;
                // A page that waits for a slot asks again now and then, not four times a second;
                // one that reached no decoder, once a second.
                schedule(order.length || (loginStep && loginStep.json) ? 0 : store.seatless ? 2000 : failed ? 1000 : POLL_MS);
            });
        }
        schedule(0);
        setInterval(function () {
            if (!store.staleSince && !app.movedTo && Date.now() - heardAt > STALE_MS)
                store.staleSince = heardAt;
        }, 500);
    }

    var schedule = function () {};
    var link = new Link(function () {
        // The session is gone (the server restarted or gave its slot to another browser): a new
        // page load opens a new one.
        window.location.reload();
    });

    fetch(GLOBAL + 'layout.json', {cache: 'no-store'}).then(function (response) {
        if (!response.ok)
            throw new Error('layout.json: ' + response.status);
        return response.json();
    }).then(start).catch(function (e) {
        document.getElementById('app').textContent = 'The web interface could not start: ' + e.message;
    });
})();
