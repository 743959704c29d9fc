/*
 * Builds the SOAP envelopes of a remote cmd shell's life (Create, Command, Receive, Signal,
 * Delete) and reads the answers. Every builder goes through envelope, which fills the shared
 * header from WsmanParams, a fresh MessageID, an optional ShellId selector and an optional
 * OptionSet. Each parser first runs parseFault, which loads the XML itself, then loads it again
 * and finds elements by local name with findLocal. Failures come back as Result errors carrying
 * the service's collapsed fault text.
 */
#include "net/winrm/wsman.h"

#include <cstring>
#include <pugixml.hpp>

#include "net/winrm/crypto.h"

namespace tess::winrm {
namespace {

constexpr char kShellUri[] = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/cmd";
constexpr char kShellNs[] = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell";
constexpr char kTransfer[] = "http://schemas.xmlsoap.org/ws/2004/09/transfer";
// The WS-Management fault code for a Receive whose operation time-out passed without output.
constexpr char kTimedOutCode[] = "2150858793";

// Escapes the five XML special characters so caller text can sit in element text or in a
// double-quoted attribute, e.g. "a<b" becomes "a&lt;b"; it works byte by byte, so UTF-8 sequences
// pass through unchanged.
std::string xmlEscape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A random version-4 UUID for the MessageID: byte 6 gets version nibble 4, byte 8 gets variant
// bits 10, and the 32 hex digits are split 8-4-4-4-12. The length check keeps the indexing and
// substr calls within range.
std::string uuid() {
  std::string r = randomBytes(16);
  if (r.size() != 16) r.assign(16, '\0');
  r[6] = static_cast<char>((r[6] & 0x0f) | 0x40);
  r[8] = static_cast<char>((r[8] & 0x3f) | 0x80);
  std::string h = toHex(r);
  return "uuid:" + h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" +
         h.substr(16, 4) + "-" + h.substr(20);
}

// Only url and shellId are escaped here; options and body are pasted in as they are, so callers
// must pass well-formed fragments. The operation time-out becomes an ISO 8601 duration, e.g. 60 s
// gives "PT60.000S".
std::string envelope(const WsmanParams& p, const std::string& action, const std::string& shellId,
                     const std::string& options, const std::string& body) {
  std::string m =
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
      " xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
      " xmlns:w=\"http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd\""
      " xmlns:p=\"http://schemas.microsoft.com/wbem/wsman/1/wsman.xsd\""
      " xmlns:rsp=\"http://schemas.microsoft.com/wbem/wsman/1/windows/shell\">"
      "<s:Header>"
      "<a:To>" +
      xmlEscape(p.url) +
      "</a:To>"
      "<a:ReplyTo><a:Address s:mustUnderstand=\"true\">"
      "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:Address></a:ReplyTo>"
      "<w:MaxEnvelopeSize s:mustUnderstand=\"true\">" +
      std::to_string(p.maxEnvelopeSize) +
      "</w:MaxEnvelopeSize>"
      "<a:MessageID>" +
      uuid() +
      "</a:MessageID>"
      "<w:Locale xml:lang=\"" +
      p.locale +
      "\" s:mustUnderstand=\"false\"/>"
      "<p:DataLocale xml:lang=\"" +
      p.locale +
      "\" s:mustUnderstand=\"false\"/>"
      "<w:OperationTimeout>PT" +
      std::to_string(p.operationTimeout.count()) +
      ".000S</w:OperationTimeout>"
      "<w:ResourceURI s:mustUnderstand=\"true\">" +
      std::string(kShellUri) +
      "</w:ResourceURI>"
      "<a:Action s:mustUnderstand=\"true\">" +
      action + "</a:Action>";
  // Create passes no shellId, so its header has no SelectorSet; every later message names the
  // shell here.
  if (!shellId.empty()) {
    m += "<w:SelectorSet><w:Selector Name=\"ShellId\">" + xmlEscape(shellId) +
         "</w:Selector></w:SelectorSet>";
  }
  if (!options.empty()) m += "<w:OptionSet>" + options + "</w:OptionSet>";
  m += "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
  return m;
}

// Compares only the part after the last colon, so "rsp:ShellId" and "ShellId" both match
// "ShellId".
bool hasLocalName(const pugi::xml_node& n, const char* name) {
  const char* full = n.name();
  const char* colon = std::strrchr(full, ':');
  return std::strcmp(colon ? colon + 1 : full, name) == 0;
}

// Returns the first matching element below root in document order, or a null node; pugixml gives a
// null node empty text and attributes, so callers can chain without checking.
pugi::xml_node findLocal(const pugi::xml_node& root, const char* name) {
  return root.find_node([name](const pugi::xml_node& n) {
    return n.type() == pugi::node_element && hasLocalName(n, name);
  });
}

// Joins all descendant text with spaces, then turns each run of white space into one space and
// drops leading and trailing space, e.g. "Access\n  is" and "denied. " give "Access is denied.". A
// null node yields "".
std::string collapsedText(const pugi::xml_node& node) {
  std::string raw;
  for (auto n : node.select_nodes(".//text()")) raw += std::string(n.node().value()) + " ";
  std::string out;
  bool space = false;
  for (char c : raw) {
    if (c == ' ' || c == '\r' || c == '\n' || c == '\t') {
      space = !out.empty();
    } else {
      if (space) out += ' ';
      out += c;
      space = false;
    }
  }
  return out;
}

Result<pugi::xml_document> load(const std::string& soap) {
  pugi::xml_document doc;
  auto res = doc.load_buffer(soap.data(), soap.size());
  // The error carries pugixml's own description of the parse failure.
  if (!res) return Error(std::string("WinRM 应答不是有效的 XML: ") + res.description());
  return doc;
}

Error faultError(const WsmanFault& f) { return Error("WinRM 服务返回错误: " + f.text); }

}  // namespace

// The answer's ShellId is read by parseShellId and passed to every later message.
std::string createShellMessage(const WsmanParams& p) {
  return envelope(p, std::string(kTransfer) + "/Create", "",
                  "<w:Option Name=\"WINRS_NOPROFILE\">FALSE</w:Option>"
                  "<w:Option Name=\"WINRS_CODEPAGE\">65001</w:Option>",
                  "<rsp:Shell><rsp:InputStreams>stdin</rsp:InputStreams>"
                  "<rsp:OutputStreams>stdout stderr</rsp:OutputStreams></rsp:Shell>");
}

// The command is escaped, so cmd.exe receives the text exactly as given.
std::string commandMessage(const WsmanParams& p, const std::string& shellId,
                           const std::string& command) {
  return envelope(
      p, std::string(kShellNs) + "/Command", shellId,
      "<w:Option Name=\"WINRS_CONSOLEMODE_STDIN\">TRUE</w:Option>"
      "<w:Option Name=\"WINRS_SKIP_CMD_SHELL\">FALSE</w:Option>",
      "<rsp:CommandLine><rsp:Command>" + xmlEscape(command) + "</rsp:Command></rsp:CommandLine>");
}

// The server may hold this request up to operationTimeout; when it passes without output, the
// answer is a fault that parseFault marks timedOut.
std::string receiveMessage(const WsmanParams& p, const std::string& shellId,
                           const std::string& commandId) {
  return envelope(p, std::string(kShellNs) + "/Receive", shellId,
                  "<w:Option Name=\"WSMAN_CMDSHELL_OPTION_KEEPALIVE\">TRUE</w:Option>",
                  "<rsp:Receive><rsp:DesiredStream CommandId=\"" + xmlEscape(commandId) +
                      "\">stdout stderr</rsp:DesiredStream></rsp:Receive>");
}

std::string terminateMessage(const WsmanParams& p, const std::string& shellId,
                             const std::string& commandId) {
  return envelope(p, std::string(kShellNs) + "/Signal", shellId, "",
                  "<rsp:Signal CommandId=\"" + xmlEscape(commandId) +
                      "\"><rsp:Code>http://schemas.microsoft.com/wbem/wsman/1/windows/shell/"
                      "signal/terminate</rsp:Code></rsp:Signal>");
}

// The body stays empty; the shell is named only by the selector.
std::string deleteShellMessage(const WsmanParams& p, const std::string& shellId) {
  return envelope(p, std::string(kTransfer) + "/Delete", shellId, "", "");
}

// Malformed XML is returned as a fault rather than nullopt, so parsers that check faults first
// stop here with the parse error.
std::optional<WsmanFault> parseFault(const std::string& soap) {
  auto doc = load(soap);
  if (!doc) return WsmanFault{doc.error().message, false};
  pugi::xml_node fault = findLocal(*doc, "Fault");
  if (!fault) return std::nullopt;
  WsmanFault f;
  pugi::xml_node wsmanFault = findLocal(fault, "WSManFault");
  // A null wsmanFault gives an empty Code value, so the comparison just fails.
  if (std::strcmp(wsmanFault.attribute("Code").value(), kTimedOutCode) == 0) f.timedOut = true;
  for (auto v : fault.select_nodes(".//*[local-name()='Subcode']/*[local-name()='Value']")) {
    std::string code = v.node().text().get();
    // A Subcode Value ending in "TimedOut", e.g. "w:TimedOut", marks the same case as the numeric
    // code.
    if (code.size() >= 8 && code.compare(code.size() - 8, 8, "TimedOut") == 0) f.timedOut = true;
  }
  // The text comes from Message, else Reason, else the whole fault; the WSManFault code, when
  // present, is appended.
  pugi::xml_node message = findLocal(fault, "Message");
  f.text = message ? collapsedText(message) : "";
  if (f.text.empty()) f.text = collapsedText(findLocal(fault, "Reason"));
  if (f.text.empty()) f.text = collapsedText(fault);
  if (wsmanFault && wsmanFault.attribute("Code")) {
    f.text += std::string(" (代码 ") + wsmanFault.attribute("Code").value() + ")";
  }
  return f;
}

Result<std::string> parseShellId(const std::string& soap) {
  if (auto f = parseFault(soap)) return faultError(*f);
  auto doc = load(soap);
  if (!doc) return doc.error();
  std::string id = findLocal(*doc, "ShellId").text().get();
  // Without a ShellId element, the ShellId selector is used; if there are several, the last one
  // wins.
  if (id.empty()) {
    for (auto s : doc->select_nodes("//*[local-name()='Selector'][@Name='ShellId']")) {
      id = s.node().text().get();
    }
  }
  if (id.empty()) return Error("WinRM 应答中没有 ShellId");
  return id;
}

Result<std::string> parseCommandId(const std::string& soap) {
  if (auto f = parseFault(soap)) return faultError(*f);
  auto doc = load(soap);
  if (!doc) return doc.error();
  std::string id = findLocal(*doc, "CommandId").text().get();
  if (id.empty()) return Error("WinRM 应答中没有 CommandId");
  return id;
}

Result<ReceiveChunk> parseReceive(const std::string& soap) {
  if (auto f = parseFault(soap)) return faultError(*f);
  auto doc = load(soap);
  if (!doc) return doc.error();
  ReceiveChunk chunk;
  // Any Stream that is not valid base64 fails the whole answer; empty pieces and streams other
  // than stdout and stderr are dropped, and the rest keep answer order.
  for (auto x : doc->select_nodes("//*[local-name()='Stream']")) {
    pugi::xml_node s = x.node();
    std::string bytes;
    if (!base64Decode(s.text().get(), bytes)) return Error("WinRM 输出流不是有效的 base64");
    std::string name = s.attribute("Name").value();
    if (bytes.empty() || (name != "stdout" && name != "stderr")) continue;
    chunk.pieces.push_back(
        {name == "stdout" ? StreamPiece::Stream::Stdout : StreamPiece::Stream::Stderr,
         std::move(bytes)});
  }
  pugi::xml_node state = findLocal(*doc, "CommandState");
  std::string st = state.attribute("State").value();
  // A state ending in "/Done", e.g. ".../CommandState/Done", ends the command. Without an ExitCode
  // element, exitCode stays -1; a non-numeric code parses as 0.
  if (st.size() >= 5 && st.compare(st.size() - 5, 5, "/Done") == 0) {
    chunk.done = true;
    pugi::xml_node code = findLocal(state, "ExitCode");
    if (code) chunk.exitCode = static_cast<int>(std::strtoll(code.text().get(), nullptr, 10));
  }
  return chunk;
}

}  // namespace tess::winrm
