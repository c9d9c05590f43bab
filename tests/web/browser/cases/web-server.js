// The web server as an operator meets it under attack, and as a stranger's page meets it: crowds of
// addresses that keep channels busy, connect afresh or send requests the server refuses; another
// site's page that frames the decoder, or links to its classic pages by a LAN name; a web port
// that another program holds. The stranger sends from many 127.x.y.z addresses (all of them reach
// the loopback), the browser reaches the decoder by its address and by the listed name
// decoder.station (which the runner maps to loopback), and attacker.example is a name the decoder
// does not list.
'use strict';

const fs = require('fs');
const http = require('http');
const net = require('net');
const path = require('path');

const HANDSHAKE = 'GET /websocket/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
    + 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n';
const CRVL_ENABLED = 4646;
const WEB_PORT = 525;
const WEB_SERVING = 10433; // the row beside the port: where the server serves, or why a port was not taken

// One masked client text frame.
function clientFrame(text) {
    const payload = Buffer.from(text, 'latin1');
    const key = Buffer.from([0x12, 0x34, 0x56, 0x78]);
    const head = Buffer.from([0x81, 0x80 | payload.length]);
    return Buffer.concat([head, key, Buffer.from(payload.map((b, i) => b ^ key[i % 4]))]);
}

// A channel from `localAddress` that asks the remote-control viewer's rows again as soon as each
// reply comes: never idle, never waiting for anything but the server.
function busyChannel(port, localAddress, sockets) {
    const socket = net.connect({host: '127.0.0.1', port, localAddress});
    sockets.push(socket);
    socket.on('error', () => {});
    let open = false;
    let head = '';
    const ask = clientFrame('/json-1/');
    socket.on('connect', () => socket.write(HANDSHAKE + '\r\n'));
    socket.on('data', (data) => {
        if (!open) {
            head += data.toString('latin1');
            if (!head.includes('\r\n\r\n'))
                return;
            open = true;
        }
        socket.write(ask);
    });
}

// A connection from `localAddress` that sends `bytes` and then neither reads nor closes.
function leaveOpen(port, localAddress, bytes, sockets) {
    const socket = net.connect({host: '127.0.0.1', port, localAddress});
    sockets.push(socket);
    socket.on('error', () => {});
    socket.on('connect', () => socket.write(bytes));
}

function address(prefix, i) {
    return prefix + '.' + Math.floor(i / 250) + '.' + (1 + i % 250);
}

// The program's processor time so far, user and system, in seconds; a program that has ended has none, and the
// case says so.
function processorSeconds(child) {
    const ended = () => (child.exitCode !== null || child.signalCode !== null
        ? new Error('the program ended (' + (child.exitCode !== null ? child.exitCode : child.signalCode) + ')') : null);
    if (ended())
        throw ended();
    let stat;
    try {
        stat = fs.readFileSync('/proc/' + child.pid + '/stat', 'utf8');
    } catch (e) {
        throw ended() || new Error('the program (pid ' + child.pid + ') is no longer there: ' + e.message);
    }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) / 100;
}

module.exports = async function (t) {
    const {runCase, expect, until, sleep, get, getFrom, browser, watch, port, host, freePort, startHost, stop, folder,
        out, layout, pageOf, json, classicPageStarted, classicSent, classicFrameset, casesOfKind} = t;

    // An operator's page as a person meets it: the log-in form shown within 5 s of asking for the
    // page, and every file it loads (style sheet, scripts, layout, images) answered, so that it is
    // drawn as designed; then its channel opened. Returns the seconds to the form.
    const loadsWhole = async (url, what) => {
        const operator = await browser.newPage();
        watch(operator);
        const problems = [];
        operator.on('requestfailed', (r) => problems.push(r.url() + ' failed: ' + (r.failure() || {}).errorText));
        operator.on('response', (r) => {
            if (r.status() >= 400)
                problems.push(r.url() + ' answered ' + r.status());
        });
        const channel = new Promise((resolve) => operator.on('websocket', resolve));
        const started = Date.now();
        try {
            await operator.goto(url, {waitUntil: 'load', timeout: 5000});
            await operator.waitForSelector('#zoz-login', {timeout: Math.max(1, 5000 - (Date.now() - started))});
            const seconds = (Date.now() - started) / 1000;
            const styled = await operator.evaluate(() =>
                getComputedStyle(document.querySelector('.zoz-navbar')).backgroundColor);
            expect(styled !== 'rgba(0, 0, 0, 0)', what + ': the style sheet applied, the bar is ' + styled);
            await Promise.race([channel, sleep(5000)]);
            await operator.waitForLoadState('networkidle', {timeout: 3000}).catch(() => {});
            expect(problems.length === 0, what + ': every file of the page loaded, got:\n' + problems.join('\n'));
            await operator.screenshot({path: path.join(out, 'loads-whole-' + what.replace(/\W+/g, '-') + '.png')});
            return seconds;
        } catch (e) {
            throw new Error(what + ': ' + e.message + (problems.length ? '\n' + problems.join('\n') : ''));
        } finally {
            await operator.close();
        }
    };

    // An open page's channel: frames keep arriving, and the channel is never closed.
    const watchChannel = async (page) => {
        const state = {frames: 0, closed: false};
        page.on('websocket', (ws) => {
            ws.on('framereceived', () => ++state.frames);
            ws.on('close', () => { state.closed = true; });
        });
        return state;
    };

    await runCase('an operator\'s page loads whole and an open page keeps its channel while 511 addresses keep '
        + 'channels busy and fresh addresses connect, by address and by name', async () => {
        const base = 'http://127.0.0.1:' + port;
        const open = await browser.newPage();
        watch(open);
        const channel = await watchChannel(open);
        await open.goto(base + '/', {waitUntil: 'load'});
        await open.waitForSelector('#zoz-login', {timeout: 10000});
        await until('the open page\'s channel', async () => channel.frames > 0, 10000);

        // Past the server's bound of 512 connections: the fresh addresses keep channels busy too.
        const sockets = [];
        let fresh = 0;
        const connecting = setInterval(() => busyChannel(port, address('127.31', fresh++ % 5000), sockets), 50);
        try {
            for (let i = 0; i < 511; ++i)
                busyChannel(port, address('127.30', i), sockets);
            await sleep(2000);
            const cpuBefore = processorSeconds(host.child);
            const measuredFrom = Date.now();
            const framesBefore = channel.frames;
            const byAddress = await loadsWhole(base + '/', 'by address');
            const byName = await loadsWhole('http://decoder.station:' + port + '/', 'by name');
            const share = (processorSeconds(host.child) - cpuBefore) / ((Date.now() - measuredFrom) / 1000);
            console.log('     log-in form after ' + byAddress.toFixed(1) + ' s by address, ' + byName.toFixed(1)
                + ' s by name; the decoder took ' + Math.round(share * 100) + ' % of a core meanwhile');
            expect(!channel.closed, 'the open page\'s channel kept');
            expect(channel.frames > framesBefore + 4, 'the open page still polled, got ' +
                (channel.frames - framesBefore) + ' frames');
            expect(await open.$('#zoz-login') !== null, 'the open page still shows its log-in form');
        } finally {
            clearInterval(connecting);
            for (const socket of sockets)
                socket.destroy();
            await open.close();
        }
    }, {realtime: true});

    await runCase('requests the server refuses, 1,000 a second from rotating addresses and 600 channels from the '
        + 'operator\'s own address, keep no page from loading', async () => {
        const sockets = [];
        let sent = 0;
        // Each refused connection is left open and never read, so that it would hold its connection
        // for the second that the server drains it.
        const refusing = setInterval(() => {
            for (let k = 0; k < 10; ++k) {
                leaveOpen(port, address('127.32', sent++ % 10000), 'GET / HTTP/1.0\r\nHost: attacker.example\r\n\r\n',
                    sockets);
            }
        }, 10);
        try {
            // A page of another site in the operator's browser opens channels that the server refuses.
            for (let i = 0; i < 600; ++i)
                leaveOpen(port, '127.0.0.1', HANDSHAKE + 'Origin: http://attacker.example\r\n\r\n', sockets);
            await sleep(1500);
            const byAddress = await loadsWhole('http://127.0.0.1:' + port + '/', 'refused crowd, by address');
            const byName = await loadsWhole('http://decoder.station:' + port + '/', 'refused crowd, by name');
            console.log('     log-in form after ' + byAddress.toFixed(1) + ' s by address, ' + byName.toFixed(1)
                + ' s by name; ' + sent + ' refused requests sent');
        } finally {
            clearInterval(refusing);
            for (const socket of sockets)
                socket.destroy();
        }
    }, {realtime: true});

    // The cases below measure no real time.
    await casesOfKind(false, async () => {
        // A default installation of this group's own (no password: one click acts), reached by the
        // listed name decoder.station; another site on attacker.example.
        const ownPort = await freePort();
        const ownFolder = path.join(folder, 'web-server');
        let own = null;
        let attacker = null;
        const foreignPages = {};
        const attackerPort = await freePort();
        try {
            own = await startHost({folder: ownFolder, port: ownPort, streamPort: await freePort(),
                hostNames: 'decoder.station'});
            const station = 'http://decoder.station:' + ownPort;
            attacker = http.createServer((request, response) => {
                response.writeHead(200, {'Content-Type': 'text/html'});
                response.end(foreignPages[request.url] || '<html><body></body></html>');
            });
            await new Promise((resolve) => attacker.listen(attackerPort, '127.0.0.1', resolve));
            const foreignBase = 'http://attacker.example:' + attackerPort;

            await runCase('a page of another site that frames the application or the classic pages gets nothing drawn, '
                + 'and a click there changes nothing', async () => {
                const enabled = async () => (await json(ownPort, {[CRVL_ENABLED]: {}}))[CRVL_ENABLED].value;
                expect(await enabled() === '1', 'the decoder switched on to begin with');
                // The decoder's page over a decoy button, nearly invisible, as a clickjacking page lays it.
                const framing = (src) => '<html><body style="margin:0">'
                    + '<button style="position:absolute;left:200px;top:200px;width:300px;height:80px">Win a prize</button>'
                    + '<iframe id="victim" src="' + src + '" style="position:absolute;left:0;top:0;width:1200px;'
                    + 'height:800px;opacity:0.01;border:0"></iframe></body></html>';
                const targets = {'/frame-application': station + '/#' + pageOf(CRVL_ENABLED).url,
                    '/frame-classic': station + '/ov'};
                for (const [shape, src] of Object.entries(targets)) {
                    foreignPages[shape] = framing(src);
                    const foreign = await browser.newPage(); // not watched: the refusal is its console's business
                    const framed = [];
                    foreign.on('response', (r) => {
                        if (r.url().startsWith(station))
                            framed.push(r);
                    });
                    await foreign.goto(foreignBase + shape, {waitUntil: 'load'});
                    await until(shape + ': the decoder\'s reply', async () => framed.length > 0, 10000);
                    await sleep(1000);
                    // The operator clicks on the decoy, and where the switch lies if it is drawn.
                    const spots = [[350, 240]];
                    const drawn = [];
                    for (const frame of foreign.frames()) {
                        if (frame === foreign.mainFrame())
                            continue;
                        const label = await frame.$('label[for="f' + CRVL_ENABLED + '"]').catch(() => null);
                        const box = label ? await label.boundingBox() : null;
                        if (box)
                            spots.push([box.x + box.width / 2, box.y + box.height / 2]);
                        // Nothing of the decoder's page is drawn: its frame holds no document of the decoder.
                        const text = await frame.evaluate(() => (document.body ? document.body.innerText : ''))
                            .catch(() => '');
                        const origin = await frame.evaluate(() => location.origin).catch(() => '');
                        if (origin === station || /Zozuzori|Crvl|Log in|Status/.test(text))
                            drawn.push(frame.url() + ': ' + text.slice(0, 80).replace(/\s+/g, ' '));
                    }
                    for (const [x, y] of spots)
                        await foreign.mouse.click(x, y);
                    await sleep(1000);
                    const problems = [];
                    if (await enabled() !== '1')
                        problems.push('the click switched the decoder off');
                    if (drawn.length)
                        problems.push('drawn in the frame: ' + drawn.join('; '));
                    // The head as the browser reported it with the reply: the raw head it may
                    // report apart, to the frame's own process, may never reach this page.
                    const headers = framed[0].headers();
                    if (!/frame-ancestors 'self'/.test(headers['content-security-policy'] || '')
                        || headers['x-frame-options'] !== 'SAMEORIGIN')
                        problems.push('no refusal of framing in the reply\'s head');
                    expect(problems.length === 0, shape + ': ' + problems.join('; '));
                    await json(ownPort, {[CRVL_ENABLED]: {new_value: '1'}}); // as it was, for the next shape
                    await foreign.screenshot({path: path.join(out, 'framed' + shape.replace(/\//g, '-') + '.png')});
                    await foreign.close();
                }
                // The classic frameset still frames its own pages.
                const classic = await browser.newPage();
                watch(classic);
                await classic.goto(station + '/ov', {waitUntil: 'load'});
                const left = await until('the menu frame', async () => classic.frame({name: 'left'}));
                await left.waitForSelector('a[href^="../left/"]', {timeout: 10000});
                await classic.close();
            });

            await runCase('a link from another site opens the classic pages by the listed LAN name, and the page for an '
                + 'unlisted name says which name, where names are listed and an address that works', async () => {
                foreignPages['/link'] = '<html><body><a id="go" href="' + station + '/ov">Decoder</a></body></html>';
                const intranet = await browser.newPage();
                watch(intranet);
                await intranet.goto(foreignBase + '/link', {waitUntil: 'load'});
                await Promise.all([intranet.waitForNavigation({waitUntil: 'load'}), intranet.click('#go')]);
                expect(intranet.url() === station + '/ov', 'the classic pages opened, at ' + intranet.url());
                const left = await until('the menu frame', async () => intranet.frame({name: 'left'}));
                await left.waitForSelector('a[href^="../left/"]', {timeout: 10000});
                await intranet.screenshot({path: path.join(out, 'classic-by-link.png')});
                await intranet.close();

                // attacker.example leads to this machine too, but is no name the decoder lists.
                const unlisted = await browser.newPage(); // the refusal's status is its console's business
                await unlisted.goto('http://attacker.example:' + ownPort + '/', {waitUntil: 'load'});
                const text = await unlisted.evaluate(() => document.body.innerText);
                for (const told of ['"attacker.example"', '"Host names"', '"Web interface"', 'http://127.0.0.1:' + ownPort])
                    expect(text.includes(told), 'the refusal names ' + told + ', got:\n' + text);
                await unlisted.screenshot({path: path.join(out, 'unknown-host.png')});
                // Its address works from here: it opens the application.
                await Promise.all([unlisted.waitForNavigation({waitUntil: 'load'}), unlisted.click('a')]);
                expect(unlisted.url() === 'http://127.0.0.1:' + ownPort + '/', 'the offered address opened');
                await unlisted.waitForSelector('[data-page]', {timeout: 10000});
                await unlisted.close();
            });

            await runCase('a web port another program holds is not taken: the old port serves on, the pages of both '
                + 'interfaces say why beside the field and stay, a JSON write is refused in its reply, the control socket '
                + 'answers with an error', async () => {
                const other = net.createServer((socket) => socket.end('HTTP/1.0 200 OK\r\n\r\nanother program'));
                const taken = await freePort();
                await new Promise((resolve) => other.listen(taken, resolve)); // every address, as a program does
                try {
                    const app = await browser.newPage();
                    watch(app);
                    await app.goto('http://127.0.0.1:' + ownPort + '/', {waitUntil: 'load'});
                    const target = pageOf(WEB_PORT);
                    await app.waitForSelector('[data-page="' + target.id + '"]', {timeout: 10000});
                    await app.click('[data-page="' + target.id + '"]');
                    await app.waitForSelector('#f' + WEB_PORT, {timeout: 10000});
                    // The row beside the port, shown as a box or as read-only text.
                    const serving = '[data-value="' + WEB_SERVING + '"]';
                    const shown = () => app.evaluate((s) => {
                        const e = document.querySelector(s);
                        return !e ? '' : e.tagName === 'INPUT' ? e.value : e.textContent;
                    }, serving);
                    await until('the port served on', async () => /^port \d+/.test(await shown()), 10000);
                    await app.fill('#f' + WEB_PORT, String(taken));
                    await app.press('#f' + WEB_PORT, 'Enter');
                    // Beside the field: why, while the field goes back to the port in force.
                    await until('why the port was not taken', async () => /in use by another program/.test(await shown()),
                        10000);
                    const why = await shown();
                    expect(why.includes('port ' + ownPort) && why.includes('port ' + taken + ' is in use by another program'),
                        'the row beside the port says why, got "' + why + '"');
                    await until('the field back at the port in force', async () =>
                        (await app.inputValue('#f' + WEB_PORT)) === String(ownPort), 10000);
                    const box = await app.$(serving);
                    const field = await app.$('#f' + WEB_PORT);
                    const [a, b] = [await box.boundingBox(), await field.boundingBox()];
                    expect(a && b && Math.abs(a.y - b.y) < 120, 'the reason beside the field: ' + JSON.stringify([a, b]));
                    await app.screenshot({path: path.join(out, 'web-port-taken.png')});
                    await sleep(3500); // longer than a page that follows waits before it goes
                    expect(await app.$('#zoz-moved') === null && new URL(app.url()).port === String(ownPort),
                        'the page stays, at ' + app.url());
                    const page = await get(ownPort, '/');
                    expect(page.status === 200, 'the old port still serves');
                    await app.close();

                    // The classic Web interface page: its box back at once, the row beside it says why.
                    const classic = await browser.newPage();
                    watch(classic);
                    const {right, session} = await classicFrameset(classic, 'http://127.0.0.1:' + ownPort);
                    await right.goto('http://127.0.0.1:' + ownPort + '/right/' + target.id + ',1000?' + session,
                        {waitUntil: 'load'});
                    await classicPageStarted(right);
                    await right.fill('#slider_' + WEB_PORT, String(taken));
                    await right.dispatchEvent('#slider_' + WEB_PORT, 'change');
                    await classicSent(right, 'the classic box\'s port at the program');
                    await until('the classic box back at the port in force', async () =>
                        (await right.inputValue('#slider_' + WEB_PORT)) === String(ownPort), 5000);
                    const classicWhy = await until('the classic row beside the port saying why', async () => {
                        const text = await right.textContent('#string_' + WEB_SERVING).catch(() => '');
                        return /in use by another program/.test(text) && text;
                    }, 10000);
                    expect(classicWhy.includes('port ' + taken + ' is in use by another program'),
                        'the classic row beside the port says why, got "' + classicWhy + '"');
                    await classic.screenshot({path: path.join(out, 'classic-web-port-taken.png')});
                    await classic.close();

                    // A script's JSON write: refused in the reply with why, which reads the port in force.
                    const written = (await json(ownPort, {[WEB_PORT]: {new_value: String(taken)}}))[WEB_PORT];
                    expect(written.refused === '"' + taken + '" not taken: port ' + taken + ' is in use by another program; '
                        + 'the web interface stays on port ' + ownPort, 'the JSON reply refuses it with why, got '
                        + JSON.stringify(written));
                    expect(written.value === String(ownPort), 'the JSON reply reads the port in force, got '
                        + JSON.stringify(written));
                    await sleep(1500); // the main loop's ticks: nothing more changes
                    expect((await json(ownPort, {[WEB_PORT]: {}}))[WEB_PORT].value === String(ownPort)
                        && (await get(ownPort, '/')).status === 200, 'the port in force unchanged, serving');

                    // The web-interface dialog through the control socket.
                    const socketPath = (own.log().match(/Control socket: (\S+)/) || [])[1];
                    expect(socketPath, 'the control socket named in the log');
                    const answer = await new Promise((resolve, reject) => {
                        const control = net.connect(socketPath);
                        let text = '';
                        control.on('error', reject);
                        control.on('data', (d) => {
                            text += d;
                            if (text.includes('\n'))
                                control.end();
                        });
                        control.on('close', () => resolve(text.trim()));
                        control.write('configure ' + taken + ' /0\n');
                    });
                    expect(answer.startsWith('error:') && answer.includes('port ' + taken + ' is in use by another program'),
                        'the control socket\'s answer, got "' + answer + '"');
                    expect((await get(ownPort, '/')).status === 200, 'the old port still serves after the dialog');
                } finally {
                    other.close();
                }
            });
        } finally {
            if (attacker)
                attacker.close();
            if (own)
                stop(own.child);
        }
    });
};
