#pragma once
// How the window's log lines write a point: "(x, y)". Sizes use the QSize formatter of the logging
// library, "(width x height)".

#include <QPoint>

#include <fmt/format.h>

#include <string>

namespace orv::launcher_ui {

inline std::string pointText(const QPoint& point)
{
    return fmt::format("({}, {})", point.x(), point.y());
}

} // namespace orv::launcher_ui
