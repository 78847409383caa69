/*
 * Tests the plugin marketplace repository and the network client beneath it. The first tests call
 * functions on fixed strings, JSON and answers, with no network. The MarketplaceServer tests then
 * make real requests to a loopback server: a handler plays the marketplace, a repository built on
 * the server's origin fetches the catalogue or downloads a package, and the test checks the
 * result, the error text and often the requests the server recorded. Two test certificate
 * authorities are shared by the suite, and the client is given only the first of them.
 */
#include <gtest/gtest.h>

#include <QTimer>

#include "app/marketplace/network_client.h"
#include "app/marketplace/plugin_marketplace_repository.h"
#include "app/marketplace/test_https_server.h"

namespace kavora {
namespace {

using padwire::Result;
using testing::ReceivedRequest;
using testing::TestHttpServer;
using testing::TestPki;

// Surrounding blanks, quotes and trailing tildes go, then the path and a port that is the scheme's
// default: 443 for https, 80 for http. Text without a scheme falls back to the default site. The
// ftp address survives because normalising only shapes the text; Create is what refuses the
// scheme.
TEST(SiteUrl, NormalisesToTheOrigin) {
  struct Case {
    const char* value;
    const char* origin;
  } cases[] = {
      {"  'https://market.example:8443/some/path/'  ", "https://market.example:8443"},
      {"\"https://market.example/\"", "https://market.example"},
      {"https://market.example:443/x~~ ", "https://market.example"},
      {"http://127.0.0.1:80", "http://127.0.0.1"},
      {"https://[::1]:9000/p", "https://[::1]:9000"},
      {"market.example", kDefaultSiteUrl},
      {"", kDefaultSiteUrl},
      {"ftp://files.example/pub", "ftp://files.example"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PluginMarketplaceRepository::normalizeSiteUrl(c.value), c.origin) << c.value;
  }
}

// The first value that is not blank wins, and the winner is normalised whichever source it came
// from.
TEST(SiteUrl, BuildSettingThenEnvironmentThenDefault) {
  using R = PluginMarketplaceRepository;
  EXPECT_EQ(R::resolveSiteUrl("https://built.example/", QString("https://env.example")),
            "https://built.example");
  // A build setting of two spaces counts as unset, so the environment's value is taken, and its
  // quotes and path are stripped as well.
  EXPECT_EQ(R::resolveSiteUrl("  ", QString("'https://env.example/a/'")), "https://env.example");
  EXPECT_EQ(R::resolveSiteUrl("", QString(" ")), kDefaultSiteUrl);
  EXPECT_EQ(R::resolveSiteUrl("", std::nullopt), kDefaultSiteUrl);
}

// Plain http is accepted for a loopback host only, in IPv4 or IPv6 form. Nothing is sent here: the
// address is judged when the repository is created.
TEST(SiteUrl, OnlyHttpsOrLoopbackHttpMakeAClient) {
  using R = PluginMarketplaceRepository;
  EXPECT_TRUE(R::Create(NetworkClient(), "https://market.example").ok());
  EXPECT_TRUE(R::Create(NetworkClient(), "http://127.0.0.1:8080").ok());
  EXPECT_TRUE(R::Create(NetworkClient(), "http://[::1]:8080").ok());
  EXPECT_FALSE(R::Create(NetworkClient(), "http://market.example").ok());
  EXPECT_FALSE(R::Create(NetworkClient(), "ftp://market.example").ok());
}

TEST(Catalogue, EntriesAndTheirDefaults) {
  // Four entries go in and two come out. The empty slug and the bare string are skipped without
  // failing the catalogue, unlike a key of the wrong kind, which ShapesOfTheAnswer covers.
  NetworkResponse response{200, nlohmann::json::parse(R"({"plugins": [
      {"slug": "", "name": "nameless"},
      {"slug": "mouse"},
      "not an object",
      {"slug": "x", "pluginId": " com.example.x ", "name": "X", "category": "tools",
       "source": "official", "downloadUrl": "https://cdn.example/x", "inbuilt": true,
       "tagline": "t", "version": "1.2.3", "author": "a", "iconUrl": "i", "filename": "f"}]})")};
  Result<std::vector<MarketplacePlugin>> plugins =
      PluginMarketplaceRepository::parseCatalog(response);
  ASSERT_TRUE(plugins.ok()) << plugins.error().message();
  ASSERT_EQ(plugins->size(), 2u);
  const MarketplacePlugin& mouse = (*plugins)[0];
  // With only a slug given, the name falls back to the slug, and category and source get fixed
  // defaults.
  EXPECT_EQ(mouse.name, "mouse");
  EXPECT_EQ(mouse.resolvedPluginId(), QString("com.kavora.mouse"));
  EXPECT_EQ(mouse.category, "other");
  EXPECT_EQ(mouse.source, "community");
  EXPECT_FALSE(mouse.hasDownload());
  EXPECT_FALSE(mouse.builtIn);
  const MarketplacePlugin& x = (*plugins)[1];
  // An explicit pluginId is used with its surrounding blanks trimmed, ahead of anything derived
  // from the slug.
  EXPECT_EQ(x.resolvedPluginId(), QString("com.example.x"));
  EXPECT_TRUE(x.hasDownload());
  EXPECT_TRUE(x.builtIn);
  EXPECT_EQ(x.category, "tools");
  EXPECT_EQ(x.version, "1.2.3");

  // Without a pluginId, only known slugs resolve. The id is not simply a prefix plus the slug:
  // launch-app becomes com.kavora.launch, and an unknown slug gives no id rather than an invented
  // one.
  MarketplacePlugin unknown;
  unknown.slug = "unknown";
  EXPECT_EQ(unknown.resolvedPluginId(), std::nullopt);
  unknown.slug = "launch-app";
  EXPECT_EQ(unknown.resolvedPluginId(), QString("com.kavora.launch"));
}

// A catalogue's texts are shown on a tile's line: a million-character name is cut as the
// catalogue is read.
TEST(Catalogue, LongTextsAreCutAtRead) {
  nlohmann::json entry = {{"slug", "big"},
                          {"name", std::string(1'000'000, 'n')},
                          {"tagline", std::string(5'000, 't')},
                          {"version", std::string(300, '9')},
                          {"category", "short"}};
  Result<MarketplacePlugin> plugin = MarketplacePlugin::fromJson(entry);
  ASSERT_TRUE(plugin.ok());
  for (const QString* text : {&plugin->name, &plugin->tagline, &plugin->version}) {
    // The ellipsis (U+2026) counts towards the limit, so a cut text is exactly as long as the
    // limit and not one character longer.
    EXPECT_EQ(text->size(), kMaxCatalogTextChars);
    EXPECT_TRUE(text->endsWith(QChar(0x2026)));
  }
  EXPECT_EQ(plugin->category, "short");
}

TEST(Catalogue, ShapesOfTheAnswer) {
  using R = PluginMarketplaceRepository;
  // The literal must be valid JSON, since json::parse throws otherwise; malformed bodies are
  // tested through the server instead.
  auto parse = [](int status, const char* json) {
    return R::parseCatalog(NetworkResponse{status, nlohmann::json::parse(json)});
  };
  // A plugins value that is not an array, or no such key at all, reads as an empty catalogue and
  // not as an error.
  EXPECT_TRUE(parse(200, R"({"plugins": "text"})")->empty());
  EXPECT_TRUE(parse(200, R"({})")->empty());
  // A JSON string that itself holds a JSON object is parsed a second time, so a doubly encoded
  // answer still yields its one entry.
  EXPECT_EQ(parse(200, R"("{\"plugins\": [{\"slug\": \"obs\"}]}")")->size(), 1u);
  EXPECT_EQ(parse(200, "[]").error().message(), "Marketplace response is not an object.");
  // The status decides first: a 500 is an error even though its body would be a valid, empty
  // catalogue.
  EXPECT_EQ(parse(500, R"({"plugins": []})").error().message(), "Marketplace returned 500.");
  // At most 2 000 entries: one more refuses the catalogue before any entry is read.
  nlohmann::json full = {{"plugins", nlohmann::json::array()}};
  for (size_t i = 0; i < kMaxCatalogEntries; ++i) full["plugins"].push_back({{"slug", "s"}});
  EXPECT_EQ(R::parseCatalog(NetworkResponse{200, full})->size(), kMaxCatalogEntries);
  // The extra entry also has a numeric slug, which would fail with another text if it were read.
  // Getting the count message shows that the size is checked before the entries.
  full["plugins"].push_back({{"slug", 7}});
  EXPECT_EQ(R::parseCatalog(NetworkResponse{200, full}).error().message(),
            "Marketplace catalogue lists more than 2000 plugins.");
  // A key of the wrong kind fails the whole catalogue.
  EXPECT_FALSE(parse(200, R"({"plugins": [{"slug": "a"}, {"slug": 7}]})").ok());
  EXPECT_FALSE(parse(200, R"({"plugins": [{"slug": "a", "author": 1}]})").ok());
}

// A JSON body's error text is preferred to its message, a null error falls through to message, and
// a numeric error gives no detail. A body that is not JSON is used as text. Details are trimmed,
// and without one the text ends after the status. A 200 with no bytes is a failure too.
TEST(Download, FailureTextsOfAnAnswer) {
  struct Case {
    int status;
    QByteArray body;
    const char* message;
  } cases[] = {
      {404, R"({"message": " gone "})", "Download failed (404): gone"},
      {404, "", "Download failed (404)."},
      {403, R"({"error": "denied", "message": "other"})", "Download failed (403): denied"},
      {410, R"({"error": null, "message": "moved"})", "Download failed (410): moved"},
      {500, "  upstream broke \n", "Download failed (500): upstream broke"},
      {502, R"({"error": 5})", "Download failed (502)."},
      {200, "", "Downloaded package is empty."},
  };
  for (const Case& c : cases) {
    Result<QByteArray> result =
        PluginMarketplaceRepository::packageFromResponse(NetworkResponse{c.status, c.body});
    // Must stop the test here, because error() is read on the next line and only a failed result
    // has one.
    ASSERT_FALSE(result.ok()) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// The client against a loopback HTTPS server whose CA the client is given explicitly.
class MarketplaceServer : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. The pointers are static because each test gets a
  // fresh fixture object, while the certificates have to outlive them all.
  static void SetUpTestSuite() {
    pki_ = new TestPki(TestPki::Make("trusted"));
    other_pki_ = new TestPki(TestPki::Make("other"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete other_pki_;
  }

  // The list replaces the configured authorities, so a server signed by other_pki_ is refused.
  // Tests change a copy of these settings to shorten one timeout or limit at a time.
  NetworkSettings Settings() const {
    NetworkSettings settings;
    settings.tls.setCaCertificates({pki_->ca});
    return settings;
  }

  PluginMarketplaceRepository Repository(const TestHttpServer& server,
                                         NetworkSettings settings) const {
    // EXPECT is used below because ASSERT macros return without a value and so cannot stand in a
    // function that returns one.
    Result<PluginMarketplaceRepository> repository =
        PluginMarketplaceRepository::Create(NetworkClient(std::move(settings)), server.origin());
    EXPECT_TRUE(repository.ok());
    return std::move(*repository);
  }
  PluginMarketplaceRepository Repository(const TestHttpServer& server) const {
    return Repository(server, Settings());
  }

  // Sets the slug alone, which is enough for a download: the request path is built from it, as
  // DownloadReportsProgress checks.
  static MarketplacePlugin Entry(const char* slug) {
    MarketplacePlugin plugin;
    plugin.slug = slug;
    return plugin;
  }

  static TestPki* pki_;
  static TestPki* other_pki_;
};

TestPki* MarketplaceServer::pki_ = nullptr;
TestPki* MarketplaceServer::other_pki_ = nullptr;

// Any path but the expected one gets a 404, so a successful fetch also proves the catalogue's
// address.
TEST_F(MarketplaceServer, CatalogueOverHttpsWithTheHelperUserAgent) {
  TestHttpServer server(
      [](QTcpSocket* socket, const ReceivedRequest& request) {
        if (request.path == "/api/kavora/v1/plugins") {
          TestHttpServer::Respond(socket, 200,
                                  R"({"plugins": [{"slug": "hotkey", "name": "Hotkey"}]})");
        } else {
          TestHttpServer::Respond(socket, 404, "");
        }
      },
      &pki_->server);
  auto result = Repository(server).fetchCatalogSync();
  ASSERT_TRUE(result.ok()) << result.error().message();
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ((*result)[0].name, "Hotkey");
  ASSERT_EQ(server.requests().size(), 1);
  EXPECT_TRUE(server.requests()[0].head.contains("User-Agent: Kavora-Helper\r\n"));
  // Matches the header HttpRead::Send sets by hand to keep Qt from inflating bodies.
  EXPECT_TRUE(server.requests()[0].head.contains("Accept-Encoding: identity\r\n"));
}

TEST_F(MarketplaceServer, CatalogueErrorsAndLimit) {
  // One byte over 1 MiB (1,048,576). The braces followed by blanks are still valid JSON, so only
  // the size can make this body fail.
  QByteArray big(1'048'577, ' ');
  big.replace(0, 2, "{}");
  TestHttpServer server(
      [&big](QTcpSocket* socket, const ReceivedRequest&) {
        // Answers go by the number of the call, so the four fetches below must stay in the same
        // order as these cases.
        static int call = 0;
        switch (call++) {
          case 0:
            TestHttpServer::Respond(socket, 500, R"({"error": "x"})");
            break;
          case 1:
            TestHttpServer::Respond(socket, 500, "<html>down</html>");
            break;
          case 2:
            // Closing the connection marks the end of the body, so no length is announced and the
            // limit must be noticed while counting bytes. The default case announces its length
            // and is refused from the header.
            TestHttpServer::Respond(socket, 200, big, {}, /*close_delimited=*/true);
            break;
          default:
            TestHttpServer::Respond(socket, 200, big);
            break;
        }
      },
      &pki_->server);
  PluginMarketplaceRepository repository = Repository(server);
  // The JSON body of the first 500 parses, so the status reaches parseCatalog and gives the
  // message.
  EXPECT_EQ(repository.fetchCatalogSync().error().message(), "Marketplace returned 500.");
  // An HTML body fails in getJson's parsing, before the repository looks at the status; hence a
  // JSON error and not the 500.
  EXPECT_EQ(repository.fetchCatalogSync().error().message().rfind("invalid json", 0), 0u);
  EXPECT_EQ(repository.fetchCatalogSync().error().message(), kDownloadTooLarge);
  EXPECT_EQ(repository.fetchCatalogSync().error().message(), kDownloadTooLarge);
}

TEST_F(MarketplaceServer, DownloadReportsProgress) {
  const QByteArray package(300'000, 'p');
  TestHttpServer server(
      [&](QTcpSocket* socket, const ReceivedRequest& request) {
        // One slug gets a Content-Length and the other a body ended by closing, which covers
        // progress with and without a known total.
        bool announced = request.path.endsWith("/launch-app");
        TestHttpServer::Respond(socket, 200, package, {}, !announced);
      },
      &pki_->server);
  PluginMarketplaceRepository repository = Repository(server);
  for (const char* slug : {"launch-app", "hotkey"}) {
    std::vector<std::pair<qint64, std::optional<qint64>>> reports;
    auto result = AwaitInLocalLoop<QByteArray>([&](auto done) {
      repository.downloadPackage(
          Entry(slug),
          [&](qint64 got, std::optional<qint64> total) { reports.emplace_back(got, total); },
          std::move(done));
    });
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(*result, package);
    ASSERT_FALSE(reports.empty());
    // The last report must cover the whole body: 300,000 bytes need at least five 64 KiB reads,
    // though several reads may share one report.
    EXPECT_EQ(reports.back().first, package.size());
    // Strictly rising counts hold because ReadAvailable reports only after new bytes have been
    // read.
    for (size_t i = 1; i < reports.size(); ++i) EXPECT_GT(reports[i].first, reports[i - 1].first);
    std::optional<qint64> expected_total;
    // For the other slug the expected total stays empty, because a body of unknown length must not
    // be reported with a guessed size.
    if (std::string(slug) == "launch-app") expected_total = package.size();
    EXPECT_EQ(reports.back().second, expected_total) << slug;
  }
  // Requests are recorded in order, so index 0 belongs to launch-app, the first slug of the loop.
  EXPECT_EQ(server.requests()[0].path, "/api/kavora/v1/plugins/download/launch-app");
}

TEST_F(MarketplaceServer, DownloadErrorStatusesKeepTheirBodies) {
  TestHttpServer server(
      [](QTcpSocket* socket, const ReceivedRequest& request) {
        if (request.path.endsWith("/gone")) {
          TestHttpServer::Respond(socket, 404, R"({"message": " gone "})",
                                  "Content-Type: application/json\r\n");
        } else if (request.path.endsWith("/bare")) {
          TestHttpServer::Respond(socket, 404, "");
        } else if (request.path.endsWith("/huge")) {
          // Announces 100 MiB of message and sends 64 KiB of it, then nothing more.
          socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 104857600\r\n\r\n" +
                        QByteArray(65'536, 'x'));
        } else {
          TestHttpServer::Respond(socket, 400, R"({"error": "bad slug"})");
        }
      },
      &pki_->server);
  PluginMarketplaceRepository repository = Repository(server);
  EXPECT_EQ(repository.downloadPackageSync(Entry("gone")).error().message(),
            "Download failed (404): gone");
  EXPECT_EQ(repository.downloadPackageSync(Entry("bare")).error().message(),
            "Download failed (404).");
  // The slug other matches none of the handler's special paths and so gets the 400.
  EXPECT_EQ(repository.downloadPackageSync(Entry("other")).error().message(),
            "Download failed (400): bad slug");
  // Only the first few KiB of a refusal are read: the message is cut, and the read ends
  // without waiting for the rest of the announced body.
  const std::string huge = repository.downloadPackageSync(Entry("huge")).error().message();
  EXPECT_EQ(huge.rfind("Download failed (404): xxx", 0), 0u) << huge.substr(0, 80);
  // 64 KiB of x arrived, so a message below 400 characters shows that the detail is shortened
  // beyond what the read limit does.
  EXPECT_LT(huge.size(), 400u);
}

// The slug becomes part of the request path, so parent steps, separators, percent escapes, a query
// mark, a leading dot and an empty slug must all be refused. The empty request list at the end
// shows that this happens before anything is sent.
TEST_F(MarketplaceServer, UnsafeSlugsNeverReachTheServer) {
  TestHttpServer server(
      [](QTcpSocket* socket, const ReceivedRequest&) { TestHttpServer::Respond(socket, 200, "x"); },
      &pki_->server);
  PluginMarketplaceRepository repository = Repository(server);
  for (const char* slug : {"../x", "a/b", "", ".hidden", "a%2fb", "a?b", "a..b"}) {
    EXPECT_FALSE(repository.downloadPackageSync(Entry(slug)).ok()) << slug;
  }
  EXPECT_TRUE(server.requests().isEmpty());
}

// Checks the limit at its three sources: the default settings, a lowered download_limit and the
// limit passed for one download. The announced length 268,435,457 is 256 MiB plus one, and it must
// fail from the header alone, since the body never comes.
TEST_F(MarketplaceServer, SizeLimits) {
  TestHttpServer server(
      [](QTcpSocket* socket, const ReceivedRequest& request) {
        if (request.path.endsWith("/announced")) {
          // Announces one byte over the real limit and never sends the body.
          socket->write("HTTP/1.1 200 OK\r\nContent-Length: 268435457\r\n\r\nxx");
        } else if (request.path.endsWith("/exact")) {
          // Sent without a length, so this body and the one a byte longer are judged by the bytes
          // counted.
          TestHttpServer::Respond(socket, 200, QByteArray(100'000, 'e'), {}, true);
        } else {
          TestHttpServer::Respond(socket, 200, QByteArray(100'001, 'o'), {}, true);
        }
      },
      &pki_->server);
  EXPECT_EQ(Repository(server).downloadPackageSync(Entry("announced")).error().message(),
            kDownloadTooLarge);
  NetworkSettings small = Settings();
  small.download_limit = 100'000;
  PluginMarketplaceRepository limited = Repository(server, small);
  // A body of exactly the limit passes; HttpRead fails only once the count is greater, here at
  // 100,001.
  EXPECT_EQ(limited.downloadPackageSync(Entry("exact"))->size(), 100'000);
  EXPECT_EQ(limited.downloadPackageSync(Entry("over")).error().message(), kDownloadTooLarge);
  // What is left of an install's budget lowers the limit of one download.
  EXPECT_EQ(Repository(server).downloadPackageSync(Entry("exact"), nullptr, 100'000)->size(),
            100'000);
  // These settings keep their default limit, so it is the third argument that refuses the 100,001
  // bytes.
  EXPECT_EQ(
      Repository(server).downloadPackageSync(Entry("over"), nullptr, 100'000).error().message(),
      kDownloadTooLarge);
}

TEST_F(MarketplaceServer, CompressedBodiesStayCompressed) {
  const QByteArray gzip =
      QByteArray::fromHex("1f8b08000000000000034b4c4a06000dc4a3c203000000");  // "abc" gzipped
  TestHttpServer server(
      [&](QTcpSocket* socket, const ReceivedRequest&) {
        TestHttpServer::Respond(socket, 200, gzip, "Content-Encoding: gzip\r\n");
      },
      &pki_->server);
  auto result = Repository(server).downloadPackageSync(Entry("z"));
  ASSERT_TRUE(result.ok()) << result.error().message();
  // The package must equal the bytes sent. Inflated data would differ from what the size limit
  // counted.
  EXPECT_EQ(*result, gzip);
}

TEST_F(MarketplaceServer, RedirectsAreBoundedAndNeverDowngrade) {
  // A plain http loopback address would be allowed as a first request, so the refusal below comes
  // from the redirect rule and not from the host.
  TestHttpServer plain([](QTcpSocket* socket, const ReceivedRequest&) {
    TestHttpServer::Respond(socket, 200, "x");
  });
  TestHttpServer server(
      [&plain](QTcpSocket* socket, const ReceivedRequest& request) {
        QByteArray path = request.path;
        if (path.endsWith("/to-http")) {
          TestHttpServer::Respond(socket, 302, "",
                                  "Location: " + plain.origin().toUtf8() + "/pkg\r\n");
          return;
        }
        // /download/hopN redirects to hopN+1 until hop 0 of "/done".
        int hop = path.mid(path.lastIndexOf("hop") + 3).toInt();
        // The number falls by one per redirect: hop5 goes through hop4, hop3, hop2, hop1 and hop0,
        // five redirects in six requests, and hop0 delivers the package. The Location is relative
        // and is resolved against the current address.
        if (path.contains("/hop") && hop > 0) {
          TestHttpServer::Respond(socket, 302, "",
                                  "Location: /r/hop" + QByteArray::number(hop - 1) + "\r\n");
        } else {
          TestHttpServer::Respond(socket, 200, "package");
        }
      },
      &pki_->server);
  PluginMarketplaceRepository repository = Repository(server);
  auto five = repository.downloadPackageSync(Entry("hop5"));
  ASSERT_TRUE(five.ok()) << five.error().message();
  EXPECT_EQ(*five, "package");
  // One redirect more than the default settings allow; raising max_redirects there means changing
  // both slugs here.
  Result<QByteArray> too_many = repository.downloadPackageSync(Entry("hop6"));
  ASSERT_FALSE(too_many.ok());
  EXPECT_NE(too_many.error().message().find("redirect"), std::string::npos)
      << too_many.error().message();
  EXPECT_EQ(repository.downloadPackageSync(Entry("to-http")).error().message(),
            "Redirect to an insecure address refused");
  // The refused hop must not have been contacted at all, since its target is checked before a
  // request is made.
  EXPECT_TRUE(plain.requests().isEmpty());
}

TEST_F(MarketplaceServer, UntrustedCertificateIsRefused) {
  TestHttpServer server(
      [](QTcpSocket* socket, const ReceivedRequest&) { TestHttpServer::Respond(socket, 200, "x"); },
      &other_pki_->server);
  Result<QByteArray> result = Repository(server).downloadPackageSync(Entry("x"));
  ASSERT_FALSE(result.ok());
  // The handshake fails before the request is written, so neither the path nor the headers reach a
  // server that could not be verified.
  EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(MarketplaceServer, SlowBodyHitsTheTotalDeadline) {
  TestHttpServer server(
      [](QTcpSocket* socket, const ReceivedRequest&) { TestHttpServer::RespondSlowly(socket); },
      &pki_->server);
  NetworkSettings settings = Settings();
  // Only the deadline for the whole body is shortened. The pieces that keep arriving restart the
  // receive timeout, but they do not extend this one.
  settings.body_deadline = std::chrono::milliseconds(800);
  std::vector<qint64> reports;
  auto result = AwaitInLocalLoop<QByteArray>([&](auto done) {
    // The repository is a temporary that is gone before the download ends, so a running request
    // must not depend on it. HttpRead keeps its own copy of the settings for this reason.
    Repository(server, settings)
        .downloadPackage(
            Entry("slow"), [&](qint64 got, std::optional<qint64>) { reports.push_back(got); },
            std::move(done));
  });
  EXPECT_EQ(result.error().message(), kDownloadTotalDeadline);
  // Progress must have been reported, which shows that the body was under way when the deadline
  // struck.
  EXPECT_FALSE(reports.empty());
}

// An install's control ends its downloads: on Cancel, and at the install's one deadline,
// whichever download then runs; a stopped control starts none.
TEST_F(MarketplaceServer, ControlCancelsAndBoundsDownloads) {
  TestHttpServer server(
      [](QTcpSocket* socket, const ReceivedRequest&) { TestHttpServer::RespondSlowly(socket); },
      &pki_->server);
  PluginMarketplaceRepository repository = Repository(server);
  // Five minutes are far beyond the test's length, so only Cancel can end this download. The timer
  // fires while downloadPackageSync waits, which works because that wait runs the event loop.
  auto cancelled = std::make_shared<DownloadControl>(std::chrono::minutes(5));
  QTimer::singleShot(300, [cancelled] { cancelled->Cancel(); });
  EXPECT_EQ(repository.downloadPackageSync(Entry("a"), cancelled).error().message(),
            DownloadControl::kCancelled);
  // The 400 ms count for the control and not for each download, so the same object is already
  // expired when it is passed again for slug c.
  auto short_deadline = std::make_shared<DownloadControl>(std::chrono::milliseconds(400));
  EXPECT_EQ(repository.downloadPackageSync(Entry("b"), short_deadline).error().message(),
            DownloadControl::kDeadline);
  const qsizetype asked = server.requests().size();
  EXPECT_EQ(repository.downloadPackageSync(Entry("c"), short_deadline).error().message(),
            DownloadControl::kDeadline);
  // The catalogue fetch obeys a control in the same way. The unchanged request count then proves
  // that neither late call sent anything.
  EXPECT_EQ(repository.fetchCatalogSync(cancelled).error().message(), DownloadControl::kCancelled);
  EXPECT_EQ(server.requests().size(), asked);
}

TEST_F(MarketplaceServer, SilentServerHitsTheReceiveTimeout) {
  // The server takes the request and never answers, so the wait that restarts when the request has
  // been sent is the one to expire.
  TestHttpServer server([](QTcpSocket*, const ReceivedRequest&) {}, &pki_->server);
  NetworkSettings settings = Settings();
  settings.receive_timeout = std::chrono::milliseconds(300);
  Result<QByteArray> result = Repository(server, settings).downloadPackageSync(Entry("x"));
  // Spelled out because the client keeps this text in an unnamed namespace, so the two have to be
  // changed together.
  EXPECT_EQ(result.error().message(), "Timed out waiting for the marketplace");
}

}  // namespace
}  // namespace kavora
