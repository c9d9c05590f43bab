// Loads the generated objects script (a new web session and the widget types) under the instance
// prefix, then the application under the global prefix.
(function () {
    var global = window.zozGlobalPrefix || '/';
    var match = window.location.pathname.match(/^\/instance(\d+)/);
    window.zozInstancePrefix = match ? global + 'instance' + match[1] + '/' : global;
    function load(src, next) {
        var script = document.createElement('script');
        script.src = src;
        script.onload = next;
        script.onerror = function () {
            document.getElementById('app').textContent = 'The web interface could not load ' + src + '.';
        };
        document.body.appendChild(script);
    }
    load(window.zozInstancePrefix + 'objects.js', function () {
        load(global + 'js/dynamic-min.js');
    });
})();
