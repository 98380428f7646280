#pragma once
// The window's clipboard: the CLIPBOARD selection of its GTK display.
#include <memory>

#include "app/host/window_shell.h"

namespace quox_app {

/// Puts text on the CLIPBOARD selection and hands it to the clipboard manager, so
/// that it outlives the program. GTK is touched only in the actions given to
/// `dispatcher` (the UI thread's); a copy waits for its action, so it must not be
/// made on the UI thread itself. Failures are logged as "Linux GTK clipboard copy
/// failed: <why>" warnings.
std::shared_ptr<Clipboard> gtk_clipboard(UiDispatcher dispatcher);

}  // namespace quox_app
