// The classic pages and the application as an operator reads and types into them: every text whole,
// in one encoding and in sight; the accounts reached through the classic menu's own entries; boxes
// that take what their displays show and, refused, show the value in force again.
'use strict';

const path = require('path');

// Ids of the rows these cases type into or read.
const TILT_ON = 461, TILT_RC = 462, DROPOFF_ON = 5256, DROPOFF_RC = 5257;
const PROTECTION = 13054, ACCOUNT_ENABLED = 13055, NEW_PASSWORD = 13065, NEW_PASSWORD_AGAIN = 13075;
const SETTINGS_RIGHT = 13095, APPLY = 13165, ACCOUNT_NAME = 13170, ACCOUNT_COUNT = 13548;
const ACCOUNT_PAGE = 13564, TYPED_NAME = 13573, TYPED_PASSWORD = 13623, LOG_IN = 13673, LOGGED_IN_AS = 13723;
const PROTECTION_IN_FORCE = 7854, MESSAGES = 11086;

// Runs in a page: what a person finds wrong with the texts under `scope`. A text is garbled (a
// character of another encoding), cut (clipped by a box it lies in, or by its own field), or lies
// under another element (the element at the middle of each of its lines is not the text's own).
// Each element is scrolled into sight before it is looked at.
function textProblems(scope) {
    const problems = [];
    const garbled = /[\u00C2\u00C3\uFFFD]/;
    const shown = (e) => {
        const s = getComputedStyle(e);
        const r = e.getBoundingClientRect();
        return s.display !== 'none' && s.visibility !== 'hidden' && r.width > 0 && r.height > 0;
    };
    const where = (e) => {
        const box = e.closest('[id^="external_"], .zoz-row, .card, .hr-heading, a');
        return box ? (box.id || box.getAttribute('data-id') || box.className.split(' ')[0]) : e.tagName;
    };
    const probe = (e, rect) => {
        const x = rect.left + rect.width / 2;
        const y = rect.top + rect.height / 2;
        const hit = document.elementFromPoint(x, y);
        return hit === e || e.contains(hit) ? null : hit;
    };
    // The first box from `from` outwards that hides part of the rectangles.
    const clippedBy = (from, rects) => {
        for (let a = from; a && a !== document.body; a = a.parentElement) {
            const s = getComputedStyle(a);
            if (s.overflowX === 'visible' && s.overflowY === 'visible')
                continue;
            const box = a.getBoundingClientRect();
            const left = box.left + a.clientLeft;
            const top = box.top + a.clientTop;
            // A box that scrolls (a message list) shows its text by scrolling: not cut.
            if (s.overflowY === 'auto' || s.overflowY === 'scroll')
                continue;
            for (const r of rects) {
                if (r.left < left - 1 || r.right > left + a.clientWidth + 1 || r.top < top - 1
                    || r.bottom > top + a.clientHeight + 1)
                    return a;
            }
        }
        return null;
    };
    const ctx = document.createElement('canvas').getContext('2d');
    const textWidth = (field, text) => {
        const s = getComputedStyle(field);
        ctx.font = s.fontStyle + ' ' + s.fontWeight + ' ' + s.fontSize + ' ' + s.fontFamily;
        return ctx.measureText(text).width;
    };
    for (const e of document.querySelectorAll(scope + ' *')) {
        if (['SCRIPT', 'STYLE', 'OPTION', 'SELECT', 'NOSCRIPT'].includes(e.tagName) || !shown(e))
            continue;
        if (e.tagName === 'INPUT' || e.tagName === 'SELECT') {
            continue;
        }
        const own = Array.prototype.filter.call(e.childNodes, (n) => n.nodeType === 3 && n.textContent.trim());
        if (!own.length)
            continue;
        const text = own.map((n) => n.textContent).join('').replace(/\s+/g, ' ').trim();
        if (garbled.test(text))
            problems.push(where(e) + ': "' + text + '" garbled');
        e.scrollIntoView({block: 'center', inline: 'center'});
        const rects = [];
        for (const n of own) {
            const range = document.createRange();
            range.selectNodeContents(n);
            rects.push(...Array.prototype.filter.call(range.getClientRects(), (r) => r.width > 1 && r.height > 1));
        }
        const clip = clippedBy(e, rects);
        if (clip)
            problems.push(where(e) + ': "' + text + '" cut by ' + (clip.id || clip.className || clip.tagName));
        for (const r of rects) {
            const hit = probe(e, r);
            if (hit) {
                problems.push(where(e) + ': "' + text + '" under ' + (hit.id || hit.className || hit.tagName));
                break;
            }
        }
    }
    for (const field of document.querySelectorAll(scope + ' input[type="text"], ' + scope + ' select')) {
        if (!shown(field))
            continue;
        const value = field.tagName === 'SELECT'
            ? (field.options[field.selectedIndex] || {text: ''}).text : field.value;
        if (garbled.test(value))
            problems.push(where(field) + ': value "' + value + '" garbled');
        if (field.tagName === 'SELECT')
            for (const option of field.options)
                if (garbled.test(option.text))
                    problems.push(where(field) + ': choice "' + option.text + '" garbled');
        field.scrollIntoView({block: 'center', inline: 'center'});
        const s = getComputedStyle(field);
        const room = field.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight)
            - (field.tagName === 'SELECT' ? 16 : 0);
        if (textWidth(field, value) > room + 1)
            problems.push(where(field) + ': value "' + value + '" cut (' + Math.round(textWidth(field, value))
                + ' px in ' + room + ')');
        const clip = clippedBy(field.parentElement, [field.getBoundingClientRect()]);
        if (clip)
            problems.push(where(field) + ': field of "' + value + '" cut by ' + (clip.id || clip.className));
        const hit = probe(field, field.getBoundingClientRect());
        if (hit)
            problems.push(where(field) + ': field of "' + value + '" under ' + (hit.id || hit.className || hit.tagName));
    }
    return problems;
}

// Runs in a classic settings page: boxes and sections that show nothing, and the labels as drawn,
// by row (the text of each box's label, or of a slider's title).
function classicBoxes() {
    const shown = (e) => {
        const r = e.getBoundingClientRect();
        return getComputedStyle(e).visibility !== 'hidden' && r.width > 0 && r.height > 0;
    };
    const empty = [];
    for (const section of document.querySelectorAll('[id^="hr-open-"]')) {
        if (shown(section) && !Array.prototype.some.call(section.querySelectorAll('.box'), shown))
            empty.push('section "' + section.querySelector('.hr-heading').textContent.trim() + '"');
    }
    const labels = {};
    for (const box of document.querySelectorAll('[id^="external_"]')) {
        const id = box.id.slice('external_'.length);
        if (!shown(box) || box.closest('.hr-container-closed'))
            continue;
        const title = document.getElementById('text_title_' + id);
        const label = Array.prototype.find.call(box.children, (c) => /^box-text/.test(c.className));
        const text = (title || label || {textContent: ''}).textContent.replace(/\s+/g, ' ').trim();
        labels[id] = text;
        const content = document.getElementById('content_' + id);
        const something = text || (content && Array.prototype.some.call(
            content.querySelectorAll('input, select, canvas, img, button'), shown));
        if (!something)
            empty.push('box ' + id);
    }
    return {empty, labels};
}

// The label of a row as the program gives it: its text up to the first '|'.
const labelOf = (text) => String(text).split('|')[0].replace(/\s+/g, ' ').trim();

module.exports = async function (t) {
    const {runCase, expect, until, classicSent, appSent, json, operators, freePort, startHost, stop, watch, browser,
        layout, pageOf, folder, out, classicPageStarted, ownViewer} = t;
    // A program of its own: these cases switch protection on at the end.
    const port = await freePort();
    const streamPort = await freePort();
    const host = await startHost({folder: path.join(folder, 'classic-pages'), port, streamPort});
    const base = 'http://127.0.0.1:' + port;
    const rows = async (ids) => json(port, Object.fromEntries(ids.map((id) => [id, {}])));
    const messages = async () => Object.values((await rows([MESSAGES]))[MESSAGES]).map((m) => m.text);

    // A classic frameset with its menu and page frames, its session id, and the page of `id` opened in
    // the page frame at the frame's own width, started.
    const openClassic = async () => {
        const view = await browser.newPage();
        watch(view);
        await view.goto(base + '/ov', {waitUntil: 'load'});
        const left = await until('the menu frame', async () => view.frame({name: 'left'}));
        await left.waitForLoadState('load');
        await left.waitForSelector('a[href^="../left/"]', {timeout: 10000});
        const session = (await left.getAttribute('a[href^="../left/"]', 'href')).split('?')[1];
        return {view, left, right: view.frame({name: 'right'}), session};
    };
    const menuEntries = (left) => left.$$eval('a', (es) => es.map((e) => e.textContent.replace(/\s+/g, ' ').trim()));
    // Follows a menu entry by its words, as a person does; resolves once the page frame holds its page.
    const follow = async (classic, words) => {
        const entries = await classic.left.$$('a');
        const texts = await menuEntries(classic.left);
        const i = texts.indexOf(words);
        expect(i >= 0, 'the menu entry "' + words + '", got ' + JSON.stringify(texts));
        const href = await entries[i].getAttribute('href');
        const pageId = href.match(/left\/(\d+)/)[1];
        await entries[i].click();
        await classic.left.waitForLoadState('load');
        await until('the page of "' + words + '"', async () => classic.right.url().includes('/right/' + pageId + ','));
        await classicPageStarted(classic.right);
        return Number(pageId);
    };

    try {
        // The classic pages in two halves, each within a case's time on a loaded machine.
        const classicPages = async (pages, menuToo) => {
            const problems = [];
            const classic = await openClassic();
            try {
                for (const page of pages) {
                    // The page frame at the width a menu entry opens it with.
                    const width = await classic.right.evaluate(() => window.innerWidth);
                    await classic.right.goto(base + '/right/' + page.id + ',' + width + '?' + classic.session,
                        {waitUntil: 'load'});
                    await classicPageStarted(classic.right);
                    // The first answer of the page's rows, which brings their values.
                    await classic.right.waitForFunction(() => Object.keys(zeltra.known).length > 0, null,
                        {timeout: 10000});
                    const found = await classic.right.evaluate(textProblems, 'body');
                    const {empty, labels} = await classic.right.evaluate(classicBoxes);
                    const given = await rows(Object.keys(labels));
                    for (const [id, label] of Object.entries(labels)) {
                        const whole = given[id] && given[id].text !== undefined ? labelOf(given[id].text) : null;
                        if (whole !== null && label !== whole)
                            found.push(id + ': label "' + label + '" where the row is "' + whole + '"');
                    }
                    problems.push(...found.concat(empty.map((e) => e + ' shows nothing'))
                        .map((p) => 'classic ' + page.label + ' (' + page.id + '): ' + p));
                    if (found.length || empty.length)
                        await classic.view.screenshot({path: path.join(out, 'classic-texts-' + page.id + '.png')});
                }
                // The menu's entries, with every page of the tree open.
                if (menuToo)
                    problems.push(...(await classic.left.evaluate(textProblems, 'body')).map((p) => 'classic menu: ' + p));
            } finally {
                await classic.view.close();
            }
            expect(problems.length === 0, 'whole texts in sight, got ' + problems.length + ':\n' + problems.join('\n'));
        };
        // Every page the classic menu offers (the application's menu leaves out the Account page,
        // whose task its bar does).
        const classicMenuPages = layout.pages.filter((p) => p.menu !== false || p.id === ACCOUNT_PAGE);
        const rdsFirst = classicMenuPages.findIndex((p) => p.label === 'RDS data');
        await runCase('the classic pages up to RDS show their texts whole, in one encoding, in sight', async () =>
            classicPages(classicMenuPages.slice(0, rdsFirst), true));
        await runCase('the classic RDS and account pages show their texts whole, in one encoding, in sight',
            async () => classicPages(classicMenuPages.slice(rdsFirst), false));

        await runCase('every application page shows its texts whole, in one encoding, in sight', async () => {
            const problems = [];
            const app = await browser.newPage();
            watch(app);
            try {
                await app.goto(base + '/', {waitUntil: 'load'});
                await app.waitForSelector('.zoz-menu .zoz-entry', {timeout: 10000});
                for (const page of layout.pages.filter((p) => p.depth > 0 && p.menu !== false)) {
                    await app.click('[data-page="' + page.id + '"]');
                    // The page's title and its rows, drawn once their records have come.
                    await app.waitForFunction((label) => document.querySelector('.zoz-title') &&
                        document.querySelector('.zoz-title').textContent === label &&
                        document.querySelector('.zoz-main .zoz-row'), page.label, {timeout: 10000});
                    const found = await app.evaluate(textProblems, '.zoz-main');
                    const empty = await app.$$eval('.zoz-main .card', (cards) => cards.filter((c) =>
                        !c.querySelector('.zoz-row')).map((c) => 'card "' + c.textContent.trim().slice(0, 40) + '"'));
                    problems.push(...found.concat(empty.map((e) => e + ' shows nothing'))
                        .map((p) => 'application ' + page.label + ': ' + p));
                }
                await app.click('.zoz-menu .zoz-entry');
                await app.waitForSelector('.zoz-main .zoz-row', {timeout: 10000});
                problems.push(...(await app.evaluate(textProblems, '.zoz-main')).map((p) => 'application Status: ' + p));
            } finally {
                await app.close();
            }
            expect(problems.length === 0, 'whole texts in sight, got ' + problems.length + ':\n' + problems.join('\n'));
        });

        await runCase('typed tilt correction times in ms take; a value not taken is told by the page\'s name and '
            + 'a refused classic value goes back', async () => {
            await json(port, {[TILT_ON]: {new_value: '1'}, [DROPOFF_ON]: {new_value: '1'}});
            const app = await browser.newPage();
            watch(app);
            try {
                await app.goto(base + '/', {waitUntil: 'load'});
                await app.click('[data-page="' + pageOf(TILT_RC).id + '"]');
                await app.waitForSelector('#f' + TILT_RC, {timeout: 10000});
                const type = async (id, text) => {
                    await app.fill('#f' + id, text);
                    await app.press('#f' + id, 'Enter');
                };
                const shownValue = (id) => app.textContent('[data-value="' + id + '"]');
                // The box beside the display shows the display's number, in its unit.
                for (const [typed, seconds, display] of [['50', 0.05, '+50.0 ms'], ['124.2', 0.1242, '+124.2 ms'],
                    ['-20', -0.02, '-20.0 ms'], ['0.05', 0.00005, '+0.050 ms']]) {
                    await type(TILT_RC, typed);
                    await until('"' + typed + '" in force', async () =>
                        Math.abs(parseFloat((await rows([TILT_RC]))[TILT_RC].value) - seconds) < 1e-6);
                    await until('the display at ' + display, async () => (await shownValue(TILT_RC)).trim() === display);
                    const box = await app.inputValue('#f' + TILT_RC);
                    expect(display.replace(/^\+/, '').startsWith(box.trim()) && display.endsWith(' ms'),
                        'the box "' + box + '" showing the display "' + display + '" in ms');
                }
                // A script gives the settings file's seconds, and the page shows them in ms.
                const set = await json(port, {[TILT_RC]: {new_value: '0.05'}});
                expect(Math.abs(parseFloat(set[TILT_RC].value) - 0.05) < 1e-6, 'the control API\'s 0.05 s taken, got '
                    + JSON.stringify(set));
                await until('the display at +50.0 ms', async () => (await shownValue(TILT_RC)).trim() === '+50.0 ms');
                // Refused: told with the page's names of the setting and what it takes, and the box
                // shows the value in force again.
                const pageName = pageOf(TILT_RC).label;
                const labels = await rows([TILT_RC, DROPOFF_RC]);
                for (const [id, typed, unit] of [[TILT_RC, '9000', 'ms'], [DROPOFF_RC, '7', '\u00b5s']]) {
                    const before = (await rows([id]))[id].value;
                    const label = labelOf(labels[id].text);
                    await type(id, typed);
                    const told = await until('the refusal of ' + typed, async () =>
                        (await messages()).find((m) => m.includes('"' + typed + '" not taken')), 10000);
                    expect(told.includes('"' + label + '"') && told.includes(pageName) && told.endsWith(' ' + unit),
                        'the refusal naming "' + label + '" on "' + pageName + '" in ' + unit + ', got "' + told + '"');
                    expect((await rows([id]))[id].value === before, 'the value kept');
                    await until('the box back at the value in force', async () =>
                        (await app.inputValue('#f' + id)) !== typed);
                    const shownLabels = await app.$$eval('.zoz-label', (es) => es.map((e) => e.textContent.trim()));
                    expect(shownLabels.includes(label), 'the page naming it "' + label + '"');
                }
                await app.screenshot({path: path.join(out, 'tilt-rc.png')});
            } finally {
                await app.close();
            }

            // The classic stream port: refused, then the value in force again in its box.
            const classic = await openClassic();
            try {
                const ports = pageOf(8431);
                await follow(classic, 'Crvl');
                const first = '#slider_' + ports.sections.find((s) => s.entry === 0).rows[0];
                const inForce = await classic.right.inputValue(first);
                await classic.right.fill(first, '70000');
                await classic.right.dispatchEvent(first, 'change');
                await until('the refusal of 70000', async () =>
                    (await messages()).some((m) => m.includes('"70000" not taken')), 10000);
                await until('the box back at ' + inForce, async () => (await classic.right.inputValue(first)) === inForce,
                    5000);
                await classic.view.screenshot({path: path.join(out, 'classic-refused-port.png')});
            } finally {
                await classic.view.close();
            }
        });

        await runCase('an account is added and protection switched on through the classic menu\'s entries, and the '
            + 'new user logs in there', async () => {
            const admin = await openClassic();
            try {
                // One entry for the accounts, one for logging in; no page of committed values.
                const menu = await menuEntries(admin.left);
                expect(menu.filter((e) => e === 'User accounts').length === 1 && !menu.includes('Log in'),
                    'the entry "User accounts" once and no "Log in", got ' + menu);
                await follow(admin, 'User accounts');
                const right = admin.right;
                const blocks = async () => right.$$eval('.zeltra-entry', (es) => es.filter((e) =>
                    e.getBoundingClientRect().height > 0).map((e) => e.textContent.trim()));
                expect(JSON.stringify(await blocks()) === '["Account 1"]', 'the one account in use, got '
                    + JSON.stringify(await blocks()));
                const type = async (id, text) => {
                    await right.fill('#string_' + id, text);
                    await right.dispatchEvent('#string_' + id, 'change');
                };
                const choose = async (id, value) => {
                    await right.selectOption('#slider_' + id, value);
                    await right.dispatchEvent('#slider_' + id, 'change');
                };
                await right.click('#button_' + PROTECTION + '_M', {force: true});
                await until('protection pending', async () => (await rows([PROTECTION]))[PROTECTION].value === '1');
                await Promise.all([right.waitForNavigation({timeout: 10000}),
                    right.click('#list_add_' + ACCOUNT_COUNT)]);
                await classicPageStarted(right);
                expect(JSON.stringify(await blocks()) === '["Account 1","Account 2"]', 'two accounts in use, got '
                    + JSON.stringify(await blocks()));
                await type(NEW_PASSWORD, 'adm-pw-5');
                await type(NEW_PASSWORD_AGAIN, 'adm-pw-5');
                await type(ACCOUNT_NAME + 1, 'night-shift');
                await classicSent(right, 'the name at the program, before the passwords salted with it');
                await type(NEW_PASSWORD + 1, 'ns-pw-5');
                await type(NEW_PASSWORD_AGAIN + 1, 'ns-pw-5');
                // A named account is switched on by its name; the switch is pressed only if it is not.
                if ((await rows([ACCOUNT_ENABLED + 1]))[ACCOUNT_ENABLED + 1].value !== '1')
                    await right.click('#button_' + (ACCOUNT_ENABLED + 1) + '_M', {force: true});
                await choose(SETTINGS_RIGHT + 1, '3');
                const viewer = await ownViewer(right, 'string_', TYPED_NAME);
                expect(viewer >= 0, 'the operator\'s own entries beside the apply');
                await type(TYPED_NAME + viewer, 'Admin');
                await classicSent(right, 'the name at the program, before the password salted with it');
                await type(TYPED_PASSWORD + viewer, 'adm-pw-5');
                await classicSent(right, 'the password at the program');
                await right.click('#button_' + APPLY + '_M', {force: true});
                // Once protection is in force a script that has not logged in no longer reads the row:
                // from then on the reads log in as the administrator.
                await until('protection in force', async () => {
                    const shown = (await rows([PROTECTION_IN_FORCE]))[PROTECTION_IN_FORCE];
                    return shown.value === '1' || shown.value === undefined;
                }, 10000).then(async () => {
                    operators[port] = {user: 'Admin', password: 'adm-pw-5'};
                    const shown = (await rows([PROTECTION_IN_FORCE]))[PROTECTION_IN_FORCE];
                    expect(shown.value === '1', 'protection in force, read by the administrator, got '
                        + JSON.stringify(shown));
                }).catch(async (e) => {
                    await admin.view.screenshot({path: path.join(out, 'classic-accounts-refused.png')});
                    throw new Error(e.message + ', told: ' + (await messages().catch(() => [])).join(' / '));
                });
                await until('the new account in force', async () =>
                    (await rows([7956 + 1]))[7956 + 1].value === 'night-shift', 10000);
                // Logged in by the apply: the menu, drawn anew, offers the log-out and the accounts.
                await until('the menu of the logged-in administrator', async () => {
                    // The menu may be drawn anew while it is read.
                    const entries = await menuEntries(admin.left).catch(() => []);
                    return entries.includes('Account') && entries.includes('User accounts') && !entries.includes('Log in');
                }, 10000);
                await admin.view.screenshot({path: path.join(out, 'classic-accounts-page.png')});
            } finally {
                await admin.view.close();
            }

            // A stranger's frameset under protection: the menu offers the log-in; a wrong password is
            // answered on the page, the right one logs the new user in.
            const user = await openClassic();
            try {
                const before = await menuEntries(user.left);
                expect(before.includes('Account') && !before.includes('User accounts') && !before.includes('Log in'),
                    'a stranger\'s menu with "Account", got ' + before);
                await follow(user, 'Account');
                const right = user.right;
                const viewer = await ownViewer(right, 'string_', TYPED_NAME);
                expect(viewer >= 0, 'the log-in entries on the Account page');
                const logIn = async (name, password) => {
                    await right.fill('#string_' + (TYPED_NAME + viewer), name);
                    await right.dispatchEvent('#string_' + (TYPED_NAME + viewer), 'change');
                    await classicSent(right, 'the name at the program, before the password salted with it');
                    await right.fill('#string_' + (TYPED_PASSWORD + viewer), password);
                    await right.dispatchEvent('#string_' + (TYPED_PASSWORD + viewer), 'change');
                    await classicSent(right, 'the password at the program');
                    await right.click('#button_' + (LOG_IN + viewer) + '_M', {force: true});
                };
                // The verdict in the program's words (a try the brake did not check would say so,
                // never "wrong"), which the page reads from the notice the program gave its viewer.
                await logIn('night-shift', 'wrong');
                await right.waitForFunction(() => {
                    const note = document.getElementById('zeltra-login-refused');
                    return note && note.textContent === 'Log-in refused: wrong user name or password.';
                }, null, {timeout: 10000});
                await user.view.screenshot({path: path.join(out, 'classic-login-refused.png')});
                await logIn('night-shift', 'ns-pw-5');
                const loggedInAs = '#string_' + (LOGGED_IN_AS + viewer);
                await right.waitForSelector(loggedInAs, {timeout: 10000});
                expect((await right.textContent(loggedInAs)).trim() === 'night-shift', 'logged in as night-shift');
                await until('the menu of a logged-in user', async () =>
                    (await menuEntries(user.left).catch(() => [])).includes('Crvl'), 10000);
                await user.view.screenshot({path: path.join(out, 'classic-new-user.png')});
            } finally {
                await user.view.close();
            }
        });

        await runCase('an account is added on the application\'s accounts page and its user logs in', async () => {

            // The application: the administrator adds a third account on its one accounts page, and
            // the new user logs in there.
            const app = await browser.newPage();
            watch(app);
            try {
                await app.goto(base + '/', {waitUntil: 'load'});
                await app.waitForSelector('#zoz-login', {timeout: 10000});
                await app.fill('#zoz-user', 'Admin');
                await app.fill('#zoz-password', 'adm-pw-5');
                await app.click('#zoz-login-button');
                await app.waitForSelector('#zoz-logged-in', {timeout: 10000});
                const page = pageOf(APPLY);
                await app.click('[data-page="' + page.id + '"]');
                await app.waitForSelector('#f' + ACCOUNT_COUNT + '-add', {timeout: 10000});
                const entries = () => app.$$eval('[data-entry]', (es) => es.map((e) => e.getAttribute('data-entry')));
                expect(JSON.stringify(await entries()) === '["0","1"]', 'the two accounts in use, got '
                    + JSON.stringify(await entries()));
                await app.click('#f' + ACCOUNT_COUNT + '-add');
                await app.waitForSelector('[data-entry="2"]', {timeout: 10000});
                const fill = async (id, text) => {
                    await app.fill('#f' + id, text);
                    await app.press('#f' + id, 'Enter');
                };
                await fill(ACCOUNT_NAME + 2, 'day-shift');
                await appSent(app, 'the name at the program, before the passwords salted with it');
                await fill(NEW_PASSWORD + 2, 'ds-pw-5');
                await fill(NEW_PASSWORD_AGAIN + 2, 'ds-pw-5');
                const viewer = await ownViewer(app, 'f', TYPED_NAME);
                await fill(TYPED_NAME + viewer, 'Admin');
                await appSent(app, 'the name at the program, before the password salted with it');
                await fill(TYPED_PASSWORD + viewer, 'adm-pw-5');
                await appSent(app, 'the password at the program');
                await app.click('#f' + APPLY);
                await until('the third account in force', async () =>
                    (await rows([7956 + 2]))[7956 + 2].value === 'day-shift', 10000);
                const other = await browser.newPage();
                watch(other);
                try {
                    await other.goto(base + '/', {waitUntil: 'load'});
                    await other.waitForSelector('#zoz-login', {timeout: 10000});
                    await other.fill('#zoz-user', 'day-shift');
                    await other.fill('#zoz-password', 'ds-pw-5');
                    await other.click('#zoz-login-button');
                    await other.waitForSelector('#zoz-logged-in', {timeout: 10000});
                    expect((await other.textContent('#zoz-logged-in')).trim() === 'day-shift', 'logged in as day-shift');
                } finally {
                    await other.close();
                }
            } finally {
                await app.close();
            }
        });
    } finally {
        delete operators[port]; // a later program may be given the port
        stop(host.child);
    }
};

// No case here measures real time.
module.exports.realtime = false;
