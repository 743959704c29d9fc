/*
 * Checks the HTTP Server end to end, using a Router served by test::ServedHandler on a loopback
 * port. HttpCall clients send requests, some of them raw and deliberately incomplete, and read the
 * replies from the socket. The tests cover keep-alive and HEAD, isolation between connections,
 * chunked streaming with client-gone detection, socket takeover for WebSockets, on-demand bodies
 * with 100-continue, the 400/431/503 error paths, listen failures, and close-on-exec of the
 * sockets. Each handler runs on the server's side, while the test thread drives the client and
 * waits on promises, atomics or eventually() for the handler's progress.
 */
#include "http/server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "http/router.h"
#include "support/http_call.h"
#include "http/server.h"
#include "support/served_handler.h"
#include "support/temp_dir.h"

// Declared by hand so that posix_spawnp can pass the current environment to the child shell.
extern char** environ;

namespace tess::http {
namespace {

using namespace std::chrono_literals;
using test::HttpCall;

// Polls `cond` every 10 ms until `limit` has passed, so the default 5 s allows about 500 checks.
// It checks once more after the deadline, so a condition that turns true during the last sleep
// still counts.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Reads from `call` until `needle` has arrived or the connection ends.
std::string readUntil(HttpCall& call, const std::string& needle) {
  // Stops on a read error or an empty read, which means the connection ended. It then returns
  // whatever arrived, so callers must check the content themselves.
  std::string got;
  while (got.find(needle) == std::string::npos) {
    auto part = call.readSome();
    if (!part.ok() || part->empty()) break;
    got += *part;
  }
  return got;
}

// Captures the router by reference, so the Router must outlive the served handler; each test
// declares `r` before `served` for that reason.
Handler routes(Router& r) {
  return [&r](Request& req, Response& res) { r.serve(req, res); };
}

TEST(Server, KeepAliveHeadAndPlainAnswers) {
  Router r;
  ASSERT_TRUE(r.handle("GET /hello", [](Request&, Response& res) {
                 res.setHeader("Content-Type", "text/plain; charset=utf-8");
                 res.write("hello world");
               }).ok());
  test::ServedHandler served(routes(r));
  HttpCall call(served.port());
  auto a = call.request("GET", "/hello");
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ(a->body, "hello world");
  // A HEAD reply must report the GET body's length (11 bytes for "hello world") yet send no body.
  auto head = call.request("HEAD", "/hello");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "11");
  // Had HEAD carried a body, it would now be read as the next answer's start.
  auto b = call.request("GET", "/hello");
  ASSERT_TRUE(b.ok()) << b.error().message;
  EXPECT_EQ(b->body, "hello world");
  // A count of one proves that the three requests reused a single keep-alive connection.
  EXPECT_EQ(served.server().activeConnections(), 1) << "all three went over one connection";
}

TEST(Server, SlowClientsAndSlowHandlersBlockOnlyThemselves) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Router r;
  // The handler blocks until the test releases it. The 10 s bound keeps a failed test from hanging
  // the server's shutdown.
  ASSERT_TRUE(r.handle("GET /slow", [released](Request&, Response& res) {
                 released.wait_for(10s);
                 res.write("late");
               }).ok());
  ASSERT_TRUE(r.handle("GET /fast", [](Request&, Response& res) { res.write("fast"); }).ok());
  test::ServedHandler served(routes(r));

  // One connection holds a header that never ends and another waits on the slow handler. A third,
  // fresh request must still finish in under 5 s.
  HttpCall stalled(served.port());
  ASSERT_TRUE(
      stalled.sendRaw("GET /fast HTTP/1.1\r\nHost: 127.0.0.1\r\n").ok());  // header never ends
  HttpCall slow(served.port());
  ASSERT_TRUE(slow.sendRaw("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").ok());

  auto start = std::chrono::steady_clock::now();
  auto fast = test::httpRequest(served.port(), "GET", "/fast");
  ASSERT_TRUE(fast.ok());
  EXPECT_EQ(fast->body, "fast");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The slow handler is released only after the fast answer, which shows that the fast request
  // never waited for it.
  release.set_value();
  auto late = slow.readReply();
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late->body, "late");
}

TEST(Server, StreamSendsEachFlushAsItHappensAndNoticesTheClientLeaving) {
  std::promise<void> firstSeen;
  auto seen = firstSeen.get_future().share();
  std::atomic<bool> goneNoticed{false};
  Router r;
  ASSERT_TRUE(r.handle("GET /events", [&, seen](Request&, Response& res) {
                 res.setHeader("Content-Type", "text/event-stream");
                 res.write("data: one\n\n");
                 res.flush();
                 // The next event waits for the client to have read the first one.
                 if (seen.wait_for(10s) != std::future_status::ready) return;
                 res.write("data: two\n\n");
                 res.flush();
                 // `i` advances only when waitGone returns false, so the handler watches for the
                 // client leaving for at most 200 × 50 ms = 10 s.
                 for (int i = 0; i < 200 && !res.waitGone(50ms);) ++i;
                 goneNoticed = res.clientGone();
               }).ok());
  test::ServedHandler served(routes(r));
  HttpCall call(served.port());
  ASSERT_TRUE(call.sendRaw("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").ok());
  std::string first = readUntil(call, "data: one\n\n");
  EXPECT_NE(first.find("Transfer-Encoding: chunked"), std::string::npos) << first;
  EXPECT_NE(first.find("text/event-stream"), std::string::npos);
  // The second event must not be there yet, which proves that the first flush went out on its own.
  EXPECT_EQ(first.find("data: two"), std::string::npos);
  firstSeen.set_value();
  std::string second = readUntil(call, "data: two\n\n");
  EXPECT_NE(second.find("data: two\n\n"), std::string::npos);
  call.close();
  // Closing the client must be noticed by the handler and must bring the connection count back to
  // zero.
  EXPECT_TRUE(eventually([&] { return goneNoticed.load(); }));
  EXPECT_TRUE(eventually([&] { return served.server().activeConnections() == 0; }));
}

TEST(Server, CloseEndsLiveStreamsAtOnce) {
  std::atomic<bool> streaming{false}, ended{false};
  Router r;
  ASSERT_TRUE(r.handle("GET /forever", [&](Request&, Response& res) {
                 res.write("data: x\n\n");
                 res.flush();
                 streaming = true;
                 // On its own this loop would run for up to 600 × 50 ms = 30 s. The test demands
                 // that close() end it within 3 s.
                 for (int i = 0; i < 600 && !res.waitGone(50ms);) ++i;
                 ended = true;
               }).ok());
  test::ServedHandler served(routes(r));
  HttpCall call(served.port());
  ASSERT_TRUE(call.sendRaw("GET /forever HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").ok());
  ASSERT_TRUE(eventually([&] { return streaming.load(); }));
  auto start = std::chrono::steady_clock::now();
  served.server().close();
  EXPECT_TRUE(eventually([&] { return ended.load(); }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(call.closedByServer());
}

TEST(Server, HandlerTakesOverTheSocketForAWebSocket) {
  Router r;
  ASSERT_TRUE(
      r.handle("GET /ws", [](Request& req, Response& res) {
         // takeOver yields nothing when the socket cannot be handed over, and the handler then
         // just returns. Otherwise moveTo gives the socket to the handler's own io_context, so
         // Beast can run blocking calls on it.
         auto conn = res.takeOver();
         if (!conn) return;
         boost::asio::io_context ioc;
         boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(conn->moveTo(ioc));
         boost::beast::error_code ec;
         ws.accept(req.message(), ec);
         if (ec) return;
         boost::beast::flat_buffer buf;
         ws.read(buf, ec);
         if (ec) return;
         ws.text(true);
         ws.write(boost::asio::buffer("echo:" + boost::beast::buffers_to_string(buf.data())), ec);
         ws.close(boost::beast::websocket::close_code::normal, ec);
       }).ok());
  test::ServedHandler served(routes(r));

  boost::asio::io_context ioc;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect(
      {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(served.port())});
  ws.handshake("127.0.0.1:" + std::to_string(served.port()), "/ws");
  ws.write(boost::asio::buffer(std::string("hi")));
  boost::beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), "echo:hi");
}

TEST(Server, BodiesAreReadOnDemand) {
  Router r;
  ASSERT_TRUE(r.handle("POST /echo", [](Request& req, Response& res) {
                 auto b = req.body();
                 res.write(b.ok() ? "got:" + std::string(*b) : "error:" + b.error().message);
               }).ok());
  ASSERT_TRUE(r.handle("POST /capped", [](Request& req, Response& res) {
                 auto b = req.body(8);
                 res.write(b.ok() ? "got" : "too large");
               }).ok());
  ASSERT_TRUE(r.handle("POST /ignore", [](Request&, Response& res) { res.write("ignored"); }).ok());
  test::ServedHandler served(routes(r));

  // With "Expect: 100-continue" the server must send "100 Continue" only when the handler asks for
  // the body, and only then does the client send the 5 bytes.
  HttpCall call(served.port());
  // The client holds the body back until the server asks for it.
  ASSERT_TRUE(call.sendRaw("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: "
                           "100-continue\r\n\r\n")
                  .ok());
  std::string cont = readUntil(call, "\r\n\r\n");
  EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(call.sendRaw("hello").ok());
  auto echoed = call.readReply();
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ(echoed->body, "got:hello");

  // The 10-byte body is over the cap of 8 that the handler passes to body(), so the handler
  // answers "too large".
  auto capped = call.request("POST", "/capped", {}, "0123456789");
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->body, "too large");

  // A small unread body is drained and the connection goes on; a large one closes it.
  HttpCall keep(served.port());
  // The 4-byte unread body is drained, and the next request on the same connection is served
  // normally. The 2 << 20 = 2 MiB body instead gets "Connection: close", and the server hangs up.
  auto small = keep.request("POST", "/ignore", {}, "tiny");
  ASSERT_TRUE(small.ok());
  auto again = keep.request("POST", "/echo", {}, "next");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->body, "got:next");
  HttpCall big(served.port());
  auto large = big.request("POST", "/ignore", {}, std::string(2 << 20, 'x'));
  ASSERT_TRUE(large.ok());
  EXPECT_EQ(large->header("Connection"), "close");
  EXPECT_TRUE(big.closedByServer());
}

TEST(Server, MalformedRequestsGet400AndAClosedConnection) {
  Router r;
  test::ServedHandler served(routes(r));
  HttpCall call(served.port());
  ASSERT_TRUE(call.sendRaw("NOT A REQUEST\r\n\r\n").ok());
  auto reply = call.readReply();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 400);
  EXPECT_TRUE(call.closedByServer());
}

// One header field of 64 KiB or more cannot be held by the parser's header container; it is
// the client's fault, answered 431, and the server goes on serving everyone else.
TEST(Server, OverlongHeaderFieldsGet431AndServingGoesOn) {
  // Each oversized header goes on its own connection. The Cookie value is exactly 65,536 bytes,
  // and longName is 70,000 bytes, used both as a header value and as a header name.
  Router r;
  ASSERT_TRUE(r.handle("GET /hello", [](Request&, Response& res) { res.write("hello"); }).ok());
  test::ServedHandler served(routes(r));
  const std::string longName(70'000, 'x');
  const std::vector<std::string> heads = {
      "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + std::string(65'536, 'c') + "\r\n\r\n",
      "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nReferer: http://a/" + std::string(200'000, 'r') +
          "\r\n\r\n",
      // A browser's preflight for a cross-site fetch with a long custom header name.
      "OPTIONS /api/hosts HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://elsewhere.test\r\n"
      "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: " +
          longName + "\r\n\r\n",
      "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n" + longName + ": 1\r\n\r\n",
  };
  for (const std::string& head : heads) {
    HttpCall call(served.port());
    ASSERT_TRUE(call.sendRaw(head).ok());
    auto reply = call.readReply();
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(reply->status, 431);
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(call.closedByServer());
  }
  // A fresh request after all four refusals shows that the server itself kept serving.
  auto after = test::httpRequest(served.port(), "GET", "/hello");
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_EQ(after->body, "hello");
}

// A body over the handler's cap is read into nothing before the answer, so that a client that
// sends its whole body before reading anything gets the answer instead of a reset connection;
// the body arrives slower than the server would linger after an early answer.
TEST(Server, OverCapBodyIsReadBeforeTheAnswer) {
  // The cap is 64 KiB, and the client sends 16 × 64 KiB = 1 MiB, so body() always fails and the
  // handler answers 400.
  Router r;
  ASSERT_TRUE(r.handle("POST /capped", [](Request& req, Response& res) {
                 auto b = req.body(64 * 1024);
                 res.setStatus(b.ok() ? 200 : 400);
                 res.write(b.ok() ? "got" : "too large");
               }).ok());
  test::ServedHandler served(routes(r));
  const size_t piece = 64 * 1024, pieces = 16;
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    HttpCall call(served.port());
    std::string head = "POST /capped HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                    : "Content-Length: " + std::to_string(piece * pieces) + "\r\n\r\n";
    ASSERT_TRUE(call.sendRaw(head).ok());
    std::string data(piece, 'x');
    // In chunked mode each piece is framed as one chunk. The size "10000" is hexadecimal for
    // 65,536, which matches `piece`.
    if (chunked) data = "10000\r\n" + data + "\r\n";
    for (size_t i = 0; i < pieces; ++i) {
      // A slow link: the whole body takes about two seconds to arrive, with one stall in
      // the middle longer than the server lingers after an early answer.
      std::this_thread::sleep_for(i == pieces / 2 ? 800ms : 60ms);
      Status st = call.sendRaw(data);
      ASSERT_TRUE(st.ok()) << "piece " << i << ": " << st.error().message;
    }
    if (chunked) {
      // The zero-size chunk ends the chunked body, and only then does the client read the reply.
      ASSERT_TRUE(call.sendRaw("0\r\n\r\n").ok());
    }
    auto reply = call.readReply();
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, "too large");
  }
}

// Past the connection cap a new connection is answered 503 and closed at once, while the
// connections being served go on; once one of them ends, new ones are served again.
TEST(Server, ConnectionsPastTheCapGet503) {
  // The cap is 3. Three kept-alive connections fill it, then five fresh ones are each refused with
  // 503 and "Connection: close".
  Router r;
  ASSERT_TRUE(r.handle("GET /hello", [](Request&, Response& res) { res.write("hello"); }).ok());
  test::ServedHandler served(routes(r));
  served.server().setMaxConnections(3);
  std::vector<std::unique_ptr<HttpCall>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<HttpCall>(served.port()));
    auto ok = idle.back()->request("GET", "/hello");
    ASSERT_TRUE(ok.ok()) << ok.error().message;
  }
  for (int i = 0; i < 5; ++i) {
    auto refused = test::httpRequest(served.port(), "GET", "/hello");
    ASSERT_TRUE(refused.ok()) << refused.error().message;
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->header("Connection"), "close");
  }
  auto still = idle[0]->request("GET", "/hello");
  ASSERT_TRUE(still.ok()) << still.error().message;
  EXPECT_EQ(still->body, "hello");
  idle[1]->close();
  // Closing one idle connection must drop the count to 2 before a new connection is served with
  // 200.
  ASSERT_TRUE(eventually([&] { return served.server().activeConnections() == 2; }));
  auto served2 = test::httpRequest(served.port(), "GET", "/hello");
  ASSERT_TRUE(served2.ok()) << served2.error().message;
  EXPECT_EQ(served2->status, 200);
}

TEST(Server, ListenFailsOnATakenPortAndAfterClose) {
  Router r;
  test::ServedHandler served(routes(r));
  Server second(routes(r));
  // The port is already held by `served`, so listen must fail with a message that mentions bind.
  Status st = second.listen("127.0.0.1:" + std::to_string(served.port()));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("bind"), std::string::npos) << st.error().message;
  EXPECT_FALSE(second.listen("127.0.0.1").ok());
  second.close();
  // serve() on a closed server must return success at once instead of blocking.
  EXPECT_TRUE(second.serve().ok()) << "serving a closed server ends at once";
}

// The inodes of this machine's TCP sockets whose local port is `port` (listening and accepted).
std::set<std::string> socketInodesOnPort(int port) {
  // The first line of /proc/net/tcp is a header and is skipped. The local field reads
  // "hexaddr:hexport", so the port is parsed in base 16; for example, "0100007F:1F90" gives 0x1F90
  // = 8080. The tenth field is the inode, and it is formatted as "socket:[inode]" to match what
  // readlink shows for /proc/<pid>/fd entries. Only IPv4 sockets are listed.
  std::set<std::string> out;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) == port)
      out.insert("socket:[" + inode + "]");
  }
  return out;
}

TEST(Server, ChildProcessesDoNotInheritItsSockets) {
  test::TempDir tmp;
  std::string listing = (tmp / "fds").string();
  Router r;
  ASSERT_TRUE(r.handle("GET /spawn", [&](Request&, Response& res) {
                 // Started while the listener and this connection are open, as a run would be.
                 std::string script = "for f in /proc/$$/fd/*; do readlink $f; done > " + listing;
                 // The arrays are writable because posix_spawnp takes argv as char* const[].
                 char arg0[] = "sh", arg1[] = "-c";
                 char* argv[] = {arg0, arg1, script.data(), nullptr};
                 pid_t child = -1;
                 // The shell lists the link target of every descriptor it holds into `listing`,
                 // while the listener and this connection are still open.
                 if (posix_spawnp(&child, "sh", nullptr, nullptr, argv, environ) != 0) return;
                 int status;
                 ::waitpid(child, &status, 0);
                 res.write("done");
               }).ok());
  test::ServedHandler served(routes(r));
  test::HttpCall call(served.port());
  auto reply = call.request("GET", "/spawn");
  ASSERT_TRUE(reply.ok());
  auto ours = socketInodesOnPort(served.port());
  // There must be at least two inodes, the listener and the accepted connection, or the check
  // below would prove nothing.
  ASSERT_GE(ours.size(), 2u) << "the listener and the accepted connection";
  std::string fds = test::readText(listing);
  ASSERT_NE(fds, "<missing>");
  // Not one of the server's socket inodes may appear among the child's descriptors.
  for (const auto& inode : ours)
    EXPECT_EQ(fds.find(inode), std::string::npos) << inode << " inherited:\n" << fds;
}

}  // namespace
}  // namespace tess::http
