// The sound-card rows as a newcomer meets them: a fresh installation whose program starts before
// its sound server (a JACK server of this file's own, with one input, started after the program).
// Both interfaces say at every moment what plays while no card is chosen; no card is chosen back
// after a card was; and GPS mode, which needs two inputs, is refused and reads NO.
'use strict';

const childProcess = require('child_process');
const path = require('path');

const FM_DEVICE = 9048, MONITOR_DEVICE = 6673, MONITOR_ON = 6671, GPS = 6679, MESSAGES = 11086;
const CARD = 'system (JACK Audio Connection Kit)';

module.exports = async function (t) {
    const {runCase, expect, until, sleep, pageUpdates, json, freePort, startHost, stop, spawn, watch, browser, pageOf,
        folder, out, classicPageStarted, unseen} = t;
    const server = 'zoz-device-rows-' + process.pid;
    const serverEnvironment = Object.assign({}, process.env, {JACK_DEFAULT_SERVER: server, JACK_NO_START_SERVER: '1'});
    const port = await freePort();
    const base = 'http://127.0.0.1:' + port;
    let host = null;
    let jack = null;
    const ended = (child) => new Promise((resolve) => {
        if (!child || child.exitCode !== null || child.signalCode !== null)
            resolve();
        else
            child.once('exit', resolve);
    });
    const rows = async (ids) => json(port, Object.fromEntries(ids.map((id) => [id, {}])));
    // The ports of the sound server and what each feeds, as the server lists them.
    const connections = () => {
        try {
            return childProcess.execFileSync('jack_lsp', ['-c'], {env: serverEnvironment, encoding: 'utf8',
                timeout: 5000, stdio: ['ignore', 'pipe', 'ignore']});
        } catch (e) {
            return '';
        }
    };

    // The program, a fresh installation that plays on this file's server, and the server, as the
    // newcomer starts it a few seconds later: with one input. A case after one that failed starts
    // what is missing.
    const startProgram = async () => {
        host = host || await startHost({folder: path.join(folder, 'device-rows'), port, streamPort: await freePort(),
            environment: {JACK_DEFAULT_SERVER: server}});
    };
    const startServer = async () => {
        if (!jack) {
            jack = spawn('jackd', ['-n', server, '--no-realtime', '-d', 'dummy', '-r', '192000', '-C', '1', '-P', '2'],
                {stdio: 'ignore', env: serverEnvironment});
            jack.on('error', () => {}); // no jackd: the wait below says so
        }
        await until('the sound server', async () => connections().includes('system:playback_1'));
        await until('the program to list the server\'s card', async () =>
            (await rows([FM_DEVICE]))[FM_DEVICE].text.includes(CARD), 20000);
    };

    // The application at the page of a row, and a classic page frame at the page of a row: the
    // page, the frame holding the row's box, and the box.
    const openApplication = async (id) => {
        const app = await browser.newPage();
        watch(app);
        await app.goto(base + '/', {waitUntil: 'load'});
        await app.waitForSelector('[data-page="' + pageOf(id).id + '"]', {timeout: 10000});
        await app.click('[data-page="' + pageOf(id).id + '"]');
        await app.waitForSelector('#f' + id, {timeout: 10000});
        return {page: app, frame: app, box: '#f' + id};
    };
    const openClassic = async (id) => {
        const view = await browser.newPage();
        watch(view);
        await view.goto(base + '/ov', {waitUntil: 'load'});
        const left = await until('the menu frame', async () => view.frame({name: 'left'}));
        await left.waitForLoadState('load');
        await left.waitForSelector('a[href^="../left/"]', {timeout: 10000});
        const session = (await left.getAttribute('a[href^="../left/"]', 'href')).split('?')[1];
        const right = view.frame({name: 'right'});
        const width = await right.evaluate(() => window.innerWidth);
        await right.goto(base + '/right/' + pageOf(id).id + ',' + width + '?' + session, {waitUntil: 'load'});
        await classicPageStarted(right);
        await right.waitForFunction(() => Object.keys(zeltra.known).length > 0, null, {timeout: 10000});
        return {page: view, frame: right, box: '#slider_' + id};
    };
    // The choice a person reads in a box: the chosen entry's text.
    const chosenText = async (view) => view.frame.$eval(view.box,
        (e) => (e.selectedIndex >= 0 ? e.options[e.selectedIndex].text : ''));
    // Every box [name, view, text] shows its text within the wait (the pages poll the program);
    // `inSight`: painted where the person looks.
    const expectShown = async (boxes, when, ms, inSight = true) => {
        let last = [];
        await until(when, async () => {
            last = await Promise.all(boxes.map(async ([name, view, text]) => [name, await chosenText(view), text]));
            return last.every(([, shown, text]) => shown === text);
        }, ms).catch((e) => {
            throw new Error(e.message + ': ' + last.map(([name, shown, text]) => name + ' shows "' + shown
                + '", wanted "' + text + '"').join('; '));
        });
        for (const [name, view] of inSight ? boxes : []) {
            const box = await view.frame.$(view.box);
            await box.scrollIntoViewIfNeeded();
            await view.page.bringToFront(); // a page behind others paints late
            const problem = await unseen(view.page, box);
            expect(problem === null, name + ': its choice in sight, but ' + problem);
        }
    };

    try {
        await runCase('a fresh installation started before its sound server: the FM output and the monitor read '
            + '"No sound cards found", then what plays, in both interfaces', async () => {
            await startProgram();
            const opened = [await openApplication(FM_DEVICE), await openApplication(MONITOR_DEVICE),
                await openClassic(FM_DEVICE), await openClassic(MONITOR_DEVICE)];
            const views = [['application FM output', opened[0]], ['application monitor', opened[1]],
                ['classic FM output', opened[2]], ['classic monitor', opened[3]]];
            const reading = (fm, monitor) => views.map(([name, view]) => [name, view, / FM /.test(name) ? fm : monitor]);
            await expectShown(reading('No sound cards found', 'No sound cards found'), 'no sound server yet', 15000,
                false);
            const before = await rows([FM_DEVICE, MONITOR_DEVICE]);
            expect(before[FM_DEVICE].text === 'Device ID|No sound cards found'
                && before[MONITOR_DEVICE].text === 'Device ID|No sound cards found', 'the rows without a server, got '
                + JSON.stringify(before));
            await views[2][1].page.screenshot({path: path.join(out, 'device-rows-no-server.png')});

            // The server; the pages stay open.
            await startServer();
            await expectShown(reading('Default output: ' + CARD, 'No sound card chosen'), 'the rows with the server',
                20000);
            const after = await rows([FM_DEVICE, MONITOR_DEVICE]);
            expect(after[FM_DEVICE].text === 'Device ID|Default output: ' + CARD && after[FM_DEVICE].value === '-1'
                && after[MONITOR_DEVICE].text === 'Device ID|No sound card chosen' && after[MONITOR_DEVICE].value === '-1',
                'the rows with the server, got ' + JSON.stringify(after));
            await views[2][1].page.screenshot({path: path.join(out, 'device-rows-classic.png')});
        });

        await runCase('a card chosen, then no card chosen back, in each interface, reaches the program', async () => {
            await startProgram();
            await startServer();
            await json(port, {[MONITOR_ON]: {new_value: '1'}});
            // The pages of the case before were closed with it: each interface opened afresh.
            const opened = [await openApplication(FM_DEVICE), await openApplication(MONITOR_DEVICE),
                await openClassic(FM_DEVICE), await openClassic(MONITOR_DEVICE)];
            const boxes = [['application', FM_DEVICE, opened[0], 'Default output: ' + CARD],
                ['application', MONITOR_DEVICE, opened[1], 'No sound card chosen'],
                ['classic', FM_DEVICE, opened[2], 'Default output: ' + CARD],
                ['classic', MONITOR_DEVICE, opened[3], 'No sound card chosen']];
            for (const [where, id, view, noCard] of boxes) {
                const choose = async (option) => {
                    await until('the box of ' + id + ' in the ' + where + ' open for a choice', async () =>
                        view.frame.$eval(view.box, (e) => !e.disabled));
                    await view.frame.selectOption(view.box, option);
                    await view.frame.dispatchEvent(view.box, 'change');
                };
                const value = async () => (await rows([id]))[id].value;
                await choose({label: CARD});
                await until(where + ': the card chosen for ' + id + ' in the program', async () => (await value()) === CARD);
                await choose({label: noCard});
                await until(where + ': no card chosen back for ' + id + ' in the program', async () =>
                    (await value()) === '-1');
                await expectShown([[where + ' ' + id, view, noCard]], where + ': no card shown again for ' + id);
                if (id === FM_DEVICE)
                    await view.page.screenshot({path: path.join(out, 'device-rows-chosen-back-' + where + '.png')});
            }
            await json(port, {[MONITOR_ON]: {new_value: '0'}});
        });

        await runCase('GPS mode on a card with one input is refused, read back NO, and the transmitter keeps its feed',
            async () => {
            await startProgram();
            await startServer();
            const reply = await json(port, {[GPS]: {new_value: '1'}});
            expect(reply[GPS].value === '0' && /not taken: GPS synchronization cannot be switched on: .*1 input/.test(
                reply[GPS].refused || ''), 'the write answered as refused, saying why, got ' + JSON.stringify(reply));
            for (const [wait, seconds] of [[3000, 3], [4000, 7]]) {
                await sleep(wait);
                const read = (await rows([GPS]))[GPS];
                expect(read.text === 'Enable GPS synchronization|NO', seconds + ' s later NO, got ' + JSON.stringify(read));
            }
            // The application's switch, pressed by a person: it reads Off again and the page says why.
            const app = (await openApplication(GPS)).page;
            const shown = '.custom-control-label[for="f' + GPS + '"]';
            await app.click(shown);
            await until('the reason among the messages', async () => (await app.$$eval('.zoz-message-text',
                (es) => es.map((e) => e.textContent))).some((m) => m.includes('GPS synchronization cannot be switched on')));
            await pageUpdates(app, 1, 'the switch with the next answer');
            const text = (await app.textContent(shown)).trim();
            expect(!(await app.isChecked('#f' + GPS)) && text === 'Off', 'the switch off, reading "' + text + '"');
            await app.screenshot({path: path.join(out, 'device-rows-gps-refused.png')});
            const messages = Object.values((await rows([MESSAGES]))[MESSAGES]).map((m) => m.text || '');
            expect(messages.some((m) => m.includes('GPS synchronization cannot be switched on')), 'the message listed');
            // The FM output plays on the card all along, into the port the transmitter reads.
            const lines = connections().split('\n');
            const fed = lines.findIndex((l) => /^PortAudio.*:out_0$/.test(l));
            expect(fed >= 0 && /^\s+system:playback_1$/.test(lines[fed + 1] || ''),
                'the output feeding system:playback_1, got:\n' + lines.join('\n'));
        });
    } finally {
        if (host) {
            stop(host.child);
            await ended(host.child);
        }
        if (jack) {
            stop(jack);
            await ended(jack);
        }
    }
};

// No case here measures real time.
module.exports.realtime = false;
