// Tables that turn into cards on narrow screens: each cell carries the text of
// its column head in data-label, which the narrow layout shows before the
// value. Rows are rendered by several views at any time, so the labels are set
// by watching the table bodies rather than by each view.
export function labelTable(table) {
  var heads = Array.prototype.map.call(table.querySelectorAll('thead th'), function (th) {
    return (th.textContent || '').trim();
  });
  Array.prototype.forEach.call(table.querySelectorAll('tbody tr'), function (tr) {
    Array.prototype.forEach.call(tr.children, function (cell, i) {
      if (heads[i]) cell.setAttribute('data-label', heads[i]);
      else cell.removeAttribute('data-label');
    });
  });
}

export function labelAllTables() {
  Array.prototype.forEach.call(document.querySelectorAll('table.table'), labelTable);
}

export function watchTables() {
  if (typeof MutationObserver !== 'function') return;
  Array.prototype.forEach.call(document.querySelectorAll('table.table'), function (table) {
    var body = table.querySelector('tbody');
    if (!body) return;
    new MutationObserver(function () { labelTable(table); }).observe(body, { childList: true });
    labelTable(table);
  });
}
