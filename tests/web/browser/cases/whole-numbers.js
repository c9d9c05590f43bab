// A value that is not wholly a number, typed into a box of either interface or sent through the
// JSON API, as an operator or a script gives it: refused and told, the setting as it was, never
// taken in part ("1,5" is not 1 s, "8084,5" not port 8084, "abc" not "no correction").
'use strict';

const path = require('path');

const TILT_ON = 461, TILT_RC = 462, WEB_PORT = 525, PI = 119, MESSAGES = 11086;

module.exports = async function (t) {
    const {runCase, expect, until, json, freePort, startHost, stop, watch, browser, folder, out, layout, pageOf,
        classicPageStarted, classicSent, appSent, classicFrameset} = t;
    const port = await freePort();
    const host = await startHost({folder: path.join(folder, 'whole-numbers'), port, streamPort: await freePort()});
    const base = 'http://127.0.0.1:' + port;
    const delayId = layout.dashboard.cards[0].rows[1];
    const rows = async (ids) => json(port, Object.fromEntries(ids.map((id) => [id, {}])));
    const messages = async () => Object.values((await rows([MESSAGES]))[MESSAGES]).map((m) => m.text);
    const toldOf = async (typed) => (await messages()).find((m) => m.includes('"' + typed + '" not taken'));
    // Until the application's message list shows a text, as a person reads it there.
    const appListShows = (app, text) => until('the application\'s list to show ' + text, async () =>
        (await app.$$eval('.zoz-messages li', (es) => es.map((e) => e.textContent))).some((e) => e.includes(text)), 5000);

    try {
        await runCase('values not wholly a number, typed into Delay, Tilt RC and Port or sent through the JSON API, '
            + 'are refused and told, the setting unchanged', async () => {
            // In force before: a delay of 2 s, a tilt correction of 50 ms (switched on), the port the page uses.
            await json(port, {[delayId]: {new_value: '2'}, [TILT_ON]: {new_value: '1'}, [TILT_RC]: {new_value: '0.05'}});
            const inForce = await rows([delayId, TILT_RC, WEB_PORT, PI]);
            expect(Math.abs(parseFloat(inForce[delayId].value) - 2) < 1e-6, 'the delay at 2 s: '
                + JSON.stringify(inForce[delayId]));
            const app = await browser.newPage();
            watch(app);
            try {
                await app.goto(base + '/', {waitUntil: 'load'});
                // Each refused for the reason that holds: it is no number of the box's kind.
                const cases = [
                    [delayId, '1,5', 'it takes a number with a decimal point'], [delayId, 'abc', 'it takes a number'],
                    [TILT_RC, '12,5', 'it takes a number with a decimal point'], [TILT_RC, 'abc', 'it takes a number'],
                    [WEB_PORT, '8084,5', 'it takes a whole number'], [WEB_PORT, '80,80', 'it takes a whole number'],
                    // No code in the page's hexadecimal, as on every other road (not the code 8085).
                    [PI, '8085.0', 'it takes hexadecimal digits'],
                ];
                for (const [id, typed, reason] of cases) {
                    const target = pageOf(id);
                    if (id !== delayId)
                        await app.click('[data-page="' + target.id + '"]');
                    else
                        await app.click('.zoz-menu .zoz-entry'); // the status page holds the delay's box
                    await app.waitForSelector('#f' + id, {timeout: 10000});
                    await app.fill('#f' + id, typed);
                    await app.press('#f' + id, 'Enter');
                    const told = await until('"' + typed + '" told', () => toldOf(typed), 10000);
                    expect(told.includes(' on page "') && told.endsWith(reason), 'the refusal of "' + typed
                        + '" naming the setting by its page, ending "' + reason + '", got "' + told + '"');
                    // The box shows the value in force again, and the program holds it.
                    await until('the box of ' + id + ' back', async () => (await app.inputValue('#f' + id)) !== typed,
                        5000);
                    expect((await rows([id]))[id].value === inForce[id].value, typed + ' changed nothing, got '
                        + (await rows([id]))[id].value + ' for ' + inForce[id].value);
                    // The list on the page shows it.
                    await appListShows(app, '"' + typed + '" not taken');
                }
                await app.screenshot({path: path.join(out, 'refused-comma.png')});
            } finally {
                await app.close();
            }

            // The classic Web interface page's port box.
            const classic = await browser.newPage();
            watch(classic);
            try {
                const {right, session} = await classicFrameset(classic, base);
                await right.goto(base + '/right/' + pageOf(WEB_PORT).id + ',1000?' + session, {waitUntil: 'load'});
                await classicPageStarted(right);
                const box = '#slider_' + WEB_PORT;
                await right.waitForSelector(box, {timeout: 10000});
                await right.fill(box, '80,81');
                await right.dispatchEvent(box, 'change');
                await until('"80,81" told', () => toldOf('80,81'), 10000);
                await until('the classic box back at ' + inForce[WEB_PORT].value, async () =>
                    (await right.inputValue(box)) === inForce[WEB_PORT].value, 5000);
                // The box sends what was typed, whole: "8085.0" is no code (a box cut at the PI's
                // four digits sent the code 8085).
                await right.goto(base + '/right/' + pageOf(PI).id + ',1000?' + session, {waitUntil: 'load'});
                await classicPageStarted(right);
                await right.waitForSelector('#slider_' + PI, {timeout: 10000});
                await right.fill('#slider_' + PI, '8085.00');
                await right.dispatchEvent('#slider_' + PI, 'change');
                await until('"8085.00" told', () => toldOf('8085.00'), 10000);
                expect((await rows([PI]))[PI].value === inForce[PI].value, '"8085.00" changed nothing, got '
                    + (await rows([PI]))[PI].value);
            } finally {
                await classic.close();
            }

            // The JSON API, as a script sends them: refused, said in the reply, the value kept.
            for (const [id, sent] of [[delayId, '1,5'], [delayId, '2.5 s'], [TILT_RC, '0,0125'], [TILT_RC, 'abc'],
                [WEB_PORT, '8085,5'], [WEB_PORT, '8085x']]) {
                const reply = (await json(port, {[id]: {new_value: sent}}))[id];
                expect(reply.refused && reply.refused.startsWith('"' + sent + '" not taken'), sent + ' refused in the '
                    + 'reply, got ' + JSON.stringify(reply));
                expect(reply.value === inForce[id].value, sent + ' changed nothing, got ' + JSON.stringify(reply));
                expect(await toldOf(sent), sent + ' told in the message list');
            }
        });

        await runCase('"8085.5" and "+8085" in the port and PI boxes of both interfaces and through the JSON API: '
            + 'refused for the reason that holds, or taken as the whole number they are', async () => {
            const inForce = await rows([WEB_PORT, PI]);
            const labels = {[WEB_PORT]: inForce[WEB_PORT].text.split('|')[0], [PI]: inForce[PI].text.split('|')[0]};
            // The setting's entry in the message list: a setting's refusals share one, the newest its text.
            const entryOf = async (id) => Object.values((await rows([MESSAGES]))[MESSAGES])
                .find((m) => m.text && m.text.includes('Setting "' + labels[id] + '"') && m.text.includes(' not taken'));
            // "+<port in force>" is that port, a whole number: taken, and nothing to tell (it changes nothing, and
            // the program stays where the pages are).
            const plusPort = '+' + inForce[WEB_PORT].value;
            const boxes = [[WEB_PORT, '8085.5', 'it takes a whole number'], [WEB_PORT, plusPort, ''],
                [PI, '8085.5', 'it takes hexadecimal digits'], [PI, '+8085', 'it takes hexadecimal digits']];
            // Types into a box of an interface and says what the program made of it.
            const judged = async (where, id, typed, reason, type, sent) => {
                const before = await entryOf(id);
                await type(id, typed);
                if (!reason) {
                    await sent();
                    const entry = await entryOf(id);
                    expect(!(entry && entry.text.includes('"' + typed + '" not taken')), where + ': "' + typed
                        + '" taken, got ' + JSON.stringify(entry));
                } else {
                    const entry = await until(where + ': "' + typed + '" told', async () => {
                        const e = await entryOf(id);
                        return e && e.text.includes('"' + typed + '" not taken')
                            && JSON.stringify(e) !== JSON.stringify(before) && e;
                    }, 10000);
                    expect(entry.text.endsWith(reason), where + ': the refusal of "' + typed + '" ending "' + reason
                        + '", got "' + entry.text + '"');
                }
                const now = (await rows([id]))[id].value;
                expect(now === inForce[id].value, where + ': "' + typed + '" left ' + inForce[id].value + ', got ' + now);
            };

            const app = await browser.newPage();
            watch(app);
            try {
                await app.goto(base + '/', {waitUntil: 'load'});
                for (const [id, typed, reason] of boxes) {
                    await app.click('[data-page="' + pageOf(id).id + '"]');
                    await app.waitForSelector('#f' + id, {timeout: 10000});
                    await judged('application', id, typed, reason, async () => {
                        await app.fill('#f' + id, typed);
                        await app.press('#f' + id, 'Enter');
                    }, () => appSent(app));
                    // What the person reads: the refusal in the page's own list.
                    if (reason)
                        await appListShows(app, '"' + typed + '" not taken, ' + reason);
                }
                await app.screenshot({path: path.join(out, 'refused-reasons.png')});
            } finally {
                await app.close();
            }

            const classic = await browser.newPage();
            watch(classic);
            try {
                const {right, session} = await classicFrameset(classic, base);
                for (const [id, typed, reason] of boxes) {
                    await right.goto(base + '/right/' + pageOf(id).id + ',1000?' + session, {waitUntil: 'load'});
                    await classicPageStarted(right);
                    await right.waitForSelector('#slider_' + id, {timeout: 10000});
                    await judged('classic', id, typed, reason, async () => {
                        await right.fill('#slider_' + id, typed);
                        await right.dispatchEvent('#slider_' + id, 'change');
                    }, () => classicSent(right));
                }
                // What the person reads on the classic top page's message list: each setting's newest refusal.
                await right.goto(base + '/right/' + layout.pages[0].id + ',1000?' + session, {waitUntil: 'load'});
                await classicPageStarted(right);
                for (const told of ['"8085.5" not taken, it takes a whole number',
                    '"+8085" not taken, it takes hexadecimal digits'])
                    await until('the classic list to show ' + told, async () =>
                        (await right.textContent('body')).includes(told), 5000);
                await classic.screenshot({path: path.join(out, 'classic-refused-reasons.png')});
            } finally {
                await classic.close();
            }

            // A script gives the PI in decimal digits, as "value" reports it.
            for (const [id, sent, reason] of [[WEB_PORT, '8085.5', 'it takes a whole number'], [WEB_PORT, plusPort, ''],
                [PI, '8085.5', 'it takes a code in decimal digits'], [PI, '+8085', 'it takes a code in decimal digits']]) {
                const reply = (await json(port, {[id]: {new_value: sent}}))[id];
                expect(reason ? reply.refused === '"' + sent + '" not taken, ' + reason : reply.refused === undefined,
                    'JSON: "' + sent + '" ' + (reason ? 'refused: ' + reason : 'taken') + ', got ' + JSON.stringify(reply));
                expect(reply.value === inForce[id].value, 'JSON: "' + sent + '" changed nothing, got '
                    + JSON.stringify(reply));
            }
        });
    } finally {
        stop(host.child);
    }
};

// No case here measures real time.
module.exports.realtime = false;
