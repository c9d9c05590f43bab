// The operator messages and the status pages as each viewer meets them: what a viewer not logged
// in sees under protection, "Clear" for an administrator, and the application on a phone.
'use strict';

module.exports = async function (t) {
    const {runCase, expect, until, sleep, pageUpdates, browser, base, password, layout, watch, out} = t;
    const path = require('path');
    const delayId = layout.dashboard.cards[0].rows[1];

    // The classic interface's top page of a new session: its right frame once the page's library runs.
    async function classicTopPage(page, at) {
        await page.goto(at + '/ov', {waitUntil: 'load'});
        const left = await until('the menu frame', async () => page.frame({name: 'left'}));
        await left.waitForLoadState('load');
        const session = (await left.getAttribute('a[href^="../left/"]', 'href')).split('?')[1];
        const right = page.frame({name: 'right'});
        await right.goto(at + '/right/' + layout.pages[0].id + ',1000?' + session, {waitUntil: 'load'});
        return right;
    }

    await runCase('under protection a viewer not logged in sees neither the stream state nor the messages, in '
        + 'either interface, and is told why', async () => {
        const app = await browser.newPage();
        const classic = await browser.newPage();
        try {
            watch(app);
            watch(classic);
            await app.goto(base + '/', {waitUntil: 'load'});
            await app.waitForSelector('#zoz-login', {timeout: 10000});
            const state = await until('the stream state', async () => {
                const text = await app.textContent('#zoz-stream-state');
                return !/Connecting/.test(text) && text;
            }, 20000).catch(async (e) => {
                await app.screenshot({path: path.join(out, 'anonymous-status-failed.png')});
                throw new Error(e.message + ' (log-in button disabled: '
                    + await app.isDisabled('#zoz-login-button') + ')');
            });
            expect(/Log in/.test(state), 'the stream state not shown, got "' + state + '"');
            // Nothing on the status page is the viewer's to see: one line says so, in place of empty cards.
            await app.waitForSelector('#zoz-status-login', {state: 'visible', timeout: 10000});
            expect((await app.textContent('#zoz-status-login')).includes('Log in to see the stream state, the messages'),
                'the application says why the messages are not shown');
            await pageUpdates(app, 2, 'two more of the page\'s updates'); // the page's updates come and go
            expect((await app.$$('.zoz-messages li')).length === 0, 'no message listed');

            const right = await classicTopPage(classic, base);
            await right.waitForSelector('#zeltra-stream-state', {timeout: 10000});
            expect((await right.textContent('#zeltra-stream-state')).includes('Log in to see the stream state'),
                'the classic page says why the stream state is not shown');
            expect((await right.textContent('#zeltra-messages-hidden')).includes('Log in to see the messages'),
                'the classic page says why the messages are not shown');
            expect((await right.$$('.zeltra-message')).length === 0, 'no message listed on the classic page');
            await classic.screenshot({path: path.join(out, 'classic-anonymous-status.png')});
        } finally {
            await app.close();
            await classic.close();
        }
    });

    await runCase('an administrator sees the messages, newest first, with "Clear", in both interfaces, and clears '
        + 'them', async () => {
        const app = await browser.newPage();
        try {
            watch(app);
            await app.goto(base + '/', {waitUntil: 'load'});
            await app.waitForSelector('#zoz-login', {timeout: 10000});
            await app.fill('#zoz-user', 'admin');
            await app.fill('#zoz-password', password);
            await app.click('#zoz-login-button');
            await app.waitForSelector('#zoz-logged-in', {timeout: 10000});
            // Two refusals of the delay, typed on the status page: one entry, counted twice.
            for (const value of ['99991', '99992']) {
                await app.fill('#f' + delayId, value);
                await app.press('#f' + delayId, 'Enter');
                await until('the refusal of ' + value + ' told', async () =>
                    (await app.$$eval('.zoz-messages li', (es) => es.map((e) => e.textContent))).some((text) =>
                        text.includes('"' + value + '" not taken')), 10000);
            }
            const texts = await app.$$eval('.zoz-messages li', (es) => es.map((e) => e.textContent));
            const refusals = texts.filter((text) => / not taken/.test(text) && /"9999\d"/.test(text));
            expect(refusals.length === 1 && refusals[0].includes('"99992"') && refusals[0].includes('2 times'),
                'one entry for the two refusals, as the newer with its count, got:\n' + texts.join('\n'));
            await app.waitForSelector('.zoz-clear', {state: 'visible', timeout: 5000});
            await app.screenshot({path: path.join(out, 'messages-admin.png')});
            await app.click('.zoz-clear');
            await until('the refusals cleared', async () => !(await app.$$eval('.zoz-messages li',
                (es) => es.map((e) => e.textContent))).some((text) => / not taken/.test(text)), 10000);
            await pageUpdates(app, 2, 'two more of the page\'s updates');
            expect(!(await app.$$eval('.zoz-messages li', (es) => es.map((e) => e.textContent))).some((text) =>
                /"9999\d" not taken/.test(text)), 'the refusals stay cleared');
            await app.click('#zoz-logout');
            await app.waitForSelector('#zoz-login', {timeout: 10000});
        } finally {
            await app.close();
        }
    });

    await runCase('a phone-sized screen shows every page of the application without sideways scrolling',
        async () => {
        const phone = await browser.newPage();
        try {
            watch(phone);
            await phone.setViewportSize({width: 375, height: 667});
            // Logged in with every right: every page and every row is shown.
            await phone.goto(base + '/', {waitUntil: 'load'});
            await phone.waitForSelector('#zoz-login', {timeout: 10000});
            await phone.fill('#zoz-user', 'admin');
            await phone.fill('#zoz-password', password);
            await phone.click('#zoz-login-button');
            await phone.waitForSelector('#zoz-logged-in', {timeout: 10000});
            const wider = [];
            const check = async (label) => {
                const sizes = await phone.evaluate(() => ({document: document.documentElement.scrollWidth,
                    body: document.body.scrollWidth, viewport: window.innerWidth}));
                if (sizes.document > sizes.viewport || sizes.body > sizes.viewport)
                    wider.push(label + ': ' + JSON.stringify(sizes));
            };
            await phone.waitForSelector('.zoz-messages', {timeout: 10000});
            await sleep(300); // the rows' values, which may be wide, come with the next update
            await check('Status');
            for (const p of layout.pages.filter((q) => q.depth > 0 && q.menu !== false)) {
                await phone.evaluate((url) => { location.hash = url; }, p.url);
                // The page's rows drawn, with their values where the page has any.
                await phone.waitForFunction((label) => document.querySelector('.zoz-title') &&
                    document.querySelector('.zoz-title').textContent === label && (!document.querySelector('.zoz-row')
                    || document.querySelector('.zoz-row .zoz-control, .zoz-row .zoz-graph-box')), p.label,
                    {timeout: 10000});
                await check(p.label);
            }
            await phone.evaluate(() => { location.hash = ''; });
            await phone.click('.navbar-toggler');
            await phone.waitForSelector('.zoz-menu.open', {timeout: 5000});
            await check('the menu open');
            await phone.screenshot({path: path.join(out, 'phone-menu.png')});
            await phone.click('.navbar-toggler');
            await phone.click('#zoz-logout');
            await phone.waitForSelector('#zoz-login', {timeout: 10000});
            expect(wider.length === 0, 'no page wider than the phone:\n' + wider.join('\n'));
        } finally {
            await phone.close();
        }
    });
};

// No case here measures real time.
module.exports.realtime = false;
