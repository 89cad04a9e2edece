#pragma once
// The script that every main-frame document gets before its own scripts: the web channel's client
// library, followed by a wrapper that publishes each context the document's channel offers as a
// property of the page's window object, in channel-name order, and calls a context's
// initialisation method right after assigning it. The launcher can ask a loaded document to connect
// again, once its channel offers more.

#include "launcher/frontend/FrontendContext.h"

#include <QString>

namespace orv::launcher_ui::internals {

/// Where the web channel's client library lives in the program's resources.
inline constexpr const char* webChannelLibraryPath = ":/qtwebchannel/qwebchannel.js";

/// The window's function that connects the document to its channel again.
inline constexpr const char* webChannelReconnectFunction = "webChannelReconnect";

/// The bootstrap script: the library read from libraryPath (decoded as Latin-1) and the wrapper.
/// TracedError "Couldn't load Qt's QWebChannel API!" when the library cannot be opened.
QString webChannelBootstrap(const QString& libraryPath, const frontend_contexts::ContextRegistrations& contexts);

} // namespace orv::launcher_ui::internals
