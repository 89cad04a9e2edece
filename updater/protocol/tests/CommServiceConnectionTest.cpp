// updater/protocol/CommServiceConnection.h: the service connection, its requests and resends.

#include "testing/FileContents.h"
#include "testing/LogCapture.h"
#include "testing/Polling.h"
#include "testing/RefusingPort.h"
#include "testing/ScriptedPeer.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TestCertificates.h"
#include "updater/protocol/CommServiceConnection.h"
#include "updater/protocol/tests/ProtocolTestSupport.h"

#include <Poco/Process.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <thread>

using namespace holvex;
using namespace holvex::service_message_interchange;
using holvex::service_message_interchange::internals::CommServiceConnection;
using std::chrono::milliseconds;

namespace {

// The requests in these tests all carry this type; the names handed to makeRequest only tell them
// apart in the log and in the recorded events.
constexpr std::uint32_t libraryInfoRequest = protocols::communication_service::LIBRARY_INFO_REQUEST;

/// The fake service in its persistent mode as the communication service: started as a real
/// process by start() (the service's way) or startAsProcess() (the plain process's way), which
/// return once it listens; both can be made to fail.
class FakeCommService : public service_library::ServiceController {
public:
    // Writes the key and an empty script before anything is launched, since launch() passes both
    // paths to the process. The folder is held by reference and must outlive this object.
    FakeCommService(std::uint16_t port, const testing_support::TemporaryDirectory& folder)
        : port_(port), folder_(folder)
    {
        testing_support::writeFile(folder_.file("key.pem"), protocol_test_support::testRsaKeys().privatePem);
        script({});
    }
    // Without this the child process would go on running, and holding the port, after its test has
    // ended.
    ~FakeCommService() override { kill(); }

    /// The behaviours of the next requests (read when the service starts).
    void script(const std::vector<std::string>& lines)
    {
        // The file is replaced, not appended to: script({}) writes an empty file and so drops the
        // behaviours set before. A service that is already running keeps the script it has read.
        std::string text;
        for (const auto& line : lines) {
            text += line + "\n";
        }
        testing_support::writeFile(folder_.file("script"), text);
    }

    bool start() override
    {
        // Counted before the refusal is looked at, so a refused start shows up in the count as
        // well. The give-up test relies on this when it expects 1 + 2 starts.
        ++starts;
        return !refuse && launch();
    }
    bool startAsProcess()
    {
        ++processStarts;
        return !refuse && launch();
    }
    void stop() override { kill(); }
    bool isRunning() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With WNOHANG waitpid returns 0 while the child lives and its pid once it has exited,
        // which also reaps it. The pid is then forgotten, so that kill() cannot signal an
        // unrelated process that was given the same number later.
        if (pid_ != 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = 0;
        }
        return pid_ != 0;
    }
    bool install(const std::string&) override { return true; }
    bool isRegistered() override { return true; }
    bool remove() override { return true; }
    std::string name() const override { return "FakeCommService"; }

    /// Ends the service; it counts as not running from the moment it is killed.
    void kill()
    {
        // The blocking waitpid returns only when the process is gone, and the lock keeps
        // isRunning() from looking in between. A second call finds pid_ at 0 and does nothing, so
        // the destructor may follow a kill made by the test.
        std::lock_guard<std::mutex> lock(mutex_);
        if (pid_ != 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }

    // Reads the file anew on each call and returns what has been written so far, which may lag
    // behind what the service received. Tests that need a certain number of records go through
    // waitForRecords().
    std::vector<std::string> records() const { return testing_support::readLines(folder_.file("record")); }

    // Atomic, like the two counters below, because the test's thread uses them while the
    // connection may be starting the service from its reconnection thread.
    std::atomic<bool> refuse{false};
    std::atomic<int> starts{0};
    std::atomic<int> processStarts{0};

private:
    bool launch()
    {
        // Held until the service is ready, so a kill() or isRunning() from another thread waits
        // for the launch to finish and never sees it half done.
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string ready = folder_.file("ready");
        // A ready file left by an earlier launch would end the wait below at once, before the new
        // process listens.
        std::filesystem::remove(ready);
        Poco::ProcessHandle process = Poco::Process::launch(
            ORV_FAKE_CLIENT_SERVICE, {"--port", std::to_string(port_), "--connections", "persistent", "--key",
                                      folder_.file("key.pem"), "--record", folder_.file("record"), "--script",
                                      folder_.file("script"), "--ready-file", ready});
        // Stored before the wait, so that a process that never becomes ready is still ended by
        // kill() or the destructor.
        pid_ = process.id();
        if (!testing_support::waitUntil([&ready] { return std::filesystem::exists(ready); })) {
            ADD_FAILURE() << "the fake service never wrote its ready file " << ready;
            return false;
        }
        return true;
    }

    // The port is passed to each launch, so a service that was killed and started again is found
    // at the same address.
    std::uint16_t port_;
    const testing_support::TemporaryDirectory& folder_;
    // Guards pid_, which the test's thread and the connection's thread both reach.
    std::mutex mutex_;
    pid_t pid_ = 0;
};

/// A service that always runs: the connection only connects.
class RunningService : public service_library::ServiceController {
public:
    bool start() override { return true; }
    void stop() override {}
    bool isRunning() override { return true; }
    bool install(const std::string&) override { return true; }
    bool isRegistered() override { return true; }
    bool remove() override { return true; }
    std::string name() const override { return "RunningService"; }
};

/// What the connection announced, in order, recorded on the thread that announced it.
class Events {
public:
    void add(std::string event)
    {
        // Runs on whichever thread announced the event, hence the lock shared with the readers.
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    /// Waits until the event was announced the number of times (at most thirty seconds).
    bool waitFor(const std::string& event, std::size_t times = 1)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked before the first wait and counts everything recorded since the
        // last clear(), so an event that came before the call is not missed. The number is a
        // running total: after one "connected", waitFor("connected", 2) waits for one more. The
        // whole text must match, and a timeout returns false.
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event)) >= times;
        });
    }
    // Lets a test that makes several connections in turn count from zero for each.
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }
    // Returns a copy, so the caller can walk through it without the lock while more events arrive.
    std::vector<std::string> all() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

class CommServiceConnectionTest : public ::testing::Test {
protected:
    // The application object has to exist before an event queued to a receiver can be delivered
    // through processEvents(), as the give-up test does.
    static void SetUpTestSuite() { protocol_test_support::ensureCoreApplication(); }

    // Three attempts 20 ms apart keep a failing reconnection short; the tests expect both numbers
    // in the failure text. Several of the callbacks capture the fixture, so a connection must not
    // outlive it. The tests keep theirs in a local variable, which is gone before the fixture is.
    CommServiceConnectionSettings settings()
    {
        CommServiceConnectionSettings result;
        result.port = port_;
        result.reconnectAttempts = 3;
        result.reconnectIntervalMilliseconds = 20;
        result.keySource = [] { return fundamentals::Optional<security::RsaKey>(protocol_test_support::sharedTestKey()); };
        // The second way to start the service, counted apart from start(), so that a test can tell
        // which of the two an attempt used.
        result.startProcess = [this] { return service_.startAsProcess(); };
        result.isUserSignedIn = [this] { return signedIn_.load(); };
        // Notes the interval and then really sleeps for it. The inner scope gives the lock back
        // first, so sleeps() is not held up for the length of a pause.
        result.sleep = [this](std::chrono::nanoseconds interval) {
            {
                std::lock_guard<std::mutex> lock(sleepsMutex_);
                sleeps_.push_back(std::chrono::duration_cast<milliseconds>(interval));
            }
            std::this_thread::sleep_for(interval);
        };
        return result;
    }

    /// A connection whose announcements go to events_, starting the fake service unless told another.
    std::unique_ptr<CommServiceConnection> makeConnection(CommServiceConnectionSettings connectionSettings,
                                                          service_library::ServiceController* controller = nullptr)
    {
        auto connection = std::make_unique<CommServiceConnection>(controller != nullptr ? *controller : service_,
                                                                  std::move(connectionSettings));
        // The lambdas are connected directly, so each runs on the announcing thread at the moment
        // of the signal. This keeps events_ in the order of announcement and needs no event loop.
        // With the connection itself as context they are disconnected when it is destroyed.
        CommServiceConnection* raw = connection.get();
        QObject::connect(raw, &CommServiceConnection::connected, raw, [this] { events_.add("connected"); },
                         Qt::DirectConnection);
        QObject::connect(raw, &CommServiceConnection::disconnected, raw, [this] { events_.add("disconnected"); },
                         Qt::DirectConnection);
        QObject::connect(
            raw, &CommServiceConnection::connectingFailed, raw,
            [this](const error_handling::TracedError& error) { events_.add("connectingFailed: " + error.message()); },
            Qt::DirectConnection);
        QObject::connect(
            raw, &CommServiceConnection::requestSucceeded, raw,
            [this](SequenceNumberType oseq, const std::string& name) {
                // The number is the oseq of the request's first attempt, even when a later attempt
                // was the one answered.
                events_.add("succeeded " + name + " " + std::to_string(oseq));
            },
            Qt::DirectConnection);
        QObject::connect(
            raw, &CommServiceConnection::requestFailed, raw,
            [this](SequenceNumberType oseq, const std::string& name) {
                events_.add("failed " + name + " " + std::to_string(oseq));
            },
            Qt::DirectConnection);
        QObject::connect(
            raw, &CommServiceConnection::messageReceived, raw,
            [this](const quv::protocols::pb::Header& header, const std::vector<std::uint8_t>& body) {
                // After "rseq" comes whether the field is present, 1 or 0, and not its value:
                // "rseq 0" means that the header carries none.
                events_.add("received type " + std::to_string(header.type()) + " sort " +
                            std::to_string(header.sort()) + " rseq " + std::to_string(header.has_rseq()) + " body " +
                            std::to_string(body.size()));
            },
            Qt::DirectConnection);
        return connection;
    }

    /// A request whose answer is recorded as "answer <rseq> <code>".
    OutgoingMessage request(CommServiceConnection& connection, const std::string& name, milliseconds answerTimeout,
                            std::uint8_t attempts)
    {
        // Records the rseq of the answer, which is the oseq of the attempt it belongs to. After a
        // resend it therefore differs from the number in the "succeeded" event.
        AnswerHandler handler = [this](const quv::protocols::pb::Header& header, const std::vector<std::uint8_t>&) {
            events_.add("answer " + std::to_string(header.rseq()) + " " + std::to_string(header.code()));
        };
        return connection.makeRequest(name, libraryInfoRequest, "library", handler, answerTimeout, attempts);
    }

    /// The oseq of each request the service received, in order.
    std::vector<std::string> receivedOseqs() const
    {
        // Takes the second field of each record. In "1 42 ok real" the search from index 2 finds
        // the space at index 4, so substr(2, 2) yields "42". This holds as long as the first field
        // is one character wide.
        std::vector<std::string> oseqs;
        for (const auto& line : service_.records()) {
            oseqs.push_back(line.substr(2, line.find(' ', 2) - 2));
        }
        return oseqs;
    }

    /// Waits until the service recorded that many requests; their records.
    std::vector<std::string> waitForRecords(std::size_t count)
    {
        // A timeout is reported but does not end the test, and the records are read again for the
        // return value. A caller may thus get fewer or more than it asked for and has to check the
        // size before it indexes.
        EXPECT_TRUE(testing_support::waitUntil([&] { return service_.records().size() >= count; }))
            << "the service did not record " << count << " requests\n" << log_.dump();
        return service_.records();
    }

    /// Waits until a line containing the text was logged.
    void waitForLine(const std::string& text)
    {
        // The whole log of the test is searched, so a line logged before the call satisfies the
        // wait at once.
        EXPECT_TRUE(testing_support::waitUntil([&] { return log_.contains(text); }))
            << "no line \"" << text << "\" was logged\n" << log_.dump();
    }

    std::vector<milliseconds> sleeps()
    {
        std::lock_guard<std::mutex> lock(sleepsMutex_);
        return sleeps_;
    }

    testing_support::LogCapture log_;
    testing_support::TemporaryDirectory folder_;
    // The service's port, held from the start: no other test's server is given it before the
    // service listens on it.
    const testing_support::RefusingPort servicePort_{"127.0.0.1", 0, testing_support::RefusingPort::Sharing::WithOwnServer};
    // Must be declared after servicePort_, from which it is initialised, and before service_,
    // which takes it.
    std::uint16_t port_ = servicePort_.port();
    // Destroyed before folder_, which is declared above it, so the process is ended while the
    // folder with its script and record files still exists.
    FakeCommService service_{port_, folder_};
    Events events_;
    // Read by the connection through isUserSignedIn each time it asks, so a test can sign the user
    // out in the middle of a request.
    std::atomic<bool> signedIn_{true};
    std::mutex sleepsMutex_;
    std::vector<milliseconds> sleeps_;
};

// Follows one connection from the start of the service to an answered request, then sends a
// message that expects no answer. The counts of log lines show that a single attempt was enough.
TEST_F(CommServiceConnectionTest, StartsTheServiceConnectsAndRoutesAnswers)
{
    auto connection = makeConnection(settings());
    EXPECT_FALSE(connection->isConnected());
    connection->startReconnectThread();
    ASSERT_TRUE(events_.waitFor("connected")) << log_.dump();
    EXPECT_TRUE(connection->isConnected());
    EXPECT_EQ(service_.starts, 1);
    EXPECT_EQ(service_.processStarts, 0);
    EXPECT_EQ(log_.count("Starting Communication Service."), 1u);
    EXPECT_EQ(log_.count("Connecting to Communication Service."), 1u);
    EXPECT_EQ(log_.count("Reconnected to Communication Service successfully!"), 1u);

    connection->queueMessage(request(*connection, "LibraryInfoRequest", milliseconds(5000), 0));
    auto records = waitForRecords(1);
    ASSERT_EQ(records.size(), 1u);
    const std::string oseq = receivedOseqs().at(0);
    EXPECT_EQ(records[0], "1 " + oseq + " ok real");
    // Zero is the oseq of messages that expect no answer, so a request must not be given it.
    EXPECT_NE(oseq, "0");
    // The answer (type 2, rseq = the request's oseq, code 200) reaches the request's handler.
    ASSERT_TRUE(events_.waitFor("succeeded LibraryInfoRequest " + oseq)) << log_.dump();
    EXPECT_TRUE(events_.waitFor("answer " + oseq + " 200"));
    EXPECT_TRUE(log_.contains("Sending LibraryInfoRequest [oseq: " + oseq + "] to Communication Service."));

    // A message that expects no answer goes out with oseq 0; what comes back answers no request.
    OutgoingMessage notice = connection->makeRequest("Notice", libraryInfoRequest, "n", {}, milliseconds(0), 0);
    connection->queueMessage(std::move(notice));
    ASSERT_TRUE(events_.waitFor("received type 2 sort 1 rseq 0 body 0")) << log_.dump();
    EXPECT_TRUE(log_.contains("Sending Notice [oseq: 0] to Communication Service."));
    records = waitForRecords(2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1], "1 0 ok real");
}

TEST_F(CommServiceConnectionTest, AnAnswerWithAnUnknownCodeFailsTheRequest)
{
    // The service answers in time but with a code the protocol does not know. The request must
    // then count as failed, and its handler sees the code as 0.
    service_.script({"code 418"});
    auto connection = makeConnection(settings());
    connection->startReconnectThread();
    ASSERT_TRUE(events_.waitFor("connected")) << log_.dump();
    connection->queueMessage(request(*connection, "LibraryInfoRequest", milliseconds(5000), 0));
    waitForRecords(1);
    ASSERT_EQ(receivedOseqs().size(), 1u);
    const std::string oseq = receivedOseqs().at(0);
    ASSERT_TRUE(events_.waitFor("failed LibraryInfoRequest " + oseq)) << log_.dump();
    // The handler never reads the unknown code as OK.
    EXPECT_TRUE(events_.waitFor("answer " + oseq + " 0"));
    for (const std::string& event : events_.all()) {
        // With position 0, rfind can match only at the start, so npos means that the event does
        // not begin with "succeeded".
        EXPECT_EQ(event.rfind("succeeded", 0), std::string::npos) << event;
    }
}

TEST_F(CommServiceConnectionTest, ARequestWithoutAnswerIsResentWithAFreshOseqUntilAnswered)
{
    // One line covers one request: the first is left unanswered and the second, for which the
    // script has nothing, gets the real answer.
    service_.script({"silent"});
    auto connection = makeConnection(settings());
    connection->startReconnectThread();
    ASSERT_TRUE(events_.waitFor("connected")) << log_.dump();
    // The last argument counts resends and not sends: with 2 the request could go out three times.
    // It goes out twice here, because the second attempt is answered.
    connection->queueMessage(request(*connection, "LibraryInfoRequest", milliseconds(200), 2));
    waitForRecords(2);
    const auto oseqs = receivedOseqs();
    ASSERT_EQ(oseqs.size(), 2u) << log_.dump();
    EXPECT_NE(oseqs[0], oseqs[1]);
    EXPECT_EQ(service_.records()[0], "1 " + oseqs[0] + " ok silent");
    EXPECT_EQ(service_.records()[1], "1 " + oseqs[1] + " ok real");
    // Succeeded under the first attempt's oseq, answered under the second's.
    ASSERT_TRUE(events_.waitFor("succeeded LibraryInfoRequest " + oseqs[0])) << log_.dump();
    EXPECT_TRUE(events_.waitFor("answer " + oseqs[1] + " 200"));
    EXPECT_TRUE(log_.contains("Queuing request LibraryInfoRequest [original oseq: " + oseqs[0] +
                              "; previous oseq: " + oseqs[0] + "] to be resent. Attempts left: 2."))
        << log_.dump();
    // The answer stops the resending, although one more attempt was left.
    EXPECT_EQ(log_.count("to be resent"), 1u);
}

TEST_F(CommServiceConnectionTest, ARequestFailsWhenItsLastAttemptGetsNoAnswer)
{
    // Covers both sends: the first one and the single resend allowed below.
    service_.script({"silent *2"});
    auto connection = makeConnection(settings());
    connection->startReconnectThread();
    ASSERT_TRUE(events_.waitFor("connected")) << log_.dump();
    connection->queueMessage(request(*connection, "LibraryInfoRequest", milliseconds(100), 1));
    waitForLine("] failed!");
    // The service records what it read on its own thread, which may come after the failure.
    waitForRecords(2);
    const auto oseqs = receivedOseqs();
    ASSERT_EQ(oseqs.size(), 2u) << log_.dump();
    EXPECT_TRUE(log_.contains("Request LibraryInfoRequest [original oseq: " + oseqs[0] + "; last attempt's oseq: " +
                              oseqs[1] + "] failed!"))
        << log_.dump();
    ASSERT_TRUE(events_.waitFor("failed LibraryInfoRequest " + oseqs[0]));
    // One resend was allowed and used; the second timeout fails the request instead of queuing it
    // again.
    EXPECT_EQ(log_.count("to be resent"), 1u);
    // An answer that comes after all is no longer any request's.
    const auto all = events_.all();
    // Counts the events that begin with "answer". The handler is not called for a request that
    // fails by timeout, so there must be none.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& e) { return e.rfind("answer", 0) == 0; }),
              0);
}

TEST_F(CommServiceConnectionTest, NothingIsSentOrResentWhileNoUserIsSignedIn)
{
    service_.script({"silent"});
    auto connection = makeConnection(settings());
    connection->startReconnectThread();
    ASSERT_TRUE(events_.waitFor("connected")) << log_.dump();
    // Half a second leaves time to sign the user out before the answer is overdue. With three
    // resends left, only the sign-out can be the reason that the request is given up.
    connection->queueMessage(request(*connection, "LibraryInfoRequest", milliseconds(500), 3));
    waitForRecords(1);
    // The user signs out before the answer's time runs out: the request is given up, not resent.
    signedIn_ = false;
    const std::string first = receivedOseqs().at(0);
    ASSERT_TRUE(events_.waitFor("failed LibraryInfoRequest " + first)) << log_.dump();
    EXPECT_TRUE(log_.contains("User is logged out. Message 'LibraryInfoRequest' will not be resent."));
    connection->queueMessage(request(*connection, "Later", milliseconds(100), 3));
    // The refusal is waited for before the records are counted; otherwise the count could be taken
    // before the message was looked at.
    waitForLine("User is logged out. Message 'Later' will not be sent.");
    EXPECT_EQ(service_.records().size(), 1u);
}

TEST_F(CommServiceConnectionTest, AKilledServiceIsStartedAgainAndReconnected)
{
    service_.script({"silent"});
    auto connection = makeConnection(settings());
    connection->startReconnectThread();
    ASSERT_TRUE(events_.waitFor("connected")) << log_.dump();
    // A request the killed service never answers fails with its connection.
    connection->queueMessage(request(*connection, "Unanswered", milliseconds(60000), 3));
    waitForRecords(1);
    ASSERT_EQ(receivedOseqs().size(), 1u);
    const std::string unanswered = receivedOseqs()[0];
    // Removes the old record, which would otherwise satisfy the waitForRecords(1) made after the
    // restart.
    std::filesystem::remove(folder_.file("record"));
    // The script is read when the service starts, so it has to be emptied before the kill that
    // triggers the restart. Otherwise the new service would leave its first request unanswered
    // too.
    service_.script({});

    service_.kill();
    ASSERT_TRUE(events_.waitFor("disconnected")) << log_.dump();
    ASSERT_TRUE(events_.waitFor("connected", 2)) << log_.dump();
    // Both numbers are the same because the request was never resent: a lost connection fails it
    // at once, whatever attempts are left.
    EXPECT_TRUE(log_.contains("Request Unanswered [original oseq: " + unanswered + "; last attempt's oseq: " +
                              unanswered + "] lost its connection!"));
    EXPECT_TRUE(connection->isConnected());
    EXPECT_EQ(service_.starts, 2);
    EXPECT_EQ(service_.processStarts, 0);
    EXPECT_EQ(log_.count("Starting Communication Service."), 2u);
    EXPECT_EQ(log_.count("Reconnected to Communication Service successfully!"), 2u);
    EXPECT_EQ(log_.count("Reconnect attempt failed"), 0u);
    // The order matters: the pending request fails after the disconnection and before the new
    // connection is announced, so it is not carried over to the new service.
    EXPECT_EQ(events_.all(), (std::vector<std::string>{"connected", "disconnected",
                                                       "failed Unanswered " + unanswered, "connected"}));

    // The new service answers on the new connection.
    connection->queueMessage(request(*connection, "AfterRestart", milliseconds(5000), 0));
    waitForRecords(1);
    ASSERT_EQ(receivedOseqs().size(), 1u);
    EXPECT_TRUE(events_.waitFor("succeeded AfterRestart " + receivedOseqs()[0])) << log_.dump();
}

TEST_F(CommServiceConnectionTest, ReconnectionGivesUpAfterItsAttemptsAndCanBeStartedAgain)
{
    auto connection = makeConnection(settings());
    // A receiver on this thread gets the failure queued, with its text.
    QObject receiver;
    // Needs no lock: the receiver lives on this thread, so its lambda runs only when this thread
    // processes events.
    std::vector<std::string> queuedFailures;
    QObject::connect(connection.get(), &CommServiceConnection::connectingFailed, &receiver,
                     [&](const error_handling::TracedError& error) { queuedFailures.push_back(error.message()); });
    connection->startReconnectThread();
    ASSERT_TRUE(events_.waitFor("connected")) << log_.dump();

    // Set before the kill, so that the reconnection cannot start the service in between.
    service_.refuse = true;
    service_.kill();
    const std::string failure =
        "Failed to reconnect to Communication Service after 3 attempts with reconnect interval 20ms.";
    ASSERT_TRUE(events_.waitFor("connectingFailed: " + failure)) << log_.dump();
    EXPECT_FALSE(connection->isConnected());
    // Two attempts start the service as a service, the last one as a plain process.
    EXPECT_EQ(service_.starts, 1 + 2);
    EXPECT_EQ(service_.processStarts, 1);
    const auto errors = testing_support::linesAt(log_, Poco::Message::PRIO_ERROR);
    // The number of attempts left includes the one that has just failed, so three attempts log 3,
    // 2 and 1. The last line is the final failure, with the text that the signal carries.
    const std::vector<std::string> expected = {
        "Reconnect attempt failed (attempts left: 3)! Service manager could not start the service!",
        "Reconnect attempt failed (attempts left: 2)! Service manager could not start the service!",
        "Reconnect attempt failed (attempts left: 1)! Service manager could not start the process!",
        "Error reconnecting to Communication Service: " + failure,
    };
    EXPECT_EQ(errors, expected) << log_.dump();
    // Three attempts have two pauses between them; after the last one the reconnection gives up
    // without sleeping.
    EXPECT_EQ(sleeps(), (std::vector<milliseconds>{milliseconds(20), milliseconds(20)}));
    // The signal came from another thread, so the call waits in this thread's event queue until
    // processEvents() delivers it.
    EXPECT_TRUE(testing_support::pollUntil([&] { return !queuedFailures.empty(); },
                                           [] {
                                               QCoreApplication::processEvents();
                                               std::this_thread::sleep_for(milliseconds(10));
                                           }))
        << "the queued failure never reached this thread's receiver";
    EXPECT_EQ(queuedFailures, std::vector<std::string>{failure});

    // A service that starts again is reconnected to on request.
    service_.refuse = false;
    connection->startReconnectThread();
    ASSERT_TRUE(events_.waitFor("connected", 2)) << log_.dump();
    EXPECT_TRUE(connection->isConnected());
    // The 1 + 2 starts from before and one more: a new reconnection begins again with the
    // service's way and does not go on with the plain process.
    EXPECT_EQ(service_.starts, 4);
}

TEST_F(CommServiceConnectionTest, AServiceThatDoesNotListenCostsEachAttempt)
{
    // Started, but nothing listens on the port.
    const testing_support::RefusingPort port;
    // Only the connection is pointed at the dead port. The fake service still listens on its own,
    // so starting it succeeds and connecting is what fails.
    CommServiceConnectionSettings unreachable = settings();
    unreachable.port = port.port();
    auto connection = makeConnection(unreachable);
    // The first failure asks for the next reconnection at once, from the ending reconnection's thread.
    std::atomic<int> restarts{0};
    CommServiceConnection* raw = connection.get();
    QObject::connect(
        raw, &CommServiceConnection::connectingFailed, raw,
        [&restarts, raw] {
            // The count goes up on each failure but only the first one restarts, so exactly two
            // rounds run.
            if (restarts++ == 0) {
                raw->startReconnectThread();
            }
        },
        Qt::DirectConnection);
    // This round lasts at least as long as its two 20 ms pauses, which leaves the second call time
    // to find it still in progress.
    connection->startReconnectThread();
    // While a reconnection runs, another is not started.
    connection->startReconnectThread();
    const std::string failure =
        "connectingFailed: Failed to reconnect to Communication Service after 3 attempts with reconnect interval 20ms.";
    ASSERT_TRUE(events_.waitFor(failure, 2)) << log_.dump();
    // The events are recorded before the restarting receiver runs.
    EXPECT_TRUE(testing_support::waitUntil([&] { return restarts >= 2; }))
        << "the restarting receiver ran " << restarts << " times, not twice";
    EXPECT_EQ(restarts, 2);
    EXPECT_EQ(log_.count("Reconnecting to Communication Service is already in progress."), 1u);
    // The first attempt starts the service; the others find it running.
    EXPECT_EQ(service_.starts, 1);
    // The last attempt turns to the plain process only when the service has to be started. Here it
    // is running already, so that way is never used.
    EXPECT_EQ(service_.processStarts, 0);
    // Two rounds of three attempts each, and every one of them gets as far as connecting and fails
    // there.
    EXPECT_EQ(log_.count("Connecting to Communication Service."), 6u);
    EXPECT_EQ(log_.count("! Unable to establish socket connection!"), 6u);
    EXPECT_EQ(events_.all(), (std::vector<std::string>{failure, failure}));
}

TEST_F(CommServiceConnectionTest, AStreamThatCannotBeReadOnEndsTheConnectionAndIsReconnected)
{
    // Each case pairs the bytes that the peer sends with the log line that tells why the
    // connection was given up.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {protocol_test_support::bytes("00 05 FF FF FF FF FF"), "Parse error while reading message of size 5"},
        // Sort 1, type 2 and a body of 4 GiB - 1 announced.
        {protocol_test_support::bytes("00 0A 08 01 10 02 18 FF FF FF FF 0F"),
         "Refusing message of type 2 with a body of 4294967295 bytes"},
    };
    for (const auto& [stream, line] : cases) {
        testing_support::ScriptedPeer peer;
        // Declared before the connection, which refers to it, and so destroyed after it.
        RunningService running;
        CommServiceConnectionSettings peerSettings = settings();
        peerSettings.port = peer.address().port();
        // Without this the "connected" events of the previous case would satisfy the waits of this
        // one.
        events_.clear();
        auto connection = makeConnection(peerSettings, &running);
        connection->startReconnectThread();
        ASSERT_TRUE(events_.waitFor("connected")) << log_.dump();
        // The peer sends and then waits for the other side to close, so it does not end the
        // connection itself.
        peer.send(stream).receiveUntilClosed();
        // The listener takes the next connection into its backlog.
        ASSERT_TRUE(events_.waitFor("connected", 2)) << log_.dump();
        // No failure is announced: unreadable data costs the connection, and the first attempt to
        // connect again succeeds.
        EXPECT_EQ(events_.all(), (std::vector<std::string>{"connected", "disconnected", "connected"})) << line;
        EXPECT_TRUE(log_.contains(line)) << log_.dump();
        EXPECT_TRUE(peer.waitUntilDone());
        EXPECT_EQ(peer.failure(), "");
    }
}

TEST_F(CommServiceConnectionTest, StoppingEndsAReconnectionAndSendsNothingMore)
{
    auto connection = makeConnection(settings());
    // Stopping comes first and lasts: a reconnection asked for afterwards is aborted before it
    // starts the service.
    connection->stop();
    connection->startReconnectThread();
    // Waiting for this line makes sure that the reconnection has ended before the checks below
    // look for what it must not have done.
    waitForLine("Reconnecting to Communication Service aborted.");
    EXPECT_EQ(service_.starts, 0);
    EXPECT_FALSE(connection->isConnected());
    // An aborted reconnection is no failed one, so connectingFailed is not announced either.
    EXPECT_TRUE(events_.all().empty());
}

} // namespace
