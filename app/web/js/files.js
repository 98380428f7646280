// Files the user keeps: offering a text as a file to save, and reading a text
// file the user picks. The same ways work in the desktop window (its shell asks
// where to save a download, and shows its own dialog for a file input) and in a
// browser (a download, the browser's file picker).

/// Offers `text` as a file named `name` to save.
export function offerDownload(name, text, type) {
  var blob = new Blob([text], { type: (type || 'text/plain') + ';charset=utf-8' });
  var url = URL.createObjectURL(blob);
  var a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.hidden = true;
  document.body.appendChild(a);
  a.click();
  setTimeout(function () {
    URL.revokeObjectURL(url);
    a.remove();
  }, 1000);
}

/// Lets the user pick one file and reads it as text. Resolves {name, text}, or
/// {name, tooLarge: true} for a file over maxBytes (which is never read), or
/// null when the user picks nothing.
export function pickTextFile(accept, maxBytes) {
  return window.quox.pickFile(accept).then(function (file) {
    if (!file) return null;
    if (typeof maxBytes === 'number' && file.size > maxBytes) return { name: file.name, tooLarge: true };
    return file.text().then(function (text) { return { name: file.name, text: text }; });
  });
}
