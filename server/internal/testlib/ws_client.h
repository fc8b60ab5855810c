// A minimal WebSocket client for tests (RFC 6455 over raw sockets to 127.0.0.1).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "testlib/raw_http.h"

namespace testlib {

// The opening handshake request for target ("/ws?token=..."), with the given key.
std::string wsHandshakeRequest(std::string_view target, std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==");
// The Sec-WebSocket-Accept value the server must answer for key.
std::string wsAcceptKey(std::string_view key);

class WsClient {
 public:
  // Connects, sends the handshake and checks the 101 answer and its accept key. A refused
  // handshake fails with the status in the error text ("handshake refused: 401 ...").
  // rcvbuf > 0 makes the socket's receive buffer small: with no reads, the server's writes to
  // this client soon block (a client that stopped reading).
  static base::Result<WsClient> connect(std::uint16_t port, std::string_view target, int rcvbuf = 0);

  // The next text message; fails on timeout, on a close frame, on the end of the connection
  // and on a binary message. Pings are answered.
  base::Result<std::string> recvText(std::chrono::milliseconds bound = kIoBound);
  // Sends one masked text frame.
  base::Error sendText(std::string_view text);
  // Sends a close frame (status 1000).
  base::Error sendClose();
  // Reads and drops everything until the server ends the connection: true; false on timeout.
  bool waitClosed(std::chrono::milliseconds bound = kIoBound) { return conn_.waitClosed(bound); }
  // Closes the socket without a close frame.
  void close() { conn_.close(); }

  RawConn& raw() { return conn_; }

 private:
  base::Error sendFrame(int opcode, std::string_view payload);
  RawConn conn_;
};

}  // namespace testlib
