// The pure parts of the WebDAV client: addresses, multistatus listings, HTTP dates, the status
// errors and the hint rules for error numbers that a loopback test cannot provoke.
#include <gtest/gtest.h>

#include <cerrno>

#include "cloud/dav_client.h"

namespace tess {
namespace {

// Settings with only the server address filled in; every other field keeps its default.
CloudBackup base(const std::string& url) {
  CloudBackup c;
  c.url = url;
  return c;
}

// Slashes at both ends of the base and of each element are trimmed, empty elements are dropped,
// and the parts are joined with one slash. With no elements, the base just loses its trailing
// slashes. Non-ASCII text and blanks stay raw in the result.
TEST(DavURL, JoinsWithExactlyOneSlash) {
  struct Case {
    std::string url;
    std::vector<std::string> elems;
    std::string want;
  } cases[] = {
      {"https://h/dav/",
       {"/backup/ws/", "tessaline-1.zip"},
       "https://h/dav/backup/ws/tessaline-1.zip"},
      {"https://h/dav///", {}, "https://h/dav"},
      {"https://h/dav", {"", "//", "a"}, "https://h/dav/a"},
      {"https://h", {"a/b"}, "https://h/a/b"},
      {"https://h/", {"我的 备份"}, "https://h/我的 备份"},
  };
  for (const auto& c : cases) EXPECT_EQ(davURL(c.elems, base(c.url)), c.want) << c.url;
  // Blanks and other letters are escaped when the request is sent.
  EXPECT_EQ(escapeURL(davURL({"我 x"}, base("https://h/"))), "https://h/%E6%88%91%20x");
}

// Pins the body's exact byte length and its property list, so any change to the request document
// fails here.
TEST(PropfindBody, IsTheFixedDocument) {
  EXPECT_EQ(kPropfindBody.size(), 137u);
  EXPECT_NE(
      kPropfindBody.find("<propfind xmlns=\"DAV:\"><prop><getcontentlength/><getlastmodified/>"
                         "<resourcetype/></prop></propfind>"),
      std::string_view::npos);
}

// One listing covers every rule: the collection itself, a file with full properties, and an
// absolute href with an escape whose 404 propstat comes before its 200 one. It also holds a
// collection named like a backup, non-backup names, a wrong-case prefix and suffix, and a propstat
// that answered only 500.
constexpr char kListing[] = R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:" xmlns:lp1="DAV:">
 <D:response><D:href>/dav/backup/</D:href>
  <D:propstat><D:prop><lp1:resourcetype><D:collection/></lp1:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>
 </D:response>
 <D:response><D:href>/dav/backup/tessaline-20250131-235959.123.zip</D:href>
  <D:propstat><D:prop><lp1:getcontentlength>2048</lp1:getcontentlength>
   <lp1:getlastmodified>Fri, 31 Jan 2025 15:59:59 GMT</lp1:getlastmodified><lp1:resourcetype/></D:prop>
   <D:status>HTTP/1.1 200 OK</D:status></D:propstat>
 </D:response>
 <D:response><D:href>http://127.0.0.1:8080/dav/backup/tessaline-2025%2002.zip</D:href>
  <D:propstat><D:prop><D:getcontentlength/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>
  <D:propstat><D:prop><D:getcontentlength>7</D:getcontentlength><D:getlastmodified>someday</D:getlastmodified></D:prop>
   <D:status>HTTP/1.1 200 OK</D:status></D:propstat>
 </D:response>
 <D:response><D:href>/dav/backup/tessaline-20260101-000000.000.zip/</D:href>
  <D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>
 </D:response>
 <D:response><D:href>/dav/backup/notes.txt</D:href></D:response>
 <D:response><D:href>/dav/backup/Tessaline-20990101-000000.000.zip</D:href></D:response>
 <D:response><D:href>/dav/backup/tessaline-20240101-000000.000.ZIP</D:href></D:response>
 <D:response><D:href>/dav/backup/tessaline-2030%25.zip</D:href>
  <D:propstat><D:prop><D:getcontentlength>1</D:getcontentlength></D:prop><D:status>HTTP/1.1 500 Oops</D:status></D:propstat>
 </D:response>
</D:multistatus>)";

// Three entries survive. Names come from the final segment of each href path and are
// percent-decoded. Collections and names that fail the backup-name rule are dropped. The rest are
// sorted in descending byte order, so "2030" comes before "20250131", and that before "2025 02"
// because '0' is above a blank.
TEST(DavListing, KeepsBackupFilesNewestFirst) {
  Result<std::vector<CloudItem>> items = parseDavListing(kListing);
  ASSERT_TRUE(items.ok()) << items.error().message;
  ASSERT_EQ(items->size(), 3u);
  // "%25" decodes to "%" and again ("%.z" is no escape, so the text stays); sorted by bytes.
  EXPECT_EQ((*items)[0].name, "tessaline-2030%.zip");
  EXPECT_EQ((*items)[0].size, 0) << "no propstat with 200: properties are empty";
  EXPECT_EQ((*items)[1].name, "tessaline-20250131-235959.123.zip");
  EXPECT_EQ((*items)[1].size, 2048);
  // The listing's date, Fri, 31 Jan 2025 15:59:59 GMT, is this many seconds.
  EXPECT_EQ((*items)[1].modified, Time::fromUnixSeconds(1738339199));
  EXPECT_EQ((*items)[2].name, "tessaline-2025 02.zip");
  EXPECT_EQ((*items)[2].size, 7) << "the first propstat that answered 200 counts";
  EXPECT_TRUE((*items)[2].modified.isZero()) << "an unknown date form is the zero time";
}

// Elements are matched by local name alone. A default namespace, or any prefix, even one that
// differs between parent and child, reads the same.
TEST(DavListing, NamespacesAreMatchedByLocalName) {
  const char* noPrefix = R"(<multistatus xmlns="DAV:"><response><href>/tessaline-a.zip</href>
    <propstat><prop><getcontentlength>5</getcontentlength></prop><status>HTTP/1.1 200 OK</status></propstat>
    </response></multistatus>)";
  const char* otherPrefix =
      R"(<x:multistatus xmlns:x="DAV:"><x:response><x:href>/tessaline-a.zip</x:href>
    <x:propstat><x:prop><y:getcontentlength xmlns:y="DAV:">5</y:getcontentlength></x:prop><x:status>HTTP/1.1 200 OK</x:status></x:propstat>
    </x:response></x:multistatus>)";
  for (const char* doc : {noPrefix, otherPrefix}) {
    Result<std::vector<CloudItem>> items = parseDavListing(doc);
    ASSERT_TRUE(items.ok()) << items.error().message;
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].size, 5);
  }
}

// Empty text, a page that is not a multistatus, a truncated document and a size that is not a
// plain number each fail the whole parse. The bad size sits on a non-backup name, so sizes are
// read before names are filtered.
TEST(DavListing, RefusesUnreadableAnswers) {
  const char* cases[] = {
      "",
      "<html><body>login</body></html>",
      "<D:multistatus xmlns:D=\"DAV:\"><D:response>",
      R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/x.txt</D:href><D:propstat><D:prop>
         <D:getcontentlength>12kb</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status>
         </D:propstat></D:response></D:multistatus>)",
  };
  for (const char* doc : cases) EXPECT_FALSE(parseDavListing(doc).ok()) << doc;
  // A well-formed multistatus with no responses is an empty list, not an error.
  Result<std::vector<CloudItem>> empty = parseDavListing("<multistatus xmlns=\"DAV:\"/>");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// Accepts the RFC 1123 form, the RFC 850 form with a two-digit year, and the asctime form with a
// blank-padded or zero-padded day. All four denote the same instant.
TEST(HTTPDate, ReadsTheThreeForms) {
  const Time want = Time::fromUnixSeconds(1136214245);  // 2006-01-02 15:04:05 UTC
  for (const char* text : {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT",
                           "Mon Jan  2 15:04:05 2006", "Mon Jan 02 15:04:05 2006"}) {
    std::optional<Time> t = parseHTTPDate(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(*t, want) << text;
  }
  // The two-digit year 70 reads as 1970.
  EXPECT_EQ(parseHTTPDate("Thursday, 01-Jan-70 00:00:01 GMT"), Time::fromUnixSeconds(1));
  // Refused: other date styles, a numeric zone, an impossible day, a one-digit day in the first
  // form, an hour past 23, and years too far out for a nanosecond count.
  for (const char* bad : {"", "2006-01-02T15:04:05Z", "Mon, 02 Jan 2006 15:04:05 +0000",
                          "Mon, 31 Feb 2006 15:04:05 GMT", "Mon, 2 Jan 2006 15:04:05 GMT",
                          "Mon, 02 Jan 2006 25:04:05 GMT",
                          // past what a nanosecond count holds: refused, never overflowed
                          "Fri, 31 Jan 8025 15:59:59 GMT", "Mon Jan  2 15:04:05 9999"})
    EXPECT_FALSE(parseHTTPDate(bad).has_value()) << bad;
  // 2260 still fits in the nanosecond range, so the cut-off lies between this year and the refused
  // ones.
  EXPECT_TRUE(parseHTTPDate("Fri, 31 Dec 2260 23:59:59 GMT").has_value());
}

// 401 and 403 get the authentication message with the status number in it. Any other status gets
// the generic message.
TEST(DavErr, NamesTheStatus) {
  HttpResponse r;
  for (int st : {401, 403}) {
    r.status = st;
    EXPECT_EQ(davErr(r).message,
              "认证失败（状态 " + std::to_string(st) + "）：请检查账号与密码/应用密码");
  }
  r.status = 507;
  EXPECT_EQ(davErr(r).message, "WebDAV 返回状态 507");
}

// Each case checks three things. The status code keeps the OS error number. The message is the
// original text, or the original, a newline and a hint when a hint applies. Transience follows the
// kind. 10013 gets the same hint as EACCES, and Timeout gives a longer hint with ETIMEDOUT than
// without it.
TEST(NetErrHint, RulesByErrorNumberAndKind) {
  struct Case {
    NetErrorKind kind;
    int osErrno;
    std::string hintStart;  // "" for no hint
    bool transient;
  } cases[] = {
      {NetErrorKind::Other, EACCES, "本机拦截（错误 13）：Windows 防火墙", false},
      {NetErrorKind::Other, 10013, "本机拦截（错误 10013）", false},
      {NetErrorKind::Timeout, ETIMEDOUT,
       "连接超时：请检查本机网络/代理能否访问该地址（可先用浏览器", true},
      {NetErrorKind::Refused, 10061, "目标端口拒绝连接", true},
      {NetErrorKind::Reset, ECONNRESET, "连接被中途断开", true},
      {NetErrorKind::Reset, 10053, "连接被中途断开", true},
      {NetErrorKind::Dns, 0, "域名解析失败", true},
      {NetErrorKind::Timeout, 0, "连接超时：请检查本机网络/代理能否访问该地址。", true},
      {NetErrorKind::Tls, 0, "TLS 证书校验失败", false},
      {NetErrorKind::Reset, 0, "", true},
      {NetErrorKind::Unreachable, EHOSTUNREACH, "", true},
      {NetErrorKind::Other, 0, "", false},
      {NetErrorKind::Canceled, 0, "", false},
  };
  for (const auto& c : cases) {
    NetError e{c.kind, c.osErrno, 0, "GET \"http://x\": failure"};
    Status st = netErrHint(e);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, c.osErrno);
    if (c.hintStart.empty()) {
      EXPECT_EQ(st.error().message, e.message);
    } else {
      // rfind at position 0 is a starts-with test, so only the hint's opening words are pinned.
      EXPECT_EQ(st.error().message.rfind(e.message + "\n" + c.hintStart, 0), 0u)
          << st.error().message;
    }
    // Refused, Reset, Dns, Timeout and Unreachable are transient; Other, Tls and Canceled are not.
    EXPECT_EQ(transientNetErr(e), c.transient) << netErrorKindName(c.kind) << " " << c.osErrno;
  }
  // A default NetError means no failure: the hint returns ok and the error is not transient.
  EXPECT_TRUE(netErrHint(NetError{}).ok());
  EXPECT_FALSE(transientNetErr(NetError{}));
  // The kind alone decides, never the words of the message (the client that made the failure
  // gave it its kind).
  EXPECT_TRUE(
      transientNetErr(NetError{NetErrorKind::Reset, 0, 0, "remote error: tls: bad record MAC"}));
  EXPECT_FALSE(transientNetErr(NetError{NetErrorKind::Other, 0, 0, "write: broken pipe"}));
}

}  // namespace
}  // namespace tess
