// How the browser tests start the program under test. Today it is the stand-in host of
// tests/web/host (the program does not serve its web interface yet); once it does, set PROGRAM to
// 'decoder' and pass the decoder's path as --host: the rest of the tests stays as it is.
'use strict';

const PROGRAM = 'webhost';

// Arguments that make the program serve on `port` (127.0.0.1), receive the stream on
// `streamPort`, keep its files in `folder` and, with `protect`, require a log-in.
function hostArguments({folder, port, streamPort, protect}) {
    if (PROGRAM === 'webhost') {
        const args = ['--folder', folder, '--port', String(port), '--stream-port', String(streamPort)];
        if (protect)
            args.push('--protect', protect);
        return args;
    }
    throw new Error('the decoder takes its ports and accounts from its settings file in ' + folder);
}

// The settings file the program writes.
function settingsFile(folder) {
    return PROGRAM === 'webhost' ? folder + '/zozuzori-webhost.ini' : folder + '/zozuzori-decoder.ini';
}

module.exports = {hostArguments, settingsFile};
