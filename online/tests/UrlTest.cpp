// online/Url.h: composing, parsing, masking and normalising URLs, and service endpoints.

#include "online/Url.h"

#include "foundation/StringUtils.h"
#include "online/HttpDescriptions.h"
#include "online/HttpErrors.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using holvex::http::AuthorisationKind;
using holvex::http::HttpRequest;
using holvex::http::RequestPriority;
using holvex::http::ServiceEndpoint;

const std::string refreshToken = "0123456789abcdefghijklmnopqrstuvwxyzABCD"; // 40 characters

HttpRequest request(ServiceEndpoint::Scheme scheme, std::string host, std::uint16_t port, std::string resource,
                    std::vector<std::pair<std::string, std::string>> parameters = {})
{
    HttpRequest made(AuthorisationKind::None, RequestPriority::Regular);
    made.scheme = scheme;
    made.host = std::move(host);
    made.port = port;
    made.resource = std::move(resource);
    for (auto& [key, value] : parameters) {
        made.parameters.emplace(std::move(key), std::move(value));
    }
    return made;
}

std::string uriErrorOf(const std::string& url)
{
    try {
        holvex::http::parseUrl(url);
    } catch (const holvex::http::UriError& error) {
        return error.message();
    }
    return "(no error)";
}

TEST(ComposeUrl, WritesTheNormalForm)
{
    using Scheme = ServiceEndpoint::Scheme;
    const struct {
        HttpRequest request;
        std::string sent;
        std::string logged;
    } table[] = {
        {request(Scheme::Https, "h", 0, "r"), "https://h:443/r", "https://h:443/r"},
        {request(Scheme::Https, "h", 8080, "r"), "https://h:8080/r", "https://h:8080/r"},
        {request(Scheme::Http, "h", 0, "a/b"), "http://h:80/a/b", "http://h:80/a/b"},
        // A resource that starts with "/" gets no second one.
        {request(Scheme::Https, "h", 0, "/r"), "https://h:443/r", "https://h:443/r"},
        {request(Scheme::Https, "h", 0, ""), "https://h:443/", "https://h:443/"},
        // Parameters in key order, ignoring letter case; an empty value is written as the bare key.
        {request(Scheme::Https, "h", 0, "r", {{"b", "2"}, {"A", "1"}, {"flag", ""}}), "https://h:443/r?A=1&b=2&flag",
         "https://h:443/r?A=1&b=2&flag"},
        // URL-safe values come out exactly as given.
        {request(Scheme::Https, "h", 0, "r", {{"etag-key_1", "Az09-._~"}}), "https://h:443/r?etag-key_1=Az09-._~",
         "https://h:443/r?etag-key_1=Az09-._~"},
        // Sensitive values are abbreviated in the log form only.
        {request(Scheme::Https, "h", 0, "token", {{"refresh_token", refreshToken}, {"grant_type", "refresh_token"}}),
         "https://h:443/token?grant_type=refresh_token&refresh_token=" + refreshToken,
         "https://h:443/token?grant_type=refresh_token&refresh_token=01234567...wxyzABCD"},
        // A token in a path's matrix parameter is masked like one in the query.
        {request(Scheme::Https, "h", 0, "a;refresh_token=" + refreshToken + ";v=1/b;Access_Token=" + refreshToken),
         "https://h:443/a;refresh_token=" + refreshToken + ";v=1/b;Access_Token=" + refreshToken,
         "https://h:443/a;refresh_token=01234567...wxyzABCD;v=1/b;Access_Token=01234567...wxyzABCD"},
        {request(Scheme::Https, "h", 0, "refresh_token=" + refreshToken + "/;x"),
         "https://h:443/refresh_token=" + refreshToken + "/;x", "https://h:443/refresh_token=" + refreshToken + "/;x"},
        // A code holding "&", "=", "+" or "#" stays one value.
        {request(Scheme::Https, "h", 0, "r", {{"code", "a&b=c+d#e f"}}), "https://h:443/r?code=a%26b%3Dc%2Bd%23e%20f",
         "https://h:443/r?code=a%26...%20f"},
        // A resource with a query of its own gets the parameters after an "&".
        {request(Scheme::Https, "h", 0, "r?x=1", {{"a", "2"}}), "https://h:443/r?a=2&x=1", "https://h:443/r?a=2&x=1"},
        // An IPv6 address (as a redirect's URL gives it, without brackets) is written in brackets.
        {request(Scheme::Https, "::1", 8443, "r"), "https://[::1]:8443/r", "https://[::1]:8443/r"},
        {request(Scheme::Http, "[fe80::1]", 0, ""), "http://[fe80::1]:80/", "http://[fe80::1]:80/"},
        // Its zone is written "%25" and a name: a bare "%" would start an escape.
        {request(Scheme::Https, "fe80::1%eth0", 0, "r"), "https://[fe80::1%25eth0]:443/r", "https://[fe80::1%25eth0]:443/r"},
        // Only http and https are normalised.
        {request(Scheme::Wss, "h", 0, "r", {{"a", "1"}}), "://h/r?a=1", "://h/r?a=1"},
    };
    for (const auto& entry : table) {
        EXPECT_EQ(holvex::http::composeUrl(entry.request), entry.sent);
        EXPECT_EQ(holvex::http::composeUrl(entry.request, holvex::fundamentals::abbreviate), entry.logged);
    }
}

TEST(ComposeUrl, EncodedParametersReadBackAsTheValuesGiven)
{
    const auto sent = holvex::http::composeUrl(request(ServiceEndpoint::Scheme::Https, "h", 0, "r",
                                                       {{"code", "a&b=c+d#e%41"}, {"state", "\xC3\xA9"}}));
    const auto query = holvex::http::parseUrl(sent).query;
    EXPECT_EQ(query, "code=a%26b%3Dc%2Bd%23e%2541&state=%C3%A9");
    const holvex::http::ParameterMap expected{{"code", "a&b=c+d#e%41"}, {"state", "\xC3\xA9"}};
    EXPECT_EQ(holvex::http::parseQueryParameters(query), expected);
    // The encoded form is the normal form: composing it again changes nothing.
    EXPECT_EQ(holvex::http::maskUrl(sent), sent);
}

TEST(ParseUrl, SplitsAUrlIntoItsParts)
{
    const auto parts = holvex::http::parseUrl("HTTPS://Files.Example.com:8443/a%20b/c d?x=1&y=%26#top");
    EXPECT_EQ(parts.scheme, "https");
    EXPECT_EQ(parts.host, "files.example.com");
    EXPECT_EQ(parts.port, 8443);
    EXPECT_EQ(parts.resource, "a%20b/c%20d");
    EXPECT_EQ(parts.query, "x=1&y=%26");
    EXPECT_EQ(holvex::http::urlPathText(parts), "/a%20b/c%20d?x=1&y=%26");

    const auto plain = holvex::http::parseUrl("http://h");
    EXPECT_EQ(plain.port, 80);
    EXPECT_EQ(plain.resource, "");
    EXPECT_EQ(holvex::http::urlPathText(plain), "/");
    EXPECT_EQ(holvex::http::parseUrl("https://h/r").port, 443);
    EXPECT_EQ(holvex::http::composeUrlFromParts(holvex::http::parseUrl("https://[::1]:8443/r")), "https://[::1]:8443/r");
    EXPECT_EQ(holvex::http::composeUrlFromParts(holvex::http::parseUrl("http://[fe80::1%25e0]/r")),
              "http://[fe80::1%25e0]:80/r");
}

TEST(ParseUrl, RefusesWhatIsNoHttpUrl)
{
    const std::string prefix = "There is an error within the URI(";
    EXPECT_EQ(uriErrorOf("ftp://x"), prefix + "ftp://x). Non-HTTP(S) protocol found in the URL.");
    EXPECT_EQ(uriErrorOf("http:///p"), prefix + "http:///p). URL is missing the domain");
    EXPECT_EQ(uriErrorOf("files.example.com/a"), prefix + "files.example.com/a). Non-HTTP(S) protocol found in the URL.");
    EXPECT_EQ(uriErrorOf("http://h:99999/"), prefix + "http://h:99999/). Failed to identify the string as a URL.");
    EXPECT_EQ(uriErrorOf("http://[::1/"), prefix + "http://[::1/). Failed to identify the string as a URL.");
    EXPECT_EQ(uriErrorOf("http://h/\xff\xfe"), prefix + "http://h/\xff\xfe). Failed to identify the string as a URL.");
    // The error's text is logged: sensitive values in it are abbreviated, the error keeps them.
    const std::string secretUrl = "ftp://h/r?refresh_token=" + refreshToken + "&a=1";
    EXPECT_EQ(uriErrorOf(secretUrl),
              prefix + "ftp://h/r?refresh_token=01234567...wxyzABCD&a=1). Non-HTTP(S) protocol found in the URL.");
    try {
        holvex::http::composeUrl(request(ServiceEndpoint::Scheme::Https, "", 0, "r", {{"code", refreshToken}}));
        ADD_FAILURE() << "no error";
    } catch (const holvex::http::UriError& error) {
        EXPECT_EQ(error.message(), prefix + "https:///r?code=01234567...wxyzABCD). URL is missing the domain");
        EXPECT_EQ(error.uri(), "https:///r?code=" + refreshToken);
    }
}

TEST(MaskUrl, NormalisesHttpUrlsAndLeavesOtherTextsAlone)
{
    EXPECT_EQ(holvex::http::maskUrl("https://h/r?refresh_token=" + refreshToken + "&b=&A=1", holvex::fundamentals::abbreviate),
              "https://h:443/r?A=1&b&refresh_token=01234567...wxyzABCD");
    EXPECT_EQ(holvex::http::maskUrl("wss://h/r?code=" + refreshToken, holvex::fundamentals::abbreviate),
              "wss://h/r?code=" + refreshToken);
    EXPECT_EQ(holvex::http::maskUrl("HTTP://h/r"), "HTTP://h/r");
    // A pair without key or value carries nothing: the normal form drops it, so that it stays its own normal form.
    EXPECT_EQ(holvex::http::maskUrl("https://h/r?="), "https://h:443/r");
    EXPECT_EQ(holvex::http::maskUrl("https://h/r?a=1&=&b"), "https://h:443/r?a=1&b");
    // A URL's query has no "?" of its own to drop: one that begins it is part of the first key.
    EXPECT_EQ(holvex::http::maskUrl("https://h/r?&?cdb&x"), "https://h:443/r??cdb&x");
    EXPECT_EQ(holvex::http::maskUrl("https://h/r??cdb=1"), "https://h:443/r??cdb=1");
    // A key that a "?" or an escape disguises is still masked in the log form.
    EXPECT_EQ(holvex::http::maskUrl("https://h/r??refresh_token=" + refreshToken + "&%63ode=" + refreshToken,
                                    holvex::fundamentals::abbreviate),
              "https://h:443/r??refresh_token=01234567...wxyzABCD&code=01234567...wxyzABCD");
    EXPECT_EQ(holvex::http::internals::maskSensitivePairs("https://h/r??refresh_token=" + refreshToken, true),
              "https://h/r??refresh_token=01234567...wxyzABCD");
    EXPECT_EQ(holvex::http::internals::maskSensitivePairs("ftp://h/r;refresh_token=" + refreshToken + "?a=1", true),
              "ftp://h/r;refresh_token=01234567...wxyzABCD?a=1");
    EXPECT_EQ(holvex::http::internals::maskSensitivePairs("ftp://h/r;refresh_token=" + refreshToken, true),
              "ftp://h/r;refresh_token=01234567...wxyzABCD");
    EXPECT_THROW(holvex::http::maskUrl("http:///r"), holvex::http::UriError);
}

TEST(MaskUrl, APairAfterASemicolonInTheQueryIsMaskedLikeOneAfterAnAmpersand)
{
    // Older forms separate a query's pairs by ";" as well, and a server that reads them so takes the
    // text after one for a pair of its own. The normal form writes the "=" of such a pair, which
    // stands inside another pair's value, as "%3D".
    const std::string masked = "01234567...wxyzABCD";
    const struct {
        std::string url;
        std::string logged;
    } cases[] = {
        {"https://h/r?state=1;code=" + refreshToken, "https://h:443/r?state=1;code%3D" + masked},
        {"https://h/r?x;refresh_token=" + refreshToken + "&b=2", "https://h:443/r?b=2&x;refresh_token=" + masked},
        {"https://h/r?code=" + refreshToken + ";x=1", "https://h:443/r?code=" + masked + ";x%3D1"},
        {"https://h/r?a=1;%3Faccess%5Ftoken=" + refreshToken + ";client_secret=" + refreshToken,
         "https://h:443/r?a=1;%3Faccess_token%3D" + masked + ";client_secret%3D..."},
        {"https://h/r?a=;Code%3d" + refreshToken, "https://h:443/r?a=;Code%3D" + masked},
        {"https://h/r?a=1;;b=2;flag", "https://h:443/r?a=1;;b%3D2;flag"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.url);
        EXPECT_EQ(holvex::http::maskUrl(entry.url, holvex::fundamentals::abbreviate), entry.logged);
        // Only the log form is masked.
        EXPECT_EQ(holvex::http::maskUrl(entry.url).find("...") == std::string::npos, true);
    }
}

TEST(MaskUrl, AKeyEscapedToAnyDepthIsStillMasked)
{
    // A server may decode a key more than once: every depth of escaping names the same key.
    std::string deep = "refresh%5Ftoken";
    for (int depth = 2; depth <= 40; ++depth) {
        deep.replace(deep.find('%') + 1, 0, "25");
    }
    struct Case {
        std::string key;
        bool sensitive;
    };
    const Case cases[] = {
        {"refresh%255Ftoken", true},
        {"refresh%25255Ftoken", true},
        {deep, true},
        // Escapes whose decoded bytes form a further escape with what comes before them.
        {"%%36%33ode", true},
        {"%2563%256F%2564%2565", true},
        {"refresh%255Ftokens", false},
        {"%25zz%255Ftoken", false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.key);
        const std::string masked = "01234567...wxyzABCD";
        const auto shows = [&](const std::string& text) {
            return row.sensitive ? text.find(refreshToken) == std::string::npos &&
                                       text.find(masked) != std::string::npos
                                 : text.find(refreshToken) != std::string::npos;
        };
        EXPECT_TRUE(shows(holvex::http::maskUrl("https://h/r?a=1&" + row.key + "=" + refreshToken,
                                                holvex::fundamentals::abbreviate)));
        EXPECT_TRUE(shows(holvex::http::internals::maskSensitivePairs(row.key + "=" + refreshToken + "&a=1", false)));
        EXPECT_TRUE(shows(holvex::http::internals::maskSensitivePairs("ftp://h/r;" + row.key + "=" + refreshToken, true)));
    }
}

TEST(ParseQuery, KeepsTheEncodingAndOrdersKeysIgnoringCase)
{
    const holvex::http::ParameterMap expected{{"A", "1"}, {"b", "x%20y"}, {"b", "2"}, {"flag", ""}};
    EXPECT_EQ(holvex::http::parseQuery("?b=x%20y&A=1&flag&b=2"), expected);
    EXPECT_TRUE(holvex::http::parseQuery("").empty());
    EXPECT_TRUE(holvex::http::parseQuery("?").empty());
    const holvex::http::ParameterMap decoded{{"a", "b=c"}, {"bad", "%zz%4"}};
    EXPECT_EQ(holvex::http::parseQueryParameters("a=b=c&bad=%zz%4"), decoded);
    // A URL's own query text: a "?" that begins it belongs to the first key.
    EXPECT_EQ(holvex::http::parseQueryParameters("?cdb=1&%3Fx=2"), (holvex::http::ParameterMap{{"?cdb", "1"}, {"?x", "2"}}));
}

TEST(ServiceEndpoint, TakesItsSchemeFromTextInAnyCase)
{
    const ServiceEndpoint endpoint("HTTPS", "h", 1);
    EXPECT_EQ(endpoint.scheme, ServiceEndpoint::Scheme::Https);
    EXPECT_EQ(endpoint.text(), "https://h:1");
    EXPECT_EQ(fmt::format("{}", ServiceEndpoint("Ws", "x", 80)), "ws://x:80");
    try {
        ServiceEndpoint("gopher", "h", 1);
        ADD_FAILURE() << "no error";
    } catch (const holvex::http::UriError& error) {
        EXPECT_EQ(error.message(), "There is an error within the URI(gopher). Failed to determine the correct scheme.");
    }
}

TEST(Descriptions, DumpRequestsAndResponsesLineByLineWithSecretsAbbreviated)
{
    HttpRequest post = request(ServiceEndpoint::Scheme::Https, "auth.example", 0, "oauth/token", {{"b", "2"}});
    post.method = holvex::http::HttpMethod::Post;
    post.setHeader("Authorization", "Bearer " + refreshToken);
    post.setHeader("Accept", "*/*");
    post.body = "grant_type=refresh_token&refresh_token=" + refreshToken + "&client_id=12345678901234567";
    EXPECT_EQ(holvex::http::describeRequest(post),
              fmt::format("[HTTP REQUEST][{}]\n"
                          "Version HTTP 1.1\n"
                          "Method: HTTP_METHOD_POST\n"
                          "Url: https://auth.example:443/oauth/token?b=2\n"
                          "Accept:*/*\n"
                          "Authorization:Bearer 0...wxyzABCD\n"
                          "Content: grant_type=refresh_token&refresh_token=01234567...wxyzABCD&client_id=1234...4567\n",
                          post.id));

    HttpRequest get = request(ServiceEndpoint::Scheme::Http, "h", 8080, "r");
    get.method = holvex::http::HttpMethod::Get;
    get.version = holvex::http::HttpVersion::Http10;
    get.body = R"({"access_token": ")" + refreshToken + R"(", "n": 1})";
    EXPECT_EQ(holvex::http::describeRequest(get),
              fmt::format("[HTTP REQUEST][{}]\nVersion: HTTP 1.0\nMethod: HTTP_METHOD_GET\nUrl: http://h:8080/r\n"
                          "Content: {{\"access_token\": \"01234567...wxyzABCD\", \"n\": 1}}\n",
                          get.id));

    HttpRequest unknown = request(ServiceEndpoint::Scheme::Https, "h", 0, "r");
    EXPECT_EQ(holvex::http::describeRequest(unknown),
              fmt::format("[HTTP REQUEST][{}]\nVersion HTTP 1.1\nMethod: unknown\nUrl: https://h:443/r\nEmpty content\n",
                          unknown.id));
    unknown.body = "code=ab?cd&&x=1";
    EXPECT_NE(holvex::http::describeRequest(unknown).find("\nContent: code=a...d&&x=1\n"), std::string::npos);

    // However loosely written, a body never shows a secret whole.
    const std::string secret = "sEcReT-VaLuE-0123456789";
    for (const std::string& body :
         {"  refresh_token=" + secret, "a=1;refresh_token=" + secret + ";b=2", "a=1& refresh_token =" + secret,
          "a=1&refresh%5Ftoken=" + secret,
          "{'refresh_token': '" + secret + "'}", "{'refresh_token': 'with blanks " + secret + "', 'n': 1}",
          "  {\"refresh_token\": \"" + secret + "\"}"}) {
        unknown.body = body;
        const std::string described = holvex::http::describeRequest(unknown);
        EXPECT_EQ(described.find("VaLuE-0123"), std::string::npos) << described;
        EXPECT_NE(described.find("..."), std::string::npos) << described;
    }

    holvex::http::HttpResponse noContent;
    noContent.status = 204;
    noContent.requestId = 7;
    EXPECT_EQ(holvex::http::describeResponse(noContent), "[HTTP RESPONSE][7]\nResponse code: 204 (0 bytes)\n");
    noContent.body = "abc";
    noContent.headers.emplace("ETag", "\"x\"");
    EXPECT_EQ(holvex::http::describeResponse(noContent), "[HTTP RESPONSE][7]\nResponse code: 204 (3 bytes)\nETag:\"x\"\n");
    EXPECT_EQ(holvex::http::describeHeaders({}), "");
}

} // namespace
