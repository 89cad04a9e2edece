/*
 * Grabs the primary screen through a Qt application made on demand, scans the picture for pixels
 * that are neither black nor white, and writes their bounding box as a PNG. Each failing step sets
 * `problem` and returns at once; success leaves `problem` untouched.
 */
#include "testing/demo/Screenshot.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>

#include <algorithm>
#include <cstdlib>

namespace launcher_demo {

bool saveWindowScreenshot(const std::filesystem::path& file, std::string& problem)
{
    if (std::getenv("DISPLAY") == nullptr) {
        problem = "no DISPLAY";
        return false;
    }
    // The tool is no Qt program otherwise: the application object is made for the first picture
    // and kept, as Qt wants one per process.
    static int argc = 1;
    static char name[] = "orv-launcher-demo";
    static char* argv[] = {name, nullptr};
    // QGuiApplication keeps referring to argc and argv after construction, so both are static and
    // outlive this call.
    static QGuiApplication* application = new QGuiApplication(argc, argv);
    (void)application;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        problem = "no screen";
        return false;
    }
    const QImage image = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    // The box starts inside out, so the first coloured pixel sets all four edges; `right` stays -1
    // when there is none.
    int left = image.width();
    int top = image.height();
    int right = -1;
    int bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // The mask drops the unused top byte of RGB32, which would otherwise keep black from
            // comparing equal to 0.
            const QRgb pixel = line[x] & 0xffffff;
            if (pixel != 0 && pixel != 0xffffff) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    if (right < 0) {
        problem = "nothing is shown on the screen";
        return false;
    }
    // QRect counts both corners in: left 10 and right 19 give a width of 10.
    const QRect covered(QPoint(left, top), QPoint(right, bottom));
    if (!image.copy(covered).save(QString::fromStdString(file.string()), "PNG")) {
        problem = "cannot write " + file.string();
        return false;
    }
    return true;
}

} // namespace launcher_demo
