// The operators come first: a stranger with many loopback addresses and no account keeps no operator from a session,
// a log-in form and a log-in; password guessing stays braked while the owner still gets in, also after a restart; a
// flood of wrong log-ins is summed up in the log; under password protection no route reads more than the anonymous
// browser viewer, and a refused change says so; the log files need a logged-in session with the right.
//
// Each case has a decoder of its own (these cases ask for sessions by the hundred and brake accounts), reached by its
// address and by a listed LAN name. The operator's browser reaches the decoder from 127.0.0.1, the machine itself;
// a browser of its own behind a small proxy reaches it from a chosen loopback address, as from a desk elsewhere on
// the station network.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const net = require('net');
const path = require('path');

const TYPED_NAME = 13573; // each viewer's typed user name (+ viewer), password (+ viewer) and log-in button
const TYPED_PASSWORD = 13623;
const LOG_IN = 13673;
const STREAM_KEY = 5350; // the Security page's "Active hash"
const ACCOUNT_NAMES = [7956, 7957, 13170, 13171]; // in force and as edited, accounts 0 and 1
const WEB_PORT = 525;
const WHITELIST = 4121;
const HOST_NAMES = 8832;
const KEY = '5a17c0de5a17c0de0123456789abcdef';
const OWNER = 'opsZq7'; // a name no page shows by chance, so that finding it anywhere means a leak

function digest(name, password) {
    return crypto.createHash('sha256').update(name + '%^~' + password + '+4@@', 'latin1').digest('hex');
}

function sessionOf(script) {
    const m = /GUI_INDEX = "(-?\d+)"/.exec(script);
    return m ? m[1] : null;
}

// The decoder's CPU time in clock ticks, from /proc; a decoder that has ended has none, and the case says so.
function cpuTicks(child) {
    const ended = () => (child.exitCode !== null || child.signalCode !== null
        ? new Error('the decoder ended (' + (child.exitCode !== null ? child.exitCode : child.signalCode) + ')') : null);
    if (ended())
        throw ended();
    let stat;
    try {
        stat = fs.readFileSync('/proc/' + child.pid + '/stat', 'latin1');
    } catch (e) {
        throw ended() || new Error('the decoder (pid ' + child.pid + ') is no longer there: ' + e.message);
    }
    const fields = stat.split(') ')[1].split(' ');
    return parseInt(fields[11], 10) + parseInt(fields[12], 10);
}

module.exports = async function (t) {
    const {runCase, expect, until, sleep, getFrom, startHost, stop, watch, browser, freePort, folder, out,
        runsCases} = t;
    const password = 'pw-Lm40qT';

    const hosts = [];
    async function decoder(name, options = {}) {
        const port = await freePort();
        const settings = {folder: path.join(folder, name), port, streamPort: await freePort(), whitelist: '127.0.0.0/8',
            hostNames: 'decoder.station', protect: OWNER + ':' + password, ...options};
        const started = await startHost(settings);
        const host = {port, settings, child: started.child, log: started.log,
            byName: 'http://decoder.station:' + port, byAddress: 'http://127.0.0.1:' + port};
        host.restart = async () => {
            stop(host.child);
            await new Promise((resolve) => (host.child.exitCode !== null ? resolve() : host.child.on('exit', resolve)));
            const again = await startHost(settings);
            host.child = again.child;
            host.log = again.log;
        };
        hosts.push(host);
        return host;
    }

    // A raw client of the control APIs from one address: a session (a new one from the objects script), JSON
    // requests with it, and the log-in through the viewer's own log-in rows as a script or the classic pages do it.
    function client(host, from) {
        const c = {from, id: null, viewer: -1};
        c.get = (target) => getFrom(host.port, target, from);
        c.open = async () => {
            const reply = await c.get('/objects.js');
            c.id = reply && reply.status === 200 ? sessionOf(reply.body.toString('latin1')) : null;
            c.viewer = -1;
            return c.id;
        };
        c.json = async (body, id = c.id) => {
            const reply = await c.get('/json' + id + '/' + encodeURIComponent(JSON.stringify(body)));
            if (!reply)
                return {status: 0, body: null};
            let parsed = null;
            try {
                parsed = JSON.parse(reply.body.toString('utf8'));
            } catch (e) {
                // Not JSON: a status page.
            }
            return {status: reply.status, body: parsed, text: reply.body.toString('latin1')};
        };
        // Which viewer the session is: the one whose typed user-name row it may use.
        c.findViewer = async () => {
            const rows = {};
            for (let g = 0; g < 31; ++g)
                rows[TYPED_NAME + g] = {};
            const reply = await c.json(rows);
            if (!reply.body)
                return -1;
            for (let g = 0; g < 31; ++g)
                if (reply.body[TYPED_NAME + g] && reply.body[TYPED_NAME + g].active === '1')
                    c.viewer = g;
            return c.viewer;
        };
        c.type = async (name) => c.json({[TYPED_NAME + c.viewer]: {new_value: name}});
        // A log-in through the JSON API's log-in entry: what it met ('in', 'wrong', 'braked'), or null where the
        // program knows no such entry (then the log-in rows below).
        c.logInEntry = async (name, secret) => {
            const reply = await c.json({login: {user: name, password: digest(name, secret)}});
            const answer = reply.body && reply.body.login;
            if (!answer || typeof answer !== 'object' || answer.value === undefined)
                return null;
            return answer.value === '1' ? 'in' : /not checked/.test(answer.text) ? 'braked' : 'wrong';
        };
        // The log-in of the log-in rows: name, password digest, then the button once they are in.
        c.logIn = async (name, secret) => {
            if (c.viewer < 0 && await c.findViewer() < 0)
                return false;
            await c.json({[TYPED_NAME + c.viewer]: {new_value: name}});
            await c.json({[TYPED_PASSWORD + c.viewer]: {new_value: digest(name, secret)}});
            const reply = await c.json({[LOG_IN + c.viewer]: {new_value: '1'}});
            return reply.status === 200;
        };
        return c;
    }

    // An application page of the operator: its log-in form shown, then the log-in. Returns how long the form took.
    async function operatorLogsIn(page, url, what) {
        const started = Date.now();
        await page.goto(url, {waitUntil: 'load', timeout: 15000});
        await page.waitForSelector('#zoz-login', {state: 'visible', timeout: 5000}).catch(() => {
            throw new Error(what + ': no log-in form within 5 s');
        });
        const formMs = Date.now() - started;
        await page.fill('#zoz-user', OWNER);
        await page.fill('#zoz-password', password);
        await page.click('#zoz-login-button');
        await page.waitForSelector('#zoz-logged-in', {timeout: 10000}).catch(async () => {
            throw new Error(what + ': no log-in; the page says: ' + (await page.textContent('#zoz-main, main')
                .catch(() => '')).slice(0, 400));
        });
        return formMs;
    }

    // An application page left open: whether it still holds the session of its load, never reloaded.
    async function openPage(url) {
        const page = await browser.newPage();
        watch(page);
        await page.goto(url, {waitUntil: 'load'});
        await page.waitForSelector('#zoz-login', {timeout: 10000});
        await page.evaluate(() => { window.openedOnce = String(GUI_INDEX); });
        page.kept = async () => page.evaluate(() => window.openedOnce === String(GUI_INDEX)
            && !document.getElementById('zoz-error')).catch(() => false);
        return page;
    }

    // Requests sent at a steady pace until stopped, each from the next address of `addresses`.
    function flood(perSecond, addresses, send) {
        let running = true;
        let sent = 0;
        const done = (async () => {
            const started = Date.now();
            while (running) {
                const due = Math.floor((Date.now() - started) * perSecond / 1000);
                for (; sent < due; ++sent)
                    send(addresses[sent % addresses.length]).catch(() => {});
                await sleep(5);
            }
        })();
        return {sent: () => sent, stop: async () => { running = false; await done; return sent; }};
    }

    function spread(prefix, count) {
        return Array.from({length: count}, (_, i) => prefix + '.' + Math.floor(i / 250) + '.' + (1 + i % 250));
    }

    // One WebSocket channel from `from`: each message sent as a text frame, each answer read whole (a text message
    // naming a fresh session id may come ahead of it). Resolves with the answers, {binary, payload} each.
    function channel(host, from, messages) {
        return new Promise((resolve) => {
            const socket = net.connect({host: '127.0.0.1', port: host.port, localAddress: from});
            const answers = [];
            let buffer = Buffer.alloc(0);
            let upgraded = false;
            let parts = [];
            let binary = false;
            let next = 0;
            const finish = () => { socket.destroy(); resolve(answers); };
            const timer = setTimeout(finish, 10000);
            const send = () => {
                if (next >= messages.length) {
                    clearTimeout(timer);
                    return finish();
                }
                const payload = Buffer.from(messages[next++], 'latin1');
                const mask = crypto.randomBytes(4);
                const head = payload.length < 126 ? Buffer.from([0x81, 0x80 | payload.length])
                    : Buffer.from([0x81, 0xfe, payload.length >> 8, payload.length & 0xff]);
                const body = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
                socket.write(Buffer.concat([head, mask, body]));
            };
            socket.on('error', finish);
            socket.on('connect', () => socket.write('GET /websocket/ HTTP/1.1\r\nHost: 127.0.0.1:' + host.port
                + '\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n'
                + 'Sec-WebSocket-Version: 13\r\n\r\n'));
            socket.on('data', (data) => {
                buffer = Buffer.concat([buffer, data]);
                if (!upgraded) {
                    const end = buffer.indexOf('\r\n\r\n');
                    if (end < 0)
                        return;
                    upgraded = true;
                    buffer = buffer.subarray(end + 4);
                    send();
                }
                for (;;) {
                    if (buffer.length < 2)
                        return;
                    let length = buffer[1] & 0x7f;
                    let at = 2;
                    if (length === 126) {
                        if (buffer.length < 4)
                            return;
                        length = buffer.readUInt16BE(2);
                        at = 4;
                    } else if (length === 127) {
                        if (buffer.length < 10)
                            return;
                        length = Number(buffer.readBigUInt64BE(2));
                        at = 10;
                    }
                    if (buffer.length < at + length)
                        return;
                    const opcode = buffer[0] & 0x0f;
                    const fin = (buffer[0] & 0x80) !== 0;
                    if (opcode !== 0)
                        binary = opcode === 2;
                    parts.push(buffer.subarray(at, at + length));
                    buffer = buffer.subarray(at + length);
                    if (opcode === 8)
                        return finish();
                    if (fin) {
                        const payload = Buffer.concat(parts);
                        parts = [];
                        if (!binary && payload.toString('latin1').startsWith('X-Zozuzori-Session: '))
                            continue;
                        answers.push({binary, payload});
                        send();
                    }
                }
            });
        });
    }

    // The records of a binary control reply: per row its state bits and whether anything follows its head.
    function records(words) {
        const found = {};
        for (let p = 0; p + 6 <= words.length;) {
            const length = words[p + 1] | (words[p + 2] << 16);
            found[words[p + 3]] = {active: (words[p + 5] & 1) === 1, body: words.subarray(p + 6, p + 6 + length)};
            p += 6 + length + 1;
        }
        return found;
    }

    function wordsOf(buffer, offset) {
        const words = new Uint16Array(Math.floor((buffer.length - offset) / 2));
        for (let i = 0; i < words.length; ++i)
            words[i] = buffer.readUInt16LE(offset + 2 * i);
        return words;
    }

    // The texts a record's body carries, in the packing of the binary API (a count, then two bytes a word), found
    // wherever they start: enough to find a known value in it.
    function textsIn(body) {
        const texts = [];
        for (let p = 0; p < body.length; ++p) {
            const n = body[p];
            if (n === 0 || n > 512 || p + Math.ceil(n / 2) >= body.length)
                continue;
            const bytes = [];
            for (let i = 0; i < n; i += 2) {
                const x = body[p + 1 + i / 2];
                bytes.push(x >> 8);
                if (i + 1 < n)
                    bytes.push(x & 0xff);
            }
            texts.push(Buffer.from(bytes).toString('latin1'));
        }
        return texts.join('\n');
    }

    // A proxy on this machine whose connections leave from `from`: it forwards a browser's requests and tunnels its
    // WebSocket from there, so that a page is met as one from that desk of the station network.
    async function proxyFrom(from) {
        const proxy = http.createServer((request, response) => {
            const target = new URL(request.url);
            const forward = http.request({host: '127.0.0.1', port: target.port, path: target.pathname + target.search,
                method: request.method, headers: request.headers, localAddress: from}, (reply) => {
                response.writeHead(reply.statusCode, reply.headers);
                reply.pipe(response);
            });
            forward.on('error', () => response.destroy());
            request.pipe(forward);
        });
        // A tunnel (CONNECT), or a WebSocket handshake sent to the proxy as it stands (an Upgrade request).
        const tunnel = (port, socket, first, head) => {
            const onward = net.connect({host: '127.0.0.1', port, localAddress: from}, () => {
                socket.write(first.reply || '');
                onward.write(first.request || '');
                onward.write(head);
                onward.pipe(socket);
                socket.pipe(onward);
            });
            onward.on('error', () => socket.destroy());
            socket.on('error', () => onward.destroy());
        };
        proxy.on('connect', (request, socket, head) => tunnel(parseInt(request.url.split(':')[1], 10), socket,
            {reply: 'HTTP/1.1 200 Connection Established\r\n\r\n'}, head));
        proxy.on('upgrade', (request, socket, head) => {
            const target = new URL(request.url);
            const lines = [request.method + ' ' + target.pathname + target.search + ' HTTP/1.1'];
            for (let i = 0; i < request.rawHeaders.length; i += 2)
                lines.push(request.rawHeaders[i] + ': ' + request.rawHeaders[i + 1]);
            tunnel(parseInt(target.port, 10), socket, {request: lines.join('\r\n') + '\r\n\r\n'}, head);
        });
        const port = await freePort();
        await new Promise((resolve) => proxy.listen(port, '127.0.0.1', resolve));
        proxy.server = 'http://127.0.0.1:' + port;
        return proxy;
    }

    // A browser of its own with a context per desk: its pages reach the decoder from that desk's address.
    async function desksBrowser(addresses) {
        const playwright = require('playwright-core');
        const other = await playwright.chromium.launch({executablePath: '/usr/bin/chromium', headless: true,
            args: ['--no-sandbox', '--disable-gpu', '--proxy-bypass-list=<-loopback>'], proxy: {server: 'per-context'}});
        const desks = {};
        for (const from of addresses) {
            const proxy = await proxyFrom(from);
            desks[from] = {proxy, context: await other.newContext({proxy: {server: proxy.server,
                bypass: '<-loopback>'}})};
        }
        let closed = false;
        return {page: (from) => desks[from].context.newPage(), close: async () => {
            if (closed)
                return;
            closed = true;
            await other.close();
            Object.values(desks).forEach((d) => d.proxy.close());
        }};
    }

    // The decoders and the desks' browser start together, before the first case: the cases then wait for none.
    const early = (promise) => {
        promise.catch(() => {}); // a failure is met where the case waits for it
        return promise;
    };
    // Each decoder plays on a JACK server of its own (see startHost). Each is started only where the cases
    // that use it run: those that measure real time, or the others.
    const realtime = runsCases(true);
    const sessionsReady = realtime ? early(decoder('sessions')) : null;
    const ownerReady = realtime ? early(decoder('owner')) : null;
    const readsReady = runsCases(false) ? early(decoder('reads', {settings: [
        '[Zeltra Zozuzori Decoder]', 'Password protect stream=1', 'Stream hash key=' + KEY]})) : null;
    const desksReady = realtime ? early(desksBrowser(['127.50.0.7', '127.52.0.9'])) : null;
    try {
        await runCase('one address types into the log-in rows of every session: a new page shows its log-in form '
            + 'within 5 s and logs in, an open page keeps its session', async () => {
            const host = await sessionsReady;
            const open = await openPage(host.byName + '/');
            const stranger = client(host, '127.40.0.1');
            const held = [];
            for (let i = 0; i < 13; ++i) {
                const c = client(host, stranger.from);
                if (await c.open() && await c.findViewer() >= 0) {
                    await c.type('x');
                    held.push(c);
                }
            }
            expect(held.length >= 4, 'the stranger typed into sessions of its own, ' + held.length);
            // The stranger touches each of them again, as it would once a minute to keep them.
            const touch = setInterval(() => held.forEach((c) => c.type('x').catch(() => {})), 1000);
            try {
                await sleep(1000);
                const kept = await open.kept();
                const operator = await browser.newPage();
                watch(operator);
                const loggedIn = await operatorLogsIn(operator, host.byName + '/', 'typed rows').then(() => 'logged in',
                    (e) => e.message);
                await operator.screenshot({path: path.join(out, 'operators-first-typed-rows.png')});
                await operator.close();
                expect(kept && loggedIn === 'logged in', 'the open page kept its session (' + kept + ') and a new '
                    + 'page logged in (' + loggedIn + ')');
            } finally {
                clearInterval(touch);
                await open.close();
            }
        }, {realtime: true});

        for (const addresses of [10, 500]) {
            await runCase('100 new sessions a second from ' + addresses + ' addresses: a new page shows its log-in form '
                + 'within 5 s and logs in, an open page keeps its session', async () => {
                const host = await sessionsReady;
                const open = await openPage(host.byAddress + '/');
                const crowd = spread('127.41', addresses);
                const sessions = flood(100, crowd, (from) => getFrom(host.port, '/objects.js', from));
                // The flood's count when the operator arrives and when the log-in is over: the operator must have
                // met a table already churned by it, and the flood must have gone on all through the log-in.
                let arrived = 0;
                let over = 0;
                try {
                    await sleep(2000);
                    const kept = await open.kept();
                    const operator = await browser.newPage();
                    watch(operator);
                    arrived = sessions.sent();
                    const loggedIn = await operatorLogsIn(operator, host.byName + '/', addresses + ' addresses')
                        .then(() => 'logged in', (e) => e.message);
                    over = sessions.sent();
                    await operator.close();
                    expect(kept && loggedIn === 'logged in', 'the open page kept its session (' + kept + ') and a '
                        + 'new page logged in (' + loggedIn + ')');
                } finally {
                    await sessions.stop();
                    await open.close();
                }
                expect(arrived >= 150 && over > arrived, 'the flood asked for sessions at speed: ' + arrived
                    + ' before the operator came, ' + (over - arrived) + ' during the log-in');
            }, {realtime: true});
        }
        await runCase('a stranger keeps the account braked from fresh addresses across a restart: the owner is in at '
            + 'once from a desk used before and from the machine itself, and from a new desk is let in or told why; a '
            + 'right password is never called wrong', async () => {
            const [host, desks] = await Promise.all([ownerReady, desksReady]);
            const pages = {local: await browser.newPage()};
            for (const from of ['127.50.0.7', '127.52.0.9'])
                pages[from] = await desks.page(from);
            const told = [];
            // The owner's log-in from a desk (or, without one, on the machine itself): whether it got in, and what
            // the page said.
            const ownerFrom = async (from, url) => {
                const page = pages[from || 'local'];
                try {
                    await page.goto(url, {waitUntil: 'load', timeout: 15000});
                    await page.waitForSelector('#zoz-login', {state: 'visible', timeout: 5000});
                    await page.fill('#zoz-user', OWNER);
                    await page.fill('#zoz-password', password);
                    await page.click('#zoz-login-button');
                    await page.waitForSelector('#zoz-logged-in, #zoz-login-failed', {timeout: 15000});
                    const failed = await page.$('#zoz-login-failed');
                    const text = failed ? (await failed.textContent()).trim() : '';
                    told.push((from || '127.0.0.1') + ': ' + (text || 'logged in'));
                    if (from === '127.52.0.9')
                        await page.screenshot({path: path.join(out, 'operators-first-new-desk.png')});
                    return {in: !failed, text};
                } finally {
                    await page.goto('about:blank');
                }
            };
            let stranger = null;
            const met = [];
            try {
                // A desk the owner logged in from before the attack (by a script: only its address matters here).
                const before = client(host, '127.50.0.7');
                await before.open();
                const entry = await before.logInEntry(OWNER, password);
                if (entry === null)
                    await before.logIn(OWNER, password);
                else
                    expect(entry === 'in', 'the owner in before the attack, got ' + entry);
                // The stranger: a wrong password three times a second, each from an address never used before. Its entries
                // are emptied after each try, so that it holds no session: the brake alone is met here.
                stranger = flood(3, spread('127.51', 400), async (from) => {
                    const c = client(host, from);
                    if (!await c.open())
                        return;
                    const entry = await c.logInEntry(OWNER, 'guess-' + from);
                    if (entry)
                        met.push({at: Date.now(), entry});
                    else if (await c.logIn(OWNER, 'guess-' + from))
                        await c.json({[TYPED_NAME + c.viewer]: {new_value: ''}, [TYPED_PASSWORD + c.viewer]: {new_value: ''}});
                });
                await sleep(1000);
                await host.restart();
                const restarted = Date.now();
                await sleep(2500); // the stranger's tries brake the account anew
                const [desk, local, fresh] = await Promise.all([ownerFrom('127.50.0.7', host.byName + '/'),
                    ownerFrom(null, host.byAddress + '/'), ownerFrom('127.52.0.9', host.byName + '/')]);
                expect(desk.in, 'the owner in at the first try from the desk used before the restart: ' + told.join('; '));
                expect(local.in, 'the owner in at the first try on the machine itself: ' + told.join('; '));
                expect(fresh.in || /brake/.test(fresh.text), 'the owner in from a new desk, or told that the account is '
                    + 'braked: ' + told.join('; '));
                expect(told.every((line) => !/wrong/i.test(line)), 'the right password never called wrong: '
                    + told.join('; '));
                // The stranger met the brake all the while, and got few of its guesses checked.
                const after = met.filter((m) => m.at > restarted + 2500);
                const checked = met.filter((m) => m.at > restarted && m.entry === 'wrong').length;
                expect(after.length > 0 && after.every((m) => m.entry !== 'in'), 'the stranger\'s tries answered');
                expect(after.some((m) => m.entry === 'braked'), 'the account braked while the owner logged in');
                expect(checked <= 20, 'at most about 20 of the stranger\'s guesses checked in a minute, got ' + checked
                    + ' in ' + ((Date.now() - restarted) / 1000).toFixed(0) + ' s');
            } finally {
                if (stranger)
                    await stranger.stop();
                await pages.local.close();
                await desks.close();
                stop(host.child);
            }
        }, {realtime: true});

        await runCase('wrong log-ins from 200 addresses write a summary line, not a line an address', async () => {
            const host = await sessionsReady;
            // Lines are counted from here: the last line so far may still be growing.
            const before = host.log().split('\n').length - 1;
            const ticks = cpuTicks(host.child);
            const started = Date.now();
            const answered = [];
            const tries = flood(50, spread('127.53', 200), async (from) => {
                const c = client(host, from);
                if (!await c.open())
                    return;
                const entry = await c.logInEntry(OWNER, 'guess');
                answered.push(entry || (await c.logIn(OWNER, 'guess') ? 'pressed' : 'lost'));
            });
            await sleep(4000);
            const sent = await tries.stop();
            await sleep(1000);
            const share = (cpuTicks(host.child) - ticks) / 100 / ((Date.now() - started) / 1000);
            const lines = host.log().split('\n').slice(before).filter((l) => /log-in|password/i.test(l));
            console.log('     ' + sent + ' wrong log-ins from as many addresses in 4 s (' + answered.filter((a) =>
                a === 'wrong').length + ' checked): ' + lines.length + ' log lines, the decoder at '
                + (100 * share).toFixed(0) + ' % of a core');
            expect(sent >= 150, 'the flood of log-ins sent, ' + sent);
            // Every try reached the log-in and was refused, checked or not.
            const refused = answered.filter((a) => a === 'wrong' || a === 'braked' || a === 'pressed').length;
            expect(refused >= sent - 5, 'the tries refused, ' + refused + ' of ' + sent + ': ' + answered.slice(0, 5));
            expect(lines.length <= 2, 'at most the first failure and one summary in the log, got ' + lines.length
                + ':\n' + lines.slice(0, 5).join('\n'));
        }, {realtime: true});

        await runCase('under password protection no route reads more than the anonymous page: neither the stream key '
            + 'nor the account names; a refused change says so', async () => {
            const host = await readsReady;
            // The owner tells the message list something: a refused value.
            const owner = client(host, '127.0.0.1');
            await owner.open();
            expect(await owner.logIn(OWNER, password), 'the owner logged in');
            // A log-in gives the session a fresh id: the next request finds the old one gone, so take a new session.
            // What is checked, and the text that shows that a route read it.
            const rows = [[STREAM_KEY, KEY, 'hidden'], [ACCOUNT_NAMES[1], OWNER, 'hidden'],
                [ACCOUNT_NAMES[3], OWNER, 'hidden'], [WEB_PORT, String(host.port)], [WHITELIST, '127.0.0.0/8'],
                [HOST_NAMES, 'decoder.station']];
            const ids = rows.map(([id]) => id);
            const groups = ids.map((id) => (id + 0x30000).toString(16).toUpperCase()).join('/') + '/';
            const query = Object.fromEntries(ids.map((id) => [id, {}]));
            // What the anonymous browser viewer reads: the records of a page's session, as the application asks.
            const page = client(host, '127.60.0.1');
            await page.open();
            const [viewed] = await channel(host, page.from, ['/update' + page.id + '/' + groups]);
            expect(viewed && viewed.binary && viewed.payload.readUInt16BE(0) === 0, 'the page\'s records');
            const seen = records(wordsOf(viewed.payload, 2));
            const jsonReads = (reply) => Object.fromEntries(ids.map((id) => {
                const member = reply && reply[id];
                return [id, member ? [member.value, member.text].filter(Boolean).join(' ') : ''];
            }));
            const updateReads = (words) => {
                const found = records(words);
                return Object.fromEntries(ids.map((id) => [id, found[id] ? textsIn(found[id].body) : '']));
            };
            const scriptReads = (text) => Object.fromEntries(ids.map((id) => {
                const line = text.split('\n').find((l) => new RegExp('^Add\\w+\\(' + id + ',').test(l));
                return [id, line || ''];
            }));
            const other = client(host, '127.60.0.2');
            await other.open();
            const routes = {
                '/json-1/ over HTTP': async () => jsonReads((await client(host, '127.60.0.3').json(query, -1)).body),
                '/json<session>/ of a page not logged in': async () => jsonReads((await other.json(query)).body),
                '/json-1/ over a WebSocket': async () => {
                    const [a] = await channel(host, '127.60.0.4', ['/json-1/' + encodeURIComponent(JSON.stringify(query))]);
                    return jsonReads(a && JSON.parse(a.payload.toString('utf8')));
                },
                '/update-1/ over HTTP': async () => {
                    const reply = await getFrom(host.port, '/update-1/' + groups, '127.60.0.5');
                    return updateReads(wordsOf(reply.body, 0));
                },
                '/update-1/ over a WebSocket': async () => {
                    const [a] = await channel(host, '127.60.0.6', ['/update-1/' + groups]);
                    return updateReads(wordsOf(a.payload, 2));
                },
                '/old_objects.js of a new session': async () =>
                    scriptReads((await getFrom(host.port, '/old_objects.js', '127.60.0.7')).body.toString('latin1')),
                '/old_objects.js?-1': async () =>
                    scriptReads((await getFrom(host.port, '/old_objects.js?-1', '127.60.0.8')).body.toString('latin1')),
                '/objects.js': async () =>
                    scriptReads((await getFrom(host.port, '/objects.js', '127.60.0.9')).body.toString('latin1')),
            };
            const problems = [];
            for (const [id, secret, hidden] of rows) {
                const anonymous = seen[id] && seen[id].active;
                if (hidden && anonymous)
                    problems.push('the page not logged in sees row ' + id);
            }
            for (const [route, read] of Object.entries(routes)) {
                const got = await read();
                for (const [id, secret] of rows) {
                    const anonymous = seen[id] && seen[id].active;
                    if (!anonymous && got[id].includes(secret))
                        problems.push(route + ' reads row ' + id + ' (' + secret + ')');
                }
            }
            // A change refused for want of a log-in says so in its reply, and changes nothing.
            const refused = (await client(host, '127.60.0.10').json({[WHITELIST]: {new_value: '/0'}}, -1)).body;
            if (!refused || !refused[WHITELIST] || !refused[WHITELIST].refused)
                problems.push('a refused change said nothing: ' + JSON.stringify(refused));
            expect(problems.length === 0, 'nothing read beyond the anonymous page:\n' + problems.join('\n'));
        });

        await runCase('the log files open for a logged-in session with the right, not for any client of its address',
            async () => {
            const host = await readsReady;
            const operator = await browser.newPage();
            watch(operator);
            try {
                await operatorLogsIn(operator, host.byAddress + '/', 'log files');
                // Another client of the operator's address, without the operator's session.
                const bare = await getFrom(host.port, '/log/', '127.0.0.1');
                const listed = (reply) => reply && reply.status === 200 && reply.body.toString().includes('Zozuzori log files');
                expect(!listed(bare), 'no log list for a client of the operator\'s address without its session');
                // The operator's own link opens the list.
                const [logs] = await Promise.all([operator.context().waitForEvent('page'), operator.click('#zoz-logs')]);
                await logs.waitForLoadState('load');
                expect((await logs.content()).includes('Zozuzori log files'), 'the list opened from the logged-in page');
                await logs.close();
            } finally {
                await operator.close();
            }
        });
    } finally {
        if (desksReady)
            await desksReady.then((desks) => desks.close(), () => {});
        for (const host of hosts)
            stop(host.child);
    }
};
