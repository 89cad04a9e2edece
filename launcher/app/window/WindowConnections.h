#pragma once
// The wiring between the application and its window, made once by the entry function after both
// exist: the application's results reach the page through the window, and the page's requests
// reach the application's slots.

namespace orv::launcher {

class Application;
class MainWindow;

/// Connects both directions (automatic connections; both objects live on the main thread).
void connectApplicationAndWindow(Application& application, MainWindow& window);

} // namespace orv::launcher
