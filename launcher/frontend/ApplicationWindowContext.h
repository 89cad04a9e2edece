#pragma once
// The page draws the whole frameless window: through this context it marks the regions that drag
// the window, hides, shows, minimizes and resizes it, and asks for the on-screen keyboard.
// It lives on the main thread, as every context does (launcher/frontend/FrontendContext.h).

#include "foundation/Optional.h"
#include "launcher/frontend/FrontendContext.h"

#include <QRect>
#include <QSize>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <string>

namespace orv::launcher_frontend {

class ApplicationWindowContext : public frontend_contexts::FrontendContext {
    Q_OBJECT

public:
    /// The keyboard's maximum length when the page gives none (zero or less).
    static constexpr std::uint32_t defaultVirtualKeyboardMaxLength = 255;
    /// The largest coordinate, width or height the page may give, in page pixels: far beyond any
    /// screen, and small enough that no edge of a region overflows.
    static constexpr int largestPageExtent = 16384;

    explicit ApplicationWindowContext(QObject* parent);

    frontend_contexts::ContextRegistration registration() override;

signals:
    /// The entered text, or null when the keyboard was dismissed or its text could not be read.
    void virtualKeyboardInputFinished(QVariant inputValue);
    void addingDraggableRegionRequested(QRect region);
    void addingNonDraggableRegionRequested(QRect region);
    void clearingAllRegionsRequested();
    void hideWindow();
    void minimizeWindow();
    void resizeWindow(QSize size);
    void showWindow();
    void virtualKeyboardRequested(QString fieldName, std::uint32_t maxLength, bool isPassword);

public slots:
    void addDraggableRegion(int x, int y, int width, int height);
    void addNonDraggableRegion(int x, int y, int width, int height);
    void clearAllRegions();
    void hide();
    void minimize();
    void resize(int width, int height);
    void show();
    void showVirtualKeyboard(QString fieldName, int maxLength, bool isPassword);
    void onVirtualKeyboardInputFinished(holvex::fundamentals::Optional<std::string> value);
};

} // namespace orv::launcher_frontend
