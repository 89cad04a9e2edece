// What the page or a service could send to hurt the contexts: deeply nested, oversized texts.

#include "launcher/frontend/tests/ContextTestSupport.h"

#include "testing/LogCapture.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace context_test;
using namespace orv::launcher_frontend;

// Two routes that parse text from outside get 200,000 opening brackets: the reward reply and the
// avatar of a sign-in. Each must end in one error line of its own and no signal.
TEST(HostileInput, DeeplyNestedTextsAreRefusedWithAClearLogLine)
{
    Contexts contexts;
    testing_support::LogCapture capture;
    QSignalSpy fetched(contexts.game, &GameContext::gameRewardStatusFetched);
    QSignalSpy avatar(contexts.user, &UserContext::avatarChanged);
    const std::string nested(200000, '[');

    contexts.game->onGameRewardStatusFetched(orv::environment::tarnelGameId, QString::fromStdString(nested));
    holvex::http::SignInResult signIn;
    signIn.status = 0;
    // The nesting sits inside an object's value here, so the parser first enters a valid-looking
    // object.
    signIn.avatar = "{\"medium\": " + nested;
    contexts.user->onSignInFinished(holvex::authentication::AuthenticationMethod::AuthorizationCode, signIn);

    EXPECT_EQ(fetched.count(), 0);
    EXPECT_EQ(avatar.count(), 0);
    std::vector<std::string> errors;
    for (const std::string& line : testing_support::linesAt(capture, Poco::Message::PRIO_ERROR)) {
        // The shared JSON parser's own line about the text is its business, not the context's.
        if (line.rfind("Reading generic JSON buffer failed.", 0) != 0) {
            errors.push_back(line);
        }
    }
    // The order follows the calls above: the reward first, then the avatar.
    ASSERT_EQ(errors.size(), 2U);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It leaves open the parser's code and offset.
    EXPECT_EQ(errors[0].rfind("The game reward for 'tarnel' reply parsing failed with '", 0), 0U);
    EXPECT_EQ(errors[1].rfind("Failed to parse user avatar info: '{\"medium\": [[[", 0), 0U);
    for (const std::string& line : errors) {
        // The input is 200,000 characters long, so a line this short can quote only its beginning.
        EXPECT_LT(line.size(), 4300U);
    }
}

// The page's text is limited before it reaches the log, and the marker at the end still tells how
// long it was.
TEST(HostileInput, OversizedPageLogTextIsCut)
{
    Contexts contexts;
    testing_support::LogCapture capture;
    // 1 << 20 is 1,048,576 characters. Each takes one byte in UTF-8, which gives the byte total in
    // the marker.
    contexts.log->info(QString(1 << 20, QChar('a')));
    const std::vector<std::string> lines = testing_support::linesAt(capture, Poco::Message::PRIO_INFORMATION);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0], "[JS] " + std::string(4096, 'a') + "... [cut: 1048576 bytes in all]");
}

// Runs on a clock the test moves by hand, so each burst of 2000 calls happens at a single instant.
// In a span only the first few calls go through, and the first refusal of a burst is the only one
// logged.
TEST(HostileInput, AFloodOfCallsThatOpenAnotherProgramLetsAFewThroughAndLogsOneLineABurst)
{
    // The clock lambda reads this variable by reference, so advancing it later moves the time for
    // both contexts at once.
    auto now = std::chrono::steady_clock::now();
    const orv::launcher_ui::internals::SteadyClock clock = [&now] { return now; };
    StoreContext store(nullptr, clock);
    GameContext game(defaultGameValues(), nullptr, clock);
    QSignalSpy storeOpens(&store, &StoreContext::openStoreRequested);
    QSignalSpy storeAnswers(&store, &StoreContext::openStoreFinished);
    QSignalSpy goodiesOpens(&game, &GameContext::openGoodiesDirectoryRequested);
    QSignalSpy errorLogOpens(&game, &GameContext::openModsErrorLogRequested);
    // Limit and span come from the contexts' constants, but the refusal texts spell the numbers
    // out. Changing a constant means changing its text here too.
    struct Case {
        const char* name;
        std::function<void(int)> call;
        std::function<int()> opened;
        std::size_t limit;
        std::chrono::milliseconds span;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {"store", [&](int) { store.openStore(); }, [&] { return storeOpens.count(); }, StoreContext::storeOpenLimit,
         StoreContext::storeOpenSpan, "W: Refused to open more than 3 store pages within 10 seconds."},
        {"goodies and error log",
         [&](int call) {
             // Even calls open the folder, odd ones the error log. Both draw on one shared
             // allowance: five openings in total, not five of each kind.
             if (call % 2 == 0) {
                 game.openGoodiesDirectory(QStringLiteral("tarnel"));
             } else {
                 game.openOrvModsErrorLog();
             }
         },
         [&] { return goodiesOpens.count() + errorLogOpens.count(); }, GameContext::folderOpenLimit,
         GameContext::folderOpenSpan,
         "W: Refused to open more than 5 goodies folders and mod error logs within 10 seconds."},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        testing_support::LogCapture capture;
        for (int call = 0; call < 2000; ++call) {
            test.call(call);
        }
        EXPECT_EQ(test.opened(), static_cast<int>(test.limit));
        // Once the span has passed, as many again.
        now += test.span;
        // The clock has moved by exactly one span, which must already be enough to free the full
        // allowance.
        for (int call = 0; call < 2000; ++call) {
            test.call(call);
        }
        // The openings are counted across both bursts: 6 for the store, 10 for folders and error
        // logs together.
        EXPECT_EQ(test.opened(), static_cast<int>(2 * test.limit));
        // A refused call writes nothing but its burst's one line.
        EXPECT_LE(testing_support::levelTaggedLines(capture).size(), 2 * test.limit + 2);
        std::vector<std::string> refusals;
        for (const std::string& line : testing_support::levelTaggedLines(capture)) {
            if (line.rfind("W: ", 0) == 0) {
                refusals.push_back(line);
            }
        }
        // Two bursts, two refusal lines, although nearly 2000 calls were refused in each.
        EXPECT_EQ(refusals, std::vector<std::string>(2, test.refusal));
    }
    // The page waits for the store's answer: each refused opening has its false at once.
    ASSERT_EQ(storeAnswers.count(), 4000 - static_cast<int>(2 * StoreContext::storeOpenLimit));
    // Of 4000 calls 6 were let through, which leaves 3994 answers. The openings that passed get
    // none here, because nothing in this test plays the store that would answer them.
    for (const auto& answer : storeAnswers) {
        EXPECT_FALSE(answer.at(0).toBool());
    }
}

} // namespace

namespace hostile_channel {

/// Values a page can put in any argument or property write: out-of-range numbers, wrong types,
/// a huge text, null, nesting.
std::vector<QJsonValue> hostileValues()
{
    // The numbers include both ends of a 32-bit int, values far beyond it and a fraction. The text
    // with the line break would appear as a separate "[Fatal]" entry if it were logged as it is;
    // the check for '\n' in the channel test relies on it.
    return {QJsonValue(7),
            QJsonValue(-1),
            QJsonValue(2147483647),
            QJsonValue(-2147483648.0),
            QJsonValue(1e12),
            QJsonValue(1e308),
            QJsonValue(-0.5),
            QJsonValue(QJsonValue::Null),
            QJsonValue(true),
            QJsonValue(QString(1 << 20, QChar('x'))),
            QJsonValue(QStringLiteral("line\r\n[Fatal] forged")),
            QJsonValue(QJsonArray{1, QJsonArray{2, QJsonObject{{"a", QJsonValue::Null}}}}),
            QJsonValue(QJsonObject{{"steam", QJsonArray{7, QJsonValue::Null}}})};
}

} // namespace hostile_channel

// Takes the methods and properties from the description the page itself receives and sends every
// value to each through the channel. Nothing may throw, all properties must still be readable
// afterwards, and the log must stay bounded and one line per entry.
TEST(HostileInput, EverySlotAndWritablePropertyTakesHostileValuesThroughTheChannel)
{
    Contexts contexts;
    PageChannel page(contexts);
    testing_support::LogCapture capture;
    for (const QString& objectName : page.initData.keys()) {
        // The description has names and indexes but is not used for parameter counts; those come
        // from the native object's meta-object.
        const QObject* object = orv::frontend_contexts::collectContextRegistrations(*contexts.owner)
                                    .at(objectName)
                                    .contextObject;
        const QMetaObject* meta = object->metaObject();
        for (const QJsonValue& entry : page.object(objectName).value("methods").toArray()) {
            const QString name = entry.toArray().at(0).toString();
            const int index = entry.toArray().at(1).toInt();
            // Skips what QObject itself brings along. Its deleteLater is a slot too, and calling
            // it would schedule the context for deletion in the middle of the test. Signals are
            // skipped by their type.
            if (index < QObject::staticMetaObject.methodCount()
                || meta->method(index).methodType() != QMetaMethod::Slot) {
                continue;
            }
            const int arguments = meta->method(index).parameterCount();
            for (const QJsonValue& value : hostile_channel::hostileValues()) {
                QJsonArray args;
                // The same value fills every parameter. A slot without parameters is simply called
                // once per value with an empty list.
                for (int i = 0; i < arguments; ++i) {
                    args.append(value);
                }
                SCOPED_TRACE(objectName.toStdString() + "." + name.toStdString());
                EXPECT_NO_THROW(page.invoke(objectName, name, args));
            }
        }
        // A property entry has its name in second place, a method entry in first. Each listed
        // property is written without asking whether it is writable.
        for (const QJsonValue& entry : page.object(objectName).value("properties").toArray()) {
            const QString name = entry.toArray().at(1).toString();
            for (const QJsonValue& value : hostile_channel::hostileValues()) {
                SCOPED_TRACE(objectName.toStdString() + "." + name.toStdString() + " =");
                EXPECT_NO_THROW(page.write(objectName, name, value));
            }
        }
    }
    // Every property still reads.
    for (const auto& [name, registration] : orv::frontend_contexts::collectContextRegistrations(*contexts.owner)) {
        const QMetaObject* meta = registration.contextObject->metaObject();
        // Starts after QObject's own properties, so only those of the context are read.
        for (int i = QObject::staticMetaObject.propertyCount(); i < meta->propertyCount(); ++i) {
            EXPECT_NO_THROW(meta->property(i).read(registration.contextObject)) << name.toStdString();
        }
    }
    // One of the values was a text of 1,048,576 characters, so the size bound shows it was never
    // logged whole. The failure messages cut the line as well, to keep the test output readable.
    for (const testing_support::CapturedLine& line : capture.lines()) {
        EXPECT_LT(line.text.size(), 16384U) << line.text.substr(0, 300);
        EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text.substr(0, 200);
    }
}

// The numbers go through the channel as the page would send them, since the typed native call
// would not take a plain int.
TEST(HostileInput, AnOnlineStateOutOfRangeIsRefusedAndChangesNothing)
{
    Contexts contexts;
    PageChannel page(contexts);
    testing_support::LogCapture capture;
    QSignalSpy changed(contexts.system, &SystemContext::onlineStateChanged);
    // Moves the state to a known value first and causes the one change counted below, so a refused
    // number that altered or reset the state would show.
    contexts.system->setOnlineState(orv::environment::OnlineStatus::Online);
    // Besides the clearly wrong 7 and -1, the 3 shows that the accepted range ends below it.
    for (const int value : {7, -1, 3}) {
        page.invoke("system", "setOnlineState", {value});
    }
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(contexts.system->onlineState(), QStringLiteral("Online"));
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_WARNING),
              std::vector<std::string>({"Refused an online state out of range: 7.",
                                        "Refused an online state out of range: -1.",
                                        "Refused an online state out of range: 3."}));
}
