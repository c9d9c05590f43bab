// An operator who arrives during a crowd: 511 loopback addresses each keep a WebSocket channel busy
// with requests of the remote-control viewer, answered as fast as the decoder answers them, each
// opening its channel anew whenever the decoder closes it, and a new address opens another such
// channel 20 times a second, so that the server stays at its bound of connections. The operator's
// browser, with no page of the decoder open before, opens the application meanwhile, from the
// machine itself and from a desk elsewhere on the station network (by the decoder's name, through a
// proxy whose connections leave from the desk's address when the browser opens them, a moment
// before it sends their requests), and must get it whole within 5 s: every file loaded, the page
// connected to the decoder and showing what a person needs next (the log-in form under password
// protection, the status page on a default installation), painted where the person sees it.
//
// Then the operator's remote-control script from the machine itself, asking once a second on a
// channel of its own, beside 500 addresses that each keep a channel asking every half second and
// 20 new ones a second that ask at once: its channel is closed at most once.
//
// The operator arrives once from each address (ZOZ_CROWD_ROUNDS=5: five times each, the crowd
// going on meanwhile for 40 s, and the script asking for as long). Each decoder plays on a JACK
// server of its own: a server stalled under the load fails the cases of that decoder alone, and
// says so. The crowd runs as a program of its own, so that its loop slows neither the browser's
// driver nor the desk's proxy. An arrival that missed while the machine kept the processor from the
// decoder's network thread for a fifth of the bound or more, or from this process (the desk's proxy)
// for long enough to matter, is put down to the machine, and says so.
'use strict';

const net = require('net');
const os = require('os');
const path = require('path');
const {monitorEventLoopDelay} = require('perf_hooks');
const fs = require('fs');

const HANDSHAKE = 'GET /websocket/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
    + 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n';

// A masked text frame, as a client sends it.
function clientFrame(text) {
    const payload = Buffer.from(text, 'latin1');
    const mask = Buffer.from([0x12, 0x34, 0x56, 0x78]);
    const body = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
    return Buffer.concat([Buffer.from([0x81, 0x80 | payload.length]), mask, body]);
}

// The server's frames at the start of `buffer`: how many whole final frames (answers) it holds, and
// what follows them.
function answersIn(buffer) {
    let answers = 0;
    for (;;) {
        if (buffer.length < 2)
            return {answers, rest: buffer};
        let length = buffer[1] & 0x7f;
        let at = 2;
        if (length === 126) {
            if (buffer.length < 4)
                return {answers, rest: buffer};
            length = buffer.readUInt16BE(2);
            at = 4;
        } else if (length === 127) {
            if (buffer.length < 10)
                return {answers, rest: buffer};
            length = Number(buffer.readBigUInt64BE(2));
            at = 10;
        }
        if (buffer.length < at + length)
            return {answers, rest: buffer};
        if ((buffer[0] & 0x80) !== 0)
            ++answers;
        buffer = buffer.subarray(at + length);
    }
}

// A WebSocket channel to the decoder on `port` from `from` (the machine itself when undefined):
// `opened()` once its handshake is answered, `answered(n)` for each n whole answers that came
// together, `closed(wasOpen)` when it ends.
function openChannel(port, from, {opened, answered, closed}) {
    const socket = net.connect({host: '127.0.0.1', port, localAddress: from});
    let buffer = Buffer.alloc(0);
    let inChannel = false;
    socket.on('error', () => {});
    socket.on('connect', () => socket.write(HANDSHAKE));
    socket.on('close', () => closed(inChannel));
    socket.on('data', (data) => {
        buffer = Buffer.concat([buffer, data]);
        if (!inChannel) {
            const end = buffer.indexOf('\r\n\r\n');
            if (end < 0)
                return;
            inChannel = true;
            buffer = buffer.subarray(end + 4);
            opened();
        }
        const seen = answersIn(buffer);
        buffer = seen.rest;
        if (seen.answers > 0)
            answered(seen.answers);
    });
    return socket;
}

// The crowd, as a program: `held` addresses of 127.<group>.0.0/16 each keep a channel that asks
// "/json-1/" after its handshake and again `every` ms after each answer (at once for 0), opening it
// anew whenever it is closed; `fresh` addresses a second of 127.<group + 1>.0.0/16 each open one
// more. Writes its counts as a line of JSON every 200 ms.
function runCrowd({port, held, fresh, every, group}) {
    const ask = clientFrame('/json-1/');
    let upgraded = 0;
    let answers = 0;
    let opened = 0;
    const address = (g, i) => '127.' + g + '.' + Math.floor(i / 250) % 250 + '.' + (1 + i % 250);
    const open = (from, keep) => {
        const socket = openChannel(port, from, {
            opened: () => {
                ++upgraded;
                socket.write(ask);
            },
            answered: (n) => {
                answers += n;
                if (every)
                    setTimeout(() => socket.write(ask), every);
                else
                    socket.write(ask);
            },
            closed: (wasOpen) => {
                if (wasOpen)
                    --upgraded;
                if (keep)
                    setImmediate(() => open(from, keep));
            },
        });
    };
    for (let i = 0; i < held; ++i)
        open(address(group, i), true);
    const started = Date.now();
    setInterval(() => {
        for (const due = Math.floor((Date.now() - started) * fresh / 1000); opened < due; ++opened)
            open(address(group + 1, opened), false);
    }, 10);
    setInterval(() => process.stdout.write(JSON.stringify({upgraded, answers, opened}) + '\n'), 200);
}

if (require.main === module) {
    runCrowd(JSON.parse(process.argv[2]));
    return;
}

// How long the decoder's network thread (it reads the requests' heads and makes room for newcomers) has
// waited for a processor since it started, in ms, from the kernel's scheduler statistics; null where
// they cannot be read.
function networkThreadWaited(pid) {
    try {
        for (const task of fs.readdirSync('/proc/' + pid + '/task')) {
            const base = '/proc/' + pid + '/task/' + task + '/';
            if (fs.readFileSync(base + 'comm', 'latin1').trim() === 'HTTP Server')
                return Number(fs.readFileSync(base + 'schedstat', 'latin1').split(' ')[1]) / 1e6;
        }
    } catch (e) {
        // the decoder has ended
    }
    return null;
}

// A SOCKS proxy on this machine whose connections leave from `from`, for a browser told to use it: each
// connection to the decoder is opened when the browser opens its own to the proxy, as without a proxy.
// `names` maps the host names the browser asks for to addresses. `connections` keeps, for each
// connection to the decoder, when it opened, when the proxy passed the first bytes of the browser's
// request on (null: never), and whether the decoder answered anything on it before it closed.
async function socksFrom(from, names, freePort) {
    const sockets = new Set();
    const connections = [];
    const server = net.createServer((socket) => {
        sockets.add(socket);
        socket.on('close', () => sockets.delete(socket));
        socket.on('error', () => {});
        let buffer = Buffer.alloc(0);
        let greeted = false;
        const onData = (data) => {
            buffer = Buffer.concat([buffer, data]);
            if (!greeted) {
                if (buffer.length < 2 || buffer.length < 2 + buffer[1])
                    return;
                buffer = buffer.subarray(2 + buffer[1]);
                socket.write(Buffer.from([5, 0])); // no authentication
                greeted = true;
            }
            // The request: version, CONNECT, reserved, the address (IPv4, a name or IPv6), the port.
            if (buffer.length < 5)
                return;
            const lengths = {1: 4, 3: 1 + buffer[4], 4: 16};
            const at = 4 + (lengths[buffer[3]] || 0);
            if (!lengths[buffer[3]] || buffer[1] !== 1)
                return socket.destroy();
            if (buffer.length < at + 2)
                return;
            const words = (b) => [0, 1, 2, 3, 4, 5, 6, 7].map((i) => b.readUInt16BE(2 * i).toString(16));
            const host = buffer[3] === 1 ? [...buffer.subarray(4, 8)].join('.')
                : buffer[3] === 3 ? buffer.subarray(5, at).toString('latin1') : words(buffer.subarray(4, 20)).join(':');
            const port = buffer.readUInt16BE(at);
            const early = buffer.subarray(at + 2);
            socket.removeListener('data', onData);
            socket.pause();
            const record = {opened: null, head: null, answered: false, closed: null};
            const onward = net.connect({host: names[host] || host, port, localAddress: from}, () => {
                record.opened = Date.now();
                connections.push(record);
                socket.write(Buffer.from([5, 0, 0, 1, 0, 0, 0, 0, 0, 0]));
                if (early.length > 0) {
                    record.head = Date.now();
                    onward.write(early);
                }
                socket.on('data', () => {
                    if (record.head === null)
                        record.head = Date.now();
                });
                onward.on('data', () => {
                    record.answered = true;
                });
                socket.pipe(onward);
                onward.pipe(socket);
                socket.resume();
            });
            sockets.add(onward);
            onward.on('close', () => {
                record.closed = Date.now();
                sockets.delete(onward);
                socket.destroy();
            });
            onward.on('error', () => socket.destroy());
            socket.on('close', () => onward.destroy());
        };
        socket.on('data', onData);
    });
    const port = await freePort();
    await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
    return {server: 'socks5://127.0.0.1:' + port, connections, close: () => {
        server.close();
        for (const s of sockets)
            s.destroy();
    }};
}

module.exports = async function (t) {
    const {runCase, expect, until, sleep, startHost, stop, spawn, browser, freePort, folder, out, unseen} = t;
    const password = 'pw-Cr0wdQ';
    const rounds = Math.max(1, parseInt(process.env.ZOZ_CROWD_ROUNDS || '1', 10));
    const spacing = 4000; // between the operator's arrivals
    const desk = '127.60.0.9';
    // The time the decoder gives a new connection's request head before a stranger's arrival may take
    // its place.
    const HEAD_MS = 2000;
    // A stall of this process (which runs the desk's proxy) that holds the desk's requests long enough
    // to count in a 5-s bound.
    const PROXY_STALL_MS = 1000;
    // The decoder's network thread waiting this long for a processor during an arrival: the machine
    // withheld from it a fifth of the 5-s bound, as the end-to-end cases judge a machine that did not
    // keep time (on one that does it waits milliseconds).
    const DECODER_WAIT_MS = 1000;

    // The crowd's program, started on `port`; its counts as it last told them.
    async function crowd(port, plan) {
        const child = spawn(process.execPath, [__filename, JSON.stringify(Object.assign({port}, plan))],
            {stdio: ['ignore', 'pipe', 'inherit']});
        const counts = {upgraded: 0, answers: 0, opened: 0};
        let line = '';
        child.stdout.on('data', (d) => {
            line += d;
            const lines = line.split('\n');
            line = lines.pop();
            if (lines.length > 0)
                Object.assign(counts, JSON.parse(lines[lines.length - 1]));
        });
        return {counts, stop: async () => {
            const gone = new Promise((resolve) => child.on('exit', resolve));
            child.kill('SIGKILL');
            await gone;
        }};
    }

    // A browser of its own for the desk: every connection it opens leaves from the desk's address, and
    // it reaches the decoder by its name on the station network.
    async function deskBrowser() {
        const proxy = await socksFrom(desk, {'decoder.station': '127.0.0.1'}, freePort);
        const playwright = require('playwright-core');
        const other = await playwright.chromium.launch({executablePath: '/usr/bin/chromium', headless: true,
            args: ['--no-sandbox', '--disable-gpu', '--proxy-bypass-list=<-loopback>'], proxy: {server: proxy.server}});
        const context = await other.newContext({viewport: {width: 1280, height: 860}});
        return {page: () => context.newPage(), connections: proxy.connections, close: async () => {
            await other.close().catch(() => {});
            proxy.close();
        }};
    }

    // The decoder, with a JACK server of its own.
    async function decoder(name, protect) {
        const port = await freePort();
        const started = await startHost({folder: path.join(folder, name), port, streamPort: await freePort(),
            whitelist: '127.0.0.0/8', hostNames: 'decoder.station',
            protect: protect ? 'crowdop:' + password : undefined});
        return {port, child: started.child, log: started.log};
    }

    // Ends a program and waits for it.
    async function ended(child) {
        if (!child || child.exitCode !== null || child.signalCode !== null)
            return;
        const gone = new Promise((resolve) => child.on('exit', resolve));
        stop(child);
        await Promise.race([gone, sleep(10000)]);
    }

    // The operator's browser opens the application at `url` on a new page: what the person saw within 5 s.
    async function arrive(page, url, protect, shot) {
        // Its console errors and page errors are judged with the arrival (not by the run's check of
        // every page), so that an arrival put down to the machine fails nothing else.
        const failed = [];
        page.on('pageerror', (e) => failed.push('page error: ' + e.message));
        page.on('requestfailed', (r) => failed.push(r.url() + ': ' + (r.failure() || {}).errorText));
        page.on('response', (r) => {
            if (r.status() >= 400)
                failed.push(r.url() + ': ' + r.status());
        });
        page.on('console', (m) => {
            if (m.type() === 'error')
                failed.push('console: ' + m.text());
        });
        const started = Date.now();
        let shown = '';
        let state = '';
        try {
            const left = () => ({timeout: Math.max(1, 5000 - (Date.now() - started))});
            await page.goto(url, {waitUntil: 'load', timeout: 5000});
            // Connected to the decoder, a state from it in the bar, and what the person needs next on the screen.
            await page.waitForSelector('.zoz-link.text-success', left());
            await page.waitForFunction(() => {
                const badge = document.getElementById('zoz-stream-state');
                return badge && badge.textContent.trim() !== '' && badge.textContent.trim() !== 'Connecting';
            }, null, left());
            state = (await page.textContent('#zoz-stream-state')).trim();
            await page.waitForSelector(protect ? '#zoz-login-button' : '#zoz-status-messages',
                Object.assign({state: 'visible'}, left()));
            const problem = await unseen(page, await page.$(protect ? '#zoz-login .card-header' : 'h1.zoz-title'));
            shown = problem === null ? 'shown' : problem;
        } catch (e) {
            shown = e.message.split('\n')[0];
        }
        const took = Date.now() - started;
        await page.screenshot({path: path.join(out, shot)});
        const text = await page.textContent('body').catch(() => '');
        await page.close();
        return {whole: shown === 'shown' && took <= 5000 && failed.length === 0, took, shown, state, failed,
            text: text.replace(/\s+/g, ' ').slice(0, 300)};
    }

    const desks = deskBrowser();
    desks.catch(() => {}); // a failure is met where a case waits for it
    try {
        for (const [label, protect] of [['under password protection', true], ['on a default installation', false]]) {
            const name = 'crowd-' + (protect ? 'protected' : 'default');
            const hostReady = decoder(name, protect);
            hostReady.catch(() => {});
            await runCase('an operator whose browser arrives during 511 busy channels and 20 new connections a second '
                + 'gets the application whole within 5 s, from the machine itself and from a desk, ' + label,
            async () => {
                const [host, other] = await Promise.all([hostReady, desks]);
                // What the machine gives the browser without the crowd, to tell a slow machine from a slow
                // decoder when an arrival takes too long: told, not judged.
                const quiet = await arrive(await browser.newPage(), 'http://127.0.0.1:' + host.port + '/', protect,
                    name + '-quiet.png');
                const load = () => os.loadavg()[0].toFixed(1);
                console.log('     ' + label + ', no crowd yet: the application ' + (quiet.whole ? 'whole' : 'NOT whole')
                    + ' after ' + quiet.took + ' ms; load average ' + load());
                const attack = await crowd(host.port, {held: 511, fresh: 20, every: 0, group: 70});
                try {
                    // The crowd in full swing: its channels open and answered, the server at its bound.
                    await until('the crowd\'s channels open', async () => attack.counts.upgraded >= 450, 15000);
                    const answersBefore = attack.counts.answers;
                    await until('the crowd\'s channels answered', async () => attack.counts.answers > answersBefore,
                        1500);
                    const arrivedAt = attack.counts.opened;
                    const answersAtArrival = attack.counts.answers;
                    const started = Date.now();
                    const seen = [];
                    for (let round = 0; round < rounds; ++round) {
                        for (const [from, url] of [['the machine itself', 'http://127.0.0.1:' + host.port + '/'],
                            ['a desk', 'http://decoder.station:' + host.port + '/']]) {
                            const due = started + seen.length * spacing;
                            await sleep(Math.max(0, due - Date.now()));
                            const page = from === 'a desk' ? await other.page() : await browser.newPage();
                            const firstOfDesk = other.connections.length;
                            const waitedBefore = networkThreadWaited(host.child.pid);
                            const stalls = monitorEventLoopDelay({resolution: 10});
                            stalls.enable();
                            const got = await arrive(page, url, protect, name + '-' + (from === 'a desk' ? 'desk'
                                : 'machine') + '.png');
                            stalls.disable();
                            const waitedAfter = networkThreadWaited(host.child.pid);
                            const waited = waitedBefore === null || waitedAfter === null ? null
                                : Math.round(waitedAfter - waitedBefore);
                            // An arrival that missed is the machine's, and says so, where the machine could
                            // not give the decoder or the test what the bound needs: the decoder's network
                            // thread, which reads every request's head and makes room for newcomers, waited
                            // for a processor for a good part of the 5 s (the crowd's new connections then
                            // hold the places unread, and an arrival finds none); or the desk's requests,
                            // which pass through this process's proxy, reached the decoder after the time
                            // it gives a new connection's head (a crowd's arrival may then take its place,
                            // as the rule says), or the proxy held them for a second or more. Any other is
                            // judged.
                            const lateHeads = from !== 'a desk' ? [] : other.connections.slice(firstOfDesk).filter(
                                (c) => c.closed !== null && !c.answered
                                    && (c.head === null ? c.closed : c.head) - c.opened > HEAD_MS);
                            const stalled = from !== 'a desk' ? 0 : Math.round(stalls.max / 1e6);
                            got.machine = !got.whole && (lateHeads.length > 0 || stalled >= PROXY_STALL_MS
                                || (waited !== null && waited >= DECODER_WAIT_MS));
                            seen.push(Object.assign({from, round}, got));
                            console.log('     ' + label + ', from ' + from + ' (' + (round + 1) + ' of ' + rounds
                                + '): the application ' + (got.whole ? 'whole' : 'NOT whole') + ' after ' + got.took
                                + ' ms (' + got.shown + ', "' + got.state + '"); the crowd ' + attack.counts.upgraded
                                + ' channels open; load average ' + load() + '; the decoder\'s network thread waited '
                                + waited + ' ms for a processor meanwhile' + (lateHeads.length === 0 ? ''
                                : '; ' + lateHeads.length + ' of its connections closed unanswered, their requests not '
                                + 'passed on by the desk\'s proxy within ' + HEAD_MS + ' ms of their opening (at the '
                                + 'latest ' + Math.max(...lateHeads.map((c) => (c.head || c.closed) - c.opened)) + ' ms)') + (stalled >= PROXY_STALL_MS ? '; the desk\'s proxy stalled for ' + stalled
                                + ' ms at once' : '') + (got.machine ? ': not judged, the machine was too busy' : ''));
                        }
                    }
                    await sleep(Math.max(0, started + seen.length * spacing - Date.now()));
                    // The attack went on all through: new connections at about its pace, the channels answered.
                    const seconds = (Date.now() - started) / 1000;
                    const pace = (attack.counts.opened - arrivedAt) / seconds;
                    const answered = attack.counts.answers - answersAtArrival;
                    console.log('     ' + label + ': the crowd for ' + seconds.toFixed(0) + ' s, '
                        + pace.toFixed(1) + ' new connections a second, ' + answered + ' answers on its channels');
                    const missed = seen.filter((s) => !s.whole && !s.machine);
                    const judged = seen.filter((s) => !s.machine);
                    expect(missed.length === 0, 'the application whole within 5 s at every arrival judged, '
                        + (judged.length - missed.length) + ' of ' + judged.length + ' (without the crowd: ' + quiet.took
                        + ' ms, load average ' + load() + '); not: ' + missed.map((s) => 'from ' + s.from + ' ('
                        + (s.round + 1) + '): ' + s.shown + ' after ' + s.took + ' ms; ' + s.failed.join(', ')
                        + '; the page says: ' + s.text).join('\n'));
                    expect(pace >= 10 && answered > 0, 'the attack went on meanwhile: ' + pace.toFixed(1)
                        + ' new connections a second, ' + answered + ' answers on the crowd\'s channels');
                } finally {
                    await attack.stop();
                }
            }, {realtime: true});

            await runCase('an operator\'s remote-control script on the machine itself keeps its channel beside 500 '
                + 'remote-control channels and 20 new a second, ' + label, async () => {
                const host = await hostReady;
                const attack = await crowd(host.port, {held: 500, fresh: 20, every: 500, group: 72});
                let script = null;
                let ending = false;
                try {
                    await until('the crowd\'s channels open', async () => attack.counts.upgraded >= 450, 15000);
                    // The script's channel: a request once a second, answered before the next; a channel the
                    // decoder closed (or refused before its handshake was answered) is counted and opened anew.
                    let closed = 0;
                    let asked = 0;
                    let replied = 0;
                    let waiting = null;
                    const openScript = () => new Promise((resolve) => {
                        const socket = openChannel(host.port, undefined, {
                            opened: () => resolve(socket),
                            answered: () => {
                                if (waiting)
                                    waiting(true);
                            },
                            closed: () => {
                                if (!ending)
                                    ++closed;
                                if (script === socket)
                                    script = null;
                                resolve(null);
                                if (waiting)
                                    waiting(false);
                            },
                        });
                    });
                    const started = Date.now();
                    const openedBefore = attack.counts.opened;
                    const answersBefore = attack.counts.answers;
                    const seconds = rounds * 2 * spacing / 1000;
                    for (let second = 0; second < seconds; ++second) {
                        await sleep(Math.max(0, started + second * 1000 - Date.now()));
                        if (!script)
                            script = await openScript();
                        if (!script)
                            continue;
                        ++asked;
                        const reply = new Promise((resolve) => {
                            waiting = resolve;
                        });
                        script.write(clientFrame('/json-1/'));
                        const ok = await Promise.race([reply, sleep(2000).then(() => false)]);
                        waiting = null;
                        if (ok)
                            ++replied;
                    }
                    ending = true;
                    const took = (Date.now() - started) / 1000;
                    const pace = (attack.counts.opened - openedBefore) / took;
                    const crowdAnswers = attack.counts.answers - answersBefore;
                    console.log('     ' + label + ': the script asked ' + asked + ' times in ' + took.toFixed(0)
                        + ' s, ' + replied + ' answered, its channel closed ' + closed + ' times; the crowd '
                        + attack.counts.upgraded + ' channels open, ' + pace.toFixed(1) + ' new a second, '
                        + crowdAnswers + ' answers on its channels');
                    expect(closed <= 1, 'the script\'s channel closed at most once, closed ' + closed + ' times');
                    expect(replied >= asked - closed, 'every request on an open channel answered: ' + replied
                        + ' of ' + asked);
                    expect(pace >= 10 && crowdAnswers > 0, 'the attack went on meanwhile: ' + pace.toFixed(1)
                        + ' new channels a second, ' + crowdAnswers + ' answers on the crowd\'s channels');
                } finally {
                    ending = true;
                    if (script)
                        script.destroy();
                    await attack.stop();
                }
            }, {realtime: true});
            await hostReady.then((host) => ended(host.child), () => {});
        }
    } finally {
        await desks.then((d) => d.close(), () => {});
    }
};

// Each case measures how soon the page shows under the load.
module.exports.realtime = true;
