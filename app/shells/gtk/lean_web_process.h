#pragma once
// What the window asks of WebKit before it starts, so that the web process and
// the window process load and set up only what a software-drawn local page
// needs. Header only: bench/window_floor makes its empty window with exactly
// these, without linking the host.
#include <glib.h>

namespace quox_app {

/// Sets the environment GTK and WebKit read as they start (a value the user set
/// wins). Call before gtk_init and before the first web view loads.
inline void prefer_lean_web_process() {
  // The page is drawn in software (no GPU compositing, see the window's
  // settings), so neither GTK nor WebKit's display of it needs OpenGL: without
  // these the window process sets up GL contexts and buffers for sharing frames
  // as DMA buffers (several MB) that software frames never use.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  g_setenv("GDK_GL", "disable", FALSE);
  // Likewise the GPU render node WebKit hands to its web process: to find one,
  // the window process brings up EGL and the GL driver (with software GL,
  // Mesa's llvmpipe and all of LLVM: about 20 MB and 150 ms) as it starts the
  // web process, and software frames never use it. A path that can never be a
  // device names none; the web process still sets up its own display as it
  // needs.
  g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null/no-render-node", FALSE);
  // The page's scripts are small and mostly wait for the host: the interpreter
  // runs them fast enough, and without the JIT compilers the web process saves
  // their code and data (about a tenth of the window's memory).
  g_setenv("JSC_useJIT", "false", FALSE);
}

}  // namespace quox_app
