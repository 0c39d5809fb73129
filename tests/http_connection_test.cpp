// The HTTP transport against a loopback server: addresses, statuses, redirects, content coding,
// silent servers, cancellation and the failures that go to the caller.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "about.h"
#include "connectors.h"
#include "logger.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/scratch.h"
#include "support/updater_directory.h"
#include "transport/curl_handle.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::write_text;
using SteadyClock = std::chrono::steady_clock;

// Short limits so that a silent server costs about a second.
constexpr HttpTimeLimits kShortLimits{2000, 1};

// Deterministic bytes of every value, so that a shifted or re-encoded body shows.
std::string sample_bytes(std::size_t size) {
    // The seed is fixed, so each call with the same size gives the same bytes.
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (auto& b : bytes) {
        // Unsigned 32-bit arithmetic wraps around by definition, which serves as the modulus of
        // this generator.
        state = state * 1103515245u + 12345u;
        // The top eight bits are used because the low ones repeat quickly in such a generator; the
        // lowest simply alternates between 0 and 1.
        b = static_cast<char>(state >> 24);
    }
    return bytes;
}

// A write callback for libcurl, which passes the string set as CURLOPT_WRITEDATA in out. It must
// return the number of bytes it was handed, since any other number makes the transfer fail.
size_t append_to_string(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// A plain GET for the server's control paths.
std::string get_text(const std::string& url) {
    // The result of the transfer is not examined: after a failure the caller gets whatever had
    // arrived, possibly an empty string. Callers that parse the text as JSON then fail there.
    CurlEasy curl = make_curl_easy();
    std::string body;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &append_to_string);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
    curl_easy_perform(curl.get());
    return body;
}

// One server process and one store serve the whole suite, through the static members. What must
// not be shared is kept per test: the updater directory, the log records, and the number of
// requests already on the server's list when the test began.
class HttpConnectionTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The clock value in the name keeps separate runs from sharing a store.
        store_ =
            fs::temp_directory_path() /
            ("korvane_http_store_" + std::to_string(SteadyClock::now().time_since_epoch().count()));
        fs::create_directories(store_ / "updater");
        write_text(store_ / "updater" / "app.exe", body());
        write_text(store_ / "updater" / "manifest.json", R"({"app.exe": {"version": "2.0.0.0"}})");
        // A space and a "#" both have to be encoded in the URL; left alone, the "#" would begin a
        // fragment and cut the name short.
        write_text(store_ / "updater" / "my app#1.exe", "spaced");
        const fs::path port_file = store_ / "port";
        // The refused body is 16 << 20 = 16777216 bytes long, so a client that closes early leaves
        // it unfinished. The checks of "body_complete" depend on that.
        platform::start_process(
            {"/usr/bin/python3",
             {std::string(KORVANE_SOURCE_DIR) + "/tests/e2e/http_server.py", "--root",
              store_.string(), "--port-file", port_file.string(), "--lifetime", "120",
              "--refused-body-size", std::to_string(16 << 20)},
             "",
             std::nullopt});
        // 200 rounds of 50 ms give the server about 10 seconds to publish its port.
        for (int i = 0; i < 200 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(fs::exists(port_file)) << "the test server did not start";
        // Ends with a slash, so paths are appended without a leading one.
        server_ = "http://127.0.0.1:" + read_text(port_file) + "/";
    }

    static void TearDownTestSuite() {
        // The server is asked to quit before its store is removed, as it serves from that
        // directory.
        get_text(server_ + "__quit__");
        fs::remove_all(store_);
    }

    // Built on first use and then shared, so the published file and the expected contents are the
    // same 204800 bytes.
    static const std::string& body() {
        static const std::string bytes = sample_bytes(200 * 1024);
        return bytes;
    }

    void SetUp() override {
        updater_log().clear_handlers();
        // No mutex is passed, so records_ belongs to the thread that runs the download. Watcher
        // threads must learn about a record in another way, as the atomic flag in the pause test
        // does.
        updater_log().add_handler(
            std::make_unique<testing::CapturingHandler>(records_, nullptr, &hook_));
        // The server's list grows over the whole suite, so its length now marks where this test's
        // own requests begin.
        requests_before_ = server_requests().size();
    }

    void TearDown() override { updater_log().clear_handlers(); }

    // Writes updater.json with `http_update` and makes the connection from it.
    std::unique_ptr<HttpConnection> connection(const Json& http_update,
                                               HttpTimeLimits limits = kShortLimits) {
        Json config = config_data();
        config["update"]["http_update"] = http_update;
        // The relative path puts the file in the working directory, which is this test's updater
        // directory. It must be written before the constructor below reads it.
        write_text("updater.json", render_json_file(config));
        auto made = std::make_unique<HttpConnection>(limits);
        // Records from the construction, and from whatever the test did earlier, are dropped.
        // Check the records of one connection before making the next.
        records_.clear();
        return made;
    }

    std::unique_ptr<HttpConnection> connection_to(const std::string& path,
                                                  HttpTimeLimits limits = kShortLimits) {
        return connection({{"enabled", true},
                           {"ftp_mirror_update", false},
                           {"data_connection", {{"encryption", false}, {"url", server_ + path}}}},
                          limits);
    }

    // The counting checks rely on the server leaving these control requests off its list: two
    // calls with one plain download between them differ by exactly one.
    static Json server_requests() { return Json::parse(get_text(server_ + "__requests__")); }

    // The requests this test made.
    Json new_requests() const {
        // With 7 requests at the start of the test and 9 now, the last 2 are returned.
        Json all = server_requests();
        return Json(
            std::vector<Json>(all.begin() + static_cast<long>(requests_before_), all.end()));
    }

    // Counts records, not occurrences: one that contains the text twice still adds 1.
    int count_records(const std::string& part) const {
        int n = 0;
        for (const auto& r : records_) n += r.find(part) != std::string::npos;
        return n;
    }

    fs::path resources() const { return dir_ / "_resources"; }

    static fs::path store_;
    static std::string server_;
    std::vector<std::string> records_;
    std::function<void(const std::string&)> hook_;
    std::size_t requests_before_ = 0;
    // Declared before dir_, which takes its value from it.
    testing::UpdaterDirectory updater_directory_{"http"};
    const fs::path dir_ = updater_directory_.path();
};

fs::path HttpConnectionTest::store_;
std::string HttpConnectionTest::server_;

// The number 1 and the text "1" switch a setting on, 2 and "yes" leave it off, and 1.5 counts as
// on. Missing switches are off and a missing url is empty text, but a url that is present is kept
// as it stands, even 5 or null, so a wrong type comes to light at the download. The expected URL
// is written as JSON to keep 5, null and "" apart.
TEST_F(HttpConnectionTest, SettingsAreReadWithTheirFallbacks) {
    struct Case {
        const char* name;
        const char* http_update;
        bool enabled, mirror, encryption;
        const char* base_url;
    } cases[] = {
        {"all on", R"({"enabled": true, "ftp_mirror_update": 1,
                       "data_connection": {"encryption": "1", "url": "http://h/u"}})",
         true, true, true, R"("http://h/u")"},
        {"only exactly one is on", R"({"enabled": 2, "ftp_mirror_update": "yes",
                                       "data_connection": {"encryption": 1.5, "url": 5}})",
         false, false, true, "5"},
        {"keys missing", R"({"enabled": false})", false, false, false, R"("")"},
        {"null kept", R"({"data_connection": {"url": null}})", false, false, false, "null"},
    };
    for (const auto& c : cases) {
        auto http = connection(Json::parse(c.http_update));
        EXPECT_EQ(http->http_update_enabled, c.enabled) << c.name;
        EXPECT_EQ(http->ftp_mirror_update_enabled, c.mirror) << c.name;
        EXPECT_EQ(http->encryption_enabled, c.encryption) << c.name;
        EXPECT_EQ(http->base_url, Json::parse(c.base_url)) << c.name;
    }
}

TEST_F(HttpConnectionTest, GetUrlDecryptsOnlyWhenSwitchedOnAndNeverLogsTheUrl) {
    const std::string url = server_ + "updater/";
    auto plain = connection_to("updater/");
    plain->get_url();
    EXPECT_EQ(plain->base_url, url);
    // Has to be checked before the next connection is made, because connection() clears the
    // records.
    EXPECT_EQ(count_records("[WARNING] URL encryption is disabled"), 1);

    const std::string token = ResourceManagement().encrypt_data(url);
    auto encrypted = connection(
        {{"enabled", true}, {"data_connection", {{"encryption", true}, {"url", token}}}});
    encrypted->get_url();
    EXPECT_EQ(encrypted->base_url, url);
    EXPECT_EQ(count_records("[DEBUG] URL for downloading the update was successfully decrypted"),
              1);
    for (const auto& r : records_) EXPECT_EQ(r.find("127.0.0.1"), std::string::npos) << r;
}

// The rows cover a base with and without its final slash, redirects, a compressed response, a full
// local path as the file name and a name that needs encoding. "redirect/3" counts down through 2
// and 1 to 0, which makes four requests for one download.
TEST_F(HttpConnectionTest, DownloadsThePublishedFileByteForByte) {
    struct Case {
        const char* base;       // below the server root
        std::string file_name;  // as the caller passes it
        const char* local;      // below the resources directory
        const char* last_request;
        std::size_t request_count;
        std::string content;
    } cases[] = {
        {"updater", "app.exe", "app.exe", "/updater/app.exe", 1, body()},
        {"updater/", "app.exe", "app.exe", "/updater/app.exe", 1, body()},
        {"redirect/3/updater", "app.exe", "app.exe", "/redirect/0/updater/app.exe", 4, body()},
        {"gzip/updater", "app.exe", "app.exe", "/gzip/updater/app.exe", 1, body()},
        {"updater", ResourceManagement::manifest_file(), "manifest.json", "/updater/manifest.json",
         1, read_text(store_ / "updater" / "manifest.json")},
        {"updater", "my app#1.exe", "my app#1.exe", "/updater/my%20app%231.exe", 1, "spaced"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " " + c.file_name);
        // Without this, later rows would find the directory in place and the record of its
        // creation, the first one expected below, would be missing.
        fs::remove_all(resources());
        const std::size_t before = server_requests().size();
        auto http = connection_to(c.base);
        // A structured binding has to name each of the seven members, including those that are not
        // checked here.
        [[maybe_unused]] const auto [path, method, resumed, digest, not_modified, validators,
                                     received] =
            http->download_file(c.file_name, "ignored", 0, 3, 1);

        EXPECT_EQ(path, (resources() / c.local).string());
        EXPECT_EQ(method, "http");
        EXPECT_EQ(read_text(path), c.content);
        // Computed over the decoded bytes as they were written, and tied to the file as it is.
        ASSERT_TRUE(digest.has_value());
        EXPECT_EQ(digest->digest, sha256_of_file(path));
        EXPECT_EQ(received, digest->digest);
        // Compares the facts stored with the digest against the file as it is now, so a file
        // changed after hashing would show.
        EXPECT_EQ(digest->facts, platform::FileReader(path).facts());
        std::string base = c.base;
        // The connection adds the final slash itself when the setting lacks one, so "updater" and
        // "updater/" end up as the same base_url.
        if (base.back() != '/') base += '/';
        EXPECT_EQ(http->base_url, server_ + base);

        const Json all = server_requests();
        ASSERT_EQ(all.size() - before, c.request_count);
        EXPECT_EQ(all.back()["path"], c.last_request);

        const std::string name = c.local;
        const std::vector<std::string> expected = {
            "[DEBUG] Created a temporary directory for downloading update files: '" +
                resources().string() + "'",
            "[DEBUG] Sending an HTTP request to download file '" + name + "'",
            "[DEBUG] Response code: 200",
            "[DEBUG] File '" + name + "' was successfully downloaded from HTTP storage to '" +
                resources().string() + "'",
        };
        // The exact number matters, as an unexpected extra record is a failure too. Being an
        // ASSERT, it also keeps the loop from indexing past the end.
        ASSERT_EQ(records_.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_NE(records_[i].find(expected[i]), std::string::npos) << records_[i];
        }
    }
}

TEST_F(HttpConnectionTest, ACappedDownloadIsHeldToItsSpeedAndSaysWhoAsks) {
    // Built here and not through connection(), because the speed cap lies outside the http_update
    // section that the helper replaces.
    Json config = config_data();
    config["update"]["max_bytes_per_second"] = 64 * 1024;
    config["update"]["http_update"] = {
        {"enabled", true},
        {"ftp_mirror_update", false},
        {"data_connection", {{"encryption", false}, {"url", server_ + "updater"}}}};
    write_text("updater.json", render_json_file(config));
    HttpConnection http(kShortLimits);
    // Set before the download, since it decides the second part of the X-Korvane-Request header
    // checked below.
    http.purpose.interactive = true;
    records_.clear();
    const auto started = SteadyClock::now();
    const auto downloaded = http.download_file("app.exe", "ignored", 0, 1, 1);
    // 200 KiB at 64 KiB a second.
    EXPECT_GE(SteadyClock::now() - started, 3000ms);
    EXPECT_EQ(read_text(downloaded.local_path), body());
    EXPECT_EQ(count_records("[DEBUG] The download of file 'app.exe' is capped at 65536 bytes per "
                            "second (update.max_bytes_per_second)"),
              1);
    const Json requests = new_requests();
    // An ASSERT, because the checks below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["headers"]["X-Korvane-Request"], "update; interactive");
    // rfind with position 0 tests the beginning alone; what follows the opening parenthesis is
    // left open.
    EXPECT_EQ(requests[0]["headers"]["User-Agent"].get<std::string>().rfind(
                  std::string("Korvane/") + about::version + " (", 0),
              0u);
}

// The server misbehaves for the first request and then serves the file, so two attempts are
// enough. A response refused by its status, its redirects or its missing headers must not touch
// the old file. Once a body is accepted the old contents are lost, and a stall then leaves no file
// at all.
TEST_F(HttpConnectionTest, AFailedAttemptIsRetriedAndARefusedFileIsLeftAlone) {
    struct Case {
        const char* base;
        std::string file_at_retry;  // the local file as the retry warning is logged
        bool body_sent_in_full;     // the refused body reached the client
    } cases[] = {
        {"first/1/status/204/updater", "stale", true},
        {"first/1/status/206/updater", "stale", false},
        {"first/1/status/404/updater", "stale", false},
        {"first/1/redirect-file/updater", "stale", true},
        {"first/1/redirect/11/updater", "stale", true},
        {"first/1/stall-headers/updater", "stale", true},
        {"first/1/stall/updater", "", true},  // the partial file is removed at once
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        fs::create_directories(resources());
        const fs::path local = resources() / "app.exe";
        write_text(local, "stale");
        const std::size_t before = server_requests().size();
        std::string seen_at_retry;
        // Looks at the local file as the warning is logged, between the failed attempt and the
        // next one. After the download the file is complete and would no longer show this.
        hook_ = [&](const std::string& record) {
            if (record.find("[WARNING]") != std::string::npos) seen_at_retry = read_text(local);
        };
        auto http = connection_to(c.base);
        const auto started = SteadyClock::now();
        [[maybe_unused]] const auto [path, method, resumed, digest, not_modified, validators,
                                     received] = http->download_file("app.exe", "", 0, 2, 1);
        hook_ = nullptr;

        // libcurl judges the speed over a window of a few seconds beyond the limit itself.
        EXPECT_LT(SteadyClock::now() - started, 10s);
        EXPECT_EQ(read_text(path), body());
        // The bytes received by the attempt that was cut off count too when the next one goes on.
        EXPECT_EQ(received, sha256_of_file(path));
        EXPECT_EQ(seen_at_retry, c.file_at_retry);
        // Checked apart from the text below, so that a second warning with other wording fails as
        // well.
        EXPECT_EQ(count_records("[WARNING]"), 1);
        EXPECT_EQ(count_records("[WARNING] Attempt (1) to download file 'app.exe' from HTTP "
                                "storage failed. Retrying in (0) seconds..."),
                  1);
        EXPECT_EQ(count_records("[ERROR]"), 0);
        // For the 206 and 404 rows the client has to stop reading as soon as it sees the status,
        // without fetching the 16 MiB body first.
        if (!c.body_sent_in_full) {
            const Json all = server_requests();
            for (std::size_t i = before; i < all.size(); ++i) {
                EXPECT_NE(all[i]["body_complete"], true) << all[i]["path"];
            }
        }
    }
}

// Runs a download while `trigger` runs on another thread; expects it to end cancelled and
// returns how long it took.
SteadyClock::duration cancelled_download(HttpConnection& http, CancelEvent& cancel,
                                         long long max_attempts, long long timeout,
                                         const std::function<void()>& trigger) {
    // The last two numbers are given here as attempts and then pause, the reverse of
    // download_file(): 3, 30 means three attempts with 30 seconds between them.
    std::thread watcher(trigger);
    const auto started = SteadyClock::now();
    EXPECT_THROW(http.download_file("app.exe", "", timeout, max_attempts, 1, &cancel),
                 UpdateCancelled);
    const auto took = SteadyClock::now() - started;
    // Set again in case the download ended some other way, because triggers that loop until the
    // event is set would otherwise hold up join(). The time is taken before this, so waiting for
    // the thread is not included.
    cancel.set();
    watcher.join();
    return took;
}

TEST_F(HttpConnectionTest, CancellationMidBodyClosesAndDeletesThePartialFile) {
    const fs::path local = resources() / "app.exe";
    auto http = connection_to("slow/20/updater");
    CancelEvent cancel;
    // The trigger waits until the file has some bytes, so the cancellation falls in the middle of
    // the body. After 10 seconds it cancels regardless.
    const auto took = cancelled_download(*http, cancel, 3, 0, [&] {
        const auto deadline = SteadyClock::now() + 10s;
        std::error_code ec;
        while (!cancel.is_set() && SteadyClock::now() < deadline) {
            // The error code is needed as well: for a missing file file_size() returns the largest
            // possible value, which is also greater than 0.
            if (fs::file_size(local, ec) > 0 && !ec) break;
            std::this_thread::sleep_for(5ms);
        }
        cancel.set();
    });
    EXPECT_LT(took, 2s);  // the whole body takes 4 s
    EXPECT_FALSE(fs::exists(local));
    EXPECT_EQ(count_records("[WARNING]") + count_records("[ERROR]"), 0);
}

TEST_F(HttpConnectionTest, CancellationWhileTheServerIsSilentEndsAtOnce) {
    fs::create_directories(resources());
    const fs::path local = resources() / "app.exe";
    write_text(local, "stale");
    // The real limits: only the cancellation can end this attempt early.
    auto http = connection_to("stall-headers/updater", HttpTimeLimits{});
    CancelEvent cancel;
    const auto took = cancelled_download(*http, cancel, 3, 0, [&] {
        // Gives the request time to go out, so that the client is waiting for headers when it is
        // cancelled.
        std::this_thread::sleep_for(300ms);
        cancel.set();
    });
    EXPECT_LT(took, 3s);
    // Unlike a refused attempt, which leaves an old file alone, a cancelled one removes it even
    // though no response ever came.
    EXPECT_FALSE(fs::exists(local));
    EXPECT_EQ(count_records("[WARNING]"), 0);
}

TEST_F(HttpConnectionTest, CancellationBeforeTheRequestSendsNothingAndDeletesTheLocalFile) {
    fs::create_directories(resources());
    const fs::path local = resources() / "app.exe";
    write_text(local, "stale");
    auto http = connection_to("updater");
    CancelEvent cancel;
    // Set before the call, so the event has to be noticed before anything is logged or sent. The
    // local file is removed all the same.
    cancel.set();
    EXPECT_THROW(http->download_file("app.exe", "", 0, 3, 1, &cancel), UpdateCancelled);
    EXPECT_FALSE(fs::exists(local));
    EXPECT_EQ(new_requests().size(), 0u);
    EXPECT_EQ(count_records("Sending an HTTP request"), 0);
}

TEST_F(HttpConnectionTest, CancellationDuringThePauseEndsItAtOnce) {
    auto http = connection_to("status/404/updater");
    CancelEvent cancel;
    // Atomic because the hook sets it on the downloading thread while the watcher reads it on
    // another.
    std::atomic<bool> warned = false;
    hook_ = [&](const std::string& record) {
        if (record.find("[WARNING] Attempt (1)") != std::string::npos) warned = true;
    };
    const auto took = cancelled_download(*http, cancel, 3, 30, [&] {
        while (!warned && !cancel.is_set()) std::this_thread::sleep_for(5ms);
        // The warning is logged just before the pause begins, so this short wait lets the download
        // get into it.
        std::this_thread::sleep_for(100ms);
        cancel.set();
    });
    hook_ = nullptr;
    // Far below the 30 seconds of the pause, so the wait was interrupted and not sat out.
    EXPECT_LT(took, 5s);
    EXPECT_EQ(count_records("[WARNING]"), 1);
}

TEST_F(HttpConnectionTest, PreparationFailuresGoToTheCallerUntried) {
    // The base URL is not text.
    auto not_text = connection({{"data_connection", {{"url", 5}}}});
    // Constructing the connection with a number as the url succeeds, so the error comes from the
    // download itself.
    EXPECT_THROW(not_text->download_file("app.exe", "", 0, 3, 1), KorvaneError);

    // The resources directory cannot be created below a regular file.
    write_text(dir_ / "blocker", "");
    // Moves the program's directory to below a regular file, so creating the resources directory
    // there must fail.
    about::capture_start((dir_ / "blocker" / "updater").string().c_str());
    auto blocked = connection_to("updater");
    EXPECT_THROW(blocked->download_file("app.exe", "", 0, 3, 1), KorvaneError);

    EXPECT_EQ(count_records("[WARNING]"), 0);
    // Counted from the start of the test, so it covers both connections: neither got as far as a
    // request.
    EXPECT_EQ(new_requests().size(), 0u);
}

}  // namespace
}  // namespace korvane
