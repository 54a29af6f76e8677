#pragma once
// Start and end of logging: first thing the library starts, last thing it ends.

namespace quarn::log {

/// Applies the log configuration (level, topics, console format and the layout
/// switches) and registers the default console sink.
void init();
/// Unregisters every sink; the options keep their values.
void deinit();

} // namespace quarn::log
