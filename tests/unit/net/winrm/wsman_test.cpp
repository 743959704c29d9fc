/*
 * Tests the WS-Management SOAP handling. parseReceive reads output streams and command state,
 * parseFault extracts a fault's text and timeout flag, and parseShellId finds the new shell's id.
 * commandMessage builds a Command request. The sample answers use other namespace prefixes than
 * the builders do, and one uses none. Elements are therefore matched by local name only.
 */
#include "net/winrm/wsman.h"

#include <gtest/gtest.h>

namespace tess::winrm {
namespace {

// Answers as Windows writes them: other prefixes than ours, so only local names may match.
constexpr char kReceive[] = R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"
 xmlns:rsp="http://schemas.microsoft.com/wbem/wsman/1/windows/shell"><s:Body>
<rsp:ReceiveResponse>
<rsp:Stream Name="stdout" CommandId="C1">aGVs</rsp:Stream>
<rsp:Stream Name="stderr" CommandId="C1">b29w cw==</rsp:Stream>
<rsp:Stream Name="stdout" CommandId="C1">bG8=</rsp:Stream>
<rsp:Stream Name="stdout" CommandId="C1" End="true"></rsp:Stream>
<rsp:CommandState CommandId="C1" State="http://schemas.microsoft.com/wbem/wsman/1/windows/shell/CommandState/Done">
<rsp:ExitCode>7</rsp:ExitCode></rsp:CommandState></rsp:ReceiveResponse></s:Body></s:Envelope>)";

// A fault whose subcode is TimedOut is the case parseFault must flag with timedOut.
constexpr char kTimedOut[] = R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"
 xmlns:w="http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd"><s:Body><s:Fault>
<s:Code><s:Value>s:Receiver</s:Value><s:Subcode><s:Value>w:TimedOut</s:Value></s:Subcode></s:Code>
<s:Reason><s:Text xml:lang="en-US">The WS-Management service cannot complete the operation.</s:Text></s:Reason>
<s:Detail><f:WSManFault xmlns:f="http://schemas.microsoft.com/wbem/wsman/1/wsmanfault" Code="2150858793" Machine="h">
<f:Message>The WS-Management service cannot complete the operation within the time specified in OperationTimeout.</f:Message>
</f:WSManFault></s:Detail></s:Fault></s:Body></s:Envelope>)";

// The reason text spans a line break with extra spaces, and parseFault must collapse it to "Access
// is denied.".
constexpr char kDenied[] =
    R"(<env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope"><env:Body>
<env:Fault><env:Code><env:Value>env:Sender</env:Value></env:Code>
<env:Reason><env:Text>Access is
   denied.</env:Text></env:Reason></env:Fault></env:Body></env:Envelope>)";

TEST(Wsman, ReceiveDecodesStreamsInOrderAndTheExitCode) {
  auto r = parseReceive(kReceive);
  ASSERT_TRUE(r.ok()) << r.error().message;
  using S = StreamPiece::Stream;
  // Streams come back in document order with their base64 decoded. The space inside "b29w cw=="
  // does not break decoding, and the empty End="true" element adds no piece.
  ASSERT_EQ(r->pieces.size(), 3u) << "the empty end marker carries nothing";
  EXPECT_EQ(r->pieces[0].stream, S::Stdout);
  EXPECT_EQ(r->pieces[0].bytes, "hel");
  EXPECT_EQ(r->pieces[1].stream, S::Stderr);
  EXPECT_EQ(r->pieces[1].bytes, "oops");
  EXPECT_EQ(r->pieces[2].stream, S::Stdout);
  EXPECT_EQ(r->pieces[2].bytes, "lo");
  // done comes from a CommandState whose State ends in Done, and exitCode from its ExitCode child.
  EXPECT_TRUE(r->done);
  EXPECT_EQ(r->exitCode, 7);

  // The same shape with no prefixes at all; a Running state leaves done false.
  auto running = parseReceive(R"(<Envelope><Body><ReceiveResponse><CommandState CommandId="x"
    State="http://schemas.microsoft.com/wbem/wsman/1/windows/shell/CommandState/Running"/>
    </ReceiveResponse></Body></Envelope>)");
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->done);
}

TEST(Wsman, FaultsCarryTheirTextAndTheTimeOutIsRecognised) {
  auto t = parseFault(kTimedOut);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->timedOut);
  EXPECT_NE(t->text.find("within the time specified in OperationTimeout."), std::string::npos);

  auto d = parseFault(kDenied);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->timedOut);
  EXPECT_EQ(d->text, "Access is denied.");
  // A fault in place of a shell answer turns into an error whose message carries the fault text.
  auto shell = parseShellId(kDenied);
  ASSERT_FALSE(shell.ok());
  EXPECT_NE(shell.error().message.find("Access is denied."), std::string::npos);

  // A normal answer yields no fault, while text that does not parse as XML is reported as a fault.
  EXPECT_FALSE(parseFault(kReceive));
  EXPECT_TRUE(parseFault("<unclosed"));
}

// The shell id is accepted from a Shell/ShellId element or from a Selector named ShellId. A body
// with neither is an error.
TEST(Wsman, ShellIdFromBodyOrSelector) {
  EXPECT_EQ(
      *parseShellId(
          R"(<a:E xmlns:a="x"><a:B><r:Shell xmlns:r="y"><r:ShellId>S-1</r:ShellId></r:Shell></a:B></a:E>)"),
      "S-1");
  EXPECT_EQ(
      *parseShellId(
          R"(<E><B><ResourceCreated><w:SelectorSet xmlns:w="w"><w:Selector Name="ShellId">S-2</w:Selector></w:SelectorSet></ResourceCreated></B></E>)"),
      "S-2");
  EXPECT_FALSE(parseShellId("<E><B/></E>").ok());
}

// The command text is XML-escaped (<, >, & and "), the shell id goes into the ShellId selector,
// and with only a URL set the operation timeout is PT60.000S.
TEST(Wsman, CommandTextIsEscapedInTheMessage) {
  WsmanParams p;
  p.url = "http://h:5985/wsman";
  std::string m = commandMessage(p, "S-1", "echo <a> & \"b\"");
  EXPECT_NE(m.find("<rsp:Command>echo &lt;a&gt; &amp; &quot;b&quot;</rsp:Command>"),
            std::string::npos);
  EXPECT_NE(m.find("<w:Selector Name=\"ShellId\">S-1</w:Selector>"), std::string::npos);
  EXPECT_NE(m.find("<w:OperationTimeout>PT60.000S</w:OperationTimeout>"), std::string::npos);
}

}  // namespace
}  // namespace tess::winrm
