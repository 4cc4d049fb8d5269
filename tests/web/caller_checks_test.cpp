// What the front refuses before any route: framing it cannot trust, and callers that are not the add-in.
#include "web/front/caller_checks.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "web/http_front.hpp"

namespace quillon {
namespace {

using testing::HttpConnection;
using testing::HttpFront;
using testing::httpRequest;

// Request smuggling: a body whose length the server cannot know must never be read as the next request.
struct FramingCase {
  const char* name;
  const char* transferEncoding;
  int status;
  friend void PrintTo(const FramingCase& row, std::ostream* out) { *out << row.name; }
};
const FramingCase kFramingCases[] = {
    {"UnknownCoding", "xchunked", 400},
    {"ChunkedNotLast", "chunked, identity", 400},
    {"ChunkedTwice", "chunked, chunked", 400},
    {"Empty", "", 400},
    {"OtherCodingBeforeChunked", "gzip, chunked", 501},
};

class Framing : public HttpFront, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, IsRefusedAndWhatFollowsIsNeverARequest) {
  HttpConnection connection(port_);
  const std::string smuggled = "GET /text HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(connection.send(std::string("POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: ") +
                              GetParam().transferEncoding + "\r\n\r\n" + smuggled));
  auto answer = connection.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, GetParam().status);
  EXPECT_EQ(answer->body, GetParam().status == 400 ? "{\"message\":\"Bad Request\"}\n" : "{\"message\":\"Not Implemented\"}\n");
  EXPECT_TRUE(connection.closedByPeer()) << "a second answer came";
}

INSTANTIATE_TEST_SUITE_P(Cases, Framing, ::testing::ValuesIn(kFramingCases),
                         [](const auto& row) { return std::string(row.param.name); });


// The host in an absolute target stands for the Host header, and is checked like it.
TEST_F(HttpFront, AnAbsoluteTargetForAnotherHostIsRefused) {
  for (const std::string authority : {"evil.example", "127.0.0.1:1", "user@127.0.0.1"}) {
    SCOPED_TRACE(authority);
    auto answer = httpRequest(port_, "GET", "http://" + authority + "/text");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
    EXPECT_EQ(answer->body, "\"Unzulässiger Host " + authority + "\"\n");
  }
}


// Web pages in the user's browser reach the port too; only the add-in's way of calling gets through.
struct CallerCase {
  const char* name;
  std::string host;    // empty: no Host header
  std::string origin;  // empty: no Origin header
  const char* refusal;  // nothing when the request passes
};

class Caller : public HttpFront, public ::testing::WithParamInterface<CallerCase> {};

TEST_P(Caller, IsServedOnlyFromLoopbackNamesAndOrigins) {
  const auto& row = GetParam();
  auto fill = [](std::string text) {
    const auto at = text.find("<port>");
    if (at != std::string::npos) text.replace(at, 6, std::to_string(port_));
    return text;
  };
  const std::string host = fill(row.host), origin = fill(row.origin);
  std::string request = "GET /text HTTP/1.1\r\n";
  if (row.host != "-") request += "Host: " + host + "\r\n";
  if (!row.origin.empty()) request += "Origin: " + origin + "\r\n";
  HttpConnection connection(port_);
  ASSERT_TRUE(connection.send(request + "\r\n"));
  auto answer = connection.read();
  ASSERT_TRUE(answer);
  if (row.refusal == nullptr) {
    EXPECT_EQ(answer->status, 200) << answer->body;
  } else {
    EXPECT_EQ(answer->status, 403);
    // Built by appending: GCC 12 warns falsely (-Wrestrict) about "literal" + std::string&& here.
    std::string expected = "\"";
    expected += fill(row.refusal);
    expected += "\"\n";
    EXPECT_EQ(answer->body, expected);
  }
}

const CallerCase kCallerCases[] = {
    {"Ipv4", "127.0.0.1", "", nullptr},
    {"Ipv4WithPort", "127.0.0.1:<port>", "", nullptr},
    {"Localhost", "localhost:<port>", "", nullptr},
    {"LocalhostUpperCase", "LOCALHOST", "", nullptr},
    {"Ipv6", "[::1]:<port>", "", nullptr},
    {"LoopbackOrigin", "127.0.0.1", "http://localhost:3000", nullptr},
    {"LoopbackOriginIpv6", "127.0.0.1", "http://[::1]", nullptr},
    {"RebindingName", "evil.example:<port>", "", "Unzulässiger Host evil.example:<port>"},
    {"OtherInterface", "192.0.2.7:<port>", "", "Unzulässiger Host 192.0.2.7:<port>"},
    {"OtherPort", "127.0.0.1:1", "", "Unzulässiger Host 127.0.0.1:1"},
    {"EmptyHost", "", "", "Unzulässiger Host "},
    {"UserInfo", "user@127.0.0.1", "", "Unzulässiger Host user@127.0.0.1"},
    {"LoopbackAsPrefix", "127.0.0.1.evil.example", "", "Unzulässiger Host 127.0.0.1.evil.example"},
    {"ForeignOrigin", "127.0.0.1", "https://evil.example", "Unzulässiger Ursprung https://evil.example"},
    {"NullOrigin", "127.0.0.1", "null", "Unzulässiger Ursprung null"},
    {"OriginWithUserInfo", "127.0.0.1", "http://127.0.0.1@evil.example", "Unzulässiger Ursprung http://127.0.0.1@evil.example"},
    {"OriginOfAnotherScheme", "127.0.0.1", "file://localhost", "Unzulässiger Ursprung file://localhost"},
    {"OriginWithAPath", "127.0.0.1", "http://localhost/x", "Unzulässiger Ursprung http://localhost/x"},
    {"OriginWithoutANumberForPort", "127.0.0.1", "http://localhost:x", "Unzulässiger Ursprung http://localhost:x"},
    {"SecondOriginForeign", "127.0.0.1", "http://localhost\r\nOrigin: https://evil.example",
     "Unzulässiger Ursprung https://evil.example"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Caller, ::testing::ValuesIn(kCallerCases),
                         [](const auto& row) { return std::string(row.param.name); });

// HTTP/1.1 requires a Host (RFC 9112 7.2), and a request without one names no host that could be checked;
// HTTP/1.0 had none, and its clients pass.
TEST_F(HttpFront, AnHttp11RequestWithoutHostIsBadAndHttp10Passes) {
  {
    HttpConnection connection(port_);
    ASSERT_TRUE(connection.send("GET /text HTTP/1.1\r\n\r\n"));
    auto answer = connection.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, "{\"message\":\"Bad Request\"}\n");
    EXPECT_TRUE(connection.closedByPeer());
  }
  HttpConnection connection(port_);
  ASSERT_TRUE(connection.send("GET /text HTTP/1.0\r\n\r\n"));
  auto answer = connection.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

// A refusal repeats only the start of a long value, marked as cut, never inside a character: the answer to a
// header of 60 KB is small.
TEST_F(HttpFront, ARefusalRepeatsOnlyTheStartOfALongHostOrOrigin) {
  const std::string longHost = std::string(199, 'h') + "ü" + std::string(60000, 'h');
  const std::string longOrigin = "https://" + std::string(60000, 'o');
  struct Sent {
    std::string headers;
    std::string refusal;
  };
  for (const auto& [headers, refusal] : {
           Sent{"Host: " + longHost + "\r\n", "Unzulässiger Host " + std::string(199, 'h') + "..."},
           Sent{"Host: 127.0.0.1\r\nOrigin: " + longOrigin + "\r\n", "Unzulässiger Ursprung " + longOrigin.substr(0, 200) + "..."},
       }) {
    HttpConnection connection(port_);
    ASSERT_TRUE(connection.send("GET /text HTTP/1.1\r\n" + headers + "\r\n"));
    auto answer = connection.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
    EXPECT_EQ(answer->body, "\"" + refusal + "\"\n");
  }
}

TEST_F(HttpFront, AForeignCallerGetsNoContinueAndNoBodyIsRead) {
  HttpConnection connection(port_);
  ASSERT_TRUE(connection.send("POST /count HTTP/1.1\r\nHost: evil.example\r\nExpect: 100-continue\r\n"
                              "Content-Length: 1000000\r\n\r\n"));
  auto answer = connection.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(answer->body, "\"Unzulässiger Host evil.example\"\n");
  EXPECT_TRUE(connection.closedByPeer());
}

}  // namespace
}  // namespace quillon
