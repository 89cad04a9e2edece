// launcher/app/window/QtUrlHandler.h: opening addresses with the desktop's handlers.

#include "foundation/TracedError.h"
#include "launcher/app/window/QtUrlHandler.h"

#include <QObject>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using holvex::launcher_application::QtUrlHandler;

/// Records the addresses handed to it as a scheme's handler.
class Receiver : public QObject {
    Q_OBJECT

public:
    QList<QUrl> received;

public slots:
    void handle(const QUrl& url) { received.append(url); }
};

std::string openFailure(holvex::operating_system::UrlHandler& handler, const QUrl& url)
{
    try {
        handler.openUrl(url);
    } catch (const holvex::error_handling::TracedError& error) {
        return error.message();
    }
    return "<opened>";
}

TEST(QtUrlHandler, AnAddressNothingOpensThrowsWithItsDisplayFormWithoutThePassword)
{
    std::unique_ptr<holvex::operating_system::UrlHandler> handler = std::make_unique<QtUrlHandler>();
    EXPECT_EQ(openFailure(*handler, QUrl("https://buyer:s3cret@store.example/item?id=1")),
              "Failed to open the URL 'https://buyer@store.example/item?id=1'.");
    EXPECT_EQ(openFailure(*handler, QUrl()), "Failed to open the URL ''.");
}

TEST(QtUrlHandler, ASchemesHandlerReceivesItsAddressesUntilItIsRemoved)
{
    QtUrlHandler handler;
    Receiver receiver;
    handler.setUrlHandler("orv-test", &receiver, "handle");
    EXPECT_TRUE(handler.openUrl(QUrl("orv-test://store/page")));
    EXPECT_EQ(receiver.received, QList<QUrl>{QUrl("orv-test://store/page")});

    handler.unsetUrlHandler("orv-test");
    EXPECT_EQ(openFailure(handler, QUrl("orv-test://store/again")), "Failed to open the URL 'orv-test://store/again'.");
    EXPECT_EQ(receiver.received.size(), 1);
}

TEST(QtUrlHandler, LocalFileAddressesHaveThreeSlashesAndKeepSpecialCharactersInThePath)
{
    const QUrl page = holvex::launcher_application::localFileUrl("/opt/Falkrin Orv/ORVlauncher/gui/index.html");
    EXPECT_EQ(page.toString(QUrl::FullyEncoded), "file:///opt/Falkrin%20Orv/ORVlauncher/gui/index.html");
    EXPECT_EQ(page.toLocalFile(), "/opt/Falkrin Orv/ORVlauncher/gui/index.html");

    const QUrl odd = holvex::launcher_application::localFileUrl("/games/a#b?c%41");
    EXPECT_EQ(odd.toLocalFile(), "/games/a#b?c%41");
    EXPECT_TRUE(odd.query().isEmpty());
    EXPECT_TRUE(odd.fragment().isEmpty());
}

} // namespace

#include "QtUrlHandlerTest.moc"
