// Event and control script of the classic settings page. Texts the widget functions put into the
// page are escaped here; the page library starts once the page and its widget model are loaded.
function html_text(text) {
    return String(text === undefined || text === null ? '' : text)
        .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
        .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

jQuery(window).load(function () {
    if (typeof zeltra_start === 'function')
        zeltra_start();
});
