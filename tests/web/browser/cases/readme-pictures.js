// The README's pictures, drawn from the program as it runs: each page as an operator logged in as
// the administrator sees it, with a live stream. Every browser run draws them into its screenshot
// folder; with ZOZ_README_PICTURES set to a folder (scripts/readme-pictures.sh gives docs/) they
// are written there too, under the names the README shows them by, so that they follow the pages.
'use strict';

const fs = require('fs');
const path = require('path');

const PORT_COUNT = 8431, FM_WAVE = 10252, STREAM_WIDGET = 11159, APPLY = 13165;
const RDS_COUNTERS = 11442, OVERRIDE_ON = 8470, OVERRIDE = 8471;

module.exports = async function (t) {
    const {runDisplayCase, expect, until, sleep, classicSent, pageUpdates, json, operators, freePort, startHost, stop,
        spawn, watch, browser, folder, out, senderProgram, layout, pageOf, expectDisplaysDrawn, classicPageStarted} = t;
    const port = await freePort();
    const streamPort = await freePort();
    const host = await startHost({folder: path.join(folder, 'readme-pictures'), port, streamPort,
        protect: 'admin:readme-pw'});
    operators[port] = {user: 'admin', password: 'readme-pw'};
    const sender = spawn(senderProgram, ['--port', String(streamPort), '--seconds', '0', '--varied'], {stdio: 'ignore'});
    const base = 'http://127.0.0.1:' + port;
    const docs = process.env.ZOZ_README_PICTURES;
    const picture = async (page, name) => {
        await page.screenshot({path: path.join(out, 'readme-' + name)});
        if (docs)
            fs.copyFileSync(path.join(out, 'readme-' + name), path.join(docs, name));
    };
    const delayId = layout.dashboard.cards[0].rows[1];

    try {
        await runDisplayCase('the README\'s pictures of the application, drawn as the pages are now', async () => {
            const app = await browser.newPage();
            watch(app);
            try {
                await app.goto(base + '/', {waitUntil: 'load'});
                await app.waitForSelector('#zoz-login', {timeout: 10000});
                await app.fill('#zoz-user', 'admin');
                await app.fill('#zoz-password', 'readme-pw');
                await app.click('#zoz-login-button');
                await app.waitForSelector('#zoz-logged-in', {timeout: 10000});
                // The status page with the stream playing and a message of a value not taken.
                await app.waitForFunction(() => /^Receiving/.test(document.getElementById('zoz-stream-state').textContent)
                    && /Playing the stream/.test((document.getElementById('zoz-playing') || {}).textContent || ''),
                null, {timeout: 30000});
                await until('received periods', async () =>
                    parseInt(await app.textContent('[data-counter="received"] b'), 10) > 100, 20000);
                await app.fill('#f' + delayId, '1,5');
                await app.press('#f' + delayId, 'Enter');
                await app.waitForSelector('.zoz-clear', {timeout: 10000});
                await app.evaluate(() => document.activeElement && document.activeElement.blur());
                await pageUpdates(app, 1, 'the rows\' values with the next answer');
                await picture(app, 'web-status.png');

                const open = async (id, ready) => {
                    await app.click('[data-page="' + pageOf(id).id + '"]');
                    await app.waitForSelector(ready, {timeout: 10000});
                    await pageUpdates(app, 1, 'the rows\' values with the next answer');
                };
                await open(PORT_COUNT, '#f' + PORT_COUNT + '-add');
                await picture(app, 'web-settings.png');
                await app.click('#f' + PORT_COUNT + '-add');
                await app.waitForSelector('[data-entry="1"]', {timeout: 10000});
                await pageUpdates(app, 1, 'the new port\'s rows with the next answer');
                await picture(app, 'web-ports.png');
                await open(FM_WAVE, 'canvas.zoz-graph');
                await expectDisplaysDrawn(app, 'canvas.zoz-graph', 4);
                await picture(app, 'web-displays.png');
                await open(APPLY, '#f' + APPLY);
                await picture(app, 'web-accounts.png');
            } finally {
                await app.close();
            }
        });

        await runDisplayCase('the README\'s pictures of the classic pages, drawn as the pages are now', async () => {
            // The program's own RDS encoder sends its groups, so that the counters count.
            await json(port, {[OVERRIDE_ON]: {new_value: '1'}});
            const set = await json(port, {[OVERRIDE]: {new_value: 'Replace using different level'}});
            expect(set[OVERRIDE].value === 'Replace using different level', 'the encoder\'s RDS sent');
            const classic = await browser.newPage();
            watch(classic);
            try {
                await classic.goto(base + '/ov', {waitUntil: 'load'});
                const left = await until('the menu frame', async () => classic.frame({name: 'left'}));
                await left.waitForLoadState('load');
                const accountPage = layout.pages.find((p) => p.label === 'Account');
                await left.waitForSelector('a[href^="../left/' + accountPage.id + '?"]', {timeout: 10000});
                const session = (await left.getAttribute('a[href^="../left/"]', 'href')).split('?')[1];
                let right = classic.frame({name: 'right'});
                // Logged in on the Account page, as the operator does.
                const TYPED_NAME = 13573, TYPED_PASSWORD = 13623, LOG_IN = 13673;
                await right.goto(base + '/right/' + accountPage.id + ',1111?' + session, {waitUntil: 'load'});
                await classicPageStarted(right);
                const viewer = await right.evaluate(([n]) => {
                    for (let g = 0; g < 31; ++g)
                        if (document.getElementById('string_' + (n + g)))
                            return g;
                    return -1;
                }, [TYPED_NAME]);
                await right.fill('#string_' + (TYPED_NAME + viewer), 'admin');
                await right.dispatchEvent('#string_' + (TYPED_NAME + viewer), 'change');
                await classicSent(right, 'the name at the program, before the password salted with it');
                await right.fill('#string_' + (TYPED_PASSWORD + viewer), 'readme-pw');
                await right.dispatchEvent('#string_' + (TYPED_PASSWORD + viewer), 'change');
                await classicSent(right, 'the password at the program');
                await right.click('#button_' + (LOG_IN + viewer) + '_M', {force: true});
                await until('the menu of the logged-in administrator', async () =>
                    (await left.$$eval('a', (es) => es.map((e) => e.textContent.trim())).catch(() => []))
                        .includes('User accounts'), 15000);
                const fresh = (await left.getAttribute('a[href^="../left/"]', 'href')).split('?')[1];
                const width = await classic.frame({name: 'right'}).evaluate(() => window.innerWidth);
                const show = async (pageId) => {
                    right = classic.frame({name: 'right'});
                    await right.goto(base + '/right/' + pageId + ',' + width + '?' + fresh, {waitUntil: 'load'});
                    await classicPageStarted(right);
                };
                // The top page: the stream state in words, the newest message first, the stream's periods.
                await show(layout.pages[0].id);
                await right.waitForFunction(() => /^Receiving \/ Playing the stream/.test(
                    document.getElementById('zeltra-stream-state').textContent), null, {timeout: 20000});
                await until('received periods', async () => (await right.$eval('canvas[id="' + STREAM_WIDGET + '"]',
                    (c) => parseInt(c.getAttribute('data-received') || '0', 10))) > 100, 20000);
                await sleep(600);
                await picture(classic, 'web-classic-main.png');
                await show(pageOf(FM_WAVE).id);
                await expectDisplaysDrawn(right, 'canvas', 4);
                await picture(classic, 'web-classic-displays.png');
                await show(RDS_COUNTERS);
                const total = async () => (await right.$$eval('[data-display]',
                    (es) => es.map((e) => parseInt(e.textContent, 10) || 0))).reduce((a, b) => a + b, 0);
                await until('groups counted', async () => (await total()) > 100, 20000);
                await picture(classic, 'web-classic-rds-counters.png');
            } finally {
                await classic.close();
            }
        });
    } finally {
        stop(sender);
        delete operators[port];
        stop(host.child);
    }
};

// No case here measures real time.
module.exports.realtime = false;
