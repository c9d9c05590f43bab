// A value that is not wholly a number, typed into a box of either interface or sent through the
// JSON API, as an operator or a script gives it: refused and told, the setting as it was, never
// taken in part ("1,5" is not 1 s, "8084,5" not port 8084, "abc" not "no correction").
'use strict';

const path = require('path');

const TILT_ON = 461, TILT_RC = 462, WEB_PORT = 525, PI = 119, MESSAGES = 11086;

module.exports = async function (t) {
    const {runCase, expect, until, json, freePort, startHost, stop, watch, browser, folder, out, layout, pageOf,
        classicPageStarted} = t;
    const port = await freePort();
    const host = await startHost({folder: path.join(folder, 'whole-numbers'), port, streamPort: await freePort()});
    const base = 'http://127.0.0.1:' + port;
    const delayId = layout.dashboard.cards[0].rows[1];
    const rows = async (ids) => json(port, Object.fromEntries(ids.map((id) => [id, {}])));
    const messages = async () => Object.values((await rows([MESSAGES]))[MESSAGES]).map((m) => m.text);
    const toldOf = async (typed) => (await messages()).find((m) => m.includes('"' + typed + '" not taken'));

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
                const cases = [
                    [delayId, '1,5', ', with a decimal point'], [delayId, 'abc', ''],
                    [TILT_RC, '12,5', ', with a decimal point'], [TILT_RC, 'abc', ''],
                    [WEB_PORT, '8084,5', ''], [WEB_PORT, '80,80', ''],
                    // No code in the page's hexadecimal, as on every other road (not the code 8085).
                    [PI, '8085.0', ''],
                ];
                for (const [id, typed, note] of cases) {
                    const target = pageOf(id);
                    if (id !== delayId)
                        await app.click('[data-page="' + target.id + '"]');
                    else
                        await app.click('.zoz-menu .zoz-entry'); // the status page holds the delay's box
                    await app.waitForSelector('#f' + id, {timeout: 10000});
                    await app.fill('#f' + id, typed);
                    await app.press('#f' + id, 'Enter');
                    const told = await until('"' + typed + '" told', () => toldOf(typed), 10000);
                    expect(told.includes(' on page "') && (note ? told.endsWith(note) : !told.includes('decimal point')),
                        'the refusal of "' + typed + '" naming the setting by its page' + (note ? ', ending "' + note + '"'
                            : '') + ', got "' + told + '"');
                    // The box shows the value in force again, and the program holds it.
                    await until('the box of ' + id + ' back', async () => (await app.inputValue('#f' + id)) !== typed,
                        5000);
                    expect((await rows([id]))[id].value === inForce[id].value, typed + ' changed nothing, got '
                        + (await rows([id]))[id].value + ' for ' + inForce[id].value);
                    // The list on the page shows it.
                    await until('the list to show "' + typed + '"', async () => (await app.$$eval('.zoz-messages li',
                        (es) => es.map((e) => e.textContent))).some((e) => e.includes('"' + typed + '" not taken')),
                    5000);
                }
                await app.screenshot({path: path.join(out, 'refused-comma.png')});
            } finally {
                await app.close();
            }

            // The classic Web interface page's port box.
            const classic = await browser.newPage();
            watch(classic);
            try {
                await classic.goto(base + '/ov', {waitUntil: 'load'});
                const left = await until('the menu frame', async () => classic.frame({name: 'left'}));
                await left.waitForLoadState('load');
                await left.waitForSelector('a[href^="../left/"]', {timeout: 10000});
                const session = (await left.getAttribute('a[href^="../left/"]', 'href')).split('?')[1];
                const right = classic.frame({name: 'right'});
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
    } finally {
        stop(host.child);
    }
};

// No case here measures real time.
module.exports.realtime = false;
