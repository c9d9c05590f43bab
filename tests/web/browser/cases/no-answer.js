// A page that no longer hears from the decoder, as the operator meets it: the decoder stopped, or
// the web interface moved to another port. Neither interface may go on showing a stream that
// plays; the classic pages follow the interface to its new port as the application does.
'use strict';

const net = require('net');
const path = require('path');
const zlib = require('zlib');

const STREAM_WIDGET = 11159; // the classic page's drawing of the stream's recent periods

// The mean brightness (0 to 765, the sum of red, green and blue) of a PNG screenshot, decoded here:
// 8-bit RGB or RGBA, not interlaced, as the browser writes its screenshots.
function meanBrightness(png) {
    let at = 8;
    let width = 0;
    let height = 0;
    let channels = 0;
    const data = [];
    while (at < png.length) {
        const length = png.readUInt32BE(at);
        const type = png.toString('latin1', at + 4, at + 8);
        const body = png.subarray(at + 8, at + 8 + length);
        if (type === 'IHDR') {
            width = body.readUInt32BE(0);
            height = body.readUInt32BE(4);
            if (body[8] !== 8 || body[12] !== 0 || (body[9] !== 2 && body[9] !== 6))
                throw new Error('a PNG form this reader does not take: ' + body.toString('hex'));
            channels = body[9] === 6 ? 4 : 3;
        } else if (type === 'IDAT') {
            data.push(body);
        }
        at += 12 + length;
    }
    const raw = zlib.inflateSync(Buffer.concat(data));
    const stride = width * channels;
    let previous = Buffer.alloc(stride);
    let sum = 0;
    for (let y = 0; y < height; ++y) {
        const filter = raw[y * (stride + 1)];
        const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
        for (let x = 0; x < stride; ++x) {
            const a = x >= channels ? line[x - channels] : 0;
            const b = previous[x];
            const c = x >= channels ? previous[x - channels] : 0;
            let add = 0;
            if (filter === 1)
                add = a;
            else if (filter === 2)
                add = b;
            else if (filter === 3)
                add = (a + b) >> 1;
            else if (filter === 4) {
                const p = a + b - c;
                const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
                add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            line[x] = (line[x] + add) & 0xff;
        }
        for (let x = 0; x < stride; x += channels)
            sum += line[x] + line[x + 1] + line[x + 2];
        previous = line;
    }
    return sum / (width * height);
}

// One command line to the program's control socket (its path is in the program's log); resolves
// with the reply line.
function control(log, command) {
    const socketPath = (/Control socket: (\S+)/.exec(log) || [])[1];
    if (!socketPath)
        throw new Error('the program named no control socket:\n' + log.slice(-2000));
    return new Promise((resolve, reject) => {
        const socket = net.connect({path: socketPath});
        let reply = '';
        socket.setTimeout(10000, () => socket.destroy(new Error('no reply to ' + command)));
        socket.on('connect', () => socket.write(command + '\n'));
        socket.on('data', (d) => {
            reply += d;
            if (reply.includes('\n')) {
                socket.end();
                resolve(reply.trim());
            }
        });
        socket.on('error', reject);
    });
}

module.exports = async function (t) {
    const {runCase, expect, until, sleep, freePort, startHost, stop, spawn, browser, folder, out, senderProgram,
        layout, unseen} = t;

    // A program of its own with a live stream (no password protection: every viewer sees the state),
    // and its status page open in both interfaces, showing the stream received.
    async function playingProgram(name) {
        const port = await freePort();
        const streamPort = await freePort();
        const host = await startHost({folder: path.join(folder, name), port, streamPort});
        const sender = spawn(senderProgram, ['--port', String(streamPort), '--seconds', '0'], {stdio: 'ignore'});
        const base = 'http://127.0.0.1:' + port;
        // Not watched for console errors: a page whose decoder has gone logs the requests it could not make.
        // The waits for the stream are bounds for a hang: what the cases judge comes after, and on a
        // loaded machine the program's start and its first stream may take longer than 20 s.
        const app = await browser.newPage();
        await app.goto(base + '/', {waitUntil: 'load'});
        await app.waitForFunction(() => document.getElementById('zoz-stream-state').textContent.includes('Receiving'),
            null, {timeout: 60000});
        const classic = await browser.newPage();
        await classic.goto(base + '/ov', {waitUntil: 'load'});
        const left = await until('the menu frame', async () => classic.frame({name: 'left'}));
        await left.waitForLoadState('load');
        await left.waitForSelector('a[href^="../left/"]', {timeout: 10000});
        const session = (await left.getAttribute('a[href^="../left/"]', 'href')).split('?')[1];
        const right = classic.frame({name: 'right'});
        await right.goto(base + '/right/' + layout.pages[0].id + ',1000?' + session, {waitUntil: 'load'});
        await right.waitForFunction(() => /^Receiving/.test(document.getElementById('zeltra-stream-state').textContent),
            null, {timeout: 60000});
        return {host, sender, port, app, classic, right, session};
    }

    await runCase('with the decoder stopped, both interfaces say within 5 s that what they show is not current',
        async () => {
        const p = await playingProgram('no-answer');
        try {
            // The drawings of the stream as they stand while it plays.
            const appDrawing = await p.app.$('.zoz-timeline');
            const classicDrawing = await p.right.$('canvas[id="' + STREAM_WIDGET + '"]');
            await until('the drawings painted', async () => (await p.right.$eval('canvas[id="' + STREAM_WIDGET + '"]',
                (c) => parseInt(c.getAttribute('data-received') || '0', 10))) > 0);
            const appBefore = meanBrightness(await appDrawing.screenshot());
            const classicBefore = meanBrightness(await classicDrawing.screenshot());

            // Stopped is when its process has ended: until then, stopping in order, it may still answer a request
            // (the pages then rightly show that answer).
            const ended = new Promise((resolve) => p.host.child.on('exit', () => resolve(true)));
            stop(p.host.child);
            expect(await Promise.race([ended, sleep(30000).then(() => false)]), 'the decoder to end within 30 s of '
                + 'being asked to; its last lines:\n' + p.host.log().slice(-3000));
            const stoppedAt = Date.now();
            const notCurrent = /^No answer from the decoder since \d\d:\d\d:\d\d/;
            await until('both interfaces to say that the decoder does not answer', async () =>
                notCurrent.test((await p.app.textContent('#zoz-stream-state')).trim())
                && notCurrent.test((await p.right.textContent('#zeltra-stream-state')).trim()), 5000);
            const took = Date.now() - stoppedAt;
            await p.app.screenshot({path: path.join(out, 'no-answer.png')});
            await p.classic.screenshot({path: path.join(out, 'classic-no-answer.png')});

            // Said where the state stood, in sight, and the stream's state gone from both pages.
            for (const [page, element, where] of [[p.app, await p.app.$('#zoz-stream-state'), 'application bar'],
                [p.app, await p.app.$('.zoz-big .badge'), 'application status'],
                [p.app, await p.app.$('#zoz-stale'), 'application notice'],
                [p.classic, await p.right.$('#zeltra-stream-state'), 'classic state line'],
                [p.classic, await p.right.$('#zeltra-stale'), 'classic notice']]) {
                expect(element !== null, where + ' shown');
                const problem = await unseen(page, element);
                expect(problem === null, where + ' seen: ' + problem);
            }
            const appText = await p.app.textContent('.zoz-main');
            expect(!/Receiving|Playing stream|Playing the stream/.test(appText), 'no stream state left on the application '
                + 'page: ' + appText.slice(0, 300));
            const classicText = await p.right.textContent('body');
            expect(!/Receiving|Playing stream|Playing the stream/.test(classicText),
                'no stream state left on the classic page: ' + classicText.slice(0, 300));
            // The drawings of the last answer, marked: dimmed to well under their brightness.
            const appAfter = meanBrightness(await appDrawing.screenshot());
            const classicAfter = meanBrightness(await classicDrawing.screenshot());
            expect(appAfter < appBefore * 0.6, 'the application\'s drawing dimmed: ' + appBefore.toFixed(1) + ' then '
                + appAfter.toFixed(1));
            expect(classicAfter < classicBefore * 0.6, 'the classic drawing dimmed: ' + classicBefore.toFixed(1)
                + ' then ' + classicAfter.toFixed(1));
            expect(took <= 5000, 'told within 5 s, took ' + took + ' ms');
        } finally {
            stop(p.sender);
            stop(p.host.child);
            await p.app.close();
            await p.classic.close();
        }
    }, {realtime: true, ms: 120000}); // the program's start and first stream, then its stop, on a loaded machine

    await runCase('a web port moved through the control socket: the classic pages follow the interface there '
        + 'with their session, as the application does', async () => {
        const p = await playingProgram('port-move');
        try {
            const moved = await freePort();
            const reply = await control(p.host.log(), 'configure ' + moved + ' /0');
            expect(reply.startsWith('ok'), 'the move taken: ' + reply);
            // Each page says where the interface went, then goes there.
            await p.right.waitForSelector('#zeltra-moved', {timeout: 10000});
            expect((await p.right.textContent('#zeltra-moved')).includes(':' + moved + '/'), 'the new address shown');
            await p.classic.screenshot({path: path.join(out, 'classic-port-moved.png')});
            await until('the classic pages at the new port', async () => new URL(p.classic.url()).port === String(moved),
                15000);
            await until('the application at the new port', async () => new URL(p.app.url()).port === String(moved),
                15000);
            // There with the session of before, and the stream state as it stands.
            const left = await until('the menu frame', async () => p.classic.frame({name: 'left'}));
            await left.waitForSelector('a[href^="../left/"]', {timeout: 10000});
            const session = (await left.getAttribute('a[href^="../left/"]', 'href')).split('?')[1];
            expect(session === p.session, 'the session carried over: ' + session + ' after ' + p.session);
            const right = p.classic.frame({name: 'right'});
            await right.goto('http://127.0.0.1:' + moved + '/right/' + layout.pages[0].id + ',1000?' + session,
                {waitUntil: 'load'});
            await right.waitForFunction(() =>
                /^Receiving/.test(document.getElementById('zeltra-stream-state').textContent), null, {timeout: 15000});
            await sleep(3500); // longer than a page waits before it says the decoder does not answer
            expect(await right.$('#zeltra-stale') === null, 'the page at the new port hears the decoder');
        } finally {
            stop(p.sender);
            stop(p.host.child);
            await p.app.close();
            await p.classic.close();
        }
    }, {ms: 120000}); // the program's start and first stream, then the move, on a loaded machine
};
