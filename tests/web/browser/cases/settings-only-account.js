// A viewer without every right, as that viewer meets the interface: a viewer not logged in and an
// account with the settings right alone ("night") are offered only the menu entries and cards that
// show them something. And a log-in that ends without its operator ending it: one account is logged
// in on at most three views, and its further log-ins (scripts, other browsers) push out a view not
// in use first (one that did nothing since its log-in, or nothing for a minute), never one at work
// for its polling alone; only when every view is in use the one used least lately. A page pushed
// out says so and why, in place, in either interface.
'use strict';

const path = require('path');

const TYPED_NAME = 13573, TYPED_PASSWORD = 13623, LOG_IN = 13673, LOGGED_IN_AS = 13723;

module.exports = async function (t) {
    const {runCase, expect, until, sleep, classicSent, freePort, startHost, stop, browser, folder, out,
        classicPageStarted, ownViewer, unseen, layout} = t;
    // A program of its own under protection, with a Settings-only account "night" (no Admin right).
    const port = await freePort();
    const host = await startHost({folder: path.join(folder, 'logged-out'), port, streamPort: await freePort(),
        protect: 'night:night-pw-7', rights: {admin: 'No', settings: 'Edit'}});
    const base = 'http://127.0.0.1:' + port;
    const told = /^You were logged out at \d\d:\d\d:\d\d: "night" logged in on a further browser/;

    // A script's log-in as "night": a session of its own, logged in with one request, then left; with
    // `acts`, the script then writes the delay as it stands, which is something done, as an operator's change.
    const delayId = layout.dashboard.cards[0].rows[1];
    const scriptLogIn = (acts = false) => t.scriptLogIn(port, 'night', 'night-pw-7', acts ? delayId : undefined);
    const appLogIn = async () => {
        const app = await browser.newPage();
        await app.goto(base + '/', {waitUntil: 'load'});
        await app.waitForSelector('#zoz-login', {timeout: 10000});
        await app.fill('#zoz-user', 'night');
        await app.fill('#zoz-password', 'night-pw-7');
        await app.click('#zoz-login-button');
        await app.waitForSelector('#zoz-logged-in', {timeout: 10000});
        return app;
    };
    const classicLogIn = async () => {
        const view = await browser.newPage();
        await view.goto(base + '/ov', {waitUntil: 'load'});
        const left = await until('the menu frame', async () => view.frame({name: 'left'}));
        await left.waitForLoadState('load');
        await left.waitForSelector('a[href^="../left/"]', {timeout: 10000});
        const session = (await left.getAttribute('a[href^="../left/"]', 'href')).split('?')[1];
        const right = view.frame({name: 'right'});
        const accountPage = layout.pages.find((p) => p.label === 'Account');
        await right.goto(base + '/right/' + accountPage.id + ',1000?' + session, {waitUntil: 'load'});
        await classicPageStarted(right);
        const viewer = await ownViewer(right, 'string_', TYPED_NAME);
        expect(viewer >= 0, 'the log-in entries on the Account page');
        await right.fill('#string_' + (TYPED_NAME + viewer), 'night');
        await right.dispatchEvent('#string_' + (TYPED_NAME + viewer), 'change');
        await classicSent(right, 'the name at the program, before the password salted with it');
        await right.fill('#string_' + (TYPED_PASSWORD + viewer), 'night-pw-7');
        await right.dispatchEvent('#string_' + (TYPED_PASSWORD + viewer), 'change');
        await classicSent(right, 'the password at the program');
        await right.click('#button_' + (LOG_IN + viewer) + '_M', {force: true});
        await right.waitForSelector('#string_' + (LOGGED_IN_AS + viewer), {timeout: 10000});
        return {view, right: () => view.frame({name: 'right'})};
    };
    // The application's operator at work: opens a page of the menu, and the status page again, each
    // shown before the next.
    const work = async (app) => {
        const entry = await app.$('.zoz-menu [data-page]');
        const label = (await entry.textContent()).trim();
        await entry.click();
        await app.waitForFunction((l) => document.querySelector('.zoz-title')
            && document.querySelector('.zoz-title').textContent === l, label, {timeout: 10000});
        await app.waitForSelector('.zoz-main .zoz-row', {timeout: 10000});
        await app.click('.navbar-brand');
        await app.waitForFunction(() => document.querySelector('.zoz-title')
            && document.querySelector('.zoz-title').textContent === 'Status', null, {timeout: 10000});
    };

    // What the application's page shows a person: its menu entries, and the cards of its main part with whether
    // each shows anything (a row, a message list, or why it shows none).
    const shownParts = (page) => page.evaluate(() => {
        const seen = (e) => {
            const r = e.getBoundingClientRect();
            return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden';
        };
        return {
            menu: Array.prototype.filter.call(document.querySelectorAll('.zoz-menu .zoz-entry'), seen)
                .map((e) => e.textContent.trim()),
            empty: Array.prototype.filter.call(document.querySelectorAll('.zoz-main .card'), seen)
                .filter((c) => !c.matches('form') && !c.querySelector('.zoz-row, #zoz-messages-hidden, .alert'))
                .map((c) => c.textContent.trim().slice(0, 40)),
            text: document.querySelector('.zoz-main').textContent,
        };
    });

    try {
        await runCase('a viewer not logged in and a Settings-only account are offered only the pages and cards that '
            + 'show them something', async () => {
            const app = await browser.newPage();
            try {
                // Not logged in: the status entry alone, one line saying to log in, and no empty card.
                await app.goto(base + '/', {waitUntil: 'load'});
                await app.waitForSelector('#zoz-menu-login', {timeout: 10000});
                await app.waitForSelector('#zoz-status-login', {timeout: 10000});
                let shown = await shownParts(app);
                expect(JSON.stringify(shown.menu) === '["Status"]', 'the status entry alone, got '
                    + JSON.stringify(shown.menu));
                expect(shown.empty.length === 0, 'no empty card, got ' + JSON.stringify(shown.empty));
                for (const line of ['#zoz-menu-login', '#zoz-status-login']) {
                    const problem = await unseen(app, await app.$(line));
                    expect(problem === null, line + ' seen: ' + problem);
                }
                expect(/Log in to see the settings pages/.test(await app.textContent('#zoz-menu-login')),
                    'the menu says to log in');
                expect(!/Nothing on this page/.test(shown.text), 'no page saying it holds nothing');
                await app.screenshot({path: path.join(out, 'anonymous-menu.png')});

                // Logged in as "night": no account pages, and every page offered shows something.
                await app.fill('#zoz-user', 'night');
                await app.fill('#zoz-password', 'night-pw-7');
                await app.click('#zoz-login-button');
                await app.waitForSelector('#zoz-logged-in', {timeout: 10000});
                await app.waitForSelector('[data-page]', {timeout: 10000});
                await sleep(500); // the menu's pages, as the log-in changed them, with the next answer
                shown = await shownParts(app);
                expect(shown.menu.includes('Crvl') && !shown.menu.includes('User accounts'),
                    'the settings pages and no account edits, got ' + JSON.stringify(shown.menu));
                expect(shown.empty.length === 0, 'no empty card on the status page, got ' + JSON.stringify(shown.empty));
                const problems = [];
                for (const entry of await app.$$('.zoz-menu [data-page]')) {
                    const label = (await entry.textContent()).trim();
                    await entry.click();
                    await app.waitForFunction((l) => document.querySelector('.zoz-title')
                        && document.querySelector('.zoz-title').textContent === l, label, {timeout: 10000});
                    await app.waitForFunction(() => document.querySelector('.zoz-main .zoz-row, #zoz-page-empty'),
                        null, {timeout: 10000});
                    const page = await shownParts(app);
                    if (await app.$('#zoz-page-empty') !== null || !(await app.$('.zoz-main .zoz-row')))
                        problems.push(label + ': shows nothing');
                    if (page.empty.length)
                        problems.push(label + ': empty cards ' + JSON.stringify(page.empty));
                }
                expect(problems.length === 0, 'every page offered shows something:\n' + problems.join('\n'));
                await app.click('#zoz-logout');
                await app.waitForSelector('#zoz-login', {timeout: 10000});
            } finally {
                await app.close();
            }
        });

        await runCase('a page at work keeps its log-in while scripts log in its account eight more times', async () => {
            const app = await appLogIn();
            try {
                for (let i = 0; i < 8; ++i) {
                    await scriptLogIn();
                    await work(app);
                }
                await sleep(2000); // a few more of the page's requests
                expect(await app.$('#zoz-logged-in') !== null && await app.$('#zoz-login') === null,
                    'the page still logged in as night');
                expect((await app.textContent('#zoz-logged-in')).trim() === 'night', 'logged in as night');
            } finally {
                await app.close();
            }
        });

        await runCase('an application page and a classic page whose operators act every 20 s keep their log-ins '
            + 'while a script logs in their account every 4 s for 2 minutes', async () => {
            const app = await appLogIn();
            const classic = await classicLogIn();
            const problems = [];
            let logIns = 0;
            let acts = 0;
            try {
                const left = () => classic.view.frame({name: 'left'});
                // What each page shows a person: logged in as night, with no word of a log-out (the classic
                // menu offers the settings pages only to a viewer logged in).
                const appLoggedIn = async () => await app.$('#zoz-logged-out') === null && await app.$('#zoz-login') === null
                    && (await app.textContent('#zoz-logged-in').catch(() => '')).trim() === 'night';
                const classicLoggedIn = async () => await classic.right().$('#zeltra-logged-out') === null
                    && (await left().$$eval('a', (es) => es.map((e) => e.textContent.trim())).catch(() => []))
                        .includes('Crvl');
                // The classic operator opens a page through the menu, another each time.
                const classicWork = async () => {
                    const entries = await left().$$('a[href^="../left/"]');
                    expect(entries.length >= 2, 'the menu offers pages');
                    const entry = entries[acts % 2];
                    const pageId = (await entry.getAttribute('href')).match(/left\/(\d+)/)[1];
                    await entry.click();
                    await until('the page ' + pageId + ' opened', async () => classic.right().url()
                        .includes('/right/' + pageId + ','), 10000);
                    await classicPageStarted(classic.right());
                };
                // Both operators at work before the scripts begin: a log-in alone is no act.
                await work(app);
                await classicWork();
                ++acts;
                expect(await appLoggedIn() && await classicLoggedIn(), 'both pages logged in at work');
                const end = Date.now() + 120000;
                const scripts = (async () => {
                    while (Date.now() < end) {
                        const started = Date.now();
                        await scriptLogIn();
                        ++logIns;
                        await sleep(Math.max(0, started + 4000 - Date.now()));
                    }
                })();
                const operators = (async () => {
                    for (let next = Date.now() + 20000; next < end; next += 20000) {
                        await sleep(Math.max(0, next - Date.now()));
                        if (!await appLoggedIn())
                            problems.push('the application logged out after ' + logIns + ' script log-ins');
                        if (!await classicLoggedIn())
                            problems.push('the classic page logged out after ' + logIns + ' script log-ins');
                        if (problems.length)
                            return;
                        await work(app);
                        await classicWork();
                        ++acts;
                    }
                })();
                await Promise.all([scripts, operators]);
                await sleep(1000); // the pages' next answers
                if (!await appLoggedIn())
                    problems.push('the application logged out at the end');
                if (!await classicLoggedIn())
                    problems.push('the classic page logged out at the end');
                console.log('     ' + logIns + ' script log-ins, ' + acts + ' acts of each operator');
                await app.screenshot({path: path.join(out, 'scripts-and-operators.png')});
                await classic.view.screenshot({path: path.join(out, 'classic-scripts-and-operators.png')});
                expect(problems.length === 0, 'both pages logged in throughout:\n' + problems.join('\n'));
                expect(logIns >= 25 && acts >= 6, 'a script log-in every 4 s and an act every 20 s for 2 minutes, got '
                    + logIns + ' and ' + acts);
            } finally {
                await app.close();
                await classic.view.close();
            }
        }, {ms: 240000}); // two minutes watched, after two log-ins of pages on a loaded machine

        await runCase('a page pushed out by further log-ins of its account says so and why, in either interface',
            async () => {
            const app = await appLogIn();
            const classic = await classicLogIn();
            try {
                // The classic page goes on asking, but its operator does nothing after logging in; the
                // application's works, and two scripts log in and write a value: the second pushes out the
                // classic page, not the application at work nor the script that acted.
                await scriptLogIn(true);
                await work(app);
                await scriptLogIn(true);
                // The classic page finds its log-in gone, is drawn anew and says why where it opens. The
                // page drawn anew is a whole settings page, which a loaded machine takes seconds to load.
                await until('the classic page to say why it was logged out', async () => {
                    const note = await classic.right().$('#zeltra-logged-out').catch(() => null);
                    return note && told.test((await note.textContent()).trim());
                }, 20000);
                const classicNote = await classic.right().$('#zeltra-logged-out');
                expect(await unseen(classic.view, classicNote) === null, 'the classic notice in sight');
                await classic.view.screenshot({path: path.join(out, 'classic-logged-out.png')});
                expect(await app.$('#zoz-logged-in') !== null, 'the application at work still logged in');

                // Now the application's operator does nothing more, and the views of the account are the
                // application and the two scripts, all in use: two further log-ins push out the first script
                // (used least lately), then the application, which says so above its log-in box.
                await scriptLogIn(true);
                await scriptLogIn(true);
                await app.waitForSelector('#zoz-logged-out', {timeout: 20000});
                const text = (await app.textContent('#zoz-logged-out')).trim();
                expect(told.test(text), 'the application says why: ' + text);
                expect(/at most 3 views/.test(text), 'and how many views an account keeps: ' + text);
                expect(await app.$('#zoz-login') !== null, 'with the log-in box');
                expect(await unseen(app, await app.$('#zoz-logged-out')) === null, 'the notice in sight');
                await app.screenshot({path: path.join(out, 'logged-out.png')});
                // A log-in again takes the notice away.
                await app.fill('#zoz-user', 'night');
                await app.fill('#zoz-password', 'night-pw-7');
                await app.click('#zoz-login-button');
                await app.waitForSelector('#zoz-logged-in', {timeout: 10000});
                expect(await app.$('#zoz-logged-out') === null, 'no notice once logged in again');
            } finally {
                await app.close();
                await classic.view.close();
            }
        }, {ms: 90000}); // two log-ins of pages, then four of scripts that act, on a loaded machine
    } finally {
        stop(host.child);
    }
};

// No case here measures real time.
module.exports.realtime = false;
