// Pages that lose what they show without their operator doing anything: a log-in ended by further
// log-ins of its account, and every log-in ended by a restart of the decoder. Both interfaces say
// so where they stand, at once, and no page goes on showing the stream's state as that of a
// logged-in view.
'use strict';

const net = require('net');
const path = require('path');

const TYPED_NAME = 13573, TYPED_PASSWORD = 13623, LOG_IN = 13673, LOGGED_IN_AS = 13723;
const STREAM_STATE = /Receiving|Playing stream|Playing the stream/;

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
    const {runCase, expect, until, freePort, startHost, stop, spawn, browser, folder, out,
        classicPageStarted, ownViewer, unseen, layout, senderProgram} = t;

    // A program of its own under protection, with a Settings-only account "night" and a live stream.
    const port = await freePort();
    const streamPort = await freePort();
    const options = {folder: path.join(folder, 'lost-log-ins'), port, streamPort, protect: 'night:night-pw-7',
        rights: {admin: 'No', settings: 'Edit'}};
    let host = await startHost(options);
    const sender = spawn(senderProgram, ['--port', String(streamPort), '--seconds', '0'], {stdio: 'ignore'});
    const base = 'http://127.0.0.1:' + port;
    const mainPage = layout.pages[0].id;

    // A script's log-in as "night", which then writes the delay as it stands: something done, as an
    // operator's change is (a log-in alone is not).
    const delayId = layout.dashboard.cards[0].rows[1];
    const scriptLogIn = () => t.scriptLogIn(port, 'night', 'night-pw-7', delayId);
    // The application logged in as "night" on its status page, showing the stream received.
    const appLogIn = async () => {
        const app = await browser.newPage();
        await app.goto(base + '/', {waitUntil: 'load'});
        await app.waitForSelector('#zoz-login', {timeout: 10000});
        await app.fill('#zoz-user', 'night');
        await app.fill('#zoz-password', 'night-pw-7');
        await app.click('#zoz-login-button');
        await app.waitForSelector('#zoz-logged-in', {timeout: 10000});
        await app.waitForFunction((state) => new RegExp(state).test(
            document.getElementById('zoz-stream-state').textContent), STREAM_STATE.source, {timeout: 20000});
        return app;
    };
    // The classic pages logged in as "night" on the Account page, then on the top page, showing the stream
    // received.
    const classicLogIn = async () => {
        const view = await browser.newPage();
        await view.goto(base + '/ov', {waitUntil: 'load'});
        const left = await until('the menu frame', async () => view.frame({name: 'left'}));
        await left.waitForLoadState('load');
        await left.waitForSelector('a[href^="../left/"]', {timeout: 10000});
        const session = (await left.getAttribute('a[href^="../left/"]', 'href')).split('?')[1];
        const right = () => view.frame({name: 'right'});
        const accountPage = layout.pages.find((p) => p.label === 'Account');
        await right().goto(base + '/right/' + accountPage.id + ',1000?' + session, {waitUntil: 'load'});
        await classicPageStarted(right());
        const viewer = await ownViewer(right(), 'string_', TYPED_NAME);
        expect(viewer >= 0, 'the log-in entries on the Account page');
        await right().fill('#string_' + (TYPED_NAME + viewer), 'night');
        await right().dispatchEvent('#string_' + (TYPED_NAME + viewer), 'change');
        await until('the name at the program', async () => right().evaluate(() => !zeltra.busy
            && Object.keys(zeltra.pending).length === 0));
        await right().fill('#string_' + (TYPED_PASSWORD + viewer), 'night-pw-7');
        await right().dispatchEvent('#string_' + (TYPED_PASSWORD + viewer), 'change');
        await until('the password at the program', async () => right().evaluate(() => !zeltra.busy
            && Object.keys(zeltra.pending).length === 0));
        await right().click('#button_' + (LOG_IN + viewer) + '_M', {force: true});
        await right().waitForSelector('#string_' + (LOGGED_IN_AS + viewer), {timeout: 10000});
        // The top page, through its menu entry, as a person opens it.
        const newSession = await right().evaluate(() => String(GUI_INDEX)); // a log-in renews the id
        await right().goto(base + '/right/' + mainPage + ',1000?' + newSession, {waitUntil: 'load'});
        await classicPageStarted(right());
        await right().waitForFunction((state) => new RegExp(state).test(
            document.getElementById('zeltra-stream-state').textContent), STREAM_STATE.source, {timeout: 20000});
        return {view, right};
    };
    // The application's operator at work: a page of the menu opened, then the status page again.
    const work = async (app) => {
        const entry = await app.$('.zoz-menu [data-page]');
        const label = (await entry.textContent()).trim();
        await entry.click();
        await app.waitForFunction((l) => document.querySelector('.zoz-title')
            && document.querySelector('.zoz-title').textContent === l, label, {timeout: 10000});
        await app.waitForSelector('.zoz-main .zoz-row', {timeout: 10000});
        await app.click('.navbar-brand');
        await app.waitForFunction((state) => document.querySelector('.zoz-title').textContent === 'Status'
            && new RegExp(state).test(document.getElementById('zoz-stream-state').textContent), STREAM_STATE.source,
        {timeout: 10000});
    };
    // What a page shows of the stream: the words of its state, wherever they stand.
    const classicText = async (right) => (await right().textContent('body').catch(() => '')) || '';
    const told = /^You were logged out at \d\d:\d\d:\d\d: "night" logged in on a further browser/;

    try {
        await runCase('a classic view and an application view logged out by further log-ins say so within 5 s and '
            + 'show the stream state no more', async () => {
            const app = await appLogIn();
            const classic = await classicLogIn();
            try {
                // The classic pages go on asking, but their operator does nothing more; the application's works, and
                // so do the scripts: the classic pages, used least lately, go first.
                await scriptLogIn();
                await work(app);
                let loggedInAt = Date.now();
                await scriptLogIn();
                await until('the classic view to say that it was logged out, with no stream state', async () => {
                    const note = await classic.right().$('#zeltra-logged-out').catch(() => null);
                    return note && told.test((await note.textContent()).trim())
                        && !STREAM_STATE.test(await classicText(classic.right));
                }, 5000);
                const classicTook = Date.now() - loggedInAt;
                const classicNote = await classic.right().$('#zeltra-logged-out');
                expect(await unseen(classic.view, classicNote) === null, 'the classic notice in sight');
                expect(/^Log in to see the stream state/.test(
                    (await classic.right().textContent('#zeltra-stream-state')).trim()),
                'the classic state line asks for a log-in');
                await classic.view.screenshot({path: path.join(out, 'classic-pushed-out.png')});
                expect(await app.$('#zoz-logged-in') !== null, 'the application at work still logged in');

                // The application's operator does nothing more: the next log-in pushes out the first script, the
                // one after it the application.
                await scriptLogIn();
                loggedInAt = Date.now();
                await scriptLogIn();
                await until('the application to say that it was logged out, with no stream state', async () => {
                    const note = await app.$('#zoz-logged-out');
                    return note && told.test((await note.textContent()).trim())
                        && !STREAM_STATE.test(await app.textContent('.zoz-shell'));
                }, 5000);
                const appTook = Date.now() - loggedInAt;
                expect(await unseen(app, await app.$('#zoz-logged-out')) === null, 'the application notice in sight');
                expect(await app.$('#zoz-login') !== null, 'with the log-in box');
                await app.screenshot({path: path.join(out, 'application-pushed-out.png')});
                expect(classicTook <= 5000 && appTook <= 5000, 'told within 5 s: ' + classicTook + ' and ' + appTook
                    + ' ms');
            } finally {
                await app.close();
                await classic.view.close();
            }
        }, {realtime: true, ms: 90000}); // two log-ins of pages, then four of scripts that act, on a loaded machine

        await runCase('after a restart of the decoder both interfaces say that it restarted, with the log-in box',
            async () => {
            const app = await appLogIn();
            const classic = await classicLogIn();
            try {
                const exited = new Promise((resolve) => host.child.on('exit', resolve));
                stop(host.child);
                await exited;
                host = await startHost(options);
                const restarted = /^The decoder restarted at \d\d:\d\d:\d\d/;
                // The page may show the notice a moment before it learns that its log-in is gone
                // too: what counts is the notice in the log-in box.
                await until('the application to say in its log-in box that the decoder restarted', async () => {
                    const note = await app.$('#zoz-login #zoz-restarted').catch(() => null);
                    return note && restarted.test((await note.textContent()).trim());
                }, 15000);
                expect(await unseen(app, await app.$('#zoz-restarted')) === null, 'the application notice in sight');
                expect(!STREAM_STATE.test(await app.textContent('.zoz-shell')), 'no stream state for a view not '
                    + 'logged in');
                await app.screenshot({path: path.join(out, 'application-restarted.png')});

                await until('the classic pages to say that the decoder restarted, at the log-in box', async () => {
                    const note = await classic.right().$('#zeltra-restarted').catch(() => null);
                    return note && restarted.test((await note.textContent()).trim())
                        && await ownViewer(classic.right(), 'string_', TYPED_NAME).catch(() => -1) >= 0;
                }, 15000);
                expect(await unseen(classic.view, await classic.right().$('#zeltra-restarted')) === null,
                    'the classic notice in sight');
                expect(!STREAM_STATE.test(await classicText(classic.right)), 'no stream state on the classic pages');
                await classic.view.screenshot({path: path.join(out, 'classic-restarted.png')});

                // A log-in again: the notice goes.
                await app.fill('#zoz-user', 'night');
                await app.fill('#zoz-password', 'night-pw-7');
                await app.click('#zoz-login-button');
                await app.waitForSelector('#zoz-logged-in', {timeout: 10000});
                expect(await app.$('#zoz-restarted') === null, 'no restart notice once logged in again');
            } finally {
                await app.close();
                await classic.view.close();
            }
        });
        await runCase('a viewer who may not see the web port is told that the interface moved to another port, '
            + 'without the port, and no more within 5 s of its return', async () => {
            const app = await appLogIn();
            const classic = await classicLogIn();
            try {
                const moved = await freePort();
                const reply = await control(host.log(), 'configure ' + moved + ' 127.0.0.1');
                expect(reply.startsWith('ok'), 'the move taken: ' + reply);
                const said = /^The web interface moved to another port at \d\d:\d\d:\d\d: this address no longer serves it/;
                await until('both interfaces to say that the interface moved', async () => {
                    const appNote = await app.$('#zoz-moved-away');
                    const classicNote = await classic.right().$('#zeltra-moved').catch(() => null);
                    return appNote && classicNote && said.test((await appNote.textContent()).trim())
                        && said.test((await classicNote.textContent()).trim());
                }, 10000);
                for (const [page, element, where] of [[app, await app.$('#zoz-moved-away'), 'application notice'],
                    [classic.view, await classic.right().$('#zeltra-moved'), 'classic notice']]) {
                    expect(!(await element.textContent()).includes(String(moved)), where + ' without the port');
                    expect(await unseen(page, element) === null, where + ' in sight');
                }
                await app.screenshot({path: path.join(out, 'application-moved-away.png')});
                await classic.view.screenshot({path: path.join(out, 'classic-moved-away.png')});
                // Back where the other cases find it: this address serves again, and both notices go, the pages
                // showing the stream state as before.
                const back = await control(host.log(), 'configure ' + port + ' 127.0.0.1');
                const backAt = Date.now();
                expect(back.startsWith('ok'), 'the move back taken: ' + back);
                await until('both notices gone and the stream state shown', async () => {
                    const appNote = await app.$('#zoz-moved-away');
                    const classicNote = await classic.right().$('#zeltra-moved').catch(() => true);
                    return !appNote && !classicNote
                        && STREAM_STATE.test(await app.textContent('#zoz-stream-state'))
                        && STREAM_STATE.test(await classic.right().textContent('#zeltra-stream-state').catch(() => ''));
                }, 5000);
                const took = Date.now() - backAt;
                console.log('     both notices gone ' + took + ' ms after the return');
                expect(await app.$('#zoz-stale') === null && await classic.right().$('#zeltra-stale') === null,
                    'both pages hear the decoder');
                await app.screenshot({path: path.join(out, 'application-moved-back.png')});
                await classic.view.screenshot({path: path.join(out, 'classic-moved-back.png')});
                expect(took <= 5000, 'the notices gone within 5 s of the return, took ' + took + ' ms');
            } finally {
                await app.close();
                await classic.view.close();
            }
        });
    } finally {
        stop(sender);
        stop(host.child);
    }
};
