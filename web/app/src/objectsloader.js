// Loads the generated objects script (a new web session and the widget types) under the instance
// prefix, then the application under the global prefix.
(function () {
    var global = window.zozGlobalPrefix || '/';
    var match = window.location.pathname.match(/^\/instance(\d+)/);
    window.zozInstancePrefix = match ? global + 'instance' + match[1] + '/' : global;
    function load(src, next, failed) {
        var script = document.createElement('script');
        script.src = src;
        script.onload = next;
        script.onerror = failed || function () {
            document.getElementById('app').textContent = 'The web interface could not load ' + src + '.';
        };
        document.body.appendChild(script);
    }
    function application() {
        load(global + 'js/dynamic-min.js');
    }
    // A page that followed the interface to a new port brings its session ("?zoz-session=<id>"),
    // so that its operator stays logged in; a session the server no longer knows gets a new one,
    // and the page says why it asks for a log-in again.
    var carried = /[?&]zoz-session=(\d+)/.exec(window.location.search);
    if (carried && window.history && window.history.replaceState)
        window.history.replaceState(null, '', window.location.pathname + window.location.hash);
    if (!carried) {
        load(window.zozInstancePrefix + 'objects.js', application);
        return;
    }
    load(window.zozInstancePrefix + 'objects.js?' + carried[1], application, function () {
        window.zozSessionLost = true;
        load(window.zozInstancePrefix + 'objects.js', application);
    });
})();
