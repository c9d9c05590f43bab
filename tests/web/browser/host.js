// How the browser tests start the program under test: the decoder itself, configured through its
// settings file in a folder of its own (its HOME), serving its web interface on 127.0.0.1's port.
// The stand-in host of tests/web/host serves the same pages (PROGRAM 'webhost').
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const PROGRAM = 'decoder';

// Arguments that make the stand-in host serve on `port` (127.0.0.1), receive the stream on
// `streamPort`, keep its files in `folder` and, with `protect`, require a log-in.
function hostArguments({folder, port, streamPort, protect}) {
    if (PROGRAM === 'webhost') {
        const args = ['--folder', folder, '--port', String(port), '--stream-port', String(streamPort)];
        if (protect)
            args.push('--protect', protect);
        return args;
    }
    return [];
}

// The password digest the program keeps: SHA-256 over the user name, "%^~", the password and "+4@@".
function digest(name, password) {
    return crypto.createHash('sha256').update(name + '%^~' + password + '+4@@', 'latin1').digest('hex');
}

// The decoder's environment (it runs in `folder`): its settings file written first, with the ports, the whitelist
// (127.0.0.1 unless given) and, with `protect` ("user:password"), password protection with that account (account 1:
// account 0 is "Admin"), which may edit the accounts and the settings (`rights`, {admin, settings}, gives it others:
// "No", "View" or "Edit"); `hostNames` are the names it answers to besides its own; `settings` are further lines of
// the file, as "[Section]" and "Key=value" lines; `environment` holds variables of the program's own
// (JACK_DEFAULT_SERVER: the sound server it plays on).
function hostEnvironment({folder, port, streamPort, protect, rights, whitelist, hostNames, settings, environment}) {
    if (PROGRAM === 'webhost')
        return process.env;
    fs.mkdirSync(folder, {recursive: true});
    let text = '[Web interface]\r\nPort=' + port + '\r\nWhitelist=' + (whitelist || '127.0.0.1') + '\r\n'
        + (hostNames ? 'Host names=' + hostNames + '\r\n' : '')
        + '[Zeltra Zozuzori Decoder]\r\nZeltra Zozuzori Port=' + streamPort + '\r\n';
    if (protect) {
        const [user, password] = protect.split(':');
        text += '[User rights]\r\nPassword protection on=1\r\nNumber of active passwords=2\r\nUser name 1=' + user
            + '\r\nPassword protection on 1=1\r\nPassword 1=' + digest(user, password)
            + '\r\nAccess: Admin 1=' + ((rights || {}).admin || 'Edit') + '\r\nAccess: Settings 1='
            + ((rights || {}).settings || 'Edit') + '\r\n';
    }
    for (const line of settings || [])
        text += line + '\r\n';
    fs.writeFileSync(settingsFile(folder), text, 'latin1');
    return Object.assign({}, process.env, {HOME: folder, ZOZUZORI_COMMON_DIR: folder, JACK_NO_START_SERVER: '1'},
        environment || {});
}

// What the program prints once it serves.
const readyPattern = PROGRAM === 'webhost' ? /READY \d+/ : /Web interface on port \d+/;

// How long after an edit the settings file holds it: the program saves 30 s after the last change,
// and while changes go on, at the latest 60 s after the first one not yet saved.
const settingsSaveMs = PROGRAM === 'webhost' ? 20000 : 45000;
const settingsLatestSaveMs = PROGRAM === 'webhost' ? 20000 : 75000;

// The settings file the program writes.
function settingsFile(folder) {
    return PROGRAM === 'webhost' ? folder + '/zozuzori-webhost.ini' : path.join(folder, 'zozuzori-decoder.ini');
}

module.exports = {hostArguments, hostEnvironment, readyPattern, settingsSaveMs, settingsLatestSaveMs,
    settingsFile};
