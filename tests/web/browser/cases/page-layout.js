// Every page of both interfaces in a desktop window (1280 x 900), as an operator reads it: no
// escape sequence shown as text (a backslash and an "n" where a line should break), every choice
// inside its box, and no page wider than its window, so that nothing scrolls sideways.
'use strict';

const path = require('path');

// Runs in a page: what a person finds wrong with its layout. `box` finds the box a choice belongs in
// (its widget's box in the classic pages, its row in the application); `scrolls`: the page's window
// can scroll (the classic menu's frame cannot: its entries' backgrounds run on past its edge).
function layoutProblems({box: boxSelector, scrolls}) {
    const problems = [];
    const seen = (e) => {
        const r = e.getBoundingClientRect();
        const s = getComputedStyle(e);
        return r.width > 0 && r.height > 0 && s.visibility !== 'hidden' && s.display !== 'none';
    };
    // An escape sequence as a script or a file writes it, left in the text a person reads.
    const escape = /\\[nrt"'\\]|\\u[0-9a-fA-F]{4}|\\x[0-9a-fA-F]{2}/;
    const texts = [document.body.innerText];
    for (const field of document.querySelectorAll('input[type="text"], textarea'))
        if (seen(field))
            texts.push(field.value);
    for (const select of document.querySelectorAll('select'))
        if (seen(select))
            for (const option of select.options)
                texts.push(option.text);
    for (const text of texts) {
        const found = escape.exec(text);
        if (found)
            problems.push('an escape sequence shown: "...' + text.slice(Math.max(0, found.index - 40), found.index + 20)
                + '..."');
    }
    // Every choice inside its box.
    for (const select of document.querySelectorAll('select')) {
        if (!seen(select))
            continue;
        const box = select.closest(boxSelector);
        if (!box)
            continue;
        const r = select.getBoundingClientRect();
        const b = box.getBoundingClientRect();
        if (r.left < b.left - 1 || r.right > b.right + 1) {
            const option = select.options[select.selectedIndex];
            problems.push('the choice "' + (option ? option.text : '') + '" ' + Math.round(r.width) + ' px wide out of its '
                + Math.round(b.width) + '-px box');
        }
    }
    // Nothing wider than the window.
    const page = document.documentElement;
    if (scrolls && (page.scrollWidth > page.clientWidth + 1 || document.body.scrollWidth > page.clientWidth + 1))
        problems.push('the page is ' + Math.max(page.scrollWidth, document.body.scrollWidth) + ' px wide in a '
            + page.clientWidth + '-px window');
    return problems;
}

// Runs in a page: the choices whose chosen text a person cannot read whole, neither in the list's
// box nor in the wrapped line that stands beneath a long choice on a narrow screen.
function cutChoices() {
    const cut = [];
    const ctx = document.createElement('canvas').getContext('2d');
    for (const select of document.querySelectorAll('.zoz-main select')) {
        const option = select.options[select.selectedIndex];
        if (!option || !select.offsetWidth)
            continue;
        const style = getComputedStyle(select);
        ctx.font = style.fontSize + ' ' + style.fontFamily;
        const needed = ctx.measureText(option.text).width + parseFloat(style.paddingLeft) + parseFloat(style.paddingRight);
        if (needed <= select.clientWidth + 1)
            continue;
        const line = select.closest('.zoz-row').querySelector('.zoz-choice-text');
        const whole = line && line.offsetWidth > 0 && line.textContent === option.text
            && line.scrollWidth <= line.clientWidth + 1 && line.getBoundingClientRect().right <= window.innerWidth + 1;
        if (!whole || select.title !== option.text)
            cut.push('"' + option.text + '" cut (' + Math.round(needed) + ' px in ' + select.clientWidth + ')');
    }
    return cut;
}

// Runs in a classic page: the choices whose chosen text a person cannot read whole, neither in the
// list's box (its arrow takes about 16 px) nor in the wrapped line beneath a box that cuts it; the
// box's title must hold the text too.
function cutClassicChoices() {
    const cut = [];
    const ctx = document.createElement('canvas').getContext('2d');
    for (const select of document.querySelectorAll('select[id^="slider_"]')) {
        const option = select.options[select.selectedIndex];
        if (!option || !select.offsetWidth || select.closest('.hr-container-closed'))
            continue;
        const style = getComputedStyle(select);
        ctx.font = style.fontStyle + ' ' + style.fontWeight + ' ' + style.fontSize + ' ' + style.fontFamily;
        const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 16;
        if (ctx.measureText(option.text).width <= room + 1)
            continue;
        const line = document.getElementById('choice_text_' + select.id.slice('slider_'.length));
        const r = line ? line.getBoundingClientRect() : null;
        const whole = line && line.offsetWidth > 0 && line.textContent === option.text
            && line.scrollWidth <= line.clientWidth + 1 && r.right <= window.innerWidth + 1 && r.left >= -1;
        if (!whole || select.title !== option.text)
            cut.push('"' + option.text + '" cut (' + Math.round(ctx.measureText(option.text).width) + ' px in '
                + Math.round(room) + ')' + (line ? ', the line beneath reads "' + line.textContent + '"' : ''));
    }
    return cut;
}

module.exports = async function (t) {
    const {runCase, expect, get, freePort, startHost, stop, watch, browser, folder, out, layout,
        classicPageStarted, classicFrameset, unseen} = t;
    // A program of its own without protection: every page and every row is shown.
    const port = await freePort();
    const host = await startHost({folder: path.join(folder, 'page-layout'), port, streamPort: await freePort()});
    const base = 'http://127.0.0.1:' + port;
    const desktop = {width: 1280, height: 900};

    try {
        await runCase('no page of the application shows an escape sequence or a choice out of its box, or scrolls '
            + 'sideways at 1280 x 900', async () => {
            const app = await browser.newPage();
            watch(app);
            const problems = [];
            try {
                await app.setViewportSize(desktop);
                await app.goto(base + '/', {waitUntil: 'load'});
                await app.waitForSelector('.zoz-main .zoz-row', {timeout: 10000});
                problems.push(...(await app.evaluate(layoutProblems, {box: '.zoz-row', scrolls: true})).map((p) => 'Status: ' + p));
                for (const page of layout.pages.filter((p) => p.depth > 0 && p.menu !== false)) {
                    await app.click('[data-page="' + page.id + '"]');
                    await app.waitForFunction((label) => document.querySelector('.zoz-title')
                        && document.querySelector('.zoz-title').textContent === label
                        && document.querySelector('.zoz-main .zoz-row'), page.label, {timeout: 10000});
                    await app.waitForTimeout(300); // the rows' values, which may be wide, with the next answer
                    problems.push(...(await app.evaluate(layoutProblems, {box: '.zoz-row', scrolls: true})).map((p) => page.label + ': ' + p));
                }
            } finally {
                await app.close();
            }
            expect(problems.length === 0, 'pages as they should read, got:\n' + problems.join('\n'));
        });

        await runCase('every choice of the application reads whole at 390 x 844', async () => {
            const phone = await browser.newPage();
            watch(phone);
            const problems = [];
            try {
                await phone.setViewportSize({width: 390, height: 844});
                await phone.goto(base + '/', {waitUntil: 'load'});
                await phone.waitForSelector('.zoz-main .zoz-row', {timeout: 10000});
                for (const page of layout.pages.filter((p) => p.depth > 0 && p.menu !== false)) {
                    await phone.evaluate((id) => document.querySelector('[data-page="' + id + '"]').click(), page.id);
                    await phone.waitForFunction((label) => document.querySelector('.zoz-title')
                        && document.querySelector('.zoz-title').textContent === label
                        && document.querySelector('.zoz-main .zoz-row'), page.label, {timeout: 10000});
                    // The rows' texts come with the next answers: a choice cut for longer than that is cut.
                    let cut = [];
                    for (const deadline = Date.now() + 3000; Date.now() < deadline;) {
                        cut = await phone.evaluate(cutChoices);
                        if (cut.length === 0)
                            break;
                    }
                    problems.push(...cut.map((c) => page.label + ': ' + c));
                    if (page.label === 'FM Output')
                        await phone.screenshot({path: path.join(out, 'fm-output-phone.png'), fullPage: true});
                }
            } finally {
                await phone.close();
            }
            expect(problems.length === 0, 'every choice whole, got:\n' + problems.join('\n'));
        });

        // The classic pages need a desktop window, but a smaller one must not hide a choice's text: a box too
        // narrow for it (the FM output's "Default output: system (JACK ...)") shows it whole on a line beneath.
        for (const size of [{width: 390, height: 844}, {width: 800, height: 600}]) {
            await runCase('every choice of the classic pages reads whole at ' + size.width + ' x ' + size.height,
                async () => {
                const classic = await browser.newPage();
                watch(classic);
                const problems = [];
                try {
                    await classic.setViewportSize(size);
                    const {right, session} = await classicFrameset(classic, base);
                    const width = await right.evaluate(() => window.innerWidth);
                    // The pages that hold a choice with a long text, as the program writes them: one of at most
                    // 16 characters (about 100 px) fits the narrowest box, some 150 px wide at 390 x 844.
                    const pages = [];
                    for (const page of layout.pages.filter((p) => p.menu !== false)) {
                        const html = (await get(port, '/right/' + page.id + ',' + width + '?' + session)).body
                            .toString('latin1');
                        const options = [...html.matchAll(/<option[^>]*>([^<]*)</g)].map((m) => m[1]);
                        if (options.some((o) => o.length > 16))
                            pages.push(page);
                    }
                    expect(pages.some((p) => p.label === 'FM Output'), 'the FM output page among the pages with a '
                        + 'choice: ' + pages.map((p) => p.label).join(', '));
                    for (const page of pages) {
                        await right.goto(base + '/right/' + page.id + ',' + width + '?' + session, {waitUntil: 'load'});
                        await classicPageStarted(right);
                        await right.waitForFunction(() => Object.keys(zeltra.known).length > 0, null, {timeout: 10000});
                        // The choices' texts come with the next answers: a choice cut for longer than that is cut.
                        let cut = [];
                        for (const deadline = Date.now() + 3000; Date.now() < deadline;) {
                            cut = await right.evaluate(cutClassicChoices);
                            if (cut.length === 0)
                                break;
                        }
                        problems.push(...cut.map((c) => 'classic ' + page.label + ': ' + c));
                        if (page.label !== 'FM Output')
                            continue;
                        // Where the person looks: the FM output's choice and, while its box cuts it, the line.
                        const lines = await right.$$('.content-enum-text');
                        let shown = 0;
                        for (const line of lines) {
                            if (!(await line.evaluate((e) => e.offsetWidth > 0)))
                                continue;
                            await line.evaluate((e) => e.scrollIntoView({block: 'center'}));
                            const problem = await unseen(classic, line);
                            if (problem !== null)
                                problems.push('classic FM Output: the line "' + await line.textContent() + '" not seen: '
                                    + problem);
                            ++shown;
                        }
                        if (size.width === 390)
                            expect(shown > 0, 'a choice of the FM output cut at 390 px and shown whole beneath it');
                        await classic.screenshot({path: path.join(out, 'classic-fm-output-' + size.width + '.png')});
                    }
                } finally {
                    await classic.close();
                }
                expect(problems.length === 0, 'every choice whole, got:\n' + problems.join('\n'));
            }, {ms: 120000}); // seven pages, each a few seconds to load on a loaded machine
        }

        await runCase('no classic page shows an escape sequence or a choice out of its box, or scrolls sideways at '
            + '1280 x 900', async () => {
            const classic = await browser.newPage();
            watch(classic);
            const problems = [];
            try {
                await classic.setViewportSize(desktop);
                const {left, right, session} = await classicFrameset(classic, base);
                // Every page the classic menu offers, at the width its menu entry opens it with.
                const width = await right.evaluate(() => window.innerWidth);
                for (const page of layout.pages.filter((p) => p.menu !== false || p.label === 'Account')) {
                    await right.goto(base + '/right/' + page.id + ',' + width + '?' + session, {waitUntil: 'load'});
                    await classicPageStarted(right);
                    await right.waitForFunction(() => Object.keys(zeltra.known).length > 0, null, {timeout: 10000});
                    const found = await right.evaluate(layoutProblems, {box: '[id^="external_"]', scrolls: true});
                    if (found.length)
                        await classic.screenshot({path: path.join(out, 'classic-layout-' + page.id + '.png')});
                    problems.push(...found.map((p) => 'classic ' + page.label + ': ' + p));
                }
                problems.push(...(await left.evaluate(layoutProblems, {box: 'div', scrolls: false})).map((p) => 'classic menu: ' + p));
            } finally {
                await classic.close();
            }
            expect(problems.length === 0, 'pages as they should read, got:\n' + problems.join('\n'));
        });
    } finally {
        stop(host.child);
    }
};

// No case here measures real time.
module.exports.realtime = false;
