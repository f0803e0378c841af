#include <QELNetworkKit/QELNKWebSocket.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "netutil/WebSocketServer.h"
#include "netutil/WebSocketURL.h"
#include "support/TestSupport.h"

namespace qelnk::test {

namespace {

using namespace std::chrono_literals;

/// Waits in the end for the io thread, which goes by itself behind the last WebSocket. What TLS keeps for a thread
/// counts as leaked where the process exits in the very moment in which that ends.
class Calm final : public testing::Environment {
  static bool hasThread() {
    for (const auto &thread : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string name;
      if (std::getline(std::ifstream(thread.path() / "comm"), name); name == "qelnk-websocket") return true;
    }
    return false;
  }
  void TearDown() override {
    eventually([] { return !hasThread(); });
  }
};
[[maybe_unused]] const auto *const calm = testing::AddGlobalTestEnvironment(new Calm);
using WebSocket = std::shared_ptr<QELNKWebSocket>;
using Server = WebSocketServer;

/// Notes what it is told, as text, and does what the test wants done then.
struct Observer final : QELNKWebSocketDelegate {
  void webSocketDidOpen(const WebSocket &webSocket) override { note("open", webSocket); }
  void webSocketDidClose(const WebSocket &webSocket) override { note("failed", webSocket); }
  void webSocket(const WebSocket &webSocket, const std::string &text) override {
    note(text.size() > 100 ? std::to_string(text.size()) + " bytes" : text, webSocket);
  }
  void note(const std::string &what, const WebSocket &webSocket) {
    {
      const std::lock_guard lock(mutex);
      notes.push_back(what);
    }
    if (then) then(what, webSocket);
  }
  std::vector<std::string> told() {
    const std::lock_guard lock(mutex);
    return notes;
  }
  bool has(const std::string &what) {
    const auto all = told();
    return std::find(all.begin(), all.end(), what) != all.end();
  }
  std::function<void(const std::string &, const WebSocket &)> then;
  std::mutex mutex;
  std::vector<std::string> notes;
};

/// An observer with options whose closed block notes too.
struct Host {
  Host() {
    options.closedBlock = [this](auto &webSocket, uint16_t code, const std::string &reason, bool wasClean) {
      observer->note("closed " + std::to_string(code) + (wasClean ? " clean" : ""), webSocket);
      this->reason = reason;
    };
  }
  WebSocket open(const std::string &url) { return QELNKWebSocket::create(url, observer, options); }
  bool awaits(const std::string &what) {
    return eventually([&] { return observer->has(what); }, 60s);  // large messages take their time under a sanitizer
  }
  std::shared_ptr<Observer> observer = std::make_shared<Observer>();
  QELNKWebSocketOptions options;
  std::string reason;
};

std::string frame(int first, std::string_view payload) {
  return std::string{char(first), char(payload.size())} + std::string(payload);
}

/// Returns once the server has the closing handshake; the code.
std::string codeOfClose(Server::Stream &stream) try {
  for (;;) Server::receive(stream);
} catch (const boost::system::system_error &error) {
  return error.code() == websocket::error::closed ? std::to_string(stream.reason().code) : error.code().message();
}

}  // namespace

/// But for what the connections of earlier tests say as they go.
std::vector<std::string> linesOf(const CapturedLog &log) {
  auto lines = log.lines();
  std::erase_if(lines, [](const std::string &line) { return line.find("in good order") != std::string::npos; });
  return lines;
}

TEST(WebSocketURLTest, Parts) {
  const auto parts = [](std::string_view text) -> std::string {
    const auto url = WebSocketURL::parse(text);
    if (!url) return "none";
    return std::string(url->isSecure ? "s " : "- ") + url->host + " " + std::to_string(url->port) + " " +
           url->authority + " " + url->target;
  };
  EXPECT_EQ(parts("ws://host"), "- host 80 host /");
  EXPECT_EQ(parts("WSS://host:/a/b?c=d#e"), "s host 443 host /a/b?c=d");
  EXPECT_EQ(parts("http://host:81?q"), "- host 81 host:81 /?q");
  EXPECT_EQ(parts("https://me:pass@word@host:443/@x:1"), "s host 443 host /@x:1");
  EXPECT_EQ(parts("ws://[::1]:8080/"), "- ::1 8080 [::1]:8080 /");
  EXPECT_EQ(parts("ws://[fe80::1%25eth0]/"), "- fe80::1%eth0 80 [fe80::1] /");
  EXPECT_EQ(parts("ws://host/\xC3\xA4"), "- host 80 host /%C3%A4");
  for (const char *text : {"", "host", "ws:/host", "ftp://host", "ws://", "ws:///path", "ws://:80", "ws://host:0",
                           "ws://host:65536", "ws://host:8x", "ws://host:-1", "ws://[::1", "ws://[]", "ws://[host]",
                           "ws://[::1]x", "ws://ho st", "ws://host/a\r\nb", "ws://host/ a"})
    EXPECT_EQ(parts(text), "none") << text;
}

/// What a server's script has found, unless that fails.
template <class Result>
Result resultOf(std::promise<Result> &promise) {
  auto future = promise.get_future();
  if (future.wait_for(60s) == std::future_status::ready) return future.get();
  ADD_FAILURE() << "the server did not come to an end";
  return {};
}

TEST(QELNKWebSocketTest, MessagesBothWays) {
  const CapturedLog log(LogLevel::standard);
  std::promise<std::vector<std::string>> received;
  const Server server(Server::shaken([&](Server::Stream &stream) {
    std::vector<std::string> messages;
    for (int i = 0; i < 4; ++i) {
      messages.push_back(Server::receive(stream));
      if (stream.got_binary()) messages.back() += " as bytes";
    }
    received.set_value(messages);
    Server::send(stream, "");
    // A message in three frames, with a ping and a pong between them.
    Server::sendBytes(
        stream, frame(0x01, "\xC3") + frame(0x89, "ping") + frame(0x00, "\xA4") + frame(0x8A, "") + frame(0x80, "!"));
    stream.binary(true);
    stream.write(asio::buffer(std::string(200'000, 'b')));
    Server::send(stream, std::string(size_t(16) << 20, 'x'));
    Server::drain(stream.next_layer());
  }));
  Host host;
  const auto webSocket = host.open(server.url());
  EXPECT_EQ(webSocket->readyState(), QELNKWebSocket::connecting);
  EXPECT_TRUE(webSocket->sendString("not sent yet"));
  ASSERT_TRUE(host.awaits("open"));
  EXPECT_EQ(webSocket->readyState(), QELNKWebSocket::open);
  EXPECT_TRUE(webSocket->sendString("\xC3\xA4"));
  EXPECT_TRUE(webSocket->sendData(Data("\xFF bytes")));
  EXPECT_TRUE(webSocket->sendString(""));
  EXPECT_TRUE(webSocket->sendString("last"));
  EXPECT_EQ(resultOf(received), (std::vector<std::string>{"\xC3\xA4", "\xFF bytes as bytes", "", "last"}));
  ASSERT_TRUE(host.awaits("16777216 bytes"));
  EXPECT_EQ(host.observer->told(), (std::vector<std::string>{"open", "", "\xC3\xA4!", "16777216 bytes"}));
  EXPECT_EQ(linesOf(log), (std::vector<std::string>{"webSocket:didReceivePingWithData", "webSocket:didReceivePong",
                                                    "webSocket:didReceiveMessageWithData"}));
  EXPECT_EQ(webSocket->bufferedAmount(), 0U);
}

TEST(QELNKWebSocketTest, LargeAndManyMessagesAreEchoed) {
  const Server server(Server::shaken([](Server::Stream &stream) { Server::echo(stream); }));
  Host host;
  const auto webSocket = host.open(server.url("HTTP", "localhost"));
  ASSERT_TRUE(host.awaits("open"));
  constexpr size_t count = 2000;
  for (size_t i = 0; i < count; ++i) EXPECT_TRUE(webSocket->sendString(std::to_string(i)));
  EXPECT_TRUE(webSocket->sendData(Data(std::string(size_t(4) << 20, 'b'))));
  EXPECT_TRUE(webSocket->sendString(std::string(size_t(2) << 20, 't')));
  ASSERT_TRUE(host.awaits("2097152 bytes"));
  const auto told = host.observer->told();
  ASSERT_EQ(told.size(), count + 2);
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(told[i + 1], std::to_string(i));
}

TEST(QELNKWebSocketTest, CloseByThePeerIsOnlyLogged) {
  for (const bool withCode : {true, false}) {
    const CapturedLog log(LogLevel::standard);
    const Server server(Server::shaken([&](Server::Stream &stream) {
      Server::send(stream, "last words");
      stream.close(withCode ? websocket::close_reason(websocket::close_code(4001), "good bye")
                            : websocket::close_reason());
    }));
    Host host;
    const auto webSocket = host.open(server.url());
    ASSERT_TRUE(host.awaits(withCode ? "closed 4001 clean" : "closed 1005 clean"));
    EXPECT_EQ(host.reason, withCode ? "good bye" : "");
    EXPECT_EQ(host.observer->told().size(), 3U) << "open, the text and the block, not webSocketDidClose()";
    EXPECT_EQ(webSocket->readyState(), QELNKWebSocket::closed);
    EXPECT_TRUE(webSocket->sendString("not sent"));
    EXPECT_TRUE(webSocket->sendData(Data("not sent")));
    EXPECT_EQ(linesOf(log),
              std::vector<std::string>{"webSocket - " + server.url() + ", didCloseWithCode - " +
                                       (withCode ? "4001, reason - good bye" : "1005, reason - ") + ", wasClean: 1"});
  }
}

// --- Failures ---

struct Failing {
  const char *name;
  Server::RawScript script;
  std::string reason;  // within the line of the log
  bool opens = false;
};

class QELNKWebSocketFailureTest : public testing::TestWithParam<Failing> {};

TEST_P(QELNKWebSocketFailureTest, IsToldOnce) {
  const CapturedLog log(LogLevel::standard);
  const Server server(GetParam().script);
  Host host;
  host.options.maximumMessageSize = 1000;
  host.options.openTimeout = std::string_view(GetParam().name).starts_with("Stall") ? 300ms : 10s;
  const auto webSocket = host.open(server.url());
  EXPECT_TRUE(host.observer->told().empty());
  ASSERT_TRUE(host.awaits("closed 1006"));
  EXPECT_EQ(host.observer->told(), GetParam().opens ? (std::vector<std::string>{"open", "failed", "closed 1006"})
                                                    : (std::vector<std::string>{"failed", "closed 1006"}));
  EXPECT_EQ(webSocket->readyState(), QELNKWebSocket::closed);
  EXPECT_EQ(log.count("QELNKWebSocket " + server.url() + " has failed: " + GetParam().reason), 1U)
      << testing::PrintToString(log.lines());
  EXPECT_EQ(linesOf(log).size(), 1U);
}

/// Takes the request, sends these bytes and ends.
Server::RawScript ending(const std::string &bytes) {
  return Server::raw([bytes](tcp::socket &socket) {
    std::array<char, 4096> request;
    socket.read_some(asio::buffer(request));
    asio::write(socket, asio::buffer(bytes));
  });
}
/// Answers the request for a WebSocket with this.
Server::RawScript answering(const std::string &answer) {
  return Server::raw([answer](tcp::socket &socket) {
    asio::write(socket, asio::buffer(answer));
    Server::drain(socket);
  });
}
Server::RawScript sending(const std::string &bytes) {
  return Server::shaken([bytes](Server::Stream &stream) {
    Server::sendBytes(stream, bytes);
    Server::drain(stream.next_layer());
  });
}
const std::string broken = "the other side breaks the protocol: ";
const std::string noWebSocket = "the answer is none of a WebSocket: ";

INSTANTIATE_TEST_SUITE_P(
    All, QELNKWebSocketFailureTest,
    testing::Values(
        Failing{"StallBeforeTheAnswer", Server::raw(Server::drain), "it was not open within 300 ms"},
        Failing{"StallWithinTheAnswer", answering("HTTP/1.1 101 Swi"), "it was not open within 300 ms"},
        Failing{"NotFound", answering("HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno"),
                "the server answered HTTP 404 Not Found"},
        Failing{"RefusalWithoutAnEnd", answering("HTTP/1.1 503 Busy\r\n\r\nno"), "the server answered HTTP 503 Busy"},
        Failing{"Redirect", answering("HTTP/1.1 301 Moved\r\nLocation: ws://other/\r\nContent-Length: 0\r\n\r\n"),
                "the server answered HTTP 301 Moved, which points to ws://other/"},
        Failing{"Garbage", answering("SSH-2.0-OpenSSH\r\n\r\n"), noWebSocket},
        Failing{"NoUpgrade", answering("HTTP/1.1 101 Switching Protocols\r\n\r\n"), noWebSocket},
        Failing{"WrongKey",
                answering("HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Accept: AAAA\r\n\r\n"),
                noWebSocket},
        Failing{"EndBeforeTheAnswer", ending(""), "the other side has ended the connection"},
        Failing{"EndWithinTheAnswer", ending("HTTP/1.1 1"), "the other side has ended the connection"},
        Failing{"End", Server::shaken([](Server::Stream &) {}), "the other side has ended the connection", true},
        Failing{"Reset", Server::shaken([](Server::Stream &stream) { Server::reset(stream.next_layer()); }),
                "Connection reset by peer", true},
        Failing{"UnknownFrame", sending(frame(0x83, "x")), broken, true},
        Failing{"ReservedBits", sending(frame(0xC1, "x")), broken, true},
        Failing{"MaskedFrame",
                sending(std::string("\x81\x81"
                                    "abcdx")),
                broken, true},
        Failing{"BadUTF8", sending(frame(0x81, "\xFF")), broken, true},
        Failing{"HalfACharacter", sending(frame(0x81, "\xC3")), broken, true},
        Failing{"LoneContinuation", sending(frame(0x80, "x")), broken, true},
        Failing{"LongPing", sending("\x89\x7E" + std::string(2, '\0') + "x"), broken, true},
        Failing{"BadCloseCode", sending(frame(0x88, "\x03\xED")), broken, true},
        Failing{"TooLarge", sending(std::string("\x81\x7E\x03\xE9")), "a message is longer than the 1000 bytes", true},
        Failing{"TooLargeByFar", sending("\x82\x7F\x7F" + std::string(7, '\xFF')),
                "a message is longer than the 1000 bytes", true}),
    [](const auto &info) { return info.param.name; });

TEST(QELNKWebSocketTest, WhatCannotEvenConnect) {
  std::string refused;
  {
    const Server server(Server::raw(Server::drain));
    refused = server.url();
  }
  for (const auto &[url, reason] : std::vector<std::pair<std::string, std::string>>{
           {refused, "Connection refused"},
           {"ws://nobody.invalid:1/", "the host nobody.invalid is not known"},
           {"nonsense\n", "this is no URL of a WebSocket"}}) {
    const CapturedLog log(LogLevel::standard);
    Host host;
    const auto webSocket = host.open(url);
    EXPECT_TRUE(host.observer->told().empty()) << "told later";
    ASSERT_TRUE(host.awaits("closed 1006"));
    EXPECT_EQ(host.observer->told(), (std::vector<std::string>{"failed", "closed 1006"}));
    EXPECT_EQ(log.count(reason), 1U) << testing::PrintToString(log.lines());
  }
}

TEST(QELNKWebSocketTest, NoDescriptorLeft) {
  RunLoop::current()->wakeDescriptor();  // the test's own
  const CapturedLog log(LogLevel::standard);
  rlimit before{};
  getrlimit(RLIMIT_NOFILE, &before);
  rlimit few = before;
  few.rlim_cur = 3;
  setrlimit(RLIMIT_NOFILE, &few);
  Host host;
  const auto webSocket = host.open("ws://127.0.0.1:1/");
  EXPECT_TRUE(host.awaits("closed 1006"));
  setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_TRUE(log.contains("Too many open files")) << testing::PrintToString(log.lines());
}

TEST(QELNKWebSocketTest, Certificates) {
  TestCertificate certificate, other;
  const Server server(Server::encryptedEcho(certificate.server()));
  struct Case {
    bool checks;
    std::string file, host, reason;
  };
  for (const Case &it : {Case{false, "", "127.0.0.1", ""}, Case{true, "", "localhost", "self-signed certificate"},
                         Case{true, certificate.file(), "localhost", ""},
                         Case{true, certificate.file(), "127.0.0.1", "IP address mismatch"},
                         Case{true, other.file(), "localhost", "the certificate is not accepted"},
                         Case{true, "/nowhere.pem", "localhost", "the certificates in /nowhere.pem cannot be read"}}) {
    const CapturedLog log(LogLevel::standard);
    Host host;
    host.options.checksCertificate = it.checks;
    host.options.certificateAuthorityFile = it.file;
    const auto webSocket = host.open(server.url("wss", it.host));
    if (it.reason.empty()) {
      ASSERT_TRUE(host.awaits("open"));
      // Longer than a record, and than what the sockets hold.
      EXPECT_TRUE(webSocket->sendString(std::string(size_t(2) << 20, 'x')));
      EXPECT_TRUE(webSocket->sendString("short"));
      EXPECT_TRUE(host.awaits("short"));
      EXPECT_TRUE(host.observer->has("2097152 bytes"));
    } else {
      ASSERT_TRUE(host.awaits("closed 1006"));
      EXPECT_TRUE(log.contains(it.reason)) << testing::PrintToString(log.lines());
    }
  }
  // One side speaks TLS, the other does not.
  const Server plain(Server::raw(Server::drain));
  Host host;
  host.options.openTimeout = 300ms;
  const std::vector<WebSocket> both = {host.open(server.url()), host.open(plain.url("wss"))};
  EXPECT_TRUE(eventually([&] { return host.observer->told().size() == 4; }));
}

// --- Sending ---

TEST(QELNKWebSocketTest, SendsThatFail) {
  const CapturedLog log(LogLevel::standard);
  std::promise<void> go;
  std::promise<size_t> size;
  const Server server(Server::shaken([&](Server::Stream &stream) {
    go.get_future().wait_for(60s);
    size.set_value(Server::receive(stream).size());
  }));
  Host host;
  host.options.maximumBufferedAmount = 1000;
  const auto webSocket = host.open(server.url());
  ASSERT_TRUE(host.awaits("open"));
  Error error;
  EXPECT_FALSE(webSocket->sendString("\xFF", &error));
  EXPECT_EQ(error, (Error{"QELNKWebSocket", EILSEQ, "the text is not UTF-8", {}}));
  EXPECT_TRUE(log.contains("There was an error sending a string over websocket! - the text is not UTF-8"));
  // One message may always wait: the peer does not read yet, and the sockets do not hold as much.
  EXPECT_TRUE(webSocket->sendData(Data(std::string(size_t(16) << 20, 'x')), &error));
  EXPECT_FALSE(webSocket->sendData(Data("more"), &error));
  EXPECT_EQ(error.code, ENOBUFS);
  EXPECT_TRUE(log.contains("There was an error sending data over websocket! - 16777216 bytes wait to be sent"));
  EXPECT_FALSE(webSocket->sendString("more"));
  EXPECT_EQ(webSocket->bufferedAmount(), size_t(16) << 20);
  go.set_value();
  EXPECT_EQ(resultOf(size), size_t(16) << 20);
}

TEST(QELNKWebSocketTest, ManyThreadsSend) {
  std::promise<std::multiset<std::string>> received;
  const Server server(Server::shaken([&](Server::Stream &stream) {
    std::multiset<std::string> all;
    while (all.size() < 400) all.insert(Server::receive(stream));
    received.set_value(all);
  }));
  Host host;
  auto webSocket = host.open(server.url());
  ASSERT_TRUE(host.awaits("open"));
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n)
    threads.emplace_back([webSocket, n] {
      for (int i = 0; i < 100; ++i) webSocket->sendString(std::string(size_t(i) * 100, char('a' + n)));
    });
  webSocket = nullptr;  // the last of the threads lets go of it
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(resultOf(received).count(std::string(9900, 'c')), 1U);
}

// --- The end ---

TEST(QELNKWebSocketTest, WhatWasSentGoesOutBeforeItCloses) {
  std::promise<std::string> code;
  std::atomic<size_t> received = 0;
  const Server server(Server::shaken([&](Server::Stream &stream) {
    for (int i = 0; i < 50; ++i) received += Server::receive(stream).size();
    code.set_value(codeOfClose(stream));
  }));
  Host host;
  auto webSocket = host.open(server.url());
  ASSERT_TRUE(host.awaits("open"));
  for (int i = 0; i < 50; ++i) webSocket->sendData(Data(std::string(size_t(1) << 18, 'x')));
  const std::weak_ptr<QELNKWebSocket> weak = webSocket;
  webSocket = nullptr;
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(QELNKWebSocket::waitUntilClosed(30s));
  EXPECT_EQ(resultOf(code), "1000");
  EXPECT_EQ(received, size_t(50) << 18);
}

TEST(QELNKWebSocketTest, APeerThatDoesNotCloseIsLeftAfterATime) {
  const CapturedLog log(LogLevel::standard);
  std::promise<void> end;
  auto ended = end.get_future().share();
  const Server server(Server::shaken([ended](Server::Stream &) { ended.wait_for(60s); }));
  for (const bool fills : {false, true}) {
    Host host;
    host.options.closeTimeout = 300ms;
    auto webSocket = host.open(server.url());
    ASSERT_TRUE(host.awaits("open"));
    if (fills) webSocket->sendData(Data(std::string(size_t(16) << 20, 'x')));
    const auto begun = std::chrono::steady_clock::now();
    webSocket = nullptr;
    EXPECT_FALSE(QELNKWebSocket::waitUntilClosed(1ms));
    EXPECT_TRUE(QELNKWebSocket::waitUntilClosed(10s));
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);
    EXPECT_EQ(log.count("has not sent its last 16777216 bytes"), fills);
    EXPECT_EQ(host.observer->told(), std::vector<std::string>{"open"});
  }
  end.set_value();
}

TEST(QELNKWebSocketTest, LettingGoInEveryCallback) {
  const Server server(Server::shaken([](Server::Stream &stream) {
    Server::send(stream, "text");
    Server::send(stream, "more");
    Server::receive(stream);
    stream.close({});
  }));
  const Server failing(Server::raw([](tcp::socket &) {}));
  const auto own = Queue::serial("own");
  for (const auto &queue : {Queue::main(), own})
    for (const std::string when : {"open", "text", "failed", "closed 1006", "closed 1005 clean"}) {
      Host host;
      host.options.queue = queue;
      WebSocket webSocket;
      std::atomic<bool> gone = false;
      host.observer->then = [&](const std::string &what, const WebSocket &) {
        if (what == "more") webSocket->sendString("close");
        if (what != when) return;
        std::shared_ptr<QELNKWebSocket>().swap(webSocket);
        gone = true;
      };
      const bool fails = when == "failed" || when == "closed 1006";
      std::promise<void> made;  // so that the callbacks find it
      queue->async([&] {
        webSocket = host.open(fails ? failing.url() : server.url());
        made.set_value();
      });
      ASSERT_TRUE(eventually([&] { return gone.load(); })) << when;
      EXPECT_TRUE(QELNKWebSocket::waitUntilClosed(10s));
      std::atomic<bool> reached = false;
      queue->async([&] { reached = true; });
      ASSERT_TRUE(eventually([&] { return reached.load(); }));
      EXPECT_EQ(host.observer->told().back(), when) << "nothing comes after it";
    }
}

TEST(QELNKWebSocketTest, LettingGoAtAnyMoment) {
  TestCertificate certificate;
  const Server server(Server::shaken([](Server::Stream &stream) {
    for (int i = 0; i < 20; ++i) Server::send(stream, "text");
    codeOfClose(stream);
  })),
      encrypted(Server::encryptedEcho(certificate.server())), mute(Server::raw(Server::drain));
  const auto queue = Queue::serial("own");
  for (int round = 0; round < 60; ++round) {
    Host host;
    host.options.queue = round % 2 ? queue : Queue::main();
    auto webSocket = host.open(round % 3 == 0 ? server.url() : round % 3 == 1 ? encrypted.url("wss") : mute.url());
    std::thread([webSocket = std::move(webSocket), round]() mutable {
      std::this_thread::sleep_for(std::chrono::microseconds(round * 100));
      webSocket->sendString("text");
      webSocket = nullptr;
    }).join();
    const auto told = host.observer->told();
    EXPECT_TRUE(QELNKWebSocket::waitUntilClosed(10s));
    if (round % 2 == 0) {
      EXPECT_EQ(host.observer->told(), told) << "what waits on the queue is dropped";
    }
    while (RunLoop::main()->runOnce({})) {
    }
    if (round % 2 == 0) {
      EXPECT_TRUE(host.observer->told().empty());
    }
    // The observer's thread may be in a call: the observer outlives it.
    std::promise<void> done;
    queue->async([&] { done.set_value(); });
    done.get_future().wait();
  }
}

TEST(QELNKWebSocketTest, NothingIsLeftBehind) {
  const Server server(Server::shaken([](Server::Stream &stream) { codeOfClose(stream); }));
  const auto cycle = [&](int count) {
    for (int i = 0; i < count; ++i) {
      Host host;
      auto webSocket = host.open(server.url());
      ASSERT_TRUE(i % 4 == 0 || host.awaits("open"));
    }
    EXPECT_TRUE(QELNKWebSocket::waitUntilClosed(10s));
  };
  cycle(4);
  // The server's side has threads of its own.
  size_t threads = 0, descriptors = 0;
  EXPECT_TRUE(eventually([&] {
    const auto seen = std::pair(threadCount(), descriptorCount());
    const bool isSame = seen == std::pair(threads, descriptors);
    std::tie(threads, descriptors) = seen;
    std::this_thread::sleep_for(20ms);
    return isSame;
  }));
  cycle(400);
  EXPECT_TRUE(eventually([&] { return threadCount() <= threads && descriptorCount() <= descriptors; }))
      << threadCount() << " threads after " << threads << ", " << descriptorCount() << " descriptors after "
      << descriptors;
}

// --- Observers ---

TEST(QELNKWebSocketTest, ObserversThatThrowChangeOrGo) {
  const CapturedLog log(LogLevel::error);
  const Server server(Server::shaken([](Server::Stream &stream) { Server::echo(stream); }));
  Host host;
  host.observer->then = [](const std::string &, const WebSocket &) { throw std::runtime_error("mine"); };
  const auto webSocket = host.open(server.url());
  ASSERT_TRUE(host.awaits("open"));
  webSocket->sendString("one");
  ASSERT_TRUE(host.awaits("one"));
  EXPECT_EQ(log.count("mine"), 2U);
  const auto second = std::make_shared<Observer>();
  webSocket->setDelegate(second);
  EXPECT_EQ(webSocket->delegate(), second);
  webSocket->sendString("two");
  EXPECT_TRUE(eventually([&] { return second->has("two"); }));
  webSocket->setDelegate(std::weak_ptr<QELNKWebSocketDelegate>());
  webSocket->sendString("three");
  webSocket->setDelegate(host.observer);
  webSocket->sendString("four");
  ASSERT_TRUE(host.awaits("four"));
  EXPECT_FALSE(second->has("four"));
}

TEST(QELNKWebSocketTest, ASlowObserverHoldsThePeerUp) {
  constexpr size_t count = 500;
  std::atomic<size_t> sent = 0;
  const Server server(Server::shaken([&](Server::Stream &stream) {
    const std::string text(size_t(64) << 10, 'x');
    for (; sent < count; ++sent) Server::send(stream, text);
    Server::send(stream, "done");
    codeOfClose(stream);
  }));
  const auto queue = Queue::serial("slow");
  std::promise<void> go;
  queue->async([&, waits = go.get_future().share()] { waits.wait(); });
  Host host;
  host.options.queue = queue;
  auto webSocket = host.open(server.url());
  // The peer comes to a halt: it does not send another one for a while.
  size_t before = 1;
  EXPECT_TRUE(eventually([&] {
    if (sent > 0 && sent == before) return true;
    before = sent;
    std::this_thread::sleep_for(200ms);
    return false;
  }));
  EXPECT_LT(sent, count / 2);
  go.set_value();
  ASSERT_TRUE(host.awaits("done"));
  EXPECT_EQ(host.observer->told().size(), count + 2);
}

namespace {

/// Leaves the program while connections are at work on their threads.
void exitAtWork() {
  static auto &certificate = *new TestCertificate;
  static auto &server = *new Server(Server::encryptedEcho(certificate.server()));
  static auto &host = *new Host;
  static auto &webSockets = *new std::vector<WebSocket>;
  host.options.queue = Queue::serial("own");
  host.observer->then = [](const std::string &, const WebSocket &webSocket) {
    webSocket->sendString(std::string(100'000, 'x'));
  };
  for (int i = 0; i < 4; ++i) webSockets.push_back(host.open(server.url("wss")));
  eventually([] { return host.observer->told().size() > 20; });
  unlink(certificate.file().c_str());
  std::exit(0);
}

}  // namespace

TEST(QELNKWebSocketDeathTest, ConnectionsAtWorkDoNotDisturbTheEndOfTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 5; ++round) EXPECT_EXIT(exitAtWork(), testing::ExitedWithCode(0), "^$");
}

}  // namespace qelnk::test
