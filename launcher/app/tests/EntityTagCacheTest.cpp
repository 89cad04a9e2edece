// The HTTP client's entity-tag cache over the launcher's database of it: repeated GETs answered
// from the cache, and cache failures that never fail a request.

#include "launcher/app/EntityTagCacheDatabase.h"

#include "online/ThreadedHttpClient.h"
#include "storage/DatabaseSession.h"
#include "storage/ETag.h"
#include "storage/ETagsDb.h"
#include "storage/StorageFolder.h"
#include "testing/HttpsTestServer.h"
#include "testing/LogCapture.h"
#include "testing/ManualClock.h"

#include <Poco/Data/Statement.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

namespace {

using holvex::fundamentals::Optional;
using holvex::http::HttpRequest;
using holvex::http::HttpResponse;
using holvex::http::ResponseListener;
using testing_support::LogCapture;
using testing_support::RecordedRequest;
using testing_support::ScriptedResponse;
using namespace std::chrono_literals;

/// What a request ended with.
struct Outcome {
    // Tells an error from an answer by the callback that came, not by the status: a 304 handed to
    // onResponse leaves this false.
    bool failed = false;
    // After an error this is the response that came with it, or a default-constructed one when
    // there was none, so check `failed` first.
    HttpResponse response;
};

/// Hands the first outcome of its request to a future.
class OutcomeListener : public ResponseListener {
public:
    void onResponse(const HttpRequest&, const HttpResponse& response) override { set({false, response}); }
    void onError(const HttpRequest&, ErrorType, const Optional<HttpResponse>& response) override
    {
        set({true, response ? response.value() : HttpResponse()});
    }
    // Good for one call per listener, as a std::promise gives out its future a single time.
    std::future<Outcome> outcome() { return promise_.get_future(); }

private:
    // Both callbacks end here, so whichever comes first settles the outcome.
    void set(Outcome outcome)
    {
        // A second set_value on a promise throws std::future_error. The once_flag drops a later
        // outcome instead, also when two callbacks race on different threads.
        std::call_once(once_, [&] { promise_.set_value(std::move(outcome)); });
    }

    std::once_flag once_;
    std::promise<Outcome> promise_;
};

// Gives each test its own folder, HTTPS server and clock, and installs the cache over that folder.
// No table is made here: a test that wants a working cache calls createTable with the same suffix
// it gives to makeClient.
struct EntityTagCacheTest : ::testing::Test {
    EntityTagCacheTest()
    {
        settings.tlsContext = server.clientContext();
        // The provider captures a copy of the path, so it holds no reference into the fixture.
        holvex::sql_fundamentals::setStorageFolderProvider([path = folder.path()] { return path; });
        holvex::http::installEntityTagCache(std::make_shared<orv::launcher_application::EntityTagCacheDatabase>());
    }

    // The body runs before the members are destroyed, so the cache and the provider are taken back
    // while the folder still exists.
    ~EntityTagCacheTest() override
    {
        holvex::http::installEntityTagCache(nullptr);
        holvex::sql_fundamentals::setStorageFolderProvider({});
    }

    // The suffix picks the client's ETags database. One without a table, such as "broken" below,
    // gives a client whose lookups and stores fail.
    std::unique_ptr<holvex::http::ThreadedHttpClient> makeClient(const std::string& suffix)
    {
        return std::make_unique<holvex::http::ThreadedHttpClient>(clock, std::string("TestAgent/1.0"),
                                                                  Optional<std::uint32_t>(), 1, 1, 1, 0,
                                                                  Optional<std::string>(suffix), settings);
    }

    /// A cached GET of the resource.
    HttpRequest request(const std::string& resource, bool cached = true) const
    {
        HttpRequest made(holvex::http::AuthorisationKind::None, holvex::http::RequestPriority::Regular);
        made.method = holvex::http::HttpMethod::Get;
        made.scheme = holvex::http::ServiceEndpoint::Scheme::Https;
        made.host = server.host();
        made.port = server.port();
        made.resource = resource;
        // The switch for a single request; turned off, the same client sends a plain GET.
        made.useETagCache = cached;
        return made;
    }

    // Blocks until the request has its outcome, so the requests of a test reach the server one
    // after another and can be checked by index.
    static Outcome send(holvex::http::ThreadedHttpClient& client, const HttpRequest& made)
    {
        auto listener = std::make_shared<OutcomeListener>();
        std::future<Outcome> outcome = listener->outcome();
        client.sendRequest(made, listener);
        EXPECT_EQ(outcome.wait_for(60s), std::future_status::ready);
        return outcome.get();
    }

    // The session is local, so it has ended before a test goes on to make its client.
    static void createTable(const std::string& suffix)
    {
        holvex::sql_fundamentals::DatabaseSession creator("Creator", holvex::etags_caching::etagsDatabasePath(suffix),
                                                          1000ms);
        // Poco executes the statement when it meets `now`; without it the table would not be
        // created here.
        creator << std::string(holvex::etags_caching::eTagsTableSchema), Poco::Data::Keywords::now;
    }

    // Declared first and so destroyed last, after the server and the settings.
    testing_support::TemporaryDirectory folder;
    testing_support::HttpsTestServer server;
    testing_support::ManualClock clock;
    holvex::http::internals::SessionPoolSettings settings;
};

TEST_F(EntityTagCacheTest, AnswersRepeatedGetsFromTheCache)
{
    createTable("t");
    auto client = makeClient("t");
    server.enqueue({200, "", {{"ETag", "\"v1\""}}, "the document"});
    // The 304 carries no body, so the text expected from the second request can only come from
    // what the first one stored.
    server.enqueue({304, "", {}, ""});
    const Outcome first = send(*client, request("cached"));
    EXPECT_EQ(first.response.body, "the document");
    EXPECT_FALSE(server.requests().at(0).hasHeader("If-None-Match"));

    const Outcome second = send(*client, request("cached"));
    // The tag goes back with its quotes, exactly as the server sent it.
    EXPECT_EQ(server.requests().at(1).header("If-None-Match"), "\"v1\"");
    EXPECT_FALSE(second.failed);
    // The caller never sees the 304: it gets the status 200 together with the stored body.
    EXPECT_EQ(second.response.status, 200);
    EXPECT_EQ(second.response.body, "the document");

    // Without the flag the cache is neither asked nor told.
    server.enqueue({304, "", {}, ""});
    const Outcome plain = send(*client, request("cached", false));
    EXPECT_FALSE(server.requests().at(2).hasHeader("If-None-Match"));
    // With the cache left out, the server's 304 reaches the caller unchanged.
    EXPECT_EQ(plain.response.status, 304);

    // Only the first shutdown compacts the cache; the destructor's does not.
    LogCapture capture;
    client->shutdown();
    client->shutdown();
    client.reset();
    // The whole list is compared, so a second compaction would show up as an extra entry.
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_INFORMATION),
              std::vector<std::string>{"VACUUMing ETags DB."});
}

TEST_F(EntityTagCacheTest, CacheFailuresNeverFailARequest)
{
    {
        // No table at all: the lookup fails and the request goes on uncached.
        LogCapture capture;
        auto client = makeClient("broken");
        // The answer carries a tag so that the client also tries to store it, which gives the
        // second of the two expected lines.
        server.enqueue({200, "", {{"ETag", "\"v1\""}}, "body"});
        const Outcome outcome = send(*client, request("doc"));
        EXPECT_FALSE(outcome.failed);
        EXPECT_EQ(outcome.response.body, "body");
        // The text stops at the colon because the server's port follows it.
        EXPECT_TRUE(capture.contains("Failed to retrieve ETag for request 'https://127.0.0.1:")) << capture.dump();
        EXPECT_TRUE(capture.contains("Can't store eTag to database during performRequest.")) << capture.dump();
    }
    {
        // The table vanishes between the lookup and the store: the 304 is still served from the body
        // read at lookup.
        createTable("gone");
        auto client = makeClient("gone");
        server.enqueue({200, "", {{"ETag", "\"v2\""}}, "kept body"});
        send(*client, request("kept"));
        const std::string path = holvex::etags_caching::etagsDatabasePath("gone");
        // The handler runs while the client waits for its answer, which places the drop after the
        // lookup and before the store.
        server.setHandler([&](const RecordedRequest&) {
            holvex::sql_fundamentals::DatabaseSession dropper("Dropper", path, 1000ms);
            dropper << "DROP TABLE ETags", Poco::Data::Keywords::now;
            return ScriptedResponse{304, "", {}, ""};
        });
        LogCapture capture;
        const Outcome outcome = send(*client, request("kept"));
        // Requests are counted over the whole test: 0 is "doc", 1 the first "kept" and 2 this one.
        EXPECT_EQ(server.requests().at(2).header("If-None-Match"), "\"v2\"");
        EXPECT_FALSE(outcome.failed);
        EXPECT_EQ(outcome.response.status, 200);
        EXPECT_EQ(outcome.response.body, "kept body");
        EXPECT_TRUE(capture.contains("Can't store eTag to database during performRequest.")) << capture.dump();
    }
}

TEST_F(EntityTagCacheTest, WithoutAnInstalledCacheNothingIsCachedOrStored)
{
    holvex::http::installEntityTagCache(nullptr);
    // The table exists, so the missing If-None-Match below is due to the missing cache and not to
    // a failed lookup.
    createTable("t");
    auto client = makeClient("t");
    server.enqueue({200, "", {{"ETag", "\"v1\""}}, "the document"});
    server.enqueue({200, "", {{"ETag", "\"v1\""}}, "the document"});
    send(*client, request("cached"));
    LogCapture capture;
    send(*client, request("cached"));
    EXPECT_FALSE(server.requests().at(1).hasHeader("If-None-Match"));
    // The client was not shut down before, so this is the shutdown that would compact an installed
    // cache.
    client.reset();
    EXPECT_FALSE(capture.contains("VACUUMing ETags DB.")) << capture.dump();
}

} // namespace
