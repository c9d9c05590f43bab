// Small shared functions of the classic pages.
function perf_now() { return window.performance ? window.performance.now() : new Date().getTime(); }
function bound(value, low, high) { return value < low ? low : value > high ? high : value; }
function pack_colour(r, g, b) { return 'rgb(' + (r | 0) + ',' + (g | 0) + ',' + (b | 0) + ')'; }
