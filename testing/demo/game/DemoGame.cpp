// orv-demo-game: the game of the launcher demonstration. It opens a small window of its own that
// says it was started by the launcher and with which arguments, and closes by itself after a few
// seconds or at a click.
//
//     orv-demo-game [arguments handed on by the launcher...]
//
// ORV_DEMO_GAME_SECONDS sets how long the window stays (10 by default, 1 to 600). When
// ORV_DEMO_GAME_RECORD names a file, the game appends what it did there, one line per step, so
// the demonstration can tell that the game ran.

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <csignal>

namespace {

/// Appends a line to the record file, when there is one.
void record(const QString& line)
{
    const QString path = qEnvironmentVariable("ORV_DEMO_GAME_RECORD");
    if (path.isEmpty()) {
        return;
    }
    QFile file(path);
    if (file.open(QIODevice::Append | QIODevice::Text)) {
        file.write((line + "\n").toUtf8());
    }
}

int windowSeconds()
{
    bool valid = false;
    const int seconds = qEnvironmentVariableIntValue("ORV_DEMO_GAME_SECONDS", &valid);
    return valid && seconds >= 1 && seconds <= 600 ? seconds : 10;
}

class GameWindow : public QWidget {
public:
    GameWindow(const QStringList& arguments, int seconds)
    {
        setWindowTitle(QStringLiteral("Morlith (demo game)"));
        setFixedSize(480, 240);
        setStyleSheet(QStringLiteral("background: #10361f; color: #e8f5ec;"));
        auto* layout = new QVBoxLayout(this);
        auto* title = new QLabel(QStringLiteral("Morlith"), this);
        title->setStyleSheet(QStringLiteral("font-size: 28px; font-weight: bold;"));
        title->setAlignment(Qt::AlignCenter);
        layout->addWidget(title);
        const QString handedOn = arguments.isEmpty() ? QStringLiteral("none") : arguments.join(QLatin1Char(' '));
        auto* text = new QLabel(QStringLiteral("The demo game, started by ORVlauncher.\n"
                                               "Arguments handed on: %1\n\n"
                                               "Closes by itself in %2 s, or click to close.")
                                    .arg(handedOn)
                                    .arg(seconds),
                                this);
        text->setAlignment(Qt::AlignCenter);
        text->setWordWrap(true);
        layout->addWidget(text);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        record(QStringLiteral("closed by a click"));
        event->accept();
        close();
    }
};

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    QApplication application(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    const int seconds = windowSeconds();
    record(QStringLiteral("started with %1 argument(s)").arg(arguments.size()));

    GameWindow window(arguments, seconds);
    window.show();
    QTimer::singleShot(0, [] { record(QStringLiteral("window shown")); });
    QTimer::singleShot(seconds * 1000, &window, [&window, seconds] {
        record(QStringLiteral("closed by itself after %1 s").arg(seconds));
        window.close();
    });
    const int result = application.exec();
    record(QStringLiteral("exited"));
    return result;
}
