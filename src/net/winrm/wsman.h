#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

// The WS-Management messages of a remote cmd shell: building the requests and reading the
// answers. Elements of answers are matched by local name, whatever prefix the server chose.
namespace tess::winrm {

/// Header values shared by every request of one client.
struct WsmanParams {
  std::string url;                            // "http://host:5985/wsman"
  std::chrono::seconds operationTimeout{60};  // how long the server may hold a Receive
  int maxEnvelopeSize = 153600;
  std::string locale = "en-US";
};

/// Create of a cmd shell with stdin, stdout and stderr streams, UTF-8 code page.
std::string createShellMessage(const WsmanParams& p);
/// Command: runs `command` (one command line for cmd.exe) in the shell.
std::string commandMessage(const WsmanParams& p, const std::string& shellId,
                           const std::string& command);
/// Receive of stdout and stderr of a command.
std::string receiveMessage(const WsmanParams& p, const std::string& shellId,
                           const std::string& commandId);
/// Signal terminate to a command.
std::string terminateMessage(const WsmanParams& p, const std::string& shellId,
                             const std::string& commandId);
/// Delete of a shell.
std::string deleteShellMessage(const WsmanParams& p, const std::string& shellId);

/// A SOAP fault of an answer.
struct WsmanFault {
  std::string text;       // the service's message, white space collapsed
  bool timedOut = false;  // the Receive's operation time-out passed without output
};

/// The fault carried by `soap`, if any; malformed XML is reported as a fault too.
std::optional<WsmanFault> parseFault(const std::string& soap);
/// The ShellId of a Create answer.
Result<std::string> parseShellId(const std::string& soap);
/// The CommandId of a Command answer.
Result<std::string> parseCommandId(const std::string& soap);

/// Output of one stream in a Receive answer.
struct StreamPiece {
  enum class Stream { Stdout, Stderr };
  Stream stream;
  std::string bytes;  // decoded
};

/// What one Receive answer holds.
struct ReceiveChunk {
  std::vector<StreamPiece> pieces;  // in answer order, so stdout and stderr keep their sequence
  bool done = false;                // CommandState Done
  int exitCode = -1;                // with done, when the answer gave one
};

/// Decodes a Receive answer.
Result<ReceiveChunk> parseReceive(const std::string& soap);

}  // namespace tess::winrm
