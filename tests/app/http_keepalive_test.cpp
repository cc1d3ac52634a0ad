// Kept-alive connections of the HTTP client: reuse, what ends a connection, the one repeat of
// a GET whose idle connection the peer closed, and no repeat of anything else.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/Http.h"
#include "tests/support/FakeExchange.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"

namespace zentrova {

namespace {

using std::chrono::milliseconds;

HttpRequest Req(const std::string& method, const std::string& target) { return HttpRequest{method, target, {}, ""}; }

// A loopback server (TLS or plain) with "/echo" answering its own query for every method.
class KeepAlive : public ::testing::TestWithParam<bool> {
 protected:
  KeepAlive() : ca_(dir_.path() / "ca"), server_(FakeHttpServer::Options{GetParam(), ca_.cert_file(), ca_.key_file(), 0}) {
    for (const char* method : {"GET", "POST", "DELETE"})
      server_.Route(method, "/echo", [](const FakeRequest& r) { return FakeResponse{200, "text/plain", r.query, {}}; });
  }
  HttpEndpoint Endpoint() const {
    return HttpEndpoint{GetParam() ? "https" : "http", "localhost", server_.port(), GetParam() ? ca_.ca_file() : ""};
  }
  Status Do(const std::string& method, const std::string& query, HttpResponse* res) {
    return HttpDo(Endpoint(), Req(method, "/echo?" + query), res);
  }
  std::set<int> ConnectionsSeen() const {
    std::set<int> ids;
    for (const auto& r : server_.Requests()) ids.insert(r.connection);
    return ids;
  }

  TempDir dir_;
  TestCA ca_;
  FakeHttpServer server_;
};

TEST_P(KeepAlive, SequentialRequestsShareOneConnection) {
  for (int i = 0; i < 5; ++i) {
    HttpResponse res;
    const char* method = i % 2 ? "POST" : "GET";
    ASSERT_TRUE(Do(method, "n=" + std::to_string(i), &res).ok());
    EXPECT_EQ(res.body, "n=" + std::to_string(i));
  }
  EXPECT_EQ(server_.Connections(), 1);
  EXPECT_EQ(ConnectionsSeen().size(), 1u);
}

TEST_P(KeepAlive, PeerThatClosesAfterEachReplyStillServesEveryRequest) {
  server_.SetCloseAfterEachReply(true);
  for (int i = 0; i < 3; ++i) {
    HttpResponse res;
    ASSERT_TRUE(Do(i == 1 ? "POST" : "GET", "n=" + std::to_string(i), &res).ok()) << i;
    EXPECT_EQ(res.body, "n=" + std::to_string(i));
  }
  EXPECT_EQ(server_.Connections(), 3);
  EXPECT_EQ(server_.Requests().size(), 3u);
  // A connection that was lost resumes the TLS session of the one before.
  if (GetParam()) {
    EXPECT_EQ(server_.ResumedSessions(), 2);
  }
}

TEST_P(KeepAlive, GetIsSentOnceMoreWhenThePeerClosedTheIdleConnection) {
  HttpResponse res;
  ASSERT_TRUE(Do("GET", "a", &res).ok());
  server_.DropNextReusedRequests(1);
  Status st = Do("GET", "b", &res);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(res.body, "b");
  ASSERT_EQ(server_.Requests().size(), 3u);  // a, b (dropped), b again
  EXPECT_EQ(server_.Requests()[1].connection, 1);
  EXPECT_EQ(server_.Requests()[2].connection, 2);
  if (GetParam()) {
    EXPECT_EQ(server_.ResumedSessions(), 1);
  }
}

TEST_P(KeepAlive, GetIsRepeatedOnlyOnce) {
  HttpResponse res;
  ASSERT_TRUE(Do("GET", "a", &res).ok());
  server_.Route("GET", "/gone", [](const FakeRequest&) {
    FakeResponse r;
    r.drop = true;
    return r;
  });
  Status st = HttpDo(Endpoint(), Req("GET", "/gone"), &res);
  EXPECT_EQ(st.code(), Status::Code::kIOError);
  EXPECT_EQ(server_.Hits("/gone"), 2);
  // A fresh connection that fails is not repeated at all.
  st = HttpDo(Endpoint(), Req("GET", "/gone"), &res);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(server_.Hits("/gone"), 3);
}

TEST_P(KeepAlive, OrderLikeRequestsAreNeverRepeated) {
  for (const char* method : {"POST", "DELETE"}) {
    SCOPED_TRACE(method);
    HttpResponse res;
    ASSERT_TRUE(Do("GET", "warm", &res).ok());
    const std::size_t before = server_.Requests().size();
    server_.DropNextReusedRequests(1);
    Status st = Do(method, "order", &res);
    EXPECT_EQ(st.code(), Status::Code::kIOError);
    EXPECT_NE(st.message().find("closed before any reply"), std::string::npos) << st.message();
    EXPECT_NE(st.message().find("not repeated"), std::string::npos) << st.message();
    EXPECT_EQ(res.status, 0);
    ASSERT_EQ(server_.Requests().size(), before + 1);
    EXPECT_EQ(server_.Requests().back().method, method);
  }
}

// A connection the server closed while idle is noticed before anything is sent on it, so even
// a request that is never repeated goes out (once) on a new connection.
TEST_P(KeepAlive, IdleConnectionClosedByThePeerIsNotUsed) {
  HttpResponse res;
  ASSERT_TRUE(Do("GET", "a", &res).ok());
  server_.CloseIdleConnections();
  Status st = Do("POST", "order", &res);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(res.body, "order");
  ASSERT_EQ(server_.Requests().size(), 2u);
  EXPECT_EQ(server_.Requests()[1].connection, 2);
  if (GetParam()) {
    EXPECT_EQ(server_.ResumedSessions(), 1);
  }
}

// After a failed request its connection is closed, even where it still looks open: the
// server here would go on answering on it.
TEST_P(KeepAlive, ConnectionIsNotReusedAfterAFailure) {
  server_.Route("GET", "/stall", [](const FakeRequest&) {
    FakeResponse r;
    r.stall = true;
    return r;
  });
  server_.Route("GET", "/broken", [](const FakeRequest&) {
    FakeResponse r;
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n";
    return r;
  });
  struct Case {
    const char* target;
    Status::Code code;
  } cases[] = {{"/stall", Status::Code::kTimeout}, {"/broken", Status::Code::kIOError}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse res;
    ASSERT_TRUE(Do("GET", "warm", &res).ok());
    Status st = HttpDo(Endpoint(), Req("GET", c.target), &res, HttpTimeouts{milliseconds(2000), milliseconds(300)});
    EXPECT_EQ(st.code(), c.code) << st.message();
    st = HttpDo(Endpoint(), Req("GET", "/echo?x"), &res, HttpTimeouts{milliseconds(2000), milliseconds(3000)});
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(res.body, "x");
    const std::vector<FakeRequest> seen = server_.Requests();
    ASSERT_GE(seen.size(), 3u);
    const FakeRequest& warm = seen[seen.size() - 3];
    const FakeRequest& failed = seen[seen.size() - 2];
    EXPECT_EQ(failed.path, c.target);
    EXPECT_EQ(failed.connection, warm.connection);  // it did go on the kept connection
    EXPECT_NE(seen.back().connection, failed.connection);
  }
  server_.ReleaseStalls();
}

// Tasks asking at once each hold a connection of their own: every reply is its own request's,
// and no more connections are open than requests were at one time.
TEST_P(KeepAlive, ConcurrentRequestsNeverShareAConnection) {
  constexpr int kTasks = 4, kEach = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t)
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        HttpResponse res;
        std::string q = "t=" + std::to_string(t) + "&i=" + std::to_string(i);
        if (!Do(i % 3 ? "GET" : "POST", q, &res).ok() || res.body != q) ++wrong;
      }
    });
  for (auto& t : tasks) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server_.Requests().size(), static_cast<std::size_t>(kTasks * kEach));
  EXPECT_LE(server_.Connections(), kTasks);
}

INSTANTIATE_TEST_SUITE_P(Schemes, KeepAlive, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tls" : "Plain"; });

}  // namespace

}  // namespace zentrova
