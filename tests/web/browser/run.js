// Browser tests of the web interface: the program (tests/web/browser/host.js says which) on
// 127.0.0.1 with a stream from the test sender, driven through headless Chromium. One browser is
// shared by all cases; each case is bounded in time and saves a screenshot.
//
//   node run.js --host PROGRAM --sender TESTSEND --out FOLDER [--ports FIRST] [--only PATTERN]
//       [--part realtime|rest]
//
// Exit status 77 (skipped) when Chromium or playwright-core is missing; under CI (CI=true) a
// missing browser fails instead, so that a CI machine without it cannot pass with these unrun.
'use strict';

const childProcess = require('child_process');

// Every program the run starts (decoders, stream senders, JACK servers) ends with it, whatever way
// it ends: one left behind would go on playing and serving beside the tests that come after. Those
// already asked to stop are left to end in order (a killed one leaves the JACK server its client to
// clear), and the JACK servers after the programs, so that each can end without clients.
const started = new Set();
function spawn(...args) {
    const child = childProcess.spawn(...args);
    started.add(child);
    child.on('exit', () => started.delete(child));
    return child;
}
for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP'])
    process.on(signal, () => process.exit(1));
process.on('exit', () => {
    const servers = [...started].filter((child) => child.jackServer);
    for (const child of [...started].filter((c) => !c.jackServer)) {
        try {
            child.kill(child.stopping ? 'SIGTERM' : 'SIGKILL');
        } catch (e) {
            // already gone
        }
    }
    for (const child of servers)
        child.kill('SIGTERM');
});
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const {hostArguments, hostEnvironment, readyPattern, settingsSaveMs, settingsLatestSaveMs, settingsFile} =
    require('./host');

const CHROMIUM = '/usr/bin/chromium';
const CASE_MS = Math.max(30000, settingsSaveMs + 15000);

function argument(name) {
    const i = process.argv.indexOf(name);
    return i > 0 ? process.argv[i + 1] : undefined;
}

function skip(why) {
    if (/^(1|true|yes)$/i.test(process.env.CI || '')) {
        console.log('FAILED: ' + why + '; CI runs the browser tests, so a missing browser fails them');
        process.exit(1);
    }
    console.log('SKIPPED: ' + why);
    process.exit(77);
}

let playwright;
try {
    playwright = require('playwright-core');
} catch (e) {
    skip('playwright-core is not installed (scripts/install-deps.sh installs it from tests/web/browser)');
}
if (!fs.existsSync(CHROMIUM))
    skip(CHROMIUM + ' is missing (scripts/install-deps.sh installs Debian\'s chromium)');

const hostProgram = path.resolve(argument('--host'));
const senderProgram = argument('--sender');
const out = argument('--out') || path.join(os.tmpdir(), 'browser-screenshots');
fs.mkdirSync(out, {recursive: true});

// With --only PATTERN only the cases whose names match it run (scripts/readme-pictures.sh draws the
// README's pictures so).
const only = argument('--only') ? new RegExp(argument('--only')) : null;

// A case that measures real time (how soon a page shows something, the pace of a flood or of the
// decoder under one) says so: runCase(name, body, {realtime: true}). Those cases need the
// processors to themselves, as the real-time tests of the other folders do (the test command runs
// them under one lock); the others may run beside any test. With --part realtime only the cases that
// measure real time run, with --part rest only the others; without it, all. A case group (cases/)
// whose cases are all of one kind may say so (`module.exports.realtime = true` or `false`), and is
// then not started in the other part; a case of the other kind in it fails.
const part = argument('--part') || null;
if (part !== null && part !== 'realtime' && part !== 'rest') {
    console.log('FAIL --part takes realtime or rest, not ' + part);
    process.exit(1);
}

// The case group running now ({file, realtime}: what it says of its cases, see above), or null.
let caseGroup = null;

// Whether this run runs the cases of the kind `realtime` (true: those that measure real time).
function runsCases(realtime) {
    return part === null || (part === 'realtime') === !!realtime;
}

// Whether the case `name` of that kind runs in this run.
function selected(name, realtime) {
    return (!only || only.test(name)) && runsCases(realtime);
}

// The part of a case group whose cases are all of the kind `realtime`, run by `body` (its own set-up
// and cases) where this run runs such cases; a case of the other kind in it fails.
async function casesOfKind(realtime, body) {
    if (!runsCases(realtime))
        return;
    const outer = caseGroup;
    caseGroup = {file: (outer ? outer.file : 'run.js') + ' (a part of it)', realtime};
    try {
        await body();
    } finally {
        caseGroup = outer;
    }
}

// With --ports FIRST the ports come from FIRST upwards (a range set aside for this run on a shared
// machine); otherwise the system picks them.
let nextPort = argument('--ports') ? parseInt(argument('--ports'), 10) : 0;

function freePort() {
    return new Promise((resolve, reject) => {
        const server = net.createServer();
        const wanted = nextPort ? nextPort++ : 0;
        server.on('error', (e) => (wanted && e.code === 'EADDRINUSE' ? freePort().then(resolve, reject) : reject(e)));
        server.listen(wanted, '127.0.0.1', () => {
            const port = server.address().port;
            server.close(() => resolve(port));
        });
    });
}

function get(port, urlPath) {
    return new Promise((resolve, reject) => {
        const request = http.get({host: '127.0.0.1', port, path: urlPath}, (response) => {
            const chunks = [];
            response.on('data', (c) => chunks.push(c));
            response.on('end', () => resolve({status: response.statusCode, headers: response.headers,
                body: Buffer.concat(chunks)}));
        });
        request.setTimeout(10000, () => request.destroy(new Error('timed out: ' + urlPath)));
        request.on('error', reject);
    });
}

// A request from a loopback address of our choice (every address of 127.0.0.0/8 is a peer of its own), with the
// headers given; resolves with the status and body, or null when the server closed without a reply.
function getFrom(port, urlPath, localAddress, headers = {}) {
    return new Promise((resolve) => {
        const request = http.get({host: '127.0.0.1', port, path: urlPath, localAddress, headers, agent: false},
            (response) => {
                const chunks = [];
                response.on('data', (c) => chunks.push(c));
                response.on('end', () => resolve({status: response.statusCode, body: Buffer.concat(chunks)}));
            });
        request.setTimeout(10000, () => request.destroy());
        request.on('error', () => resolve(null));
    });
}

// A WebSocket channel opened from `localAddress` that never sends a frame.
function idleChannel(port, localAddress) {
    const socket = net.connect({host: '127.0.0.1', port, localAddress});
    socket.on('error', () => {});
    socket.on('connect', () => socket.write('GET /websocket/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n'
        + 'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n'));
    return socket;
}

// The operators the JSON requests of a port log in as: under password protection a script that has not logged in
// reads no more than the status page. By port: {user, password}, and the session once logged in.
const operators = {};

// A script's log-in as `user` with one request of the JSON API, from a session of its own; resolves with the fresh
// session id the reply names. With `actsOn` (a row's id) the script then writes that row's value as it stands, which
// is something done, as an operator's change is (a log-in alone is not).
async function scriptLogIn(port, user, password, actsOn) {
    const ask = async (id, object) => JSON.parse((await get(port, '/json' + id + '/'
        + encodeURIComponent(JSON.stringify(object)))).body.toString('utf8'));
    const script = (await get(port, '/objects.js')).body.toString('latin1');
    const id = /GUI_INDEX = "(\d+)"/.exec(script)[1];
    const digest = crypto.createHash('sha256').update(user + '%^~' + password + '+4@@', 'latin1').digest('hex');
    const reply = await get(port, '/json' + id + '/'
        + encodeURIComponent(JSON.stringify({login: {user, password: digest}})));
    const answer = JSON.parse(reply.body.toString('utf8')).login;
    expect(answer.value === '1', 'the script logged in as ' + user + ': ' + JSON.stringify(answer));
    const session = reply.headers['x-zozuzori-session'];
    if (actsOn !== undefined) {
        const value = (await ask(session, {[actsOn]: {}}))[actsOn].value;
        const written = (await ask(session, {[actsOn]: {new_value: value}}))[actsOn];
        expect(written && !written.refused && written.value === value, 'the script\'s write taken: '
            + JSON.stringify(written));
    }
    return session;
}

async function operatorSession(port) {
    const who = operators[port];
    const ask = async (id, object) => get(port, '/json' + id + '/' + encodeURIComponent(JSON.stringify(object)));
    who.session = await scriptLogIn(port, who.user, who.password);
    // Its own "Logged in as" row tells whether it is still logged in (one account holds a few views at most).
    const rows = {};
    for (let g = 0; g < 31; ++g)
        rows[13723 + g] = {};
    const named = JSON.parse((await ask(who.session, rows)).body.toString('utf8'));
    who.loggedInAs = Object.keys(named).find((id) => named[id].active === '1');
}

async function json(port, body) {
    const who = operators[port];
    if (who && !who.session)
        await operatorSession(port);
    const ask = async () => {
        const asked = who ? Object.assign({[who.loggedInAs]: {}}, body) : body;
        const reply = await get(port, '/json' + (who ? who.session : '-1') + '/' + encodeURIComponent(JSON.stringify(asked)));
        return reply.status === 200 ? JSON.parse(reply.body.toString('utf8')) : null;
    };
    let reply = await ask();
    if (who && !(reply && reply[who.loggedInAs] && reply[who.loggedInAs].value === who.user)) {
        // Logged out meanwhile (a further view of the account logged in), or its session given to another page.
        await operatorSession(port);
        reply = await ask();
    }
    return reply;
}

function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

async function until(what, check, ms = 15000) {
    const end = Date.now() + ms;
    for (;;) {
        const value = await check();
        if (value)
            return value;
        if (Date.now() > end)
            throw new Error('timed out waiting for ' + what);
        await sleep(100);
    }
}

// A JACK server of the run's own: jackd with its dummy driver at 192 kHz (a real clock, no
// hardware), without real-time scheduling, under a name of its own, which the programs given it
// reach through JACK_DEFAULT_SERVER. The programs of the opening cases share one; every program a
// case group starts has one of its own, so that a server one program wedged holds up only the
// cases of that program, and a case that fails says what the servers did (the clients they held,
// the notifications a client did not take, the end of their logs).
const jackInstalled = ['jackd', 'jack_lsp'].every((command) => {
    try {
        childProcess.execFileSync('sh', ['-c', 'command -v ' + command], {stdio: 'ignore'});
        return true;
    } catch (e) {
        return false;
    }
});
const jackServers = new Set(); // those running or ending
let jackServersMade = 0;

class JackServer {
    constructor(folder) {
        this.name = 'zoztest-' + process.pid + '-' + ++jackServersMade;
        this.logFile = path.join(folder, this.name + '-jackd.log');
        this.endedAs = null;
    }

    environment() {
        return {JACK_DEFAULT_SERVER: this.name, JACK_NO_START_SERVER: '1'};
    }

    // Whether it accepts a client now (jack_lsp, bounded).
    answers() {
        return new Promise((resolve) => childProcess.execFile('jack_lsp', [], {env: Object.assign({}, process.env,
            this.environment()), timeout: 10000}, (error) => resolve(!error)));
    }

    spawn() {
        const log = fs.openSync(this.logFile, 'a');
        this.child = spawn('jackd', ['-n', this.name, '--no-realtime', '-d', 'dummy', '-r', '192000'],
            {stdio: ['ignore', log, log]});
        fs.closeSync(log);
        this.child.jackServer = true;
        this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => {
            this.endedAs = code === null ? signal : code;
            resolve();
        }));
    }

    // Starts it and waits until it accepts clients, at most 30 s: a bound for a hang, which a server
    // started at a low priority (the cases that measure no real time) on busy processors comes near.
    async start() {
        this.spawn();
        jackServers.add(this);
        const end = Date.now() + 30000;
        while (this.child.exitCode === null && this.child.signalCode === null && Date.now() < end) {
            if (await this.answers())
                return this;
            await sleep(100);
        }
        throw new Error('the JACK server did not start within 30 s: ' + this.describe());
    }

    // Ends it (SIGTERM), at most 10 s before it is killed. A server that did not end cleanly is
    // started once more under its name and ended: that gives back its place in the machine's
    // registry of JACK servers, which has eight and frees a place only for a server of its name.
    async stop() {
        if (this.stopping)
            return this.stopping;
        this.stopping = (async () => {
            const end = async (ms) => {
                this.child.kill('SIGTERM');
                const timer = setTimeout(() => this.child.kill('SIGKILL'), ms);
                await this.exited;
                clearTimeout(timer);
            };
            await end(10000);
            const endedAs = this.endedAs;
            if (endedAs !== 0 || fs.existsSync(this.socketPath()) || fs.existsSync(this.clientFilePrefix() + 'system')) {
                this.spawn();
                const until = Date.now() + 5000;
                while (this.child.exitCode === null && !await this.answers() && Date.now() < until)
                    await sleep(100);
                await end(5000);
                this.endedAs = endedAs;
            }
            for (const file of this.clientFiles())
                fs.rmSync(file, {force: true});
            jackServers.delete(this);
        })();
        return this.stopping;
    }

    // JACK's files of this server, as the JACK library of this system (jackd2) names them.
    socketPath() {
        return '/dev/shm/jack_' + this.name + '_' + process.getuid() + '_0';
    }

    clientFilePrefix() {
        return '/dev/shm/jack_sem.' + process.getuid() + '_' + this.name + '_';
    }

    clientFiles() {
        const prefix = path.basename(this.clientFilePrefix());
        try {
            return fs.readdirSync('/dev/shm').filter((f) => f.startsWith(prefix)).map((f) => path.join('/dev/shm', f));
        } catch (e) {
            return [];
        }
    }

    // The clients it holds now (the files it keeps for them), the driver's two left out.
    clients() {
        return this.clientFiles().map((f) => f.slice(this.clientFilePrefix().length))
            .filter((c) => c !== 'system' && c !== 'freewheel');
    }

    describe(lines = 30) {
        let log = '';
        try {
            log = fs.readFileSync(this.logFile, 'latin1');
        } catch (e) {
            // not written yet
        }
        const all = log.split('\n').filter((l) => l.length > 0);
        const running = this.child && this.child.exitCode === null && this.child.signalCode === null;
        return 'JACK server "' + this.name + '" ' + (running ? 'running' : 'ended with ' + this.endedAs)
            + '; clients held now: ' + (this.clients().join(' ') || 'none') + '; '
            + all.filter((l) => l.includes('ClientNotify fails')).length
            + ' notifications a client did not take ("ClientNotify fails"); its xruns by their cause: '
            + all.filter((l) => l.includes('JackTimedDriver::Process XRun')).length
            + ' periods its own driver began late, '
            + all.filter((l) => l.includes('JackEngine::XRun: client = ')).length
            + ' that a client had not finished; the last ' + Math.min(lines, all.length)
            + ' of the ' + all.length + ' lines of its log:\n  ' + all.slice(-lines).join('\n  ');
    }
}

// What every server of the run did, for a case that failed.
function describeJackServers(lines) {
    return [...jackServers].map((server) => server.describe(lines)).join('\n');
}

// Starts the program under test with `options` (see host.js) and waits until it serves. It plays on
// `options.jackServer` when given, on the server its case names in `options.environment`
// (JACK_DEFAULT_SERVER: a case that starts its server itself, when it chooses), otherwise on a
// JACK server of its own, which ends with it.
async function startHost(options) {
    let server = options.jackServer || null;
    const named = !!(options.environment && options.environment.JACK_DEFAULT_SERVER);
    const own = !server && !named && jackInstalled;
    if (own) {
        // A server still ending (that of a program just stopped) gives its registry place back first.
        await Promise.all([...jackServers].filter((s) => s.stopping).map((s) => s.stopping));
        server = await new JackServer(options.folder ? path.dirname(options.folder) : os.tmpdir()).start();
    }
    try {
        const host = await startProgram(options, server);
        host.jackServer = server;
        if (own)
            host.child.on('exit', () => server.stop());
        return host;
    } catch (e) {
        if (own)
            await server.stop();
        throw e;
    }
}

function startProgram(options, server) {
    return new Promise((resolve, reject) => {
        fs.mkdirSync(options.folder, {recursive: true});
        const child = spawn(hostProgram, hostArguments(options), {stdio: ['pipe', 'pipe', 'pipe'],
            env: Object.assign(hostEnvironment(options), server ? server.environment() : {}), cwd: options.folder});
        let log = '';
        // A bound for a hang: a start takes seconds on a loaded machine (a sound-card library that
        // does not answer would be given up after 13 s and started afresh).
        const timer = setTimeout(() => {
            child.kill('SIGKILL');
            reject(new Error('the host did not start within 45 s:\n' + log
                + (server ? '\n' + server.describe() : '')));
        }, 45000);
        let ready = false;
        child.stdout.on('data', (d) => {
            log += d;
            if (!ready && readyPattern.test(log)) {
                ready = true;
                clearTimeout(timer);
                resolve({child, log: () => log});
            }
        });
        child.stderr.on('data', (d) => { log += d; });
        child.on('exit', (code, signal) => {
            if (!ready)
                reject(new Error('the host ended with ' + (code === null ? signal : code) + ':\n' + log
                    + (server ? '\n' + server.describe() : '')));
            else if (!child.stopping)
                console.log('     a program under test ended unasked (' + (code === null ? signal : code)
                    + '); its last lines:\n' + log.slice(-4000));
        });
    });
}

function stop(child) {
    if (child && child.exitCode === null) {
        child.stopping = true;
        if (child.stdin)
            child.stdin.end();
        child.kill('SIGTERM');
    }
}

const results = [];
const consoleErrors = [];

// The displays show what the program plays, so their cases need a sound card: a JACK server of
// the program's own. Without jackd they are skipped, unless the run asks for the sound-card tests
// (ZOZ_REQUIRE_JACK, set by the test command where jackd is installed) or runs under CI.
const displaysNeedNoCheck = !!process.env.ZOZ_REQUIRE_JACK || /^(1|true|yes)$/i.test(process.env.CI || '');
const displaysCanDraw = displaysNeedNoCheck || jackInstalled;

async function runDisplayCase(name, body, options = {}) {
    if (!displaysCanDraw) {
        if (selected(name, options.realtime))
            console.log('skip ' + name + ': no JACK server to play on (jackd is not installed)');
        return;
    }
    await runCase(name, body, options);
}

// The browser, once it runs: the pages a case opened are closed when the case ends, also when it
// failed or ran out of time, so that a page left behind (polling on, perhaps at a port the program
// has left since) cannot fail the cases after it.
let browserPages = null;


// Runs case `name`. Options: {realtime: true} for a case that measures real time, {everyPart: true}
// for a check of the run's own that belongs to each part, {ms} for a case that takes longer by
// design (one that watches for minutes; CASE_MS bounds the others).
async function runCase(name, body, options = {}) {
    const ms = options.ms || CASE_MS;
    if (only && !only.test(name))
        return;
    // Such a case would run in neither part: it fails in the part that runs its group.
    if (caseGroup && caseGroup.realtime !== undefined && !options.everyPart
        && caseGroup.realtime !== !!options.realtime) {
        results.push({name, ok: false, ms: 0});
        console.log('FAIL ' + name + ': the case ' + (options.realtime ? 'measures' : 'does not measure')
            + ' real time, but its group ' + caseGroup.file + ' says that its cases all '
            + (caseGroup.realtime ? 'do' : 'do not') + ' (module.exports.realtime)');
        return;
    }
    if (!options.everyPart && !runsCases(options.realtime))
        return;
    const started = Date.now();
    const pagesBefore = new Set(browserPages ? browserPages.pages() : []);
    const closeCasePages = async () => {
        if (browserPages)
            await Promise.all(browserPages.pages().filter((p) => !pagesBefore.has(p)).map((p) => p.close().catch(() => {})));
    };
    let timer;
    let overran = false;
    // How the case itself ended, for one that outlived its bound: the step it was held in fails
    // once its pages are closed, and its error names that step.
    let ending = 'it went on';
    const running = body();
    const ended = running.then(() => { ending = 'it ended after its bound'; },
        (e) => { ending = 'it was held in: ' + (e && e.stack || e); });
    try {
        await Promise.race([running, new Promise((_, reject) => {
            timer = setTimeout(() => {
                overran = true;
                reject(new Error('case took longer than ' + ms + ' ms'));
            }, ms);
        })]);
        results.push({name, ok: true, ms: Date.now() - started});
        console.log('ok   ' + name + ' (' + (Date.now() - started) + ' ms)');
    } catch (e) {
        results.push({name, ok: false, ms: Date.now() - started, error: e});
        console.log('FAIL ' + name + ': ' + (e && e.stack || e));
        if (overran) {
            await closeCasePages();
            await Promise.race([ended, sleep(5000)]);
            console.log('     where the case stood at its bound: ' + ending);
        }
        if (jackServers.size > 0)
            console.log('     the JACK servers meanwhile:\n' + describeJackServers(10));
    } finally {
        clearTimeout(timer);
        await closeCasePages();
    }
}

function expect(condition, what) {
    if (!condition)
        throw new Error('expected ' + what);
}

// What a display canvas shows: the pixels painted brighter than its dark background, and how many
// pixel rows hold them (a flat line, what a display shows without a signal, covers one or two).
async function paintedCanvases(frame, selector) {
    return frame.evaluate((sel) => Array.prototype.map.call(document.querySelectorAll(sel), (canvas) => {
        const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
        let painted = 0;
        const rows = new Set();
        for (let i = 0; i < data.length; i += 4) {
            if (data[i] + data[i + 1] + data[i + 2] > 200) {
                ++painted;
                rows.add(Math.floor(i / 4 / canvas.width));
            }
        }
        return {id: canvas.id || canvas.getAttribute('data-graph'), painted, rows: rows.size, height: canvas.height};
    }), selector);
}

// Every display canvas of `selector` paints a signal (many pixels over many rows) within the wait.
async function expectDisplaysDrawn(frame, selector, least) {
    let last = [];
    await until('every display canvas to draw a signal', async () => {
        last = await paintedCanvases(frame, selector);
        return last.length >= least && last.every((c) => c.painted > 200 && c.rows > c.height / 8);
    }, 20000).catch((e) => {
        throw new Error(e.message + ': ' + JSON.stringify(last));
    });
    return last;
}

// The classic frameset opened at `base` in `page`, as a person opens it: its menu frame loaded with the links, which
// carry the session id. Resolves with the menu and page frames and the session.
async function classicFrameset(page, base) {
    await page.goto(base + '/ov', {waitUntil: 'load'});
    const left = await until('the menu frame', async () => page.frame({name: 'left'}));
    await left.waitForLoadState('load');
    await left.waitForSelector('a[href^="../left/"]', {timeout: 10000});
    const session = (await left.getAttribute('a[href^="../left/"]', 'href')).split('?')[1];
    return {left, right: page.frame({name: 'right'}), session};
}

// Which viewer (0 to 30) a page is: the one whose own entry `prefix + (first + viewer)` the page
// holds (each viewer sees only its own log-in entries); -1 when none.
// A classic settings page as a person meets it: its widget model loaded and its library started
// on the window's load (password entries typed unseen, greyed entries locked, rows polled). On a
// loaded machine the load comes well after the model.
async function classicPageStarted(frame) {
    await frame.waitForFunction(() => typeof WIDGET !== 'undefined' && Object.keys(WIDGET).length > 100 &&
        typeof zeltra !== 'undefined' && zeltra.ids.length > 0, null, {timeout: 20000});
}

// A classic page's changes answered by the program: nothing waits to be sent and no request is
// under way (the page sends one at a time, the changes queued meanwhile with the next).
async function classicSent(frame, what = 'the classic page\'s changes at the program') {
    await until(what, async () => frame.evaluate(() => !zeltra.busy && Object.keys(zeltra.pending).length === 0));
}

// The requests for rows ("/update...", over the page's channel or plain) each watched page sent.
const updatesSent = new WeakMap();

// Until `count` more of a watched page's requests for its rows have been answered and the answers
// drawn: the page sends one request at a time, the next only once it has taken the answer to the
// one before, so `count + 1` requests are sent from now on.
async function pageUpdates(page, count, what) {
    const from = updatesSent.get(page);
    if (from === undefined)
        throw new Error('pageUpdates needs a page given to watch() before it loaded');
    await until(what, async () => updatesSent.get(page) >= from + count + 1);
}

// An application page's change, made before the call, answered by the program and its rows read
// back: each request carries the changes made before it, and the second request from now on goes
// only once the one that carried the change has been answered.
async function appSent(page, what = 'the page\'s change at the program') {
    await pageUpdates(page, 1, what);
}

function ownViewer(frame, prefix, first) {
    return frame.evaluate(([p, f]) => {
        for (let g = 0; g < 31; ++g)
            if (document.getElementById(p + (f + g)))
                return g;
        return -1;
    }, [prefix, first]);
}

// What stands between a person and an element's text, or null when they see it: its box must lie
// in the page's viewport, nothing may cover the middle of its first line (a scrolled-away part of
// a list box, a sticky bar), and its text must paint the pixels there (a screenshot of its box
// changes when the text is made transparent). `page` is the browser page, `element` may lie in one
// of its frames.
async function unseen(page, element) {
    // What the person sees is the page as painted: on a loaded machine an element just placed may
    // not be painted yet, and its screenshot with and without its text would then be alike. Its
    // box, what covers it and its paint are read once two frames are drawn from now (at most a
    // second: a page out of sight draws none).
    await element.evaluate(() => new Promise((done) => {
        requestAnimationFrame(() => requestAnimationFrame(done));
        setTimeout(done, 1000);
    }));
    const box = await element.boundingBox();
    if (!box && !(await element.evaluate((e) => e.isConnected)))
        return REPLACED;
    const viewport = page.viewportSize();
    if (!box || box.y < 0 || box.x < 0 || box.y + box.height > viewport.height || box.x + box.width > viewport.width)
        return 'not within the viewport: ' + JSON.stringify(box);
    const onTop = await element.evaluate((e) => {
        // The middle of its first line box: a text that wraps leaves the middle of its whole box blank.
        const r = e.getClientRects()[0] || e.getBoundingClientRect();
        const hit = e.ownerDocument.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return hit === e || e.contains(hit);
    });
    const clip = {x: box.x, y: box.y, width: box.width, height: box.height};
    const painted = await page.screenshot({clip});
    const colour = await element.evaluate((e) => {
        const before = e.style.color;
        e.style.color = 'transparent';
        return before;
    });
    const blank = await page.screenshot({clip});
    const stayed = await element.evaluate((e, before) => {
        e.style.color = before;
        return e.isConnected;
    }, colour);
    // A list drawn anew meanwhile painted its text in an element of its own: the check told nothing.
    if (!stayed)
        return REPLACED;
    // So did a list that placed a new entry above it meanwhile (a message that a loaded machine
    // brings, such as the output buffer's): the pixels and the point looked at were another entry's.
    const now = await element.boundingBox();
    if (!now || now.x !== box.x || now.y !== box.y || now.width !== box.width || now.height !== box.height)
        return MOVED + ': ' + JSON.stringify(box) + ', then ' + JSON.stringify(now);
    if (!onTop)
        return 'covered at its middle';
    return painted.equals(blank) ? 'its text paints nothing' : null;
}
const REPLACED = 'drawn anew by the page while it was looked at';
const MOVED = 'moved by the page while it was looked at';

// The entries of a message list as the page shows them, top to bottom: their texts and handles.
// Both come from one query of the list: a list that gains an entry between two queries (a message
// that a loaded machine brings) would pair a text with another entry's handle, or with none.
async function shownMessages(frame, selector) {
    const list = await frame.evaluateHandle((sel) => Array.from(document.querySelectorAll(sel)), selector);
    const placed = await list.evaluate((es) => es.map((e) => ({text: e.textContent.trim(),
        top: e.getBoundingClientRect().top})));
    const handles = await list.getProperties();
    await list.dispose();
    return placed.map((p, i) => Object.assign(p, {handle: handles.get(String(i)).asElement()}))
        .sort((a, b) => a.top - b.top);
}

// A message list as it opens, newest first: the refusals of one setting, `count` of them up to
// `last`, counted on one entry that reads as the newest of them; the `other` message still listed;
// the newest entry (at the top) and the refusals' entry painted where the person sees them, with no
// scrolling. Returns the refusals' entry. `reread` gives the entries anew, for a list that the page
// drew anew while its entries were looked at (a message that keeps coming, on a busy machine).
async function expectFoldedNewestInSight(page, entries, options) {
    const {last, count, other, where, reread, attempt = 1} = options;
    const texts = entries.map((e) => e.text);
    expect(entries.length > 0 && entries.length < 20, where + ': a short list, got ' + entries.length + ':\n'
        + texts.join('\n'));
    const stamps = texts.map((t) => (t.match(/^(\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d) /) || [])[1]);
    for (let i = 1; i < stamps.length; ++i)
        expect(stamps[i - 1] >= stamps[i], where + ': newest first, "' + texts[i - 1] + '" above the later "'
            + texts[i] + '"');
    const folded = entries.filter((e) => / not taken/.test(e.text) && e.text.includes('"' + last + '"'));
    expect(folded.length === 1 && !texts.some((t) => / not taken/.test(t) && /"99001"/.test(t)),
        where + ': the refusals on one entry, as the newest of them:\n' + texts.join('\n'));
    expect(folded[0].text.includes(count + ' times'), where + ': "' + count + ' times" shown, got "' + folded[0].text
        + '"');
    expect(texts.some((t) => t.includes(other)), where + ': the other message still listed:\n' + texts.join('\n'));
    const newestProblem = await unseen(page, entries[0].handle);
    const problem = await unseen(page, folded[0].handle);
    const lookedAgain = (p) => p === REPLACED || (p !== null && p.startsWith(MOVED));
    if ((lookedAgain(newestProblem) || lookedAgain(problem)) && reread && attempt < 3)
        return expectFoldedNewestInSight(page, await reread(), Object.assign({}, options, {attempt: attempt + 1}));
    expect(newestProblem === null, where + ': the newest message "' + texts[0] + '" seen as the page opens: '
        + newestProblem);
    expect(problem === null, where + ': "' + folded[0].text + '" seen as the page opens: ' + problem);
    return folded[0];
}

// True while a process listens on UDP port `port` of this machine.
function udpListening(port) {
    const {execFileSync} = require('child_process');
    const out = execFileSync('ss', ['-H', '-uln', 'sport = :' + port], {encoding: 'utf8'});
    return out.trim().length > 0;
}

// The menu chain that leads to a page of the classic interface, outermost first.
function classicChain(layout, target) {
    const chain = [];
    for (let i = layout.pages.indexOf(target), depth = target.depth; i >= 0; --i) {
        if (layout.pages[i].depth === depth) {
            chain.unshift(layout.pages[i]);
            --depth;
        }
        if (depth < 1)
            break;
    }
    return chain;
}

async function main() {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zoz-browser-'));
    const port = await freePort();
    const streamPort = await freePort();
    // A password no page or script could carry by chance, so that finding it anywhere means a leak.
    const password = 'pw-Zq81xK';
    const passwordDigest = crypto.createHash('sha256').update('admin%^~' + password + '+4@@', 'latin1').digest('hex');
    // The two programs of the opening cases share a JACK server.
    const jackServer = jackInstalled ? await new JackServer(folder).start() : null;
    // Every loopback address may reach it, so that crowds of addresses can be sent at it.
    const host = await startHost({folder: path.join(folder, 'protected'), port, streamPort,
        protect: 'admin:' + password, whitelist: '127.0.0.0/8', hostNames: 'decoder.station', jackServer});
    operators[port] = {user: 'admin', password};
    const classicPort = await freePort();
    const classicStreamPort = await freePort();
    const classicHost = await startHost({folder: path.join(folder, 'open'), port: classicPort,
        streamPort: classicStreamPort, jackServer});
    let sender = null;
    let classicSender = null;

    const browser = await playwright.chromium.launchPersistentContext(path.join(folder, 'profile'), {
        executablePath: CHROMIUM,
        headless: false, // the headless mode comes from the arguments below
        args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
            '--disable-background-networking', '--disable-component-update', '--disable-sync',
            // Names as on a station network: the decoder's and a foreign page's, both on this machine. Over plain
            // HTTP to such a name the browser sends no Sec-Fetch-* headers.
            '--host-resolver-rules=MAP decoder.station 127.0.0.1, MAP attacker.example 127.0.0.1'],
        viewport: {width: 1280, height: 860},
    });
    browserPages = browser;
    const watch = (page) => {
        page.on('console', (m) => {
            if (m.type() === 'error')
                consoleErrors.push(page.url() + ': ' + m.text());
        });
        page.on('pageerror', (e) => consoleErrors.push(page.url() + ': ' + e.message));
        updatesSent.set(page, 0);
        const count = () => updatesSent.set(page, updatesSent.get(page) + 1);
        page.on('websocket', (ws) => ws.on('framesent', (f) => {
            if (String(f.payload).startsWith('/update'))
                count();
        }));
        page.on('request', (r) => {
            if (new URL(r.url()).pathname.includes('/update'))
                count();
        });
    };
    const page = browser.pages()[0] || await browser.newPage();
    watch(page);
    // Everything the program sent the protected session: every reply body and WebSocket frame.
    const received = [];
    page.on('response', async (r) => {
        try {
            received.push((await r.body()).toString('latin1'));
        } catch (e) {
            // A reply whose body the browser no longer holds (a redirect, a page left meanwhile).
        }
    });
    page.on('websocket', (ws) => ws.on('framereceived', (f) => received.push(String(f.payload))));
    const base = 'http://127.0.0.1:' + port;

    const layoutReply = await get(port, '/layout.json');
    const layout = JSON.parse(zlib.gunzipSync(layoutReply.body).toString('utf8'));
    const delayId = layout.dashboard.cards[0].rows[1];
    const psId = layout.dashboard.cards[1].rows[1];
    const pageOf = (id) => layout.pages.find((p) => p.sections.some((s) => s.rows.includes(id)));
    const FM_WAVE = 10252; // the FM output's first wave display
    const PORT_COUNT = 8431; // the count of stream input ports

    // A program of its own whose settings are changed at once, so that its own save is due before its case near the
    // end of the run reads the file: the program saves on its own a while after the last change. Started only where
    // that case runs.
    const SAVES_CASE = 'the output delay and the station name changed while the program runs reach the settings file';
    const savesReady = !selected(SAVES_CASE, false) ? null : (async () => {
        const savesPort = await freePort();
        const saves = await startHost({folder: path.join(folder, 'saves'), port: savesPort,
            streamPort: await freePort()});
        const changed = {};
        for (const [id, value] of [[delayId, '1.25'], [psId, 'SAVEDFM']]) {
            const reply = await json(savesPort, {[id]: {new_value: value}});
            changed[id] = reply && reply[id] ? reply[id].value : null;
        }
        return {saves, changed, at: Date.now()};
    })();
    savesReady?.catch(() => {}); // a failure is met where its case waits for it

    try {
        await runCase('embedded files are gzip members and built-in files with their types', async () => {
            const members = [['/', 'text/html; charset=UTF-8'], ['/modern/', 'text/html; charset=UTF-8'],
                ['/css/styles.css', 'text/css'], ['/js/dynamic-min.js', 'application/javascript; charset=UTF-8'],
                ['/js/objectsloader-min.js', 'application/javascript; charset=UTF-8'],
                ['/layout.json', 'application/json'], ['/images/logo.svg', 'image/svg+xml'],
                ['/favicon.ico', 'image/x-icon'], ['/stream', 'text/html; charset=UTF-8']];
            for (const [p, type] of members) {
                const reply = await get(port, p);
                expect(reply.status === 200 && reply.headers['content-type'] === type, p + ' served as ' + type);
                expect(reply.headers['content-encoding'] === 'gzip', p + ' compressed');
                expect(zlib.gunzipSync(reply.body).length > 0, p + ' a valid gzip member');
            }
            const builtins = [['/image/web__s.gif', 'image/gif', 43], ['/image/zivuzod.png', 'image/png'],
                ['/image/jquery-1.8.3.min.js', 'application/javascript; charset=UTF-8'],
                ['/image/zeltra.js', 'application/javascript; charset=UTF-8'],
                ['/files/AboutZozuzoriDecoder.html', 'text/html; charset=UTF-8'],
                ['/files/white.html', 'text/html; charset=UTF-8']];
            for (const [p, type, size] of builtins) {
                const reply = await get(port, p);
                expect(reply.status === 200 && reply.headers['content-type'] === type, p + ' served as ' + type);
                expect(size === undefined || reply.body.length === size, p + ' of ' + size + ' bytes');
            }
            const png = (await get(port, '/image/web__widget_on_R.png')).body;
            expect(png.slice(1, 4).toString() === 'PNG', 'a PNG image');
            const about = (await get(port, '/files/AboutZozuzoriDecoder.html')).body.toString();
            for (const library of ['Crypto++', 'libsodium', 'PortAudio', 'Boost', 'FFTW', 'Vue.js', 'jQuery'])
                expect(about.includes(library), 'the about page to name ' + library);
        });

        await runCase('a wrong password is refused', async () => {
            await page.goto(base + '/', {waitUntil: 'load'});
            await page.waitForSelector('#zoz-login', {timeout: 10000});
            // Before the log-in the stream state is not the viewer's to see, and the page says so.
            await page.waitForFunction(() => document.getElementById('zoz-stream-state').textContent.includes('Log in'),
                null, {timeout: 10000});
            await page.fill('#zoz-user', 'admin');
            await page.fill('#zoz-password', 'wrong');
            await page.click('#zoz-login-button');
            await page.waitForSelector('#zoz-login-failed', {timeout: 10000});
            expect(await page.$('#zoz-logged-in') === null, 'no log-in');
            await page.screenshot({path: path.join(out, 'login-refused.png')});
        });

        await runCase('log in with protection on', async () => {
            await page.fill('#zoz-user', 'admin');
            await page.fill('#zoz-password', password);
            await page.click('#zoz-login-button');
            await page.waitForSelector('#zoz-logged-in', {timeout: 10000});
            expect((await page.textContent('#zoz-logged-in')).trim() === 'admin', 'logged in as admin');
            await page.waitForSelector('#zoz-login', {state: 'detached', timeout: 10000});
            await page.screenshot({path: path.join(out, 'logged-in.png')});
        });

        await runCase('the stream state and the counters follow a live stream', async () => {
            expect(!(await page.textContent('#zoz-stream-state')).includes('Receiving'), 'no stream at first');
            sender = spawn(senderProgram, ['--port', String(streamPort), '--seconds', '0', '--varied'],
                {stdio: 'ignore'});
            await page.waitForFunction(() => document.getElementById('zoz-stream-state').textContent.includes('Receiving'),
                null, {timeout: 15000});
            const received = async () => parseInt(await page.textContent('[data-counter="received"] b'), 10);
            const first = await until('received periods', async () => (await received()) > 0 && await received());
            await until('the counter to grow', async () => (await received()) > first);
            await page.screenshot({path: path.join(out, 'status.png')});
        });

        await runCase('the output delay changes from a settings page and reaches the rows and the settings file', async () => {
            const target = pageOf(delayId);
            await page.click('[data-page="' + target.id + '"]');
            await page.waitForSelector('#f' + delayId, {timeout: 10000});
            await page.fill('#f' + delayId, '1.25');
            await page.press('#f' + delayId, 'Enter');
            await page.waitForFunction((id) => {
                const v = document.querySelector('[data-value="' + id + '"]');
                return v && v.textContent.includes('1.250');
            }, delayId, {timeout: 10000});
            const reply = await json(port, {[delayId]: {}});
            expect(Math.abs(parseFloat(reply[delayId].value) - 1.25) < 1e-4, 'the delay row at 1.25: ' +
                JSON.stringify(reply));
            await page.screenshot({path: path.join(out, 'settings.png')});
        });

        await runCase('the RDS station name changes and reaches the rows', async () => {
            const target = pageOf(psId);
            await page.click('[data-page="' + target.id + '"]');
            await page.waitForSelector('#f' + psId, {timeout: 10000});
            await page.fill('#f' + psId, 'TESTFM');
            await page.press('#f' + psId, 'Enter');
            await until('the PS row', async () => (await json(port, {[psId]: {}}))[psId].value === 'TESTFM');
            await page.screenshot({path: path.join(out, 'rds.png')});
        });

        await runDisplayCase('every display of the FM output page draws the live stream', async () => {
            const target = pageOf(FM_WAVE);
            await page.click('[data-page="' + target.id + '"]');
            await page.waitForSelector('canvas.zoz-graph', {timeout: 10000});
            const shown = await expectDisplaysDrawn(page, 'canvas.zoz-graph', 4);
            expect(shown.length === 4, 'four displays, got ' + JSON.stringify(shown));
            await page.screenshot({path: path.join(out, 'displays.png')});
        });

        await runCase('a second stream port is added, numbered and listens', async () => {
            const target = pageOf(PORT_COUNT);
            await page.click('[data-page="' + target.id + '"]');
            await page.waitForSelector('#f' + PORT_COUNT + '-add', {timeout: 10000});
            expect(await page.textContent('[data-value="' + PORT_COUNT + '"]') === '1 of 8', 'one port of eight');
            expect(await page.$('[data-entry="0"]') !== null, 'the first port numbered');
            expect(await page.$('[data-entry="1"]') === null, 'no second port yet');
            await page.click('#f' + PORT_COUNT + '-add');
            await page.waitForSelector('[data-entry="1"]', {timeout: 10000});
            const heading = (await page.textContent('[data-entry="1"] .card-header')).trim();
            expect(heading === 'Port 2', 'the new block headed "Port 2", got ' + heading);
            // The new port takes a number of its own, the next free one up: it listens at once,
            // beside the first.
            const second = target.sections.find((s) => s.entry === 1).rows[0];
            const secondPort = parseInt(await until('the new port\'s number', async () =>
                page.inputValue('#f' + second).catch(() => '')), 10);
            expect(secondPort > streamPort, 'the new port above the first (' + streamPort + '), got ' + secondPort);
            await until('the second port to listen', async () => udpListening(secondPort));
            expect(udpListening(streamPort), 'the first port still listening');
            expect((await json(port, {[PORT_COUNT]: {}}))[PORT_COUNT].value === '2', 'the count at 2');
            await page.screenshot({path: path.join(out, 'ports.png')});
        });

        await runCase('the stream loss shows at a glance', async () => {
            stop(sender);
            await page.click('.zoz-entry');
            await page.waitForFunction(() => document.getElementById('zoz-stream-state').textContent.includes('lost'),
                null, {timeout: 15000});
            await page.screenshot({path: path.join(out, 'stream-lost.png')});
        });

        await runCase('every page\'s labels are whole: no placeholder left in, no choice cut short', async () => {
            const problems = [];
            for (const p of layout.pages.filter((q) => q.depth > 0 && q.menu !== false)) {
                await page.click('[data-page="' + p.id + '"]');
                await page.waitForFunction((label) => document.querySelector('.zoz-title') &&
                    document.querySelector('.zoz-title').textContent === label, p.label, {timeout: 10000});
                await sleep(300);
                problems.push(...await page.evaluate((pageLabel) => {
                    const found = [];
                    const texts = Array.prototype.map.call(document.querySelectorAll('.zoz-label, .card-header'),
                        (e) => e.textContent.trim());
                    texts.filter((t) => /[{}]/.test(t)).forEach((t) => found.push(pageLabel + ': label "' + t + '"'));
                    // A choice shows its whole text: the chosen option fits the list's box.
                    const ctx = document.createElement('canvas').getContext('2d');
                    document.querySelectorAll('.zoz-main select').forEach((select) => {
                        const option = select.options[select.selectedIndex];
                        if (!option || !select.offsetWidth)
                            return;
                        const style = getComputedStyle(select);
                        ctx.font = style.fontSize + ' ' + style.fontFamily;
                        const needed = ctx.measureText(option.text).width + parseFloat(style.paddingLeft) +
                            parseFloat(style.paddingRight);
                        if (needed > select.clientWidth + 1)
                            found.push(pageLabel + ': choice "' + option.text + '" cut (' + Math.round(needed) +
                                ' px in ' + select.clientWidth + ')');
                    });
                    return found;
                }, p.label));
            }
            expect(problems.length === 0, 'whole labels, got:\n' + problems.join('\n'));
        });

        await runCase('an administrator adds a third account with protection on and its user logs in', async () => {
            const APPLY = 13165, ACCOUNTS = 13548, NAME_2 = 13172, PASSWORD_2 = 13067, AGAIN_2 = 13077;
            const TYPED_NAME = 13573, TYPED_PASSWORD = 13623;
            const target = pageOf(APPLY);
            await page.click('[data-page="' + target.id + '"]');
            await page.waitForSelector('#f' + ACCOUNTS + '-add', {timeout: 10000});
            expect(await page.textContent('[data-value="' + ACCOUNTS + '"]') === '2 of 10', 'two accounts of ten');
            await page.click('#f' + ACCOUNTS + '-add');
            await page.waitForSelector('[data-entry="2"]', {timeout: 10000});
            expect((await page.textContent('[data-entry="2"] .card-header')).trim() === 'Account 3', 'headed Account 3');
            await page.fill('#f' + NAME_2, 'night-shift');
            await page.press('#f' + NAME_2, 'Enter');
            await appSent(page, 'the name at the program, before the passwords salted with it');
            for (const id of [PASSWORD_2, AGAIN_2]) {
                await page.fill('#f' + id, 'ns-pw-3');
                await page.press('#f' + id, 'Enter');
            }
            await appSent(page, 'the passwords at the program');
            // Applied without the operator's own entries: refused, and the reason stands beside the
            // button, where the operator looks, not in the list at the foot of the page.
            await page.click('#f' + APPLY);
            const note = '[data-note="' + APPLY + '"]';
            await page.waitForSelector(note, {timeout: 10000});
            expect((await page.textContent(note)).includes('not applied'), 'the reason beside the button');
            const button = await page.locator('#f' + APPLY).boundingBox();
            const reason = await page.locator(note).first().boundingBox();
            const viewport = page.viewportSize();
            expect(reason.y >= 0 && reason.y + reason.height <= viewport.height, 'the reason within the viewport: ' +
                JSON.stringify(reason));
            expect(reason.y >= button.y && reason.y - (button.y + button.height) < 80, 'the reason right below the button: ' +
                JSON.stringify({button, reason}));
            await page.screenshot({path: path.join(out, 'accounts-refused.png')});
            // With the operator's own user name and password the apply goes through.
            const viewer = await ownViewer(page, 'f', TYPED_NAME);
            expect(viewer >= 0, 'the operator\'s own entries beside the apply');
            await page.fill('#f' + (TYPED_NAME + viewer), 'admin');
            await page.press('#f' + (TYPED_NAME + viewer), 'Enter');
            await appSent(page, 'the name at the program, before the password salted with it');
            await page.fill('#f' + (TYPED_PASSWORD + viewer), password);
            await page.press('#f' + (TYPED_PASSWORD + viewer), 'Enter');
            await appSent(page, 'the password at the program');
            await page.click('#f' + APPLY);
            const USER_NAME_2 = 7956 + 2; // the committed user name of account 3
            await until('the third account in force', async () => {
                const reply = await json(port, {[USER_NAME_2]: {}});
                return reply[USER_NAME_2] && reply[USER_NAME_2].value === 'night-shift';
            }, 10000);
            await page.screenshot({path: path.join(out, 'accounts-added.png')});
            // The new account logs in, in a browser page of its own.
            const other = await browser.newPage();
            watch(other);
            await other.goto(base + '/', {waitUntil: 'load'});
            await other.waitForSelector('#zoz-login', {timeout: 10000});
            await other.fill('#zoz-user', 'night-shift');
            await other.fill('#zoz-password', 'ns-pw-3');
            await other.click('#zoz-login-button');
            await other.waitForSelector('#zoz-logged-in', {timeout: 10000});
            expect((await other.textContent('#zoz-logged-in')).trim() === 'night-shift', 'logged in as night-shift');
            await other.close();
        });

        await runCase('log out', async () => {
            await page.click('#zoz-logout');
            await page.waitForSelector('#zoz-login', {timeout: 10000});
            expect(await page.$('#zoz-logged-in') === null, 'nobody logged in');
            await page.screenshot({path: path.join(out, 'logged-out.png')});
        });

        await runCase('a log-in gives the page a fresh session id: the page goes on, the id of before gives no rights '
            + 'from any address', async () => {
            // The decoder reached by its name, as on a station network.
            const station = 'http://decoder.station:' + port;
            const ACCOUNT_PAGE = 13564, TYPED_NAME = 13573, TYPED_PASSWORD = 13623, LOG_IN = 13673;
            const LOGGED_IN_AS = 13723;
            const ps = async () => (await json(port, {[psId]: {}}))[psId].value;

            // The application: the id of its page load, the log-in, then a change made with the new id.
            const app = await browser.newPage();
            watch(app);
            const notices = [];
            const sent = [];
            app.on('websocket', (ws) => {
                ws.on('framereceived', (f) => {
                    if (typeof f.payload === 'string' && f.payload.startsWith('X-Zozuzori-Session: '))
                        notices.push(f.payload.slice(20));
                });
                ws.on('framesent', (f) => sent.push(String(f.payload)));
            });
            await app.goto(station + '/', {waitUntil: 'load'});
            await app.waitForSelector('#zoz-login', {timeout: 10000});
            const appBefore = String(await app.evaluate(() => GUI_INDEX));
            await app.fill('#zoz-user', 'admin');
            await app.fill('#zoz-password', password);
            await app.click('#zoz-login-button');
            await app.waitForSelector('#zoz-logged-in', {timeout: 10000});
            const appFresh = await until('the fresh id named to the page', async () => notices[0]);
            expect(/^\d+$/.test(appFresh) && appFresh !== appBefore, 'a fresh id, got ' + appFresh + ' after ' + appBefore);
            await until('the page asking with the fresh id', async () => sent.some((p) => p.startsWith('/update' + appFresh + '/')));
            await app.click('[data-page="' + pageOf(psId).id + '"]');
            await app.waitForSelector('#f' + psId, {timeout: 10000});
            await app.fill('#f' + psId, 'FRESHID');
            await app.press('#f' + psId, 'Enter');
            await until('the change made after the log-in', async () => (await ps()) === 'FRESHID');
            expect(!sent.some((p, i) => i > sent.findIndex((q) => q.startsWith('/update' + appFresh + '/'))
                && p.startsWith('/update' + appBefore + '/')), 'no request with the old id once the new one is in use');
            await app.screenshot({path: path.join(out, 'fresh-session.png')});

            // The classic pages: the Account page's log-in, then the menu and a settings page with the new id.
            const classic = await browser.newPage();
            watch(classic);
            await classic.goto(station + '/ov', {waitUntil: 'load'});
            const left = await until('the menu frame', async () => classic.frame({name: 'left'}));
            await left.waitForLoadState('load');
            const account = 'a[href^="../left/' + ACCOUNT_PAGE + '?"]';
            await left.waitForSelector(account, {timeout: 10000});
            await left.click(account);
            const right = classic.frame({name: 'right'});
            await until('the Account page', async () => right.url().includes('/right/' + ACCOUNT_PAGE + ','));
            await classicPageStarted(right);
            const classicBefore = right.url().split('?')[1];
            const viewer = await ownViewer(right, 'string_', TYPED_NAME);
            expect(viewer >= 0, 'the log-in entries on the Account page');
            await right.fill('#string_' + (TYPED_NAME + viewer), 'admin');
            await right.dispatchEvent('#string_' + (TYPED_NAME + viewer), 'change');
            await classicSent(right, 'the name at the program, before the password salted with it');
            await right.fill('#string_' + (TYPED_PASSWORD + viewer), password);
            await right.dispatchEvent('#string_' + (TYPED_PASSWORD + viewer), 'change');
            await classicSent(right, 'the password at the program');
            await right.click('#button_' + (LOG_IN + viewer) + '_M', {force: true});
            // The page loads anew at its fresh id: as long as a classic page's start on a loaded machine.
            await right.waitForFunction((id) => document.getElementById(id) && document.getElementById(id).textContent === 'admin',
                'string_' + (LOGGED_IN_AS + viewer), {timeout: 20000});
            const classicFresh = right.url().split('?')[1];
            expect(/^\d+$/.test(classicFresh) && classicFresh !== classicBefore && classicFresh !== appFresh,
                'the page at a fresh id, got ' + classicFresh + ' after ' + classicBefore);
            // The menu drawn anew with it leads to the RDS page, where a change goes through.
            const chain = classicChain(layout, pageOf(psId));
            await left.waitForSelector('a[href="../left/' + chain[0].id + '?' + classicFresh + '"]', {timeout: 10000});
            for (const step of chain) {
                const entry = 'a[href="../left/' + step.id + '?' + classicFresh + '"]';
                await left.waitForSelector(entry, {timeout: 10000});
                await left.click(entry);
                await left.waitForLoadState('load');
            }
            await until('the RDS page', async () => right.url().includes('/right/' + pageOf(psId).id + ','));
            expect(right.url().endsWith('?' + classicFresh), 'the settings page at the fresh id: ' + right.url());
            // A change typed before the page's script has started goes nowhere (seen on two busy processors).
            await classicPageStarted(right);
            await right.waitForSelector('#string_' + psId, {timeout: 10000});
            await right.fill('#string_' + psId, 'CLASSIC2');
            await right.dispatchEvent('#string_' + psId, 'change');
            await until('the change made after the classic log-in', async () => (await ps()) === 'CLASSIC2');
            await classic.screenshot({path: path.join(out, 'classic-fresh-session.png')});
            await app.close();
            await classic.close();

            // Whoever holds an id of before the log-ins, on the operator's address or any other of the
            // station network, reaching the decoder by its name, can neither read a setting nor change one.
            const steal = '/json{ID}/' + encodeURIComponent(JSON.stringify({[psId]: {new_value: 'STOLEN'}}));
            for (const old of [appBefore, classicBefore]) {
                for (const from of ['127.0.0.1', '127.0.0.2', '127.44.0.9', '127.200.1.1', '127.255.255.254']) {
                    const headers = {Host: 'decoder.station:' + port};
                    const change = await getFrom(port, steal.replace('{ID}', old), from, headers);
                    expect(change && change.status === 409, 'the old id ' + old + ' refused from ' + from + ', got '
                        + (change && change.status));
                    const page = await getFrom(port, '/right/' + pageOf(psId).id + ',1000?' + old, from, headers);
                    expect(page && page.status === 409, 'no settings page for the old id from ' + from);
                }
            }
            expect(await ps() === 'CLASSIC2', 'nothing changed by the old ids');
        });

        await runCase('unknown ids sent from the operator\'s own address cost the operator\'s page nothing: it keeps its '
            + 'session and its updates', async () => {
            const app = await browser.newPage();
            watch(app);
            // What the page's requests got: the status word ahead of each WebSocket reply, or the HTTP status.
            const answers = [];
            app.on('websocket', (ws) => ws.on('framereceived', (f) => {
                if (typeof f.payload !== 'string' && f.payload.length >= 2)
                    answers.push(f.payload.readUInt16BE(0));
            }));
            app.on('response', (r) => {
                if (r.url().includes('/update'))
                    answers.push(r.status() === 200 ? 0 : r.status());
            });
            try {
                await app.goto(base + '/', {waitUntil: 'load'});
                await app.waitForSelector('#zoz-login', {timeout: 10000});
                const own = String(await app.evaluate(() => GUI_INDEX));
                await app.evaluate(() => { window.loadedOnce = true; });
                await until('the page\'s first answers', async () => answers.length >= 2, 10000);
                const before = answers.length;
                // Three clients of the same address ask with an id the program does not know, one
                // after the other, for at least a second and a half and until the page has made three
                // requests meanwhile (a busy machine polls slower): the address is braked all the while.
                const stale = own === '12345' ? '12346' : '12345';
                let refused = 0;
                const end = Date.now() + 1500;
                const latest = Date.now() + 15000;
                await Promise.all([0, 1, 2].map(async () => {
                    while ((Date.now() < end || answers.length - before < 3) && Date.now() < latest) {
                        const reply = await getFrom(port, '/json' + stale + '/2', '127.0.0.1');
                        if (reply && reply.status === 409)
                            ++refused;
                    }
                }));
                const polled = answers.length;
                await until('one more poll of the page', async () => answers.length > polled, 10000);
                const during = answers.slice(before);
                expect(refused >= 10, 'the unknown id refused, ' + refused + ' times');
                expect(during.length >= 3 && during.every((a) => a === 0), 'the page answered all the while, got '
                    + JSON.stringify(during));
                expect(await app.evaluate(() => window.loadedOnce === true && String(GUI_INDEX)) === own,
                    'the page neither reloaded nor given another session');
            } finally {
                await app.close();
            }
        });

        await runCase('no reply, frame or log line carries the password or its digest', async () => {
            expect(received.length > 10, 'the session\'s replies recorded, got ' + received.length);
            const logFolder = path.join(folder, 'protected', 'zozuzori-decoder.log');
            const logs = [host.log()].concat(fs.existsSync(logFolder)
                ? fs.readdirSync(logFolder).map((f) => fs.readFileSync(path.join(logFolder, f), 'latin1')) : []);
            for (const text of received.concat(logs)) {
                expect(!text.includes(password), 'no password in: ' + text.slice(0, 200));
                expect(!text.includes(passwordDigest), 'no digest in: ' + text.slice(0, 200));
            }
        });

        await runCase('a phone-sized screen shows the stream state and the menu', async () => {
            const phone = await browser.newPage();
            watch(phone);
            await phone.setViewportSize({width: 390, height: 780});
            await phone.goto(base + '/', {waitUntil: 'load'});
            await phone.waitForSelector('#zoz-stream-state', {timeout: 10000});
            expect(await phone.isVisible('#zoz-stream-state'), 'the stream state visible');
            expect(!(await phone.isVisible('.zoz-menu')) || (await phone.$('.zoz-menu.open')) === null,
                'the menu folded away');
            await phone.click('.navbar-toggler');
            await phone.waitForSelector('.zoz-menu.open', {timeout: 5000});
            await phone.screenshot({path: path.join(out, 'phone.png')});
            await phone.close();
        });

        await runCase('the classic frameset, menu and settings page load and change a value', async () => {
            const classic = await browser.newPage();
            watch(classic);
            const classicBase = 'http://127.0.0.1:' + classicPort;
            await classic.goto(classicBase + '/ov', {waitUntil: 'load'});
            const left = await until('the menu frame', async () => classic.frame({name: 'left'}));
            await left.waitForLoadState('load');
            await left.waitForSelector('a[href^="../left/"]', {timeout: 10000});
            // The log files are linked below the pages.
            const logs = await left.getAttribute('#log-files', 'href');
            const logList = await get(classicPort, logs);
            expect(logList.status === 200 && logList.body.toString().includes('Zozuzori log files'),
                'the log file list behind ' + logs);
            // A log opened from the list shows its newest lines, not its first: in a short window
            // the log runs far beyond the screen, and the last line is what a person sees.
            const logPage = await browser.newPage();
            try {
                await logPage.setViewportSize({width: 1000, height: 100});
                await logPage.goto(classicBase + logs, {waitUntil: 'load'});
                await Promise.all([logPage.waitForNavigation({waitUntil: 'load'}), logPage.click('a >> nth=0')]);
                const height = await logPage.evaluate(() =>
                    [document.documentElement.scrollHeight, window.innerHeight]);
                expect(height[0] > 2 * height[1], 'a log longer than two windows, got ' + height);
                const lines = await logPage.$$('font');
                const last = await unseen(logPage, lines[lines.length - 1]);
                expect(last === null, 'the last log line seen: ' + last);
                expect(await unseen(logPage, lines[0]) !== null, 'the first log line scrolled away');
                await logPage.screenshot({path: path.join(out, 'log-newest.png')});
            } finally {
                await logPage.close();
            }
            // Down the menu to the page: each entry opens the next level of the tree.
            const rds = pageOf(psId);
            const chain = [];
            for (let i = layout.pages.indexOf(rds), depth = rds.depth; i >= 0; --i) {
                if (layout.pages[i].depth === depth) {
                    chain.unshift(layout.pages[i]);
                    --depth;
                }
                if (depth < 1)
                    break;
            }
            for (const step of chain) {
                const entry = 'a[href^="../left/' + step.id + '?"]';
                await left.waitForSelector(entry, {timeout: 10000});
                await left.click(entry);
                await left.waitForLoadState('load');
            }
            const right = classic.frame({name: 'right'});
            await until('the settings page', async () => right.url().includes('/right/' + rds.id + ','));
            await right.waitForSelector('.oldstyle', {state: 'attached', timeout: 10000});
            await classicPageStarted(right);
            const field = '#string_' + psId;
            await right.waitForSelector(field, {timeout: 10000});
            await right.fill(field, 'CLASSIC');
            await right.dispatchEvent(field, 'change');
            await until('the PS row from the classic page',
                async () => (await json(classicPort, {[psId]: {}}))[psId].value === 'CLASSIC');
            await classic.screenshot({path: path.join(out, 'classic.png')});
            await classic.close();
        });

        await runDisplayCase('every display of the classic FM output page draws the live stream', async () => {
            classicSender = spawn(senderProgram, ['--port', String(classicStreamPort), '--seconds', '0', '--varied'],
                {stdio: 'ignore'});
            const classic = await browser.newPage();
            watch(classic);
            await classic.goto('http://127.0.0.1:' + classicPort + '/ov', {waitUntil: 'load'});
            const left = await until('the menu frame', async () => classic.frame({name: 'left'}));
            await left.waitForLoadState('load');
            const target = pageOf(FM_WAVE);
            for (const step of classicChain(layout, target)) {
                const entry = 'a[href^="../left/' + step.id + '?"]';
                await left.waitForSelector(entry, {timeout: 10000});
                await left.click(entry);
                await left.waitForLoadState('load');
            }
            const right = classic.frame({name: 'right'});
            await until('the FM output page', async () => right.url().includes('/right/' + target.id + ','));
            await right.waitForSelector('canvas', {state: 'attached', timeout: 10000});
            const shown = await expectDisplaysDrawn(right, 'canvas', 4);
            expect(shown.length === 4, 'four displays, got ' + JSON.stringify(shown));
            // Each display under a heading that says what it shows.
            const headings = await right.$$eval('.hr-heading', (es) => es.map((e) => e.textContent.trim()));
            for (const heading of ['Output scope', 'Output spectrum', 'Sound card output'])
                expect(headings.includes(heading), 'the heading "' + heading + '", got ' + JSON.stringify(headings));
            await classic.screenshot({path: path.join(out, 'classic-displays.png')});

            // The stream widget draws the stream's recent periods and counts them, as the
            // application's status page does; the top page shows it with the messages.
            const STREAM_WIDGET = 11159;
            for (const [pageId, shot] of [[pageOf(4646).id, 'classic-stream.png'], [layout.pages[0].id, 'classic-main.png']]) {
                await right.goto('http://127.0.0.1:' + classicPort + '/right/' + pageId + ',1000?' +
                    right.url().split('?')[1], {waitUntil: 'load'});
                await right.waitForSelector('canvas[id="' + STREAM_WIDGET + '"]', {state: 'attached', timeout: 10000});
                const received = async () => parseInt(await right.$eval('canvas[id="' + STREAM_WIDGET + '"]',
                    (c) => c.getAttribute('data-received') || '0'), 10);
                await until('received periods', async () => (await received()) > 0);
                // It keeps as many periods as it has columns (about 10 s of the stream): its count
                // grows only until they are all received, which a busy machine may reach before this
                // looks. What goes on showing that it follows the stream is the picture moving on
                // with each new period (the reset packets' taller columns move left).
                const picture = () => right.$eval('canvas[id="' + STREAM_WIDGET + '"]', (c) => c.toDataURL());
                const drawn = await picture();
                await until('the picture to move on', async () => (await picture()) !== drawn);
                const [widget] = await paintedCanvases(right, 'canvas[id="' + STREAM_WIDGET + '"]');
                expect(widget.painted > 1000, 'the stream widget painted, got ' + JSON.stringify(widget));
                await classic.screenshot({path: path.join(out, shot)});
            }
            await classic.close();
        });

        await runDisplayCase('the classic RDS monitoring page counts the groups the application counts', async () => {
            const COUNTERS = 11442, FIRST_COUNTER = 11444, OVERRIDE_ON = 8470, OVERRIDE = 8471;
            // The program's own RDS encoder sends its groups once the override is on.
            // The override's choice is usable once the override is on: two requests.
            await json(classicPort, {[OVERRIDE_ON]: {new_value: '1'}});
            const set = await json(classicPort, {[OVERRIDE]: {new_value: 'Replace using different level'}});
            expect(set[OVERRIDE].value === 'Replace using different level', 'the encoder\'s RDS sent: ' +
                JSON.stringify(set));
            const classic = await browser.newPage();
            watch(classic);
            await classic.goto('http://127.0.0.1:' + classicPort + '/ov', {waitUntil: 'load'});
            const left = await until('the menu frame', async () => classic.frame({name: 'left'}));
            await left.waitForLoadState('load');
            const session = (await left.getAttribute('a[href^="../left/"]', 'href')).split('?')[1];
            const right = classic.frame({name: 'right'});
            await right.goto('http://127.0.0.1:' + classicPort + '/right/' + COUNTERS + ',1000?' + session,
                {waitUntil: 'load'});
            const counters = () => right.$$eval('[data-display]', (es) => es.map((e) => parseInt(e.textContent, 10) || 0));
            const total = async () => (await counters()).reduce((a, b) => a + b, 0);
            expect((await right.$$('[data-display]')).length >= 32, 'a counter per group type and version');
            const first = await until('groups counted', async () => (await total()) > 0 && await total());
            await until('the counts to rise', async () => (await total()) > first);
            const label = await right.$eval('#bg_' + FIRST_COUNTER, (e) => e.closest('.box').textContent.trim());
            expect(/^\s*0A/.test(label), 'each counter labelled with its group, got ' + label);
            await classic.screenshot({path: path.join(out, 'classic-rds-counters.png')});
            await classic.close();
            await json(classicPort, {[OVERRIDE_ON]: {new_value: '0'}});
        });

        await runCase('a second stream port is added on the classic page, numbered and listens', async () => {
            const classic = await browser.newPage();
            watch(classic);
            await classic.goto('http://127.0.0.1:' + classicPort + '/ov', {waitUntil: 'load'});
            const left = await until('the menu frame', async () => classic.frame({name: 'left'}));
            await left.waitForLoadState('load');
            const target = pageOf(PORT_COUNT);
            for (const step of classicChain(layout, target)) {
                const entry = 'a[href^="../left/' + step.id + '?"]';
                await left.waitForSelector(entry, {timeout: 10000});
                await left.click(entry);
                await left.waitForLoadState('load');
            }
            const right = classic.frame({name: 'right'});
            await until('the stream input page', async () => right.url().includes('/right/' + target.id + ','));
            await classicPageStarted(right);
            const blocks = target.sections.filter((s) => s.entry >= 0);
            // Only the ports in use are drawn, each numbered. The page may still be arriving when its
            // widgets are declared (seen on two busy processors): its blocks are read once they are
            // there, or when that wait ends.
            const captions = async (count) => {
                let shown = [];
                await until(count + ' port blocks on the page', async () => {
                    shown = await right.$$eval('.zeltra-entry', (es) => es.map((e) => e.textContent));
                    return shown.length === count;
                }).catch(() => {});
                return shown;
            };
            const before = await captions(1);
            expect(JSON.stringify(before) === '["Port 1"]', 'the one port in use numbered, got ' + JSON.stringify(before));
            expect((await right.textContent('#list_count_' + PORT_COUNT)) === '1', 'one port in use');
            // A new count reloads the page with the entries in use.
            await Promise.all([right.waitForNavigation({timeout: 10000}), right.click('#list_add_' + PORT_COUNT)]);
            await classicPageStarted(right);
            const after = await captions(2);
            expect(JSON.stringify(after) === '["Port 1","Port 2"]', 'the two ports in use numbered, got '
                + JSON.stringify(after));
            expect(await right.$('#slider_' + blocks.find((s) => s.entry === 2).rows[0]) === null, 'no third port drawn');
            const second = blocks.find((s) => s.entry === 1).rows[0];
            // The new port has a number of its own, the next free one up, and listens at once.
            const secondPort = parseInt(await until('the new port\'s number', async () => {
                const text = await right.inputValue('#slider_' + second);
                return parseInt(text, 10) > classicStreamPort && text;
            }), 10);
            expect(!(await right.$eval('#slider_' + second, (e) => e.readOnly)), 'the new entry takes typing');
            await until('the second port to listen', async () => udpListening(secondPort));
            expect(udpListening(classicStreamPort), 'the first port still listening');
            expect((await json(classicPort, {[PORT_COUNT]: {}}))[PORT_COUNT].value === '2', 'the count at 2');
            await classic.screenshot({path: path.join(out, 'classic-ports.png')});
            await classic.close();
        });

        await runCase('70 refused values of one setting are one entry with their count: the other messages stay, the '
            + 'newest is in sight as each interface opens, a selected message stays selected, and the list clears',
            async () => {
            const STREAM = layout.dashboard.stream;
            const MESSAGES = layout.notifications[0];
            const PORT = pageOf(PORT_COUNT).sections.find((s) => s.entry === 0).rows[0];
            // A live stream, as on air: its messages share the list.
            if (!classicSender)
                classicSender = spawn(senderProgram, ['--port', String(classicStreamPort), '--seconds', '0'],
                    {stdio: 'ignore'});
            await until('the stream', async () => (await json(classicPort, {[STREAM]: {}}))[STREAM].value === '1');
            // Another message first: a stream port far out of range.
            const other = '"70000" not taken';
            await json(classicPort, {[PORT]: {new_value: '70000'}});
            const app = await browser.newPage();
            let classic = null;
            try {
                watch(app);
                await app.goto('http://127.0.0.1:' + classicPort + '/', {waitUntil: 'load'});
                await app.waitForSelector('#f' + delayId, {timeout: 10000});
                // Delays far out of range, as a script sends them through the control API: each is not
                // taken and is told, naming the setting and the value.
                const first = 99001, typedInApp = 99070;
                for (let value = first; value < typedInApp; ++value) {
                    const reply = await json(classicPort, {[delayId]: {new_value: String(value)}});
                    expect(parseFloat(reply[delayId].value) < 15, 'the delay kept, got ' + JSON.stringify(reply));
                }
                // The 70th typed into the delay's field on the status page, where the list stands.
                await app.fill('#f' + delayId, String(typedInApp));
                await app.press('#f' + delayId, 'Enter');
                const appList = '.zoz-messages li';
                await until('the typed value told', async () =>
                    (await app.$$eval(appList, (es) => es.map((e) => e.textContent))).some((t) =>
                        t.includes('"' + typedInApp + '" not taken')), 10000);
                // The status page opened anew, as the operator comes back to it: no scrolling.
                await app.goto('http://127.0.0.1:' + classicPort + '/', {waitUntil: 'load'});
                await until('the list', async () => (await app.$$eval(appList, (es) => es.map((e) => e.textContent)))
                    .some((t) => t.includes('"' + typedInApp + '" not taken')), 10000);
                let entries = await shownMessages(app, appList);
                await expectFoldedNewestInSight(app, entries, {last: typedInApp, count: 70, other,
                    where: 'application', reread: () => shownMessages(app, appList)});
                await app.screenshot({path: path.join(out, 'messages.png')});

                // The classic top page, opened now.
                const classicBase = 'http://127.0.0.1:' + classicPort;
                classic = await browser.newPage();
                watch(classic);
                await classic.goto(classicBase + '/ov', {waitUntil: 'load'});
                const left = await until('the menu frame', async () => classic.frame({name: 'left'}));
                await left.waitForLoadState('load');
                const session = (await left.getAttribute('a[href^="../left/"]', 'href')).split('?')[1];
                const right = classic.frame({name: 'right'});
                await right.goto(classicBase + '/right/' + layout.pages[0].id + ',1000?' + session,
                    {waitUntil: 'load'});
                await classicPageStarted(right);
                const classicList = '#messages_' + MESSAGES + ' .zeltra-message';
                await until('the list filled', async () => (await right.$$eval(classicList, (es) =>
                    es.map((e) => e.textContent))).some((t) => t.includes('"' + typedInApp + '" not taken')));
                entries = await shownMessages(right, classicList);
                const told = await expectFoldedNewestInSight(classic, entries, {last: typedInApp, count: 70, other,
                    where: 'classic', reread: () => shownMessages(right, classicList)});
                await classic.screenshot({path: path.join(out, 'classic-messages.png')});
                // The operator selects the refusals' message to copy it; another message arrives (the
                // port refused once more) and the page shows it; the selection stays.
                await told.handle.click({clickCount: 3});
                await json(classicPort, {[PORT]: {new_value: '80000'}});
                await until('the new message shown', async () => (await right.$$eval(classicList, (es) =>
                    es.map((e) => e.textContent))).some((t) => t.includes('"80000" not taken')));
                await sleep(1100); // two more of the page's updates
                const selected = await right.evaluate(() => String(window.getSelection()));
                expect(selected.includes('"' + typedInApp + '" not taken'), 'the message still selected, got "'
                    + selected + '"');
                // Everyone may change settings here: "Clear" is offered, and the refusals go.
                await right.click('#messages_clear_' + MESSAGES);
                await until('the refusals cleared', async () => !Object.values((await json(classicPort,
                    {[MESSAGES]: {}}))[MESSAGES]).some((m) => / not taken/.test(m.text)));
                await until('the page to follow', async () => !(await right.$$eval(classicList, (es) =>
                    es.map((e) => e.textContent))).some((t) => / not taken/.test(t)));
            } finally {
                await app.close();
                if (classic)
                    await classic.close();
            }
        });

        await runCase('protection is switched on from the User accounts page, a wrong apply says why', async () => {
            const APPLY = 13165, PROTECTION = 13054, PROTECTION_IN_FORCE = 7854;
            const NEW_PASSWORD = 13065, NEW_PASSWORD_AGAIN = 13075, TYPED_NAME = 13573, TYPED_PASSWORD = 13623;
            const accounts = await browser.newPage();
            watch(accounts);
            await accounts.goto('http://127.0.0.1:' + classicPort + '/', {waitUntil: 'load'});
            const target = pageOf(APPLY);
            await accounts.waitForSelector('[data-page="' + target.id + '"]', {timeout: 10000});
            // One menu entry for the accounts: the bar at the top logs in and out.
            const menu = await accounts.$$eval('.zoz-menu .zoz-entry', (es) => es.map((e) => e.textContent.trim()));
            expect(menu.filter((l) => l === 'User accounts').length === 1 && !menu.includes('Log in')
                && !menu.includes('Account'), 'one entry "User accounts" and no "Log in" or "Account", got ' + menu);
            await accounts.click('[data-page="' + target.id + '"]');
            await accounts.waitForSelector('#f' + APPLY, {timeout: 10000});
            await accounts.click('label[for="f' + PROTECTION + '"]');
            await until('the apply button usable', async () => !(await accounts.isDisabled('#f' + APPLY)));
            // Nothing typed: refused, and the page says so.
            await accounts.click('#f' + APPLY);
            // The messages box may be on the page already with the stream's messages (a stream
            // lost while the page loaded): the refusal joins them a moment later.
            let refusal = '';
            await until('a refusal message', async () => {
                const box = await accounts.$('#zoz-page-messages');
                refusal = box ? await box.textContent() : '';
                return refusal.includes('Account changes not applied');
            }, 10000).catch(() => {});
            expect(refusal.includes('Account changes not applied'), 'a refusal message, got ' + refusal);
            expect((await json(classicPort, {[PROTECTION_IN_FORCE]: {}}))[PROTECTION_IN_FORCE].value === '0',
                'protection still off');
            // The new administrator password, and the operator's own entries on this same page.
            const viewer = await ownViewer(accounts, 'f', TYPED_NAME);
            expect(viewer >= 0, 'the log-in entries on the User accounts page');
            for (const [id, text] of [[NEW_PASSWORD, 'adm-pw-1'], [NEW_PASSWORD_AGAIN, 'adm-pw-1'],
                [TYPED_NAME + viewer, 'Admin']]) {
                await accounts.fill('#f' + id, text);
                await accounts.press('#f' + id, 'Enter');
            }
            await appSent(accounts, 'the name at the program, before the password salted with it');
            await accounts.fill('#f' + (TYPED_PASSWORD + viewer), 'adm-pw-1');
            await accounts.press('#f' + (TYPED_PASSWORD + viewer), 'Enter');
            await appSent(accounts, 'the password at the program');
            await accounts.click('#f' + APPLY);
            // Switched on by this operator, who is logged in with what was typed.
            await accounts.waitForSelector('#zoz-logged-in', {timeout: 10000});
            expect((await accounts.textContent('#zoz-logged-in')).trim() === 'Admin', 'logged in as Admin');
            await accounts.screenshot({path: path.join(out, 'accounts.png')});
            await accounts.close();
        });

        await runCase('protection is switched on from the classic User accounts page, a wrong apply says why', async () => {
            const APPLY = 13165, PROTECTION = 13054, NEW_PASSWORD = 13065, NEW_PASSWORD_AGAIN = 13075;
            const TYPED_NAME = 13573, TYPED_PASSWORD = 13623, LOGGED_IN_AS = 13723, ACCOUNT_PAGE = 13564;
            // A program of its own: switching protection on here would lock the other cases out.
            const accountsPort = await freePort();
            const accountsHost = await startHost({folder: path.join(folder, 'accounts'), port: accountsPort,
                streamPort: await freePort()});
            try {
                const classicBase = 'http://127.0.0.1:' + accountsPort;
                const classic = await browser.newPage();
                watch(classic);
                await classic.goto(classicBase + '/ov', {waitUntil: 'load'});
                const left = await until('the menu frame', async () => classic.frame({name: 'left'}));
                await left.waitForLoadState('load');
                const target = pageOf(APPLY);
                for (const step of classicChain(layout, target)) {
                    const entry = 'a[href^="../left/' + step.id + '?"]';
                    await left.waitForSelector(entry, {timeout: 10000});
                    await left.click(entry);
                    await left.waitForLoadState('load');
                }
                const right = classic.frame({name: 'right'});
                await until('the User accounts page', async () => right.url().includes('/right/' + target.id + ','));
                await classicPageStarted(right);
                // The operator's own entries stand on this page beside the apply button.
                const viewer = await ownViewer(right, 'string_', TYPED_NAME);
                expect(viewer >= 0, 'the log-in entries on the classic User accounts page');
                expect(await right.$eval('#string_' + (TYPED_PASSWORD + viewer), (f) => f.type) === 'password',
                    'the password entry beside them, typed unseen');
                const type = async (id, text) => {
                    await right.fill('#string_' + id, text);
                    await right.dispatchEvent('#string_' + id, 'change');
                };
                // The switch's and the button's captions lie over their images and take the same click.
                await right.click('#button_' + PROTECTION + '_M', {force: true});
                await classicSent(right, 'the switch at the program');
                // Nothing typed: refused, and the page says why.
                await right.click('#button_' + APPLY + '_M', {force: true});
                await right.waitForFunction(() => Array.prototype.some.call(document.querySelectorAll('.zeltra-message'),
                    (m) => m.textContent.includes('Account changes not applied')), null, {timeout: 10000});
                await type(NEW_PASSWORD, 'adm-pw-2');
                await type(NEW_PASSWORD_AGAIN, 'adm-pw-2');
                await type(TYPED_NAME + viewer, 'Admin');
                await classicSent(right, 'the name at the program, before the password salted with it');
                await type(TYPED_PASSWORD + viewer, 'adm-pw-2');
                await classicSent(right, 'the password at the program');
                const before = right.url().split('?')[1];
                await right.click('#button_' + APPLY + '_M', {force: true});
                // Logged in by the apply: the page takes the fresh id of the log-in and is drawn anew.
                await until('the page at a fresh id, drawn anew', async () => right.url().split('?')[1] !== before
                    && await right.evaluate(() => typeof zeltra !== 'undefined' && !zeltra.stopped).catch(() => false));
                await classic.screenshot({path: path.join(out, 'classic-accounts.png')});
                // Switched on by this operator, who is logged in with what was typed.
                const session = right.url().split('?')[1];
                await right.goto(classicBase + '/right/' + ACCOUNT_PAGE + ',1000?' + session, {waitUntil: 'load'});
                const loggedInAs = '#string_' + (LOGGED_IN_AS + viewer);
                await right.waitForSelector(loggedInAs, {timeout: 10000});
                expect(await right.textContent(loggedInAs) === 'Admin', 'logged in as Admin, got "' +
                    await right.textContent(loggedInAs) + '"');
                await classic.close();
            } finally {
                stop(accountsHost.child);
            }
        });

        await runCase('log in on the classic Account page', async () => {
            const TYPED_NAME = 13573, TYPED_PASSWORD = 13623, LOG_IN = 13673, LOGGED_IN_AS = 13723;
            const ACCOUNT_PAGE = 13564, ACCOUNTS = pageOf(13165);
            // A program of its own, protected from its start by its settings file, with an account that may edit
            // the accounts.
            const deskPort = await freePort();
            const desk = await startHost({folder: path.join(folder, 'desk'), port: deskPort,
                streamPort: await freePort(), protect: 'desk:desk-pw-3'});
            try {
                // A new frameset is a new viewer, whom protection asks to log in first.
                const classic = await browser.newPage();
                watch(classic);
                await classic.goto('http://127.0.0.1:' + deskPort + '/ov', {waitUntil: 'load'});
                const left = await until('the menu frame', async () => classic.frame({name: 'left'}));
                await left.waitForLoadState('load');
                const account = 'a[href^="../left/' + ACCOUNT_PAGE + '?"]';
                await left.waitForSelector(account, {timeout: 10000});
                const edits = 'a[href^="../left/' + classicChain(layout, ACCOUNTS)[0].id + '?"]';
                expect(await left.$(edits) === null, 'no account edits for a stranger');
                await left.click(account);
                await left.waitForLoadState('load');
                const right = classic.frame({name: 'right'});
                await until('the Account page', async () => right.url().includes('/right/' + ACCOUNT_PAGE + ','));
                await classicPageStarted(right);
                const viewer = await ownViewer(right, 'string_', TYPED_NAME);
                expect(viewer >= 0, 'the log-in entries on the Account page');
                await right.fill('#string_' + (TYPED_NAME + viewer), 'desk');
                await right.dispatchEvent('#string_' + (TYPED_NAME + viewer), 'change');
                await classicSent(right, 'the name at the program, before the password salted with it');
                await right.fill('#string_' + (TYPED_PASSWORD + viewer), 'desk-pw-3');
                await right.dispatchEvent('#string_' + (TYPED_PASSWORD + viewer), 'change');
                await classicSent(right, 'the password at the program');
                await right.click('#button_' + (LOG_IN + viewer) + '_M', {force: true});
                // Logged in: the page says as whom, and the menu, drawn anew, offers the account edits.
                const loggedInAs = '#string_' + (LOGGED_IN_AS + viewer);
                await right.waitForSelector(loggedInAs, {timeout: 10000});
                expect(await right.textContent(loggedInAs) === 'desk', 'logged in as desk');
                await left.waitForSelector(edits, {timeout: 10000});
                await classic.screenshot({path: path.join(out, 'classic-logged-in.png')});
                await classic.close();
            } finally {
                stop(desk.child);
            }
        });

        await runCase('a page of another site changes nothing on a decoder reached by its name; the application does',
            async () => {
            // A default installation of its own (the other cases switch protection on), reached by a name as on a
            // station network: the browser maps decoder.station to loopback.
            const stationPort = await freePort();
            const stationHost = await startHost({folder: path.join(folder, 'station'), port: stationPort,
                streamPort: await freePort(), hostNames: 'decoder.station'});
            try {
                const station = 'http://decoder.station:' + stationPort;
                const change = (ps) => '/json-1/' + encodeURIComponent(JSON.stringify({[psId]: {new_value: ps}}));
                const ps = async () => (await json(stationPort, {[psId]: {}}))[psId].value;
                await get(stationPort, change('BEFORE'));
                expect(await ps() === 'BEFORE', 'a script\'s change to take effect');
                // The foreign page, on another port by a name of its own, in four shapes.
                const attacks = {
                    '/img': '<img referrerpolicy="no-referrer" src="' + station + change('IMG') + '">',
                    '/fetch': '<script>fetch("' + station + change('FETCH') + '", {mode: "no-cors", '
                        + 'referrerPolicy: "no-referrer"}).catch(() => {});</script>',
                    '/form': '<meta name="referrer" content="no-referrer"><form id="f" method="get" action="' + station
                        + change('FORM') + '"></form><script>document.getElementById("f").submit();</script>',
                    '/link': '<a id="l" rel="noreferrer" href="' + station + change('LINK') + '">x</a>'
                        + '<script>document.getElementById("l").click();</script>',
                };
                const attacker = http.createServer((request, response) => {
                    response.writeHead(200, {'Content-Type': 'text/html'});
                    response.end('<html><body>' + (attacks[request.url] || '') + '</body></html>');
                });
                const attackerPort = await freePort();
                await new Promise((resolve) => attacker.listen(attackerPort, '127.0.0.1', resolve));
                try {
                    for (const shape of Object.keys(attacks)) {
                        const foreign = await browser.newPage();
                        // The request to the decoder ends one way or another: its reply, or a reply the browser kept
                        // from the page (an image that is none, an opaque fetch).
                        const ended = [];
                        const note = (request, how) => {
                            if (request.url().startsWith(station + '/json'))
                                ended.push(how);
                        };
                        foreign.on('requestfinished', async (r) => note(r, String((await r.response())?.status())));
                        foreign.on('requestfailed', (r) => note(r, 'failed'));
                        await foreign.goto('http://attacker.example:' + attackerPort + shape, {waitUntil: 'load'});
                        await until(shape + ' to reach the decoder', async () => ended.length > 0, 10000);
                        expect(await ps() === 'BEFORE', shape + ' changed nothing, PS is ' + await ps() + ' (' + ended + ')');
                        await foreign.close();
                    }
            } finally {
                attacker.close();
            }
            // The same address sent by a script still changes the setting: the shapes above were real changes.
            await get(stationPort, change('SCRIPT'));
            expect(await ps() === 'SCRIPT', 'the script\'s change');

            // The application itself, reached by the same name, changes the setting.
            const app = await browser.newPage();
            watch(app);
            await app.goto(station + '/', {waitUntil: 'load'});
            const target = pageOf(psId);
            await app.waitForSelector('[data-page="' + target.id + '"]', {timeout: 10000});
            await app.click('[data-page="' + target.id + '"]');
            await app.waitForSelector('#f' + psId, {timeout: 10000});
            await app.fill('#f' + psId, 'BYNAME');
            await app.press('#f' + psId, 'Enter');
            await until('the PS row', async () => (await ps()) === 'BYNAME');
            await app.screenshot({path: path.join(out, 'by-host-name.png')});
            await app.close();

            // A request naming a foreign host (a page whose name was made to resolve here) is refused.
            const rebound = await getFrom(stationPort, change('REBOUND'), '127.0.0.1',
                {Host: 'attacker.example:' + stationPort, Origin: 'http://attacker.example:' + stationPort});
            expect(rebound && rebound.status === 403 && rebound.body.toString().includes('Unknown host name'),
                'the foreign Host refused');
            expect(await ps() === 'BYNAME', 'nothing changed by the foreign Host');
            } finally {
                stop(stationHost.child);
            }
        });

        await runCase('an operator logs in while one address asks for 100 sessions a second, and while 511 '
            + 'addresses hold idle channels and open new ones', async () => {
            const logIn = async (what) => {
                const operator = await browser.newPage();
                await operator.goto(base + '/', {waitUntil: 'load', timeout: 15000});
                await operator.waitForSelector('#zoz-login', {timeout: 15000});
                // Typing for about 3 s, as a person does.
                await operator.type('#zoz-user', 'admin', {delay: 200});
                await operator.type('#zoz-password', password, {delay: 200});
                await operator.click('#zoz-login-button');
                await operator.waitForSelector('#zoz-logged-in', {timeout: 15000}).catch(() => {
                    throw new Error(what + ': no log-in');
                });
                await operator.screenshot({path: path.join(out, 'login-under-' + what + '.png')});
                await operator.click('#zoz-logout');
                await operator.waitForSelector('#zoz-login', {timeout: 10000});
                await operator.close();
            };

            // One address asks for a new session every 10 ms.
            let flooding = true;
            let made = 0;
            let sent = 0;
            const flood = (async () => {
                while (flooding) {
                    ++sent;
                    getFrom(port, '/objects.js', '127.0.9.9').then((r) => { made += r && r.status === 200 ? 1 : 0; });
                    await sleep(10);
                }
            })();
            try {
                const started = Date.now();
                await logIn('sessions');
                const seconds = (Date.now() - started) / 1000;
                const rate = made / seconds, asked = sent / seconds;
                // The decoder's pace is judged where the flood itself went out at speed: on processors
                // too busy for this run's timers it did not, which is no fault of the decoder's.
                if (asked < 60)
                    console.log('     the flood went out at ' + asked.toFixed(0) + ' requests a second (the '
                        + 'machine did not keep this run\'s timers): its sessions, ' + rate.toFixed(0)
                        + ' a second, not judged');
                else
                    expect(rate > 50, 'the flood to make sessions at speed, got ' + rate.toFixed(0) + ' a second of '
                        + asked.toFixed(0) + ' asked');
            } finally {
                flooding = false;
                await flood;
            }

            // 511 addresses hold one idle channel each, and fresh addresses open more all along.
            const crowd = [];
            for (let i = 0; i < 511; ++i)
                crowd.push(idleChannel(port, '127.2.' + Math.floor(i / 250) + '.' + (1 + i % 250)));
            let opening = true;
            const more = (async () => {
                for (let i = 0; opening; ++i) {
                    crowd.push(idleChannel(port, '127.3.' + Math.floor(i / 250) + '.' + (1 + i % 250)));
                    await sleep(20);
                }
            })();
            try {
                await sleep(500);
                await logIn('channels');
            } finally {
                opening = false;
                await more;
                for (const socket of crowd)
                    socket.destroy();
            }
        }, {realtime: true});

        await runCase('after a web port change the page follows the interface to its new port, logged in', async () => {
            const WEB_PORT = 525;
            // A program of its own, protected from its start by its settings file: the port it leaves is no other
            // case's.
            const ownPort = await freePort();
            const own = await startHost({folder: path.join(folder, 'web-port'), port: ownPort,
                streamPort: await freePort(), protect: 'ops:ops-pw-4'});
            try {
                const moved = await freePort();
                const app = await browser.newPage();
                watch(app);
                await app.goto('http://127.0.0.1:' + ownPort + '/', {waitUntil: 'load'});
                await app.waitForSelector('#zoz-login', {timeout: 10000});
                await app.fill('#zoz-user', 'ops');
                await app.fill('#zoz-password', 'ops-pw-4');
                await app.click('#zoz-login-button');
                await app.waitForSelector('#zoz-logged-in', {timeout: 10000});
                const target = pageOf(WEB_PORT);
                await app.waitForSelector('[data-page="' + target.id + '"]', {timeout: 10000});
                await app.click('[data-page="' + target.id + '"]');
                await app.waitForSelector('#f' + WEB_PORT, {timeout: 10000});
                await app.fill('#f' + WEB_PORT, String(moved));
                await app.press('#f' + WEB_PORT, 'Enter');
                // The page says where the interface went, then goes there and works.
                await app.waitForSelector('#zoz-moved', {timeout: 10000});
                expect((await app.textContent('#zoz-moved')).includes(':' + moved + '/'), 'the new address shown');
                await app.screenshot({path: path.join(out, 'web-port-moved.png')});
                await until('the page at the new port', async () => new URL(app.url()).port === String(moved), 15000);
                // Served there with the session it had: the operator arrives logged in.
                await app.waitForSelector('#zoz-logged-in', {timeout: 15000});
                expect((await app.textContent('#zoz-logged-in')).trim() === 'ops', 'arrived logged in as ops');
                expect(await app.$('#zoz-session-lost') === null, 'the session carried over');
                await app.close();
            } finally {
                stop(own.child);
            }
        });

        await runCase(SAVES_CASE, async () => {
            const {saves, changed, at} = await savesReady;
            try {
                expect(changed[delayId] !== null && Math.abs(parseFloat(changed[delayId]) - 1.25) < 1e-4
                    && changed[psId] === 'SAVEDFM', 'the changes in the rows: ' + JSON.stringify(changed));
                const file = settingsFile(path.join(folder, 'saves'));
                let text = '';
                await until('the settings file', async () => {
                    text = fs.existsSync(file) ? fs.readFileSync(file, 'latin1') : '';
                    return /^RDS PS text=SAVEDFM\r?$/m.test(text) && /^Delay=1\.25\r?$/m.test(text);
                }, Math.max(1000, at + settingsSaveMs - Date.now())).catch((e) => {
                    throw new Error(e.message + ':\n' + text);
                });
            } finally {
                stop(saves.child);
            }
        });

        // No case group uses the open program or its stream: both end here, so that they take no processor time
        // from the cases that follow.
        stop(classicSender);
        stop(classicHost.child);
        classicHost.endedEarly = true;

        // The case groups of cases/ (one file a subject, run in the order of their names), given what the cases
        // above use. A group leaves the protected program as it found it: ports, protection and log-ins.
        const context = {runCase, runDisplayCase, expect, until, sleep, get, getFrom, idleChannel, json, operators,
            scriptLogIn, classicFrameset,
            freePort, startHost, stop, spawn, watch, paintedCanvases, expectDisplaysDrawn, classicPageStarted, classicSent,
            appSent, pageUpdates, ownViewer, unseen, shownMessages, expectFoldedNewestInSight, classicChain, udpListening,
            browser, page, base, port, host, password, passwordDigest, folder,
            out, senderProgram, layout, pageOf, runsCases, casesOfKind};
        const groups = path.join(__dirname, 'cases');
        for (const file of fs.existsSync(groups) ? fs.readdirSync(groups).filter((f) => f.endsWith('.js')).sort() : []) {
            const group = require(path.join(groups, file));
            if (group.realtime !== undefined && !runsCases(group.realtime))
                continue;
            caseGroup = {file, realtime: group.realtime};
            try {
                await group(context);
            } catch (e) {
                // Its own set-up failed (a program that did not start): that fails the group, not the groups after it.
                results.push({name: file, ok: false, ms: 0, error: e});
                console.log('FAIL the case group ' + file + ' ended before its cases were done: ' + (e && e.stack || e));
                if (jackServers.size > 0)
                    console.log('     the JACK servers meanwhile:\n' + describeJackServers(10));
            } finally {
                caseGroup = null;
            }
        }

        await runCase('no console errors in the browser', async () => {
            expect(consoleErrors.length === 0, 'no console errors, got:\n' + consoleErrors.join('\n'));
        }, {everyPart: true});
    } finally {
        stop(sender);
        stop(classicSender);
        await browser.close().catch(() => {});
        stop(host.child);
        stop(classicHost.child);
        // The programs end before their JACK servers, so that each server ends without clients.
        await Promise.race([Promise.all([...started].filter((c) => !c.jackServer)
            .map((c) => new Promise((resolve) => (c.exitCode !== null || c.signalCode !== null ? resolve()
                : c.on('exit', resolve))))), sleep(20000)]);
        if (jackServer)
            await jackServer.stop();
        await Promise.all([...jackServers].map((server) => server.stop()));
    }
    const failed = results.filter((r) => !r.ok).length;
    if (failed) {
        // What the two programs under test said last, and whether they were still running, and what
        // their JACK server did.
        for (const [name, h] of [['protected', host], ['classic', classicHost]]) {
            const state = h.endedEarly ? 'ended after the opening cases' : h.child.stopping ? 'running until the end'
                : 'ended with '
                + (h.child.exitCode === null ? h.child.signalCode : h.child.exitCode);
            console.log('     the ' + name + ' program (' + state + '), its last lines:\n'
                + h.log().split('\n').slice(-40).join('\n'));
        }
        if (jackServer)
            console.log('     ' + jackServer.describe(40));
    }
    console.log(results.length - failed + ' passed, ' + failed + ' failed');
    process.exit(failed ? 1 : 0);
}

main().catch((e) => {
    console.log('FAIL ' + (e && e.stack || e));
    process.exit(1);
});
