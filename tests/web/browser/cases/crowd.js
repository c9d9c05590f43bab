// An operator who arrives during a crowd: 511 loopback addresses each keep a WebSocket channel busy
// with requests of the remote-control viewer, answered as fast as the decoder answers them, and a
// new address opens another such channel 20 times a second, so that the server stays at its bound
// of connections. The operator's browser, with no page of the decoder open before, opens the
// application meanwhile and must get it whole within 5 s: every file loaded, the page connected to
// the decoder and showing what a person needs next (the log-in form under password protection,
// the status page on a default installation), painted where the person sees it.
//
// Each case has a decoder of its own, so that the crowd leaves nothing behind for other cases, and
// the decoder plays on a JACK server of its own: a server stalled under the load fails this case
// alone, and says so.
'use strict';

const childProcess = require('child_process');
const net = require('net');
const path = require('path');

const HANDSHAKE = 'GET /websocket/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
    + 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n';

// A masked text frame, as a client sends it.
function clientFrame(text) {
    const payload = Buffer.from(text, 'latin1');
    const mask = Buffer.from([0x12, 0x34, 0x56, 0x78]);
    const body = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
    return Buffer.concat([Buffer.from([0x81, 0x80 | payload.length]), mask, body]);
}

// The crowd: channels that ask again as soon as an answer came whole.
function crowd(port) {
    const ask = clientFrame('/json-1/');
    const sockets = new Set();
    let upgraded = 0;
    let answers = 0;
    const open = (from) => {
        const socket = net.connect({host: '127.0.0.1', port, localAddress: from});
        let buffer = Buffer.alloc(0);
        let inChannel = false;
        sockets.add(socket);
        socket.on('error', () => {});
        socket.on('close', () => {
            sockets.delete(socket);
            if (inChannel)
                --upgraded;
        });
        socket.on('connect', () => socket.write(HANDSHAKE));
        socket.on('data', (data) => {
            buffer = Buffer.concat([buffer, data]);
            if (!inChannel) {
                const end = buffer.indexOf('\r\n\r\n');
                if (end < 0)
                    return;
                inChannel = true;
                ++upgraded;
                buffer = buffer.subarray(end + 4);
                socket.write(ask);
            }
            // Frames as they come; a whole final frame is an answer: ask again.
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
                const fin = (buffer[0] & 0x80) !== 0;
                buffer = buffer.subarray(at + length);
                if (fin) {
                    ++answers;
                    socket.write(ask);
                }
            }
        });
    };
    const address = (group, i) => '127.' + group + '.' + Math.floor(i / 250) % 250 + '.' + (1 + i % 250);
    for (let i = 0; i < 511; ++i)
        open(address(70, i));
    let fresh = 0;
    const arriving = setInterval(() => open(address(71, fresh++)), 50);
    return {
        upgraded: () => upgraded,
        answers: () => answers,
        opened: () => fresh,
        stop: () => {
            clearInterval(arriving);
            for (const socket of sockets)
                socket.destroy();
        },
    };
}

module.exports = async function (t) {
    const {runCase, expect, until, sleep, startHost, stop, spawn, watch, browser, freePort, folder, out, unseen} = t;
    const password = 'pw-Cr0wdQ';

    // A JACK server of the case's own (its dummy driver at the decoder's rate), answering before the
    // decoder starts.
    async function jackServer(name) {
        const server = spawn('jackd', ['-n', name, '--no-realtime', '-d', 'dummy', '-r', '192000'], {stdio: 'ignore'});
        const env = Object.assign({}, process.env, {JACK_DEFAULT_SERVER: name, JACK_NO_START_SERVER: '1'});
        await until('the JACK server ' + name, async () => {
            try {
                childProcess.execFileSync('jack_lsp', [], {env, stdio: 'ignore', timeout: 5000});
                return true;
            } catch (e) {
                return server.exitCode === null ? false : Promise.reject(new Error('jackd ' + name + ' ended'));
            }
        }, 15000);
        return server;
    }

    // The decoder, on the JACK server `jack`.
    async function decoder(name, protect, jack) {
        const port = await freePort();
        const settings = {folder: path.join(folder, name), port, streamPort: await freePort(), whitelist: '127.0.0.0/8',
            protect: protect ? 'crowdop:' + password : undefined};
        // The host's environment is this process's, taken when it starts.
        const shared = process.env.JACK_DEFAULT_SERVER;
        process.env.JACK_DEFAULT_SERVER = jack;
        let started;
        try {
            started = await startHost(settings);
        } finally {
            if (shared === undefined)
                delete process.env.JACK_DEFAULT_SERVER;
            else
                process.env.JACK_DEFAULT_SERVER = shared;
        }
        return {port, child: started.child, log: started.log};
    }

    // Ends a program and waits for it (a JACK server after its clients).
    async function ended(child) {
        if (!child || child.exitCode !== null || child.signalCode !== null)
            return;
        const gone = new Promise((resolve) => child.on('exit', resolve));
        stop(child);
        await Promise.race([gone, sleep(10000)]);
    }

    for (const [label, protect] of [['under password protection', true], ['on a default installation', false]]) {
        await runCase('an operator whose browser arrives during 511 busy channels and 20 new connections a second '
            + 'gets the application whole within 5 s, ' + label, async () => {
            const name = 'crowd-' + (protect ? 'protected' : 'default');
            const jackName = 'zoz-' + name + '-' + process.pid;
            const jack = await jackServer(jackName);
            let host = null;
            let attack = null;
            try {
                host = await decoder(name, protect, jackName);
                attack = crowd(host.port);
                // The crowd in full swing: its channels open and answered, the server at its bound.
                await until('the crowd\'s channels open', async () => attack.upgraded() >= 450, 15000);
                const answersBefore = attack.answers();
                await until('the crowd\'s channels answered', async () => attack.answers() > answersBefore, 1500);
                const operator = await browser.newPage();
                watch(operator);
                const failed = [];
                operator.on('requestfailed', (r) => failed.push(r.url() + ': ' + (r.failure() || {}).errorText));
                operator.on('response', (r) => {
                    if (r.status() >= 400)
                        failed.push(r.url() + ': ' + r.status());
                });
                operator.on('console', (m) => {
                    if (m.type() === 'error')
                        failed.push('console: ' + m.text());
                });
                const arrivedAt = attack.opened();
                const answersAtArrival = attack.answers();
                const started = Date.now();
                let shown = '';
                let state = '';
                try {
                    const left = () => ({timeout: Math.max(1, 5000 - (Date.now() - started))});
                    await operator.goto('http://127.0.0.1:' + host.port + '/', {waitUntil: 'load', timeout: 5000});
                    // Connected to the decoder, a state from it in the bar, and what the person needs
                    // next on the screen.
                    await operator.waitForSelector('.zoz-link.text-success', left());
                    await operator.waitForFunction(() => {
                        const badge = document.getElementById('zoz-stream-state');
                        return badge && badge.textContent.trim() !== '' && badge.textContent.trim() !== 'Connecting';
                    }, null, left());
                    state = (await operator.textContent('#zoz-stream-state')).trim();
                    await operator.waitForSelector(protect ? '#zoz-login-button' : '#zoz-status-messages',
                        Object.assign({state: 'visible'}, left()));
                    const problem = await unseen(operator,
                        await operator.$(protect ? '#zoz-login .card-header' : 'h1.zoz-title'));
                    shown = problem === null ? 'shown' : problem;
                } catch (e) {
                    shown = e.message.split('\n')[0];
                }
                const took = Date.now() - started;
                await operator.screenshot({path: path.join(out, 'crowd-' + (protect ? 'protected' : 'default') + '.png')});
                const text = await operator.textContent('body').catch(() => '');
                await operator.close();
                // The attack went on all through: new connections at about its pace, the channels answered.
                const meanwhile = attack.opened() - arrivedAt;
                const pace = meanwhile / ((Date.now() - started) / 1000);
                const answered = attack.answers() - answersAtArrival;
                console.log('     ' + label + ': the application whole after ' + took + ' ms (' + shown + ', "' + state
                    + '"); the crowd ' + attack.upgraded() + ' channels open, ' + meanwhile + ' new ones meanwhile ('
                    + pace.toFixed(1) + ' a second), ' + answered + ' answers on its channels');
                expect(shown === 'shown' && took <= 5000, 'the application whole within 5 s, got ' + shown + ' after '
                    + took + ' ms; the page says: ' + text.replace(/\s+/g, ' ').slice(0, 300));
                expect(failed.length === 0, 'every file of the page loaded, no error on its console:\n'
                    + failed.join('\n'));
                expect(pace >= 10 && answered > 0, 'the attack went on meanwhile: ' + pace.toFixed(1)
                    + ' new connections a second, ' + answered + ' answers on the crowd\'s channels');
            } finally {
                if (attack)
                    attack.stop();
                if (host)
                    await ended(host.child);
                await ended(jack);
            }
        }, {realtime: true});
    }
};

// Each case measures how soon the page shows under the load.
module.exports.realtime = true;
