/*
 * Speaks the client side of a WebSocket over a RawConn. connect sends the upgrade request with a
 * fresh random key and hands out a client only when the 101 reply carries the accept key computed
 * here. From then on recvText reads frame after frame until one text message is complete,
 * answering pings on the way. Those answers, sendText and sendClose share sendFrame, which masks
 * what it sends.
 */
#include "testlib/ws_client.h"

#include <random>

#include "base/crypto.h"

namespace testlib {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped to zero once the deadline has passed, so a read is never given a negative wait.
std::chrono::milliseconds leftOf(Clock::time_point deadline) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return d.count() > 0 ? d : std::chrono::milliseconds(0);
}

std::string randomKey() {
  std::random_device rd;
  std::string raw(16, '\0');
  for (auto& b : raw) b = static_cast<char>(rd());
  return base::base64_encode(raw);
}

}  // namespace

// The SHA-1 arrives as hex, but the protocol wants base64 of the raw digest, so each pair of
// digits is turned back into one byte ("b3" gives 0xb3): 40 digits, 20 bytes, 28 base64
// characters.
std::string wsAcceptKey(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string hex = base::sha1_hex(in);
  std::string digest;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) digest.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return base::base64_encode(digest);
}

std::string wsHandshakeRequest(std::string_view target, std::string_view key) {
  std::string r = "GET ";
  r += target;
  r += " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  r += key;
  r += "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return r;
}

base::Result<WsClient> WsClient::connect(std::uint16_t port, std::string_view target, int rcvbuf) {
  auto conn = RawConn::dial(port, rcvbuf);
  if (!conn) return conn.error();
  std::string key = randomKey();
  if (auto err = conn->send(wsHandshakeRequest(target, key))) return err;
  auto reply = conn->readReply(true);
  if (!reply) return base::errorf("handshake: {}", reply.error());
  if (reply->status != 101) return base::errorf("handshake refused: {} {}", reply->status, reply->body);
  if (reply->header("Sec-WebSocket-Accept") != wsAcceptKey(key)) {
    return base::errorf("handshake: wrong accept key {:?}", reply->header("Sec-WebSocket-Accept"));
  }
  WsClient c;
  c.conn_ = std::move(conn).value();
  return c;
}

base::Result<std::string> WsClient::recvText(std::chrono::milliseconds bound) {
  // One deadline covers the whole message: each read gets only what is left of it, so many small
  // frames or pings cannot stretch the bound.
  auto deadline = Clock::now() + bound;
  std::string message;
  bool inMessage = false;
  for (;;) {
    auto h = conn_.readExact(2, leftOf(deadline));
    if (!h) return h.error();
    auto b0 = static_cast<unsigned char>((*h)[0]);
    auto b1 = static_cast<unsigned char>((*h)[1]);
    bool fin = (b0 & 0x80) != 0;
    int opcode = b0 & 0x0f;
    // RFC 6455 lets only the client mask its frames.
    if (b1 & 0x80) return base::Error::make("server frame is masked");
    std::uint64_t len = b1 & 0x7f;
    // 126 announces a two-byte length and 127 an eight-byte one, highest byte first: 0x01 0x00
    // gives 256.
    if (len >= 126) {
      std::size_t n = len == 126 ? 2 : 8;
      auto ext = conn_.readExact(n, leftOf(deadline));
      if (!ext) return ext.error();
      len = 0;
      for (char c : *ext) len = (len << 8) | static_cast<unsigned char>(c);
    }
    // The payload is read before the opcode is looked at, so after a ping or pong the next read
    // starts on a frame header.
    auto payload = conn_.readExact(static_cast<std::size_t>(len), leftOf(deadline));
    if (!payload) return payload.error();
    switch (opcode) {
      case 0x9:  // ping
        if (auto err = sendFrame(0xA, *payload)) return err;
        // Pings and pongs may arrive between the fragments of a message and carry the FIN bit
        // themselves; going on to the check below would return a message half built.
        continue;
      case 0xA:  // pong
        continue;
      case 0x8:
        return base::Error::make("close frame");
      case 0x2:
        return base::Error::make("binary message");
      case 0x1:
        if (inMessage) return base::Error::make("text frame inside a fragmented message");
        message = std::move(payload).value();
        inMessage = true;
        break;
      case 0x0:
        if (!inMessage) return base::Error::make("continuation frame without a message");
        message += *payload;
        break;
      default:
        return base::errorf("unknown opcode {}", opcode);
    }
    if (fin) return message;
  }
}

// The FIN bit is set on each frame, so a message goes out unfragmented. The length takes the
// shortest form: 5 bytes give 0x85, mask bit included, and 300 bytes give 0xfe 0x01 0x2c.
base::Error WsClient::sendFrame(int opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xff));
  }
  std::random_device rd;
  unsigned char mask[4];
  for (auto& m : mask) m = static_cast<unsigned char>(rd());
  f.append(reinterpret_cast<char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return conn_.send(f);
}

base::Error WsClient::sendText(std::string_view text) { return sendFrame(0x1, text); }

// The payload is the status code 1000 (0x03e8), high byte first.
base::Error WsClient::sendClose() { return sendFrame(0x8, std::string_view("\x03\xe8", 2)); }

}  // namespace testlib
