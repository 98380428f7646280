// Run in the installed window's page (QUOX_TEST_SCRIPT) by installed_checks.sh:
// says which page the window loaded (the window serves its page folder as
// quox://page/, and in the test's chroot only the installed folder exists) and ends the program, 0 when it is the
// installed one and the page's start hook is there.
(function () {
  const driver = window.webkit.messageHandlers.quoxTest;
  const expected = 'quox://page/index.html';
  const href = String(location.href).split(/[?#]/)[0];
  driver.postMessage({ cmd: 'log', text: 'window page ' + href });
  if (href === expected && typeof window.startApp === 'function') {
    driver.postMessage({ cmd: 'log', text: 'installed page loaded' });
    driver.postMessage({ cmd: 'exit', code: 0, message: 'installed page loaded' });
  } else {
    driver.postMessage({ cmd: 'exit', code: 1, message: 'expected ' + expected + ' with its scripts, got ' + href });
  }
})();
