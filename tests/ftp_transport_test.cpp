// The FTP transport against a real FTP server on loopback: exact retrieval paths, binary
// transfers, retries, cancellation, how sessions end, time limits and the credentials.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "about.h"
#include "connectors.h"
#include "logger.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/paths.h"
#include "support/scratch.h"
#include "support/updater_directory.h"
#include "transport/ftp_address.h"
#include "transport/ftp_session.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::write_text;
using Seconds = std::chrono::duration<double>;

// Polls every 20 ms and returns as soon as the condition holds. It is checked once more after the
// deadline, so a change during the last sleep still counts and a timeout of zero still gets one
// look.
bool wait_until(const std::function<bool()>& condition, Seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// tests/e2e/ftp_server.py in a process of its own, serving `root` to user/secret.
class FtpTestServer {
  public:
    // Blocks until the server has published its port, because address() is useless before that. It
    // throws KorvaneError if the port file has not appeared within 60 seconds.
    FtpTestServer(const fs::path& dir, std::vector<std::string> options = {}) : dir_(dir) {
        // The root has to exist before the process starts, since a test may never call put() and
        // the server is still told to serve this directory.
        fs::create_directories(root());
        std::vector<std::string> arguments = {
            std::string(KORVANE_SOURCE_DIR) + "/tests/e2e/ftp_server.py",
            "--root",
            root().string(),
            "--log",
            log_file().string(),
            "--port-file",
            port_file().string(),
            "--stop-file",
            stop_file().string(),
            "--lifetime",
            "120"};
        // A test's own options follow the fixed ones, so {"--home", "home"} ends up after
        // "--lifetime 120".
        arguments.insert(arguments.end(), options.begin(), options.end());
        platform::ProcessSpec launch;
        launch.program = "/usr/bin/python3";
        launch.arguments = arguments;
        platform::start_process(launch);
        // The port is not known in advance, so the port file doubles as the sign that the server
        // is ready.
        if (!wait_until([&] { return fs::exists(port_file()); }, 60s)) {
            throw KorvaneError("the FTP test server did not start");
        }
        port_ = std::stoi(read_text(port_file()));
    }
    // Asks the server to stop by creating the stop file, then takes the disappearance of the port
    // file as the sign that it has. The result of the wait is ignored, so a slow shutdown costs at
    // most 5 seconds and fails nothing. Servers are locals of the test bodies, so this runs before
    // the fixture's scratch directory is destroyed.
    ~FtpTestServer() {
        write_text(stop_file(), "");
        wait_until([&] { return !fs::exists(port_file()); }, 5s);
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    fs::path root() const { return dir_ / "root"; }
    // The path is relative to the served root, not to the login directory. With "--home home", a
    // file the client calls "updater/app.exe" has to be put at "home/updater/app.exe".
    void put(const std::string& relative, const std::string& bytes) const {
        write_text(root() / relative, bytes);
    }
    // Reads the whole log again on each call, so a later call sees what the server has written
    // since. Don't hold on to an earlier result when waiting for a line.
    std::vector<std::string> commands() const {
        std::vector<std::string> lines;
        std::istringstream text(read_text(log_file()));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }
    // Compares whole lines, arguments included: "PASS secret" has to match in full, and a
    // "DISCONNECT" line does not satisfy a search for "CONNECT".
    bool received(const std::string& line) const {
        const auto all = commands();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // For commands whose arguments the test cannot predict, such as PORT. rfind with position 0
    // matches at the start of the line and nowhere else.
    bool received_prefix(const std::string& prefix) const {
        for (const auto& line : commands()) {
            if (line.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
    // Counts whole lines, as received() does. The number of "CONNECT" lines is the number of
    // sessions opened.
    long count(const std::string& line) const {
        const auto all = commands();
        return std::count(all.begin(), all.end(), line);
    }

  private:
    // The log, port and stop files lie beside the root rather than in it, so they are not among
    // the files being served.
    fs::path log_file() const { return dir_ / "commands.log"; }
    fs::path port_file() const { return dir_ / "port"; }
    fs::path stop_file() const { return dir_ / "stop"; }

    fs::path dir_;
    // Stays 0 until the constructor has read the port file.
    int port_ = 0;
};

// A scratch updater directory (the working directory, with updater.json and the resources
// directory beside the "running executable"), the servers' folders beside it, and the records
// logged meanwhile.
class FtpTransportTest : public ::testing::Test {
  protected:
    // Port 1 is a placeholder, so that updater.json exists for tests that never name a server. The
    // handler keeps hold of records_, mutex_ and hook_, which belong to this fixture.
    void SetUp() override {
        write_config("127.0.0.1:1");
        updater_log().add_handler(
            std::make_unique<testing::CapturingHandler>(records_, &mutex_, &hook_));
    }
    // The logger outlives the test, so the handler must go before the members it writes to are
    // destroyed.
    void TearDown() override { updater_log().clear_handlers(); }

    // Rewrites the whole file from config_data() with these four settings replaced, so nothing
    // carries over from an earlier call. Call it before constructing an FtpConnection, which takes
    // its settings from the file at that point.
    void write_config(const std::string& server, const std::string& user = "user",
                      const std::string& password = "secret", bool encryption = false) {
        Json config = config_data();
        config["ftp"]["ftp_server"] = server;
        config["ftp"]["userdata"]["encryption"] = encryption;
        config["ftp"]["userdata"]["ftp_username"] = user;
        config["ftp"]["userdata"]["ftp_password"] = password;
        write_text(updater_directory_.path() / "updater.json", render_json_file(config));
    }

    // An FtpConnection for `server`, prepared.
    std::unique_ptr<FtpConnection> connect_to(const std::string& server) {
        // The order matters: the file is written first because the constructor reads it, and
        // get_ftp_userdata() comes last because ftp_context is empty until it has run and
        // downloads need that factory.
        write_config(server);
        auto connection = std::make_unique<FtpConnection>();
        connection->get_ftp_userdata();
        return connection;
    }

    fs::path resources() const { return updater_directory_.path() / "_resources"; }
    // Each server needs a folder of its own. Two servers sharing one would mix their command logs
    // and find each other's port and stop files.
    fs::path server_dir(const std::string& name) const { return dir_ / name; }

    // Returns a copy taken under the lock, so the caller can loop over it while further records
    // are being added.
    std::vector<std::string> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    bool logged(const std::string& text) {
        for (const auto& record : records()) {
            if (record.find(text) != std::string::npos) return true;
        }
        return false;
    }

    // Must stay above dir_, which is initialised from it; members are initialised in the order of
    // their declaration.
    testing::UpdaterDirectory updater_directory_{"ftp"};
    // The servers' folders sit beside the application directory.
    const fs::path dir_ = updater_directory_.root();
    std::mutex mutex_;
    std::vector<std::string> records_;
    // Called with each captured record, which lets a test act at the moment something is logged. A
    // hook that captures locals by reference has to be reset before those locals go out of scope.
    std::function<void(const std::string&)> hook_;
};

// Bytes that an ASCII-mode transfer would change, over many blocks.
std::string binary_payload(size_t size) {
    std::string bytes(size, '\0');
    // 7919 is odd, so each run of 256 bytes holds every byte value once: 0, 239, 222 and so on.
    // Line ends and zero bytes therefore occur throughout the payload.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) % 256);
    return bytes + "\r\n\n\r\0end";
}

// The port defaults to 21 and is always written into the URL. IPv6 hosts are stored without
// brackets and get them back in the URL, where the "%" before a zone becomes "%25". An address
// with several colons and no brackets, such as 2001:db8::7, is taken whole as the host.
TEST(FtpAddressTest, ServerSettingsBecomeEndpointsAndUrls) {
    struct Case {
        const char* server;
        const char* host;
        long port;
        const char* url;  // for remote path "updater/app.exe"
    } cases[] = {
        {"ftp.example.com", "ftp.example.com", 21, "ftp://ftp.example.com:21/updater/app.exe"},
        {"127.0.0.1:2121", "127.0.0.1", 2121, "ftp://127.0.0.1:2121/updater/app.exe"},
        {"[::1]:2121", "::1", 2121, "ftp://[::1]:2121/updater/app.exe"},
        {"[fe80::1%eth0]", "fe80::1%eth0", 21, "ftp://[fe80::1%25eth0]:21/updater/app.exe"},
        {"2001:db8::7", "2001:db8::7", 21, "ftp://[2001:db8::7]:21/updater/app.exe"},
    };
    for (const auto& c : cases) {
        const FtpEndpoint endpoint = parse_ftp_server(c.server);
        EXPECT_EQ(endpoint.host, c.host) << c.server;
        EXPECT_EQ(endpoint.port, c.port) << c.server;
        EXPECT_EQ(ftp_url(endpoint, "updater/app.exe"), c.url) << c.server;
    }
    // Ports 0 and 65536 lie just outside the range 1 to 65535, and "21x" must not be read as 21.
    // The rest would change the meaning of the URL or leave a bracket unmatched.
    for (const char* bad :
         {"", "host:", "host:0", "host:65536", "host:21x", "user@host", "host/path", "host name",
          "[::1", "[::1]x", "[not-v6]:21", "host?x", "host#x"}) {
        EXPECT_THROW(parse_ftp_server(bad), FtpAddressError) << bad;
    }
    // Credentials written into the setting by mistake never reach a message.
    for (const char* with_credentials : {"user:hidden@host", "user:hidden@host:21"}) {
        // A plain try block is used because the text of the exception has to be examined. Reaching
        // the line after the call means nothing was thrown, which is a failure too.
        try {
            parse_ftp_server(with_credentials);
            ADD_FAILURE() << with_credentials;
        } catch (const FtpAddressError& refused) {
            EXPECT_EQ(std::string(refused.what()).find("hidden"), std::string::npos)
                << refused.what();
        }
    }
    // Only characters that cannot stand in a URL path are encoded; libcurl decodes them back.
    EXPECT_EQ(encode_url_path("/a b/%;type=a#?\xc3\xa4.exe"),
              "/a%20b/%25%3Btype%3Da%23%3F%C3%A4.exe");
}

TEST_F(FtpTransportTest, RetrievesTheExactPathInBinaryIntoTheResourcesDirectory) {
    // The login lands in "home"; a path without a leading "/" is relative to it.
    FtpTestServer server(server_dir("server"), {"--home", "home"});
    const std::string payload = binary_payload(300000);
    server.put("home/updater/app.exe", payload);
    // The same file name exists in the root and below the login directory with different contents,
    // so a path resolved from the wrong place shows up as wrong bytes.
    server.put("app.exe", "from the root");
    server.put("home/updater/manifest.json", "{}");
    server.put("home/odd dir/a b%#;x.bin", "odd");
    // This is a full local path. Its last component alone is used, both in the request and as the
    // local name.
    const std::string manifest = ResourceManagement::manifest_file();
    // The remote path is remote_path plus the last component of file_name, and a backslash also
    // separates components: "C:\x\a b%#;x.bin" in "odd dir" is requested as "odd dir/a b%#;x.bin".
    // An empty remote_path gives "/app.exe", the server's root, not the login directory.
    struct Case {
        std::string file_name;
        std::string remote_path;
        std::string retr;
        std::string local_name;
        std::string content;
    } cases[] = {
        {"app.exe", "updater", "RETR updater/app.exe", "app.exe", payload},
        {"app.exe", "", "RETR /app.exe", "app.exe", "from the root"},
        {manifest, "updater", "RETR updater/manifest.json", "manifest.json", "{}"},
        {"C:\\x\\a b%#;x.bin", "odd dir", "RETR odd dir/a b%#;x.bin", "a b%#;x.bin", "odd"},
    };
    // One connection object serves all four rows, although each download opens a session of its
    // own.
    auto connection = connect_to(server.address());
    for (const auto& c : cases) {
        const DownloadResult result =
            connection->download_file(c.file_name, c.remote_path, 0, 3, 1);
        const std::string local = (resources() / c.local_name).string();
        EXPECT_EQ(result.local_path, local) << c.retr;
        EXPECT_EQ(result.method, "ftp") << c.retr;
        EXPECT_FALSE(result.resumed) << c.retr;
        EXPECT_EQ(read_text(local), c.content) << c.retr;
        // Has to be an ASSERT, since the next check dereferences the optional.
        ASSERT_TRUE(result.digest.has_value()) << c.retr;
        EXPECT_EQ(result.digest->digest, sha256_of_file(local)) << c.retr;
        EXPECT_TRUE(server.received(c.retr)) << c.retr;
        // substr(5) drops "RETR " and leaves the remote path, so "RETR updater/app.exe" becomes
        // "updater/app.exe".
        EXPECT_TRUE(logged("[INFO] File '" + c.retr.substr(5) +
                           "' was successfully downloaded from the FTP server to '" +
                           resources().string() + "'"))
            << c.retr;
    }
    EXPECT_EQ(ResourceManagement::manifest_file(), (resources() / "manifest.json").string());
    EXPECT_TRUE(server.received("TYPE I"));
    // PORT and EPRT ask the server to connect back to the client. Their absence shows that the
    // data connections were passive.
    EXPECT_FALSE(server.received_prefix("PORT") || server.received_prefix("EPRT"));
    // One session per download, each ended with QUIT; the directory was made once.
    EXPECT_EQ(server.count("CONNECT"), 4);
    EXPECT_EQ(server.count("QUIT"), 4);
    EXPECT_EQ(server.count("USER user"), 4);
    // Counted by hand because logged() tells whether a record exists, not how often. The first row
    // creates the directory and the other three find it there.
    int created = 0;
    for (const auto& record : records()) {
        if (record.find("[DEBUG] Created a temporary directory for downloading update files: '" +
                        resources().string() + "'") != std::string::npos) {
            ++created;
        }
    }
    EXPECT_EQ(created, 1);

    // A path with a line break cannot smuggle in a command of its own.
    FtpSession session(server.address(), "user", "secret");
    EXPECT_THROW(session.retrieve("x\r\nDELE app.exe", [](std::string_view) {}), FtpError);
    session.quit();
    // Checked after quit(), when the session has nothing more to send.
    EXPECT_FALSE(server.received_prefix("DELE"));
}

// 200 KiB at 64 KiB a second take about 3.1 seconds, so the floor of 3 leaves a little slack.
// There is no upper bound, so a slow machine cannot fail the test.
TEST_F(FtpTransportTest, ACappedRetrievalIsHeldToItsSpeed) {
    FtpTestServer server(server_dir("server"));
    const std::string payload = binary_payload(200 * 1024);
    server.put("app.exe", payload);
    FtpSession session(server.address(), "user", "secret");
    session.cap_receive_speed(64 * 1024);
    std::string received;
    const auto started = std::chrono::steady_clock::now();
    session.retrieve("app.exe", [&](std::string_view block) { received += block; });
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
    EXPECT_EQ(received, payload);
    session.quit();
}

TEST_F(FtpTransportTest, FailedAttemptIsRetriedAfterThePause) {
    FtpTestServer server(server_dir("server"));
    auto connection = connect_to(server.address());
    // The file appears on the server while the first attempt's warning is logged.
    hook_ = [&](const std::string& record) {
        if (record.find("[WARNING] Attempt (") != std::string::npos) {
            server.put("updater/app.exe", "second time");
        }
    };
    const auto result = connection->download_file("app.exe", "updater", 0, 3, 1);
    // The hook refers to the local server, so it is cleared before that goes away.
    hook_ = nullptr;
    EXPECT_EQ(read_text(result.local_path), "second time");
    EXPECT_TRUE(
        logged("[WARNING] Attempt (1) to download file 'updater/app.exe' from the FTP server "
               "failed. Retrying in (0) seconds..."));
    // Two of the three permitted attempts were used. A warning is logged for a failed attempt, and
    // the second one succeeded.
    EXPECT_FALSE(logged("Attempt (2)"));
    // The refused transfer still ended its session with QUIT; the retry had a session of its own.
    // The missing file was refused at SIZE, before RETR (asked once when the facts of the file
    // are looked up, once by the transfer).
    EXPECT_EQ(server.count("SIZE updater/app.exe"), 4);
    EXPECT_EQ(server.count("RETR updater/app.exe"), 1);
    EXPECT_EQ(server.count("QUIT"), 2);
    EXPECT_EQ(server.count("CONNECT"), 2);
}

// The server expects the password "other" while the client sends "secret"; the second row has
// nothing to connect to. Both fail before any data arrives, so an existing local file must keep
// its contents, even when the call then ends in cancellation.
TEST_F(FtpTransportTest, RefusedLoginOrNoServerLeavesTheLocalFileAlone) {
    FtpTestServer server(server_dir("server"), {"--password", "other"});
    server.put("updater/app.exe", "new");
    struct Case {
        std::string name;
        std::string address;
    } cases[] = {{"refused login", server.address()}, {"no server", "127.0.0.1:1"}};
    for (const auto& c : cases) {
        auto connection = connect_to(c.address);
        write_text(resources() / "app.exe", "old contents");
        // Cancelling during the pause after the first attempt ends the call at once.
        CancelEvent cancel;
        // The whole message is matched, including attempt 1 and the 30 seconds, so the
        // cancellation arrives at the first pause and not before.
        hook_ = [&](const std::string& record) {
            if (record.find("[WARNING] Attempt (1) to download file 'updater/app.exe' from the "
                            "FTP server failed. Retrying in (30) seconds...") !=
                std::string::npos) {
                cancel.set();
            }
        };
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(connection->download_file("app.exe", "updater", 30, 3, 1, &cancel),
                     UpdateCancelled)
            << c.name;
        hook_ = nullptr;
        // With three attempts and no cancellation there would be two pauses of 30 seconds. Staying
        // below 10 shows that the first one was cut short.
        EXPECT_LT(Seconds(std::chrono::steady_clock::now() - started).count(), 10) << c.name;
        EXPECT_EQ(read_text(resources() / "app.exe"), "old contents") << c.name;
    }
    EXPECT_TRUE(server.received("PASS secret"));
    EXPECT_FALSE(server.received("RETR updater/app.exe"));
    // A session that never logged in is closed without QUIT.
    EXPECT_FALSE(server.received("QUIT"));
    // The server may write this line a moment after the client has closed, hence the wait.
    EXPECT_TRUE(wait_until([&] { return server.received("DISCONNECT"); }, 5s));
}

// The test depends on the transfer still running 700 ms after RETR, so a smaller file or a faster
// server would let it complete before the cancellation.
TEST_F(FtpTransportTest, CancellationMidTransferDropsTheSessionAndThePartialFile) {
    FtpTestServer server(server_dir("server"), {"--write-limit", "8192", "--block-size", "1024"});
    server.put("updater/app.exe", binary_payload(400000));
    auto connection = connect_to(server.address());
    CancelEvent cancel;
    // Waits for RETR and then a little longer, so that data is already flowing. If RETR never
    // comes, it cancels after 15 seconds anyway, so the download and this thread both end.
    std::thread canceller([&] {
        wait_until([&] { return server.received("RETR updater/app.exe"); }, 15s);
        std::this_thread::sleep_for(700ms);
        cancel.set();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(connection->download_file("app.exe", "updater", 0, 3, 1, &cancel),
                 UpdateCancelled);
    const double elapsed = Seconds(std::chrono::steady_clock::now() - started).count();
    // The thread uses the server and the event by reference, and destroying a std::thread that was
    // not joined ends the process. The elapsed time is taken first so that it covers the download
    // alone.
    canceller.join();
    EXPECT_LT(elapsed, 10);
    EXPECT_FALSE(fs::exists(resources() / "app.exe"));
    // Once the disconnection is logged the session is over, so the check below for a missing QUIT
    // is final.
    EXPECT_TRUE(wait_until([&] { return server.received("DISCONNECT"); }, 5s));
    EXPECT_FALSE(server.received("QUIT"));
    // A cancelled attempt is not a failed one: no retry warning appears although two attempts were
    // left.
    EXPECT_FALSE(logged("Attempt ("));
    EXPECT_FALSE(logged("successfully downloaded"));
}

TEST_F(FtpTransportTest, LeavingTheScopeSendsQuitUnlessCancelled) {
    for (bool cancelled : {false, true}) {
        // A separate folder for each pass gives each server a fresh log, so the counts below
        // belong to one session.
        FtpTestServer server(server_dir(cancelled ? "cancelled" : "normal"));
        FtpContextManager context(server.address(), "user", "secret");
        EXPECT_FALSE(server.received("CONNECT"));  // creating it opens nothing
        context.enter();
        EXPECT_TRUE(server.received("PASS secret"));
        context.leave(cancelled);
        EXPECT_EQ(context.ftp, nullptr);
        EXPECT_TRUE(wait_until([&] { return server.received("DISCONNECT"); }, 5s)) << cancelled;
        EXPECT_EQ(server.received("QUIT"), !cancelled);
        EXPECT_EQ(server.count("CONNECT"), 1) << "no second connection to end the first";
    }
}

TEST_F(FtpTransportTest, ServerThatStopsAnsweringEndsTheOperation) {
    // Short limits are passed in place of the defaults, so each stall is detected in seconds.
    const FtpTimeLimits limits{1000ms, 1s, 1s, 1, {}};
    struct Case {
        std::string name;
        std::vector<std::string> options;
    } cases[] = {
        {"no greeting", {"--stall-at", "CONNECT"}},
        {"no reply to RETR", {"--stall-at", "RETR"}},
        {"data stops", {"--stall-data-after", "1000"}},
    };
    for (const auto& c : cases) {
        FtpTestServer server(server_dir(c.name), c.options);
        server.put("app.exe", binary_payload(100000));
        const auto started = std::chrono::steady_clock::now();
        // Both the constructor and retrieve() are inside the statement, so it does not matter
        // which of them reports the stall.
        EXPECT_THROW(
            {
                FtpSession session(server.address(), "user", "secret", limits);
                session.retrieve("app.exe", [](std::string_view) {});
            },
            FtpError)
            << c.name;
        EXPECT_LT(Seconds(std::chrono::steady_clock::now() - started).count(), 8) << c.name;
    }
}

// The space in the name and the "@", ":", "/" and "%" in the password would be misread if the
// credentials were pasted into a URL unencoded. The server has to receive them unchanged.
TEST_F(FtpTransportTest, CredentialsAreDecryptedWhenEncryptionIsOn) {
    FtpTestServer server(server_dir("server"), {"--user", "ftp user", "--password", "p@ss:w/rd%"});
    server.put("updater/app.exe", "ok");
    std::string user_token, password_token;
    {
        // One object encrypts and the connection below decrypts, so the two have to arrive at the
        // same key.
        ResourceManagement resources;
        user_token = resources.encrypt_data("ftp user");
        password_token = resources.encrypt_data("p@ss:w/rd%");
    }
    write_config(server.address(), user_token, password_token, true);
    FtpConnection connection;
    EXPECT_TRUE(connection.encryption_enabled);
    // After construction the fields still hold the tokens from the file and there is no session
    // factory. get_ftp_userdata() replaces the tokens in place and supplies the factory.
    EXPECT_EQ(connection.ftp_username, user_token);
    EXPECT_FALSE(connection.ftp_context);
    connection.get_ftp_userdata();
    EXPECT_EQ(connection.ftp_username, "ftp user");
    EXPECT_EQ(connection.ftp_password, "p@ss:w/rd%");
    EXPECT_TRUE(logged(
        "[DEBUG] User credentials for connecting to the FTP server were successfully decrypted"));
    EXPECT_FALSE(logged("Encryption of user credentials"));
    EXPECT_EQ(read_text(connection.download_file("app.exe", "updater", 0, 1, 1).local_path), "ok");
    EXPECT_TRUE(server.received("USER ftp user"));
    EXPECT_TRUE(server.received("PASS p@ss:w/rd%"));
    // Searches for a fragment, so even part of the password in a record fails the test.
    for (const auto& record : records()) EXPECT_EQ(record.find("p@ss"), std::string::npos);
}

TEST_F(FtpTransportTest, PlainCredentialsAndTheFactoryUseTheObjectsCurrentValues) {
    // Names under .invalid are reserved and do not resolve. None is needed, because building a
    // context opens no connection.
    write_config("ftp.invalid:2121", "name", "pw");
    FtpConnection connection;
    connection.get_ftp_userdata();
    EXPECT_TRUE(
        logged("[WARNING] Encryption of user credentials for connecting to the FTP "
               "server is disabled"));
    // Changed after the factory was made and before it is called. The context must carry the new
    // value, so the factory reads the field at each call instead of keeping the password it saw
    // earlier.
    connection.ftp_password = "changed";
    auto context = connection.ftp_context();
    auto other = connection.ftp_context();
    EXPECT_NE(context.get(), other.get());
    EXPECT_EQ(context->server, "ftp.invalid:2121");
    EXPECT_EQ(context->username, "name");
    EXPECT_EQ(context->password, "changed");
    EXPECT_EQ(context->ftp, nullptr);
}

// The server is started with the pair "anonymous" and "anonymous@", so the download succeeds when
// the empty settings have been turned into those values.
TEST_F(FtpTransportTest, EmptyUserNameLogsInAnonymously) {
    FtpTestServer server(server_dir("server"), {"--user", "anonymous", "--password", "anonymous@"});
    server.put("updater/app.exe", "public");
    write_config(server.address(), "", "");
    FtpConnection connection;
    connection.get_ftp_userdata();
    EXPECT_EQ(read_text(connection.download_file("app.exe", "updater", 0, 1, 1).local_path),
              "public");
    EXPECT_TRUE(server.received("USER anonymous"));
}

using FtpTransportDeathTest = FtpTransportTest;

// googletest runs suites whose names end in DeathTest ahead of the others, and the alias provides
// such a name for the same fixture.
TEST_F(FtpTransportDeathTest, LastFailedAttemptEndsTheProcess) {
    // Never prepared: every attempt fails; the number shown is max_attempts itself.
    struct Case {
        // With 2 there is one warning, for attempt 1, and the second failure is logged as the
        // error. With 0 no attempt is made and the error comes at once.
        long long max_attempts;
        const char* expected;
    } cases[] = {
        {2,
         "WARNING\\] Attempt \\(1\\) to download file 'updater/app.exe' from the FTP server "
         "failed. Retrying in \\(0\\) seconds...\n.*ERROR\\] Failed to download file "
         "'updater/app.exe' from the FTP server after \\(2\\) attempts\nTraceback.*\n.*session "
         "factory"},
        {0,
         "ERROR\\] Failed to download file 'updater/app.exe' from the FTP server after "
         "\\(0\\) attempts\nTraceback"},
    };
    for (const auto& c : cases) {
        // The statement runs in a child process whose exit code and stderr are checked. Records
        // captured in the child's memory would be lost to the parent, so the handler is swapped
        // for one that writes to stderr.
        EXPECT_EXIT(
            {
                updater_log().clear_handlers();
                updater_log().add_handler(std::make_unique<testing::StderrHandler>());
                FtpConnection connection;
                connection.download_file("app.exe", "updater", 0, c.max_attempts, 1);
            },
            ::testing::ExitedWithCode(1), c.expected);
    }
}

}  // namespace
}  // namespace korvane
